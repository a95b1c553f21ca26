// The cloud server URL list: URLs from the localised "dsurls.dat", the built-in defaults when the
// suite has no localisation library or no utility object, empty URLs when the file cannot be read,
// the language id and data folder, the one-time load, and the release of what the load borrowed.
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "config/ServerUrls.h"
#include "core/base_library_support.h"
#include "suite/i18n/i18n_control.h"
#include "suite/zorutil/zorutil_control.h"
#include "winsim/modulectl.h"
#include "winsim/testctl.h"
#include "winsim/utf.h"

namespace pellan3::testing {
namespace {

using Urls = std::vector<std::u16string>;

// Both spellings mean one place: this host-side form goes to WriteHostFile and HostPath, while
// kDataFolder is the drive-letter form the list should report, with "deepscan" already added. The
// 1033 in each has to match the language set in SetUp, or the tests would write the file where the
// load does not look.
constexpr char kLanguageFolder[] = "drive_c/Program Files (x86)/ZorSuite/i18n/1033";
constexpr char16_t kDataFolder[] = u"C:\\Program Files (x86)\\ZorSuite\\i18n\\1033\\deepscan";
constexpr char16_t kUtilityPath[] = u"C:\\Program Files (x86)\\ZorSuite\\Zorutil.dll";

// The URL a test file gives for `name`.
std::u16string FileUrl(const char16_t* name) { return std::u16string(u"http://file.example/") + name; }

// A "dsurls.dat" in UTF-8 naming every URL except `left_out`.
std::string UrlFile(const std::u16string& leftOut = {}) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<URLs>\r\n <deepscan>\r\n";
  for (const char16_t* name : kServerUrlNames) {
    // The default empty leftOut equals none of the names, so the whole list is written. A given
    // name loses its element altogether, not just the text inside it.
    if (name == leftOut) continue;
    const std::string n = winsim::Utf16ToUtf8(name);
    xml += "  <" + n + ">" + winsim::Utf16ToUtf8(FileUrl(name)) + "</" + n + ">\r\n";
  }
  return xml + " </deepscan>\r\n</URLs>\r\n";
}

// Walks the names in the order AllUrls walks the indices, so comparing the two also proves that
// index i belongs to name i.
Urls AllFromFile() {
  Urls urls;
  for (const char16_t* name : kServerUrlNames) urls.push_back(FileUrl(name));
  return urls;
}
Urls Defaults() { return Urls(std::begin(kDefaultServerUrls), std::end(kDefaultServerUrls)); }
Urls AllEmpty() { return Urls(kServerUrlCount); }

// The list is a process-wide instance that loads once, so files, libraries and machine settings
// must be in place before a test first asks it for anything. A test that needs a second starting
// state has to call ResetForTesting in between.
class ServerUrlsTest : public BaseLibraryTest {
 protected:
  void SetUp() override {
    BaseLibraryTest::SetUp();
    CServerUrls::ResetForTesting();
    BindInDeepscan();  // the XML object comes from the base library
    winsim::test::SetMachineSetting("i18n", "language", "1033");
  }
  void TearDown() override {
    // Dropping the list first means the live counts below are read, and the libraries freed, with
    // no list left over from the test.
    CServerUrls::ResetForTesting();
    // Null in a test that never called InstallUtility. The counts come from functions exported by
    // the library itself, so they must be read before FreeLibrary.
    if (utility_ != nullptr) {
      EXPECT_EQ(UtilityControl<ZorutilStandinLiveObjectsFunction>(kZorutilStandinLiveObjects)(), 0u);
      EXPECT_EQ(UtilityControl<ZorutilStandinLiveBlocksFunction>(kZorutilStandinLiveBlocks)(), 0u);
      FreeLibrary(utility_);
    }
    // Also null when a test has freed the library itself and cleared the field, which prevents a
    // second release here.
    if (localisation_ != nullptr) FreeLibrary(localisation_);
    winsim::test::ClearHiddenModules();
    BaseLibraryTest::TearDown();
  }

  // Installs the localisation library in the suite folder.
  static void InstallLocalisation() { ASSERT_FALSE(InstallSuiteFile("i18n.dll", kSuiteFolder).empty()); }
  // Installs the utility library in the suite folder and keeps it loaded, so its record of calls
  // outlives each load of the list.
  void InstallUtility() {
    // A failing ASSERT leaves just this helper. The test is marked as failed, but its body carries
    // on.
    ASSERT_FALSE(InstallSuiteFile("Zorutil.dll", kSuiteFolder).empty());
    utility_ = LoadLibraryW(kUtilityPath);
    ASSERT_NE(utility_, nullptr);
  }
  // The exported address is cast without a check, so Fn must be the type that belongs to the name,
  // and InstallUtility must have run before.
  template <typename Fn>
  Fn UtilityControl(const char* name) const {
    return reinterpret_cast<Fn>(GetProcAddress(utility_, name));
  }
  // The counts belong to the loaded library, not to the list, so they keep adding up across
  // ResetForTesting.
  unsigned UtilityCalls(const char* name) const {
    return UtilityControl<ZorutilStandinCallCountFunction>(kZorutilStandinCallCount)(name);
  }
  void WriteUrlFile(const std::string& bytes) const {
    WriteHostFile(std::string(kLanguageFolder) + "/deepscan/dsurls.dat", bytes);
  }

  static Urls AllUrls() {
    Urls urls;
    for (unsigned i = 0; i < kServerUrlCount; ++i) {
      // Filled beforehand so that a GetUrl which left its output untouched would show up as
      // "stale" instead of passing for an empty URL.
      std::u16string url = u"stale";
      CServerUrls::Instance().GetUrl(&url, i);
      urls.push_back(url);
    }
    return urls;
  }

  HMODULE utility_ = nullptr;
  HMODULE localisation_ = nullptr;
};

TEST_F(ServerUrlsTest, UrlsComeFromTheLocalisedFile) {
  InstallLocalisation();
  InstallUtility();
  WriteUrlFile(UrlFile());
  EXPECT_EQ(AllUrls(), AllFromFile());
  CServerUrls& urls = CServerUrls::Instance();
  EXPECT_EQ(urls.GetFlag(), 1);
  EXPECT_EQ(urls.GetLanguageId(), 1033u);
  EXPECT_EQ(urls.GetLanguageIdText(), u"1033");
  EXPECT_EQ(urls.GetLocalisedDataFolder(), kDataFolder);
  EXPECT_EQ(urls.UtilityObjectFailed(), 0);
  // The utility object read exactly that file, and everything it lent was given back.
  const std::u16string path = std::u16string(kDataFolder) + u"\\dsurls.dat";
  EXPECT_EQ(UtilityControl<ZorutilStandinLastPathIsFunction>(kZorutilStandinLastPathIs)(path.c_str()), 1);
  // One creation, although AllUrls asked for the whole list and several getters followed: later
  // questions are answered from the first load.
  EXPECT_EQ(UtilityCalls("CreateObject"), 1u);
  EXPECT_EQ(UtilityCalls("FreeFileMemory"), 1u);
}

TEST_F(ServerUrlsTest, AUtf16FileWithAByteOrderMarkIsReadToo) {
  InstallLocalisation();
  InstallUtility();
  // The text still declares encoding="utf-8" while its bytes are UTF-16, so the right URLs come
  // out only if the declaration does not decide the decoding.
  const std::u16string wide = u"\ufeff" + winsim::Utf8ToUtf16(UrlFile());
  // The length is given in bytes, two for each code unit. Without it the string would end at the
  // first zero byte, which comes early in UTF-16 text made of ASCII characters.
  WriteUrlFile(std::string(reinterpret_cast<const char*>(wide.data()), wide.size() * sizeof(char16_t)));
  EXPECT_EQ(AllUrls(), AllFromFile());
}

TEST_F(ServerUrlsTest, WithoutALocalisationLibraryTheDefaultsServe) {
  InstallUtility();
  // A readable file is present on purpose: the defaults below are then due to the missing
  // localisation library and not to a missing file.
  WriteUrlFile(UrlFile());
  EXPECT_EQ(AllUrls(), Defaults());
  CServerUrls& urls = CServerUrls::Instance();
  EXPECT_EQ(urls.GetFlag(), 0);
  // The unknown language is all bits set, and its text is the unsigned reading, 4294967295, rather
  // than "-1".
  EXPECT_EQ(urls.GetLanguageId(), 0xFFFFFFFFu);
  EXPECT_EQ(urls.GetLanguageIdText(), u"4294967295");
  EXPECT_EQ(urls.GetLocalisedDataFolder(), u"");
  EXPECT_EQ(UtilityCalls("CreateObject"), 0u);  // the file is not even looked for
}

TEST_F(ServerUrlsTest, DefaultsFillTheFirstEightAndLeaveTheScriptUrlsEmpty) {
  const Urls defaults = Defaults();
  for (unsigned i = 0; i < kServerUrlCount; ++i) {
    // Compares two truth values: entries below kUrlJolConf1 must have text, and those from it
    // onwards must have none.
    EXPECT_EQ(defaults[i].empty(), i >= kUrlJolConf1) << i;
    if (i < kUrlJolConf1) {
      // Searching backwards from position 0 can match only at the very start, so a result of 0
      // means the URL begins with the scheme.
      EXPECT_EQ(defaults[i].rfind(u"http://", 0), 0u) << i;
    }
  }
  // Only the part from the last slash on is compared, so this check does not depend on the server
  // name.
  EXPECT_EQ(defaults[kUrlVyxQuery].substr(defaults[kUrlVyxQuery].rfind(u'/')), u"/msvquery");
  EXPECT_EQ(defaults[kUrlApkQuery].substr(defaults[kUrlApkQuery].rfind(u'/')), u"/mobileq_ext_deepscan");
  EXPECT_EQ(defaults[kUrlCloudQuery].substr(defaults[kUrlCloudQuery].rfind(u'/')), u"/cloudquery.php");
}

TEST_F(ServerUrlsTest, AFileThatCannotBeReadGivesElevenEmptyUrls) {
  struct Case {
    const char* name;
    const char* file;  // null: no file
  };
  // The last text closes URLs while deepscan is still open, so it looks like XML but is not well
  // formed.
  const Case cases[] = {
      {"missing", nullptr}, {"empty", ""}, {"not xml", "URLs=none"}, {"broken", "<URLs><deepscan></URLs>"},
  };
  InstallLocalisation();
  InstallUtility();
  for (const Case& c : cases) {
    CServerUrls::ResetForTesting();
    // Removes what the previous round wrote. The result is ignored because in the first round
    // there is nothing to remove.
    std::remove((HostPath(kLanguageFolder) + "/deepscan/dsurls.dat").c_str());
    if (c.file != nullptr) WriteUrlFile(c.file);
    // Empty, not the defaults: once the utility object exists, the file is the sole source, and a
    // failed read does not bring the built-in URLs back.
    EXPECT_EQ(AllUrls(), AllEmpty()) << c.name;
    EXPECT_EQ(CServerUrls::Instance().GetFlag(), 1) << c.name;
    EXPECT_EQ(CServerUrls::Instance().UtilityObjectFailed(), 0) << c.name;
  }
}

TEST_F(ServerUrlsTest, AbsentNamesGiveEmptyUrlsDespiteTheirDefaults) {
  InstallLocalisation();
  InstallUtility();
  WriteUrlFile(UrlFile(u"apkquery"));
  Urls expected = AllFromFile();
  // This entry does have a built-in default, ending in "/mobileq_ext_deepscan", so an empty result
  // proves that the defaults are not merged into a file that was read.
  expected[kUrlApkQuery].clear();
  EXPECT_EQ(AllUrls(), expected);
}

TEST_F(ServerUrlsTest, IndicesBeyondTheListGiveEmptyText) {
  InstallLocalisation();
  InstallUtility();
  WriteUrlFile(UrlFile());
  // 11 is the first index past the list. 0xFFFFFFFF would be -1 if it were taken as signed, and
  // would then slip past a plain upper-bound check.
  for (unsigned index : {11u, 12u, 0xFFFFFFFFu}) {
    std::u16string url = u"stale";
    CServerUrls::Instance().GetUrl(&url, index);
    EXPECT_EQ(url, u"") << index;
  }
  CServerUrls::Instance().GetUrl(nullptr, 0);  // nothing to fill, nothing done
  std::u16string url;
  CServerUrls::Instance().GetUrl(&url, kUrlJolQuery);
  EXPECT_EQ(url, FileUrl(u"jolquery"));
}

TEST_F(ServerUrlsTest, WithoutAUtilityObjectTheDefaultsServe) {
  InstallLocalisation();
  InstallUtility();
  WriteUrlFile(UrlFile());
  struct Case {
    const char* name;
    bool hideEntry;
  };
  for (const Case& c : {Case{"creation fails", false}, Case{"no CreateObject entry", true}}) {
    CServerUrls::ResetForTesting();
    // The second round sets "create" back to "1", so that the hidden entry is the one remaining
    // reason for the failure.
    winsim::test::SetMachineSetting("zorutil", "create", c.hideEntry ? "1" : "0");
    winsim::test::SetModuleEntryHidden("Zorutil.dll", "CreateObject", c.hideEntry);
    EXPECT_EQ(AllUrls(), Defaults()) << c.name;
    EXPECT_EQ(CServerUrls::Instance().UtilityObjectFailed(), 1) << c.name;
    // The flag stays 1 here, while the defaults used without a localisation library come with 0.
    // Together with UtilityObjectFailed this tells the two kinds of default apart.
    EXPECT_EQ(CServerUrls::Instance().GetFlag(), 1) << c.name;
    EXPECT_EQ(CServerUrls::Instance().GetLanguageId(), 1033u) << c.name;
  }
}

TEST_F(ServerUrlsTest, WithoutTheUtilityLibraryOrItsFileTheUrlsStayEmpty) {
  InstallLocalisation();
  WriteUrlFile(UrlFile());
  EXPECT_EQ(AllUrls(), AllEmpty());  // no Zorutil.dll at all
  // A missing library is not counted as a failed object. That is why the URLs are empty here,
  // whereas a failed creation gives the defaults.
  EXPECT_EQ(CServerUrls::Instance().UtilityObjectFailed(), 0);

  // The first half has used up the one load, so without this reset the library installed next
  // would never be asked.
  CServerUrls::ResetForTesting();
  InstallUtility();
  winsim::test::SetMachineSetting("zorutil", "load", "0");
  EXPECT_EQ(AllUrls(), AllEmpty());
  // The read was attempted once and failed, so the empty URLs do not come from a load that stopped
  // earlier.
  EXPECT_EQ(UtilityCalls("LoadFileToMemory"), 1u);
}

TEST_F(ServerUrlsTest, LocalisationFailuresLeaveTheLanguageOrTheFolderUnknown) {
  InstallLocalisation();
  InstallUtility();
  WriteUrlFile(UrlFile());
  struct Case {
    const char* key;
    DWORD language;
    const char16_t* text;
  };
  const Case cases[] = {
      {"create", 0xFFFFFFFF, u"4294967295"},
      {"init", 0xFFFFFFFF, u"4294967295"},
      {"folder", 1033, u"1033"},
  };
  // With "create" or "init" switched off, both the language and the folder stay unknown. With
  // "folder" switched off, the language 1033 is still known and just the folder is lost.
  for (const Case& c : cases) {
    CServerUrls::ResetForTesting();
    winsim::test::SetMachineSetting("i18n", c.key, "0");
    CServerUrls& urls = CServerUrls::Instance();
    // The library was there, so the list comes from a file, which without a folder is not found.
    EXPECT_EQ(AllUrls(), AllEmpty()) << c.key;
    EXPECT_EQ(urls.GetFlag(), 1) << c.key;
    EXPECT_EQ(urls.GetLanguageId(), c.language) << c.key;
    EXPECT_EQ(urls.GetLanguageIdText(), c.text) << c.key;
    EXPECT_EQ(urls.GetLocalisedDataFolder(), u"") << c.key;
    // Switched on again so that the next round tests one failure and not two.
    winsim::test::SetMachineSetting("i18n", c.key, "1");
  }
}

TEST_F(ServerUrlsTest, ALocalisationLibraryAlreadyLoadedIsTheOneUsed) {
  // Loaded from another folder before the list loads; the suite folder has none.
  ASSERT_FALSE(InstallSuiteFile("i18n.dll", u"C:\\Elsewhere").empty());
  localisation_ = LoadLibraryW(u"C:\\Elsewhere\\i18n.dll");
  ASSERT_NE(localisation_, nullptr);
  InstallUtility();
  // The file goes beside the library that is already loaded. Nothing is written below the suite
  // folder, so finding the URLs proves which copy was used.
  WriteHostFile("drive_c/Elsewhere/i18n/1033/deepscan/dsurls.dat", UrlFile());
  EXPECT_EQ(AllUrls(), AllFromFile());
  EXPECT_EQ(CServerUrls::Instance().GetLocalisedDataFolder(), u"C:\\Elsewhere\\i18n\\1033\\deepscan");
  char16_t folder[MAX_PATH] = {};
  auto lastFolder = reinterpret_cast<I18nStandinLastFolderFunction>(GetProcAddress(localisation_, kI18nStandinLastFolder));
  lastFolder(folder, MAX_PATH);
  EXPECT_EQ(std::u16string(folder), u"C:\\Elsewhere");
  // The reference the load took was given back; the object was released.
  auto live = reinterpret_cast<I18nStandinLiveObjectsFunction>(GetProcAddress(localisation_, kI18nStandinLiveObjects));
  EXPECT_EQ(live(), 0u);
  EXPECT_EQ(GetModuleHandleW(u"i18n.dll"), localisation_);
  // The handle must still be found before this release and be gone after it. A reference kept by
  // the load would leave the module in place and fail the last check.
  EXPECT_TRUE(FreeLibrary(localisation_));
  // Keeps TearDown from freeing the same handle again.
  localisation_ = nullptr;
  EXPECT_EQ(GetModuleHandleW(u"i18n.dll"), nullptr);
}

TEST_F(ServerUrlsTest, TheListLoadsOnceEvenWithConcurrentFirstCallers) {
  InstallLocalisation();
  InstallUtility();
  WriteUrlFile(UrlFile());
  std::vector<std::thread> threads;
  // Sized before the threads start, so each one writes its own element and the vector never moves
  // while they run.
  std::vector<Urls> seen(8);
  for (std::size_t t = 0; t < seen.size(); ++t) {
    // The index is captured by value because the loop goes on changing it. The vector is captured
    // by reference and outlives the threads, which are joined before it is read.
    threads.emplace_back([&seen, t] { seen[t] = AllUrls(); });
  }
  for (std::thread& thread : threads) thread.join();
  for (const Urls& urls : seen) EXPECT_EQ(urls, AllFromFile());
  // A later change of the file is not seen: the list is never reloaded.
  WriteUrlFile(UrlFile(u"conf1"));
  EXPECT_EQ(AllUrls(), AllFromFile());
  EXPECT_EQ(CServerUrls::Instance().GetFlag(), 1);
  // One creation and one read cover the eight threads as well as the question asked after the file
  // had changed.
  EXPECT_EQ(UtilityCalls("CreateObject"), 1u);
  EXPECT_EQ(UtilityCalls("LoadFileToMemory"), 1u);
}

}  // namespace
}  // namespace pellan3::testing
