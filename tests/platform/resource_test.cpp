// Resources of PE files loaded as data and of modules that register theirs, the version calls
// and LoadStringW.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pebuilder/PeBuilder.h"
#include "support/machine_fixture.h"
#include "winsim/error.h"
#include "winsim/module.h"
#include "winsim/resource.h"
#include "winsim/utf.h"
#include "winsim/versionres.h"

namespace pellan3::testing {
namespace {

using pe::Bytes;
using pe::ResourceName;

// Takes the characters without a terminator, so the resource size equals the text length.
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A string table block has 16 entries, and the index is the place within the block, 0 to 15.
// Entries not named stay empty.
Bytes StringBlock(std::initializer_list<std::pair<int, std::u16string>> entries) {
  std::u16string texts[16];
  for (const auto& [index, text] : entries) texts[index] = text;
  return winsim::BuildStringTableBlock(texts);
}

winsim::VersionFacts Facts() {
  winsim::VersionFacts facts;
  facts.fileVersionMS = 0x00010002;
  facts.fileVersionLS = 0x00030004;
  facts.productVersionMS = 0x000A0000;
  facts.productVersionLS = 0x42610001;
  facts.strings = {{u"CompanyName", u"Zor Labs"}, {u"FileVersion", u"1.2.3.4"}};
  return facts;
}

// Builds an image with a version resource (type 16), a named resource, raw data (type 10) in two
// languages and a string block (type 6). Block 1 covers the string ids 0 to 15, so the entries 1
// and 15 are also the ids used with LoadStringW.
Bytes Fixture() {
  pe::PeBuilder builder;
  builder.AddSection(".text", Bytes(32, 0xC3));
  builder.AddResource(ResourceName::Id(16), ResourceName::Id(1), 0x0409, winsim::BuildVersionResource(Facts()));
  builder.AddResource(ResourceName::Named(u"FEATURE"), ResourceName::Named(u"FEATURE"), 0, Text("alpha, beta"));
  builder.AddResource(ResourceName::Id(10), ResourceName::Id(5), 0x0409, Text("english"));
  builder.AddResource(ResourceName::Id(10), ResourceName::Id(5), 0x0804, Text("chinese"));
  builder.AddResource(ResourceName::Id(6), ResourceName::Id(1), 0, StringBlock({{1, u"Hello"}, {15, u"Last"}}));
  return builder.Build();
}

class ResourceTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    const Bytes image = Fixture();
    WriteHostFile("drive_c/fixture/app.exe", std::string(image.begin(), image.end()));
    module_ = LoadLibraryExW(u"C:\\fixture\\app.exe", nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(module_, nullptr);
  }
  void TearDown() override {
    // The module is still null if SetUp stopped at its assertion, and TearDown runs even then.
    if (module_ != nullptr) FreeLibrary(module_);
    MachineTest::TearDown();
  }
  // Takes a found resource through load, lock and size to its bytes. The size has to come from
  // SizeofResource because the data has no terminator; a null pointer from the lock gives an empty
  // string.
  std::string Data(HRSRC resource) {
    const auto* data = static_cast<const char*>(LockResource(LoadResource(module_, resource)));
    return data ? std::string(data, SizeofResource(module_, resource)) : std::string();
  }
  HMODULE module_ = nullptr;
};

TEST_F(ResourceTest, FindsByIdNameAndLanguage) {
  // Name and type are stored in capitals and found in any case. Another search for the same
  // resource gives the same handle.
  HRSRC feature = FindResourceW(module_, u"feature", u"Feature");
  ASSERT_NE(feature, nullptr);
  EXPECT_EQ(Data(feature), "alpha, beta");
  EXPECT_EQ(FindResourceW(module_, u"FEATURE", u"FEATURE"), feature);

  // The text #5 means the same as the number 5. The search goes by type, then name, then language,
  // and the error tells which step failed: language 0x0407 fails at the last, id 6 at the second
  // and type 99 at the first.
  struct Case {
    LPCWSTR type, name;
    WORD language;
    const char* data;  // null: not found
    DWORD error;
  } cases[] = {
      {RT_RCDATA, MAKEINTRESOURCEW(5), 0x0804, "chinese", 0},
      {RT_RCDATA, u"#5", 0x0409, "english", 0},
      {u"#10", MAKEINTRESOURCEW(5), 0x0409, "english", 0},
      {RT_RCDATA, MAKEINTRESOURCEW(5), 0x0407, nullptr, ERROR_RESOURCE_LANG_NOT_FOUND},
      {RT_RCDATA, MAKEINTRESOURCEW(6), 0x0409, nullptr, ERROR_RESOURCE_NAME_NOT_FOUND},
      {MAKEINTRESOURCEW(99), MAKEINTRESOURCEW(5), 0x0409, nullptr, ERROR_RESOURCE_TYPE_NOT_FOUND},
      {u"FEATURE", u"OTHER", 0, nullptr, ERROR_RESOURCE_NAME_NOT_FOUND},
  };
  for (const Case& c : cases) {
    // FindResourceExW takes the type before the name, the reverse of FindResourceW.
    HRSRC found = FindResourceExW(module_, c.type, c.name, c.language);
    if (c.data != nullptr) {
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(Data(found), c.data);
    } else {
      EXPECT_EQ(found, nullptr);
      EXPECT_EQ(GetLastError(), c.error);
    }
  }
  // Without a language the thread's UI language (2052 on this machine) wins over the others.
  EXPECT_EQ(Data(FindResourceW(module_, MAKEINTRESOURCEW(5), RT_RCDATA)), "chinese");
  EXPECT_EQ(LoadResource(module_, nullptr), nullptr);
  // A handle that was not returned by a search gives size 0.
  EXPECT_EQ(SizeofResource(module_, reinterpret_cast<HRSRC>(0x1234)), 0u);
}

TEST_F(ResourceTest, LoadStringCopiesPointsAndCuts) {
  char16_t buffer[16];
  EXPECT_EQ(LoadStringW(module_, 1, buffer, 16), 5);
  EXPECT_EQ(std::u16string(buffer), u"Hello");
  EXPECT_EQ(LoadStringW(module_, 15, buffer, 16), 4);
  // Room for three characters holds two and the terminator, and the result counts the two copied.
  EXPECT_EQ(LoadStringW(module_, 1, buffer, 3), 2);
  EXPECT_EQ(std::u16string(buffer), u"He");
  const char16_t* direct = nullptr;
  // With a size of 0 nothing is copied. The call stores a pointer to the text inside the resource
  // at the address given as the buffer. That text has no terminator, so the next line passes its
  // length.
  EXPECT_EQ(LoadStringW(module_, 1, reinterpret_cast<LPWSTR>(&direct), 0), 5);
  EXPECT_EQ(std::u16string(direct, 5), u"Hello");
  // Id 2 lies in block 1, which exists, while id 40 would lie in block 40 / 16 + 1 = 3, which does
  // not. Both return 0 and the buffer ends up as an empty string.
  EXPECT_EQ(LoadStringW(module_, 2, buffer, 16), 0);   // empty entry
  EXPECT_EQ(LoadStringW(module_, 40, buffer, 16), 0);  // no such block
  EXPECT_EQ(buffer[0], 0);
}

TEST_F(ResourceTest, VersionInformationOfAFile) {
  // Starts at 7 to show that the call sets it to 0.
  DWORD handle = 7;
  const DWORD size = GetFileVersionInfoSizeW(u"C:\\fixture\\app.exe", &handle);
  ASSERT_GT(size, sizeof(VS_FIXEDFILEINFO));
  EXPECT_EQ(handle, 0u);
  std::vector<BYTE> block(size);
  ASSERT_TRUE(GetFileVersionInfoW(u"C:\\fixture\\app.exe", 0, size, block.data()));

  LPVOID value = nullptr;
  UINT length = 0;
  // The path of a single backslash gives the fixed part, checked here against the numbers in
  // Facts.
  ASSERT_TRUE(VerQueryValueW(block.data(), u"\\", &value, &length));
  ASSERT_EQ(length, sizeof(VS_FIXEDFILEINFO));
  VS_FIXEDFILEINFO fixed{};
  std::memcpy(&fixed, value, sizeof fixed);
  EXPECT_EQ(fixed.dwSignature, VS_FFI_SIGNATURE);
  EXPECT_EQ(fixed.dwFileVersionMS, 0x00010002u);
  EXPECT_EQ(fixed.dwFileVersionLS, 0x00030004u);
  EXPECT_EQ(fixed.dwProductVersionMS, 0x000A0000u);
  EXPECT_EQ(fixed.dwProductVersionLS, 0x42610001u);

  ASSERT_TRUE(VerQueryValueW(block.data(), u"\\VarFileInfo\\Translation", &value, &length));
  ASSERT_EQ(length, 4u);
  WORD pair[2];
  std::memcpy(pair, value, sizeof pair);
  EXPECT_EQ(pair[0], 0x0409);
  // The pair is language 0x0409 and code page 1200, which is 0x04B0. Together they form the
  // 040904B0 in the string paths below.
  EXPECT_EQ(pair[1], 1200);
  ASSERT_TRUE(VerQueryValueW(block.data(), u"\\StringFileInfo\\040904B0\\CompanyName", &value, &length));
  EXPECT_EQ(std::u16string(static_cast<const char16_t*>(value)), u"Zor Labs");
  // String lengths count characters with the terminator: 8 for the text and 1 more.
  EXPECT_EQ(length, 9u);
  // Facts holds no such string, so the query fails although its table exists.
  EXPECT_FALSE(VerQueryValueW(block.data(), u"\\StringFileInfo\\040904B0\\ProductName", &value, &length));
}

// Three reasons for having no version, each with its own error: an image with resources but none
// of the version type, a file that is not an image, and a missing file.
TEST_F(ResourceTest, VersionErrorsOfOtherFiles) {
  pe::PeBuilder plain;
  plain.AddSection(".text", Bytes(16, 0));
  plain.AddResource(ResourceName::Id(10), ResourceName::Id(1), 0, Text("x"));
  const Bytes image = plain.Build();
  WriteHostFile("drive_c/fixture/plain.dll", std::string(image.begin(), image.end()));
  WriteHostFile("drive_c/fixture/notes.txt", "just text, not an image");
  struct Case {
    const char16_t* path;
    DWORD error;
  } cases[] = {
      {u"C:\\fixture\\plain.dll", ERROR_RESOURCE_TYPE_NOT_FOUND},
      {u"C:\\fixture\\notes.txt", ERROR_RESOURCE_DATA_NOT_FOUND},
      {u"C:\\fixture\\missing.dll", ERROR_FILE_NOT_FOUND},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetFileVersionInfoSizeW(c.path, nullptr), 0u) << winsim::Utf16ToUtf8(c.path);
    EXPECT_EQ(GetLastError(), c.error) << winsim::Utf16ToUtf8(c.path);
  }
}

TEST_F(ResourceTest, DamagedImagesNeverReadOutOfBounds) {
  const Bytes image = Fixture();
  // Every prefix of the image, and the image with single bytes of its directory flipped, either
  // answers within the file or not at all.
  for (std::size_t cut = 0; cut < image.size(); cut += 7) {
    WriteHostFile("drive_c/fixture/cut.exe", std::string(image.begin(), image.begin() + static_cast<long>(cut)));
    HMODULE cutModule = LoadLibraryExW(u"C:\\fixture\\cut.exe", nullptr, LOAD_LIBRARY_AS_DATAFILE);
    // A prefix too short to load is a valid outcome. If it does load, a resource found in it
    // cannot be larger than the prefix.
    if (cutModule == nullptr) continue;
    if (HRSRC r = FindResourceW(cutModule, u"FEATURE", u"FEATURE")) {
      EXPECT_LE(SizeofResource(cutModule, r), cut);
    }
    FreeLibrary(cutModule);
  }
  // Flips one byte at a time in the last 400 bytes of the image. The subtraction is unsigned, so
  // the image has to be at least that long.
  for (std::size_t at = image.size() - 400; at < image.size(); ++at) {
    Bytes damaged = image;
    damaged[at] ^= 0xFF;
    WriteHostFile("drive_c/fixture/bad.exe", std::string(damaged.begin(), damaged.end()));
    HMODULE bad = LoadLibraryExW(u"C:\\fixture\\bad.exe", nullptr, LOAD_LIBRARY_AS_DATAFILE);
    // The flips leave the start of the file alone, so loading has to succeed and the damage is met
    // by the resource calls.
    ASSERT_NE(bad, nullptr);
    char16_t text[8];
    // The result is not checked, as damaged data may give some text or none. What counts is that
    // the call returns.
    LoadStringW(bad, 1, text, 8);
    if (HRSRC r = FindResourceW(bad, MAKEINTRESOURCEW(1), RT_VERSION)) {
      // The copy is exactly as long as the resource, so reading past its end would leave the
      // allocation.
      std::vector<BYTE> copy(SizeofResource(bad, r));
      std::memcpy(copy.data(), LockResource(LoadResource(bad, r)), copy.size());
      LPVOID value = nullptr;
      UINT length = 0;
      // VerQueryValueW is given no size and goes by the length in the block's first two bytes, low
      // byte first: 10 02 means 0x0210, or 528. It is called only if that length fits the copy.
      if (copy.size() >= 2 && static_cast<std::size_t>(copy[0] | (copy[1] << 8)) <= copy.size())
        VerQueryValueW(copy.data(), u"\\StringFileInfo\\040904B0\\CompanyName", &value, &length);
    }
    FreeLibrary(bad);
  }
}

TEST_F(ResourceTest, ModulesRegisterTheirOwnResources) {
  HMODULE self = GetModuleHandleW(nullptr);
  EXPECT_EQ(FindResourceW(self, MAKEINTRESOURCEW(3), u"CUSTOM"), nullptr);
  const char payload[] = "payload";
  // The 7 leaves out the literal's terminator.
  ASSERT_TRUE(winsim::RegisterModuleResource(self, u"CUSTOM", MAKEINTRESOURCEW(3), 0, payload, 7));
  // These ids fall into separate blocks: 17 is entry 1 of block 2, and 100 is entry 4 of block 7.
  ASSERT_TRUE(winsim::RegisterModuleStrings(self, 2052, {{17, u"seventeen"}, {100, u"hundred"}}));

  // A null module stands for the program itself, so this finds what was registered for self.
  HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(3), u"custom");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(SizeofResource(nullptr, found), 7u);
  EXPECT_EQ(std::memcmp(LockResource(LoadResource(nullptr, found)), payload, 7), 0);
  EXPECT_EQ(FindResourceW(self, MAKEINTRESOURCEW(4), u"CUSTOM"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_NAME_NOT_FOUND));
  char16_t buffer[32];
  EXPECT_EQ(LoadStringW(nullptr, 17, buffer, 32), 9);
  EXPECT_EQ(std::u16string(buffer), u"seventeen");
  EXPECT_EQ(LoadStringW(nullptr, 100, buffer, 32), 7);

  const auto version = winsim::BuildVersionResource(Facts());
  ASSERT_TRUE(winsim::RegisterModuleResource(self, RT_VERSION, MAKEINTRESOURCEW(1), 0x0409, version.data(),
                                             version.size()));
  char16_t path[MAX_PATH];
  ASSERT_GT(GetModuleFileNameW(nullptr, path, MAX_PATH), 0u);
  // Asked for the program's own path, the version call answers from the registered resource, with
  // exactly its size.
  EXPECT_EQ(GetFileVersionInfoSizeW(path, nullptr), version.size());

  // Takes the registrations back, as they belong to the running program and not to a module this
  // test loaded.
  winsim::UnregisterModuleResources(self);
  EXPECT_EQ(FindResourceW(nullptr, MAKEINTRESOURCEW(3), u"CUSTOM"), nullptr);
  // No module has this handle, so the registration is refused.
  EXPECT_FALSE(winsim::RegisterModuleResource(reinterpret_cast<HMODULE>(0x1000), u"X", u"Y", 0, payload, 1));
}

}  // namespace
}  // namespace pellan3::testing
