// The engine-host binding and its wrappers against the stand-in "enghost.dll": the in-memory
// file handle, the control-set resolution of key opens, the listing, and the PE readers over an
// engine-host file, held in memory or read from the start each time.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/FileFacts.h"
#include "engine_library_fixture.h"
#include "pebuilder/PeBuilder.h"
#include "repair/EngineHost.h"
#include "repair/PeDebugInfo.h"
#include "winsim/file.h"
#include "winsim/registry.h"
#include "winsim/testctl.h"

namespace pellan3::testing {
namespace {

// Each test starts and ends with the engine host reset, because the binding and the control set it
// has resolved live outside the fixture and would carry over into the next test.
class EngineHostTest : public EngineLibraryTest {
 protected:
  void SetUp() override {
    EngineLibraryTest::SetUp();
    // Reset comes before the library is installed, so the first call of a test binds afresh on
    // this test's machine.
    ResetEngineHost();
    ASSERT_FALSE(InstallSuiteFile("enghost.dll", kDeepscanFolder).empty());
  }
  void TearDown() override {
    ResetEngineHost();
    EngineLibraryTest::TearDown();
  }
  static EngineHostFile* Open(const char16_t* path) {
    // The arguments are those of CreateFileW: generic read, shared reading, open existing. Tests
    // that need another access call EngineHost_CreateFile themselves.
    return EngineHost_CreateFile(path, 0x80000000u, 1, nullptr, 3, 0, nullptr);
  }
};

TEST_F(EngineHostTest, ALargeFileHoldsItsFirst23000000BytesAndGivesNoDigest) {
  std::string bytes(30000000, 'a');
  // Index 22999999 is the last byte within the first 23000000, so reading the 'z' back shows that
  // the held content ends exactly there and not one byte earlier.
  bytes[22999999] = 'z';
  WriteHostFile("drive_c/big.bin", bytes);
  EngineHostFile* file = Open(u"C:\\big.bin");
  ASSERT_NE(file, kInvalidEngineHostFile);
  EXPECT_EQ(file->contentSize, 23000000u);
  EXPECT_EQ(file->fileSize, 30000000u);
  EXPECT_EQ(EngineHost_SetFilePointer(file, 22999999, nullptr, 0), 22999999u);
  char buffer[16];
  DWORD got = 0;
  // Sixteen bytes are asked for and one is left (23000000 - 22999999), so a short read still
  // succeeds and gives its true count.
  ASSERT_TRUE(EngineHost_ReadFile(file, buffer, 16, &got, nullptr));
  EXPECT_EQ(got, 1u);
  EXPECT_EQ(buffer[0], 'z');
  // Preset to a value the call must overwrite; otherwise a count left alone at the end could pass
  // for the expected 0.
  got = 7;
  EXPECT_FALSE(EngineHost_ReadFile(file, buffer, 16, &got, nullptr));  // at the end: 0 with a count of 0
  EXPECT_EQ(got, 0u);
  BYTE digest[16];
  EXPECT_FALSE(EngineHost_GetFileMd5(file, digest));  // never the digest of a truncated file
  EXPECT_TRUE(EngineHost_CloseHandle(file));
}

TEST_F(EngineHostTest, PositionsDigestsAndRefusals) {
  WriteHostFile("drive_c/small.bin", "0123456789");
  WriteHostFile("drive_c/empty.bin", "");
  EngineHostFile* file = Open(u"C:\\small.bin");
  ASSERT_NE(file, kInvalidEngineHostFile);
  EXPECT_TRUE(EngineHost_IsBuffered(file));
  EXPECT_EQ(EngineHost_SetFilePointer(file, 100, nullptr, 0), 10u);  // beyond the content: the end
  // Move method 1 is relative to the current position. It is refused with 0xFFFFFFFF, even though
  // the target would be a small offset.
  EXPECT_EQ(EngineHost_SetFilePointer(file, 2, nullptr, 1), 0xFFFFFFFFu);
  DWORD high = 9;
  EXPECT_EQ(EngineHost_GetFileSize(file, &high), 10u);
  EXPECT_EQ(high, 0u);
  BYTE digest[16], expected[16];
  // The position stands at the end by now, moved there by the seek to 100, yet the digest covers
  // all ten bytes: it does not depend on where the file was last read.
  ASSERT_TRUE(EngineHost_GetFileMd5(file, digest));
  ASSERT_TRUE(HashBufferMd5("0123456789", 10, expected));
  EXPECT_EQ(std::memcmp(digest, expected, 16), 0);
  EngineHost_CloseHandle(file);

  // An empty file is a valid file: it opens, and it has a digest, unlike the cut-off file in the
  // test above.
  EngineHostFile* empty = Open(u"C:\\empty.bin");
  ASSERT_NE(empty, kInvalidEngineHostFile);
  ASSERT_TRUE(EngineHost_GetFileMd5(empty, digest));
  const BYTE emptyMd5[16] = {0xd4, 0x1d, 0x8c, 0xd9, 0x8f, 0x00, 0xb2, 0x04,
                             0xe9, 0x80, 0x09, 0x98, 0xec, 0xf8, 0x42, 0x7e};
  EXPECT_EQ(std::memcmp(digest, emptyMd5, 16), 0);
  EngineHost_CloseHandle(empty);

  // The same existing file and the same arguments as Open, except for write access, so the refusal
  // can only come from the access asked for.
  EXPECT_EQ(EngineHost_CreateFile(u"C:\\small.bin", 0x40000000u, 1, nullptr, 3, 0, nullptr), kInvalidEngineHostFile);
  EXPECT_EQ(Open(u"C:\\absent.bin"), kInvalidEngineHostFile);
  EXPECT_FALSE(EngineHost_CloseHandle(nullptr));
}

TEST_F(EngineHostTest, TheCurrentControlSetIsResolvedOnceThroughSelect) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\Select", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  // Current = 2 names ControlSet002. The probe key is created under that set and nowhere under
  // CurrentControlSet, so the open below succeeds only if the path is rewritten.
  const DWORD current = 2;
  RegSetValueExW(key, u"Current", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&current), 4);
  RegCloseKey(key);
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\ControlSet002\\Services\\probe", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegSetValueExW(key, u"Marker", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&current), 4);
  RegCloseKey(key);
  ULONG_PTR opened = 0;
  ASSERT_EQ(EngineHost_RegOpenKeySimple(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\probe", &opened), 0);
  DWORD type = 0, value = 0, size = 4;
  EXPECT_EQ(EngineHost_RegQueryValue(opened, u"Marker", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size), 0);
  EXPECT_EQ(value, 2u);
  EXPECT_EQ(EngineHost_RegCloseKey(opened), 0);
  // The cache: a changed Select is not read again.
  RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\Select", 0, KEY_ALL_ACCESS, &key);
  // Value 1 would lead to ControlSet001, where this test creates no probe key. The next open still
  // succeeds, so it must be using the 2 resolved before.
  const DWORD other = 1;
  RegSetValueExW(key, u"Current", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&other), 4);
  RegCloseKey(key);
  EXPECT_EQ(EngineHost_RegOpenKeySimple(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\probe", &opened), 0);
  EngineHost_RegCloseKey(opened);
  // A key that does not exist gives 110 (ERROR_OPEN_FAILED), not the registry's own "file not
  // found"; a null path gives 87 (ERROR_INVALID_PARAMETER).
  EXPECT_EQ(EngineHost_RegOpenKeySimple(HKEY_LOCAL_MACHINE, u"SYSTEM\\Absent", &opened), 110);
  EXPECT_EQ(EngineHost_RegOpenKeySimple(HKEY_LOCAL_MACHINE, nullptr, &opened), 87);
}

TEST_F(EngineHostTest, ListingStopsWhereTheCallbackSays) {
  CreateDirectoryW(u"C:\\dir", nullptr);
  for (const char* name : {"drive_c/dir/a.txt", "drive_c/dir/b.txt", "drive_c/dir/c.txt"}) WriteHostFile(name, "x");
  struct Seen {
    int calls = 0;
    int stopAt = 0;
  } seen{0, 2};
  // The lambda captures nothing so that it converts to a plain function pointer; its state travels
  // through the context argument. It answers 1 to go on and 0 to stop: the first call compares 1 <
  // 2, the second 2 < 2, so the third file is not visited.
  auto callback = [](void* context, DWORD, const char16_t*, DWORD, DWORD) {
    auto* s = static_cast<Seen*>(context);
    return ++s->calls < s->stopAt ? 1 : 0;
  };
  const char16_t* path = u"C:\\dir";
  // A listing that the callback cut short still counts as a success; 0 is the answer for a missing
  // path.
  EXPECT_EQ(EngineHost_EnumDirectory(reinterpret_cast<ULONG_PTR>(path), callback, &seen), 1);
  EXPECT_EQ(seen.calls, 2);
  EXPECT_EQ(EngineHost_EnumDirectory(0, callback, &seen), 0);
}

TEST_F(EngineHostTest, WithoutTheLibraryEverythingFails) {
  // The binding has to be dropped before the setting changes, so that the next call binds again
  // and meets the new value.
  ResetEngineHost();
  winsim::test::SetMachineSetting("enghost", "create", "0");
  EXPECT_EQ(EngineHost_IsComplete(), 0);
  EXPECT_EQ(Open(u"C:\\x"), kInvalidEngineHostFile);
  ResetEngineHost();
  winsim::test::SetMachineSetting("enghost", "create", "1");
  EXPECT_EQ(EngineHost_IsComplete(), 1);
}

// The PE reader over an engine-host file gives what the file-handle reader gives, held in memory
// or not (without a size entry the file is not held, and each positioned read starts afresh).
TEST_F(EngineHostTest, PeReaderOverEngineHostFiles) {
  const std::uint8_t guid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  pe::PeBuilder b(pe::PeBuilder::Format::kPe32Plus);
  b.SetTimeDateStamp(77).AddSection(".text", pe::Bytes(64, 0xC3)).AddDebugRecord(2, pe::PeBuilder::RsdsRecord(guid, 1, "e.pdb"));
  const pe::Bytes image = b.Build();
  WriteHostFile("drive_c/image.sys", std::string(image.begin(), image.end()));
  for (bool held : {true, false}) {
    SCOPED_TRACE(held ? "held" : "not held");
    // The setting acts on how the library is bound, so each round resets first and opens its file
    // after.
    ResetEngineHost();
    winsim::test::SetMachineSetting("enghost", "null", held ? "" : "3");
    EngineHostFile* file = Open(u"C:\\image.sys");
    ASSERT_NE(file, kInvalidEngineHostFile);
    EXPECT_EQ(EngineHost_IsBuffered(file) != 0, held);
    EngineHostSource source(file);
    PeInfoRecord record{};
    DWORD flag = 0, sections = 0;
    ASSERT_EQ(ReadPeDebugInfoGuarded(source, &record, &flag, &sections, nullptr), 1);
    EXPECT_EQ(record.TimeDateStamp, 77u);
    EXPECT_EQ(std::u16string(record.DebugPath), u"e.pdb");
    // The first three GUID fields are stored little-endian and so appear reversed (01 02 03 04
    // gives 04030201, 05 06 gives 0605), while the last eight bytes keep their order.
    EXPECT_EQ(std::u16string(record.DebugId), u"{04030201-0605-0807-090a-0b0c0d0e0f10}");
    EXPECT_EQ(flag, 1u);
    // No call here adds .debug by name; the builder makes that section to hold the debug record.
    EXPECT_EQ(std::string(record.SectionNames), ".text;.debug;");
    EngineHost_CloseHandle(file);
  }
}

}  // namespace
}  // namespace pellan3::testing
