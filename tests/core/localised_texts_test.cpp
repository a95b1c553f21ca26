// Localised texts: the engine's own table as the product quotes it, the long-text reload rule, the
// localised resource library found through the localisation library, and the process-wide texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/LocalisedTexts.h"
#include "core/SelfModule.h"
#include "core/StringTable2052.h"
#include "suite/dsres/dsres_control.h"
#include "suite/i18n/i18n_control.h"
#include "support/machine_fixture.h"
#include "support/suite_install.h"
#include "winsim/module.h"
#include "winsim/modulectl.h"
#include "winsim/resource.h"
#include "winsim/testctl.h"
#include "winsim/utf.h"

namespace pellan3::testing {
namespace {

// One id with the exact text expected for it. The table below serves both as the check of the
// engine's own string table and as the reference for the process-wide texts.
struct QuotedText {
  UINT id;
  std::u16string_view text;
};

// Every text the product quotes, as it quotes it.
const QuotedText kQuotedTexts[] = {
    {12021, u"修复启动项"},
    {12022, u"修复文件"},
    {12031, u"危险程序"},
    {12037, u"启动项文件劫持"},
    {12043, u"外挂私服\n游戏的外挂或私服程序"},
    {12050, u"广告程序"},
    {12054, u"恢复文件"},
    {12055, u"恢复自启动"},
    {12057, u"恶意利用程序"},
    {12061, u"被感染文件"},
    {12067, u"被篡改文件"},
    {12068, u"丢失的系统文件"},
    {12071, u"木马"},
    {12077, u"木马通常利用系统的漏洞，绕过系统防御，达到：盗取账号、窃取资料、篡改文件、破坏数据的目的。"},
    {12081, u"无效启动项"},
    {12086, u"清除文件"},
    {12102, u"无需启动的程序"},
    {12103, u"禁止自启动"},
    {12104, u"系统文件劫持"},
    {12109, u"结束进程"},
    {12140, u"通过感染系统内的各种文件进行传播，具有隐蔽性强、感染和破坏力大、自身不断变换更新等特点。"},
    {12146, u"隔离文件"},
    {12148, u"高危程序"},
    {12153, u"正在检测HOSTS文件"},
    {12154, u"正在检测网络环境"},
    {12156, u"正在初始化规则解析器"},
    {12159, u"%s非原版文件\n%s文件被篡改,此行为属于木马、病毒常用的入侵手段。"},
    {12160, u"%s关键文件缺失\n关键文件缺失会导致软件不能正常工作或者部分功能缺失，也有可能被木马或其他恶意程序利用。"},
    {12161, u"通常不会出现在%s安装目录下的文件\n多余的文件可能是一些系统垃圾，占用磁盘空间，也有可能是木马或其他恶意程序伪装仿冒的插件。"},
    {12166, u"强力清除"},
    {12167, u"成功"},
    {12168, u"失败"},
    {12170, u"默认值"},
    {12179, u"无需启动的驱动"},
    {12183, u"字节"},
    {12186, u"此类程序安装到Android手机上后，可能会窃取您手机上的资料，或通过隐藏操作扣取您的费用。"},
    {12188, u"Android手机恶意程序"},
    {12191, u"修复DNS"},
    {12192, u"本地DNS被篡改( "},
    {12193, u" 为恶意DNS)"},
    {12194, u"恶意程序可以通过篡改DNS进行隐私信息窃取"},
    {12195, u"被病毒或木马感染的进程"},
    {12196, u"危险进程"},
    {12197, u"进程被危险程序注入或修改，进程中包含了恶意代码或木马后门程序"},
    {12198, u"用Valdrin查杀"},
    {12199, u"重启后清除"},
    {12200, u"进程ID"},
    {12201, u"未知或损坏的压缩包文件"},
    {12202, u"无法检测该压缩文件的安全性，或是压缩文件已经损坏，建议隔离"},
    {12203, u"ZorGuard云查杀辅助服务。"},
    {12205, u"检测到有木马文件被添加到了信任区中，建议从信任区中移除木马文件的信任项。如果不移除信任区中的信任项，强力模式将无法查杀这些木马文件。"},
    {12206, u"移除信任"},
    {12207, u"保持信任"},
    {12208, u"被隐藏的文件"},
    {12209, u"被破坏的文件"},
    {12210, u"疑似伪装文件"},
    {12211, u"文件含有宏病毒"},
};

// A std::u16string, so the tests can append path parts to it with +.
const std::u16string kSuite = kSuiteFolder;

// Gives each test a fresh machine with the engine's own module and string table in place. The
// localisation library and the resource library are not installed here; a test that wants them
// calls InstallI18n and InstallDsRes before it loads any texts.
class LocalisedTextsTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    // The module has to exist before the string table can be registered in it, and both need the
    // machine that the base SetUp prepares.
    self_ = InstallSelfModule();
    ASSERT_NE(self_, nullptr);
    ASSERT_TRUE(RegisterOwnStringTable(self_));
  }
  void TearDown() override {
    // Clears the recorded module before its reference is dropped, so the engine is not left with a
    // handle to a freed module. The null check covers a SetUp that stopped early. The base class
    // is torn down last, because the steps above still use its machine.
    SetSelfModule(nullptr);
    if (self_ != nullptr) FreeLibrary(self_);
    winsim::test::ClearHiddenModules();
    MachineTest::TearDown();
  }

  // Installs the localisation library in the suite folder; keeps a reference of the test's own so
  // its record of calls survives the engine freeing it. Returns its Windows path.
  std::u16string InstallI18n() {
    i18nPath_ = InstallSuiteFile("i18n.dll", kSuiteFolder);
    EXPECT_FALSE(i18nPath_.empty());
    i18n_ = LoadLibraryW(i18nPath_.c_str());
    EXPECT_NE(i18n_, nullptr);
    return i18nPath_;
  }
  // Installs the resource library where the localisation library's layout puts it for `language`.
  std::u16string InstallDsRes(const std::u16string& language = u"2052") {
    // With the default language the file lands in the suite folder under
    // i18n\2052\deepscan\DsRes.dll.
    return InstallSuiteFile("DsRes.dll", kSuite + u"\\i18n\\" + language + u"\\deepscan");
  }
  // Drops the test's reference; true when the engine left no reference of its own behind.
  bool I18nFullyFreed() {
    if (i18n_ == nullptr) return true;
    FreeLibrary(i18n_);
    i18n_ = nullptr;
    // GetModuleHandleW takes no reference, so null here means the test's reference was the last
    // one. Had the engine kept one, the module would still be found.
    return GetModuleHandleW(i18nPath_.c_str()) == nullptr;
  }
  template <typename Function>
  Function I18nControl(const char* name) {
    // Looks the export up through the test's own handle, so InstallI18n must come first and
    // I18nFullyFreed must not have run yet.
    return reinterpret_cast<Function>(GetProcAddress(i18n_, name));
  }
  unsigned I18nLiveObjects() { return I18nControl<I18nStandinLiveObjectsFunction>(kI18nStandinLiveObjects)(); }

  // The path GetLocalizedFilePath gives for `name`, and its answer.
  std::pair<bool, std::u16string> LocalizedPath(const char16_t* name) {
    char16_t out[MAX_PATH];
    // The '#' fill makes an empty result meaningful: it can then come only from a zero that the
    // function wrote itself.
    std::fill(std::begin(out), std::end(out), u'#');
    const bool ok = GetLocalizedFilePath(out, name);
    return {ok, std::u16string(out)};
  }

  HMODULE self_ = nullptr;
  // The test's own reference, null until InstallI18n and again after I18nFullyFreed.
  HMODULE i18n_ = nullptr;
  std::u16string i18nPath_;
};

TEST_F(LocalisedTextsTest, OwnTableHoldsEveryQuotedTextExactly) {
  CMLangTxt texts;
  for (const QuotedText& quoted : kQuotedTexts) {
    EXPECT_EQ(texts.GetString(quoted.id), quoted.text) << quoted.id;
  }
  // The quoted ids are all different and each was found above, so equal counts leave no room for
  // an entry the product does not quote.
  EXPECT_EQ(OwnStringTable().size(), std::size(kQuotedTexts));
  for (const winsim::ResourceString& entry : OwnStringTable()) {
    EXPECT_GE(entry.id, 12001u);
    EXPECT_LE(entry.id, 12211u);
  }
  // "\n" is a real line feed, so readers can split a name from its description.
  EXPECT_EQ(texts.GetString(12043).find(u'\n'), 4u);
}

TEST_F(LocalisedTextsTest, AnIdTheTableLacksGivesAnEmptyText) {
  CMLangTxt texts;
  // 12000 and 12212 lie just outside the table's range, 12001 lies inside it without a text, and
  // 65535 is the largest 16-bit id. The "stale" start value shows that a failed lookup clears the
  // output instead of leaving it alone.
  for (UINT id : {12000u, 12001u, 12212u, 7u, 65535u}) {
    std::u16string out = u"stale";
    texts.GetString(out, id);
    EXPECT_EQ(out, u"") << id;
  }
}

// The lengths sit on either side of two borders. Texts of 258, 259 and 260 units must all come
// back whole, while 4096 and 9000 are both cut to 4095, which is what a 4096-unit buffer holds
// beside its terminating zero.
TEST_F(LocalisedTextsTest, LongTextsAreLoadedAgainIntoTheLargeBuffer) {
  struct Case {
    UINT id;
    std::size_t length;
    std::size_t expected;
  };
  // Ids of a block of their own, so the engine's table stays as it is.
  const Case cases[] = {{100, 1, 1},       {101, 258, 258},   {102, 259, 259},   {103, 260, 260},
                        {104, 4095, 4095}, {105, 4096, 4095}, {106, 9000, 4095}};
  std::vector<std::u16string> bodies;
  std::vector<winsim::ResourceString> strings;
  for (const Case& c : cases) {
    std::u16string body;
    // A running alphabet rather than one repeated letter, so a shifted or wrongly joined text
    // would differ from the expected one.
    for (std::size_t i = 0; i < c.length; ++i) body.push_back(static_cast<char16_t>(u'a' + i % 26));
    bodies.push_back(std::move(body));
  }
  // A separate loop, run once bodies has its final size, so the strings no longer move while the
  // entries are built from them.
  for (std::size_t i = 0; i < std::size(cases); ++i) strings.push_back({cases[i].id, bodies[i]});
  ASSERT_TRUE(winsim::RegisterModuleStrings(self_, kOwnStringTableLanguage, strings));
  CMLangTxt texts;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(texts.GetString(cases[i].id), bodies[i].substr(0, cases[i].expected)) << cases[i].length;
  }
}

TEST_F(LocalisedTextsTest, WithoutTheLocalisationLibraryTheOwnTableIsUsed) {
  CMLangTxt texts;
  // Fills the process-wide LangText variables. They keep their values from one test to the next,
  // so each test that reads them loads them first.
  texts.LoadGlobalTexts();
  EXPECT_EQ(texts.ResourceLibrary(), nullptr);
  EXPECT_EQ(LangTextCategory1, u"木马");
  EXPECT_EQ(LangTextCategory5, u"危险程序");
  EXPECT_EQ(LangTextCategory19, u"文件含有宏病毒");
  EXPECT_EQ(LangTextGameCheat, u"外挂私服\n游戏的外挂或私服程序");
  EXPECT_EQ(LangTextProcessId, u"进程ID");
  EXPECT_EQ(LangTextBadArchiveAdvice, u"无法检测该压缩文件的安全性，或是压缩文件已经损坏，建议隔离");
}

TEST_F(LocalisedTextsTest, ProcessWideTextsMatchTheirIds) {
  // Holds pointers because the variables are filled by LoadGlobalTexts further down; copies taken
  // here would hold the values from before the load.
  const std::pair<const std::u16string*, UINT> kTexts[] = {
      {&LangTextCategory1, 12071},        {&LangTextCategory2, 12061},       {&LangTextCategory3, 12148},
      {&LangTextCategory4, 12067},        {&LangTextCategory5, 12031},       {&LangTextCategory6, 12050},
      {&LangTextCategory7, 12102},        {&LangTextCategory8, 12179},       {&LangTextCategory9, 12057},
      {&LangTextCategory10, 12068},       {&LangTextCategory11, 12081},      {&LangTextCategory12, 12037},
      {&LangTextCategory13, 12104},       {&LangTextCategory16, 12208},      {&LangTextCategory17, 12209},
      {&LangTextCategory18, 12210},       {&LangTextCategory19, 12211},      {&LangTextRestoreAutorun, 12055},
      {&LangTextRestoreFile, 12054},      {&LangTextGameCheat, 12043},       {&LangTextNotOriginalFile, 12159},
      {&LangTextKeyFileMissing, 12160},   {&LangTextExtraFile, 12161},       {&LangTextAndroidMalware, 12188},
      {&LangTextInfectedProcess, 12195},  {&LangTextDangerousProcess, 12196}, {&LangTextInjectedProcess, 12197},
      {&LangTextProcessId, 12200},        {&LangTextBadArchive, 12201},      {&LangTextBadArchiveAdvice, 12202},
  };
  CMLangTxt texts;
  texts.LoadGlobalTexts();
  for (const auto& [text, id] : kTexts) {
    std::u16string expected;
    for (const QuotedText& quoted : kQuotedTexts) {
      if (quoted.id == id) expected = quoted.text;
    }
    // An id missing from the quoted table would leave expected empty, and an empty variable would
    // then match it. This check stops such a row from passing unnoticed.
    EXPECT_FALSE(expected.empty()) << id;
    EXPECT_EQ(*text, expected) << id;
  }
}

TEST_F(LocalisedTextsTest, TheResourceLibraryReplacesTheOwnTableIdById) {
  InstallI18n();
  ASSERT_FALSE(InstallDsRes().empty());
  {
    // The inner scope ends the life of texts before the checks below, which need its resource
    // library to be released.
    CMLangTxt texts;
    texts.LoadGlobalTexts();
    ASSERT_NE(texts.ResourceLibrary(), nullptr);
    EXPECT_EQ(LangTextCategory1, u"Trojan");
    EXPECT_EQ(LangTextGameCheat, u"Game cheat\nA cheat or private-server program of a game");
    // Only the resource library is asked while it is loaded.
    EXPECT_EQ(texts.GetString(12205), u"");
    // The localisation object is needed just to find the path, so none may be left although the
    // resource library is still loaded.
    EXPECT_EQ(I18nLiveObjects(), 0u);
  }
  // The object's library is freed after the question, the resource library with its owner.
  EXPECT_TRUE(I18nFullyFreed());
  EXPECT_EQ(GetModuleHandleW((kSuite + u"\\i18n\\2052\\deepscan\\DsRes.dll").c_str()), nullptr);
}

TEST_F(LocalisedTextsTest, AResourceLibraryWithoutAnIdGivesAnEmptyText) {
  // Set before the load, and it names the ids behind LangTextCategory1 and LangTextBadArchive.
  // Both must come out empty rather than fall back to the own table, while 12061 still gets its
  // text from the library.
  winsim::test::SetMachineSetting("dsres", "missing", "12071,12201");
  InstallI18n();
  ASSERT_FALSE(InstallDsRes().empty());
  CMLangTxt texts;
  texts.LoadGlobalTexts();
  ASSERT_NE(texts.ResourceLibrary(), nullptr);
  EXPECT_EQ(LangTextCategory1, u"");
  EXPECT_EQ(LangTextBadArchive, u"");
  EXPECT_EQ(LangTextCategory2, u"Infected file");
}

TEST_F(LocalisedTextsTest, AMissingOrUnloadableResourceLibraryLeavesTheOwnTable) {
  InstallI18n();
  {
    CMLangTxt texts;
    texts.LoadGlobalTexts();  // not installed
    EXPECT_EQ(texts.ResourceLibrary(), nullptr);
    EXPECT_EQ(LangTextCategory1, u"木马");
  }
  ASSERT_FALSE(InstallDsRes().empty());
  // The file now exists but cannot be loaded, whereas in the block above it was not there at all.
  // Both must end with the own table.
  winsim::test::SetModuleHidden("DsRes.dll", true);
  CMLangTxt texts;
  texts.LoadGlobalTexts();
  EXPECT_EQ(texts.ResourceLibrary(), nullptr);
  EXPECT_EQ(LangTextCategory1, u"木马");
}

TEST_F(LocalisedTextsTest, TheLocalisedPathLiesInTheCurrentLanguagesFolder) {
  struct Case {
    const char* language;  // [i18n] language; null: the machine's UI language
    std::u16string expected;
  };
  const Case cases[] = {
      {nullptr, kSuite + u"\\i18n\\2052\\deepscan\\DsRes.dll"},
      {"1033", kSuite + u"\\i18n\\1033\\deepscan\\DsRes.dll"},
  };
  InstallI18n();
  for (const Case& c : cases) {
    // The setting stays in force for later rounds, so the case that relies on the machine's UI
    // language has to come first in the table.
    if (c.language != nullptr) winsim::test::SetMachineSetting("i18n", "language", c.language);
    const auto [ok, path] = LocalizedPath(u"DsRes.dll");
    EXPECT_TRUE(ok);
    EXPECT_EQ(path, c.expected);
    char16_t folder[MAX_PATH] = {};
    I18nControl<I18nStandinLastFolderFunction>(kI18nStandinLastFolder)(folder, MAX_PATH);
    EXPECT_EQ(std::u16string(folder), kSuite);  // "<library>\\.." is the suite folder
    EXPECT_EQ(I18nLiveObjects(), 0u);
  }
  EXPECT_TRUE(I18nFullyFreed());
}

TEST_F(LocalisedTextsTest, APathOfMoreThan259CharactersIsCutAndRefused) {
  InstallI18n();
  const std::u16string name = u"f.dll";
  // folder + "\\deepscan\\" + name: 10 + 5 characters after the folder.
  for (std::size_t total : {258u, 259u, 260u, 270u}) {
    // The 3 is for "C:\" and the 15 for the part after the folder. For a total of 259 that makes
    // 241 letters: 3 + 241 + 15 = 259.
    const std::u16string folder = u"C:\\" + std::u16string(total - 15 - 3, u'a');
    winsim::test::SetMachineSetting("i18n", "folderpath", winsim::Utf16ToUtf8(folder));
    const std::u16string full = folder + u"\\deepscan\\" + name;
    ASSERT_EQ(full.size(), total);
    const auto [ok, path] = LocalizedPath(name.c_str());
    // MAX_PATH is 260 units with the terminator, so 259 is the longest path accepted. At 260 the
    // answer is false, yet the first 259 characters stay in the buffer, unlike the other failures,
    // which leave it empty.
    EXPECT_EQ(ok, total <= 259) << total;
    EXPECT_EQ(path, full.substr(0, 259)) << total;
  }
}

TEST_F(LocalisedTextsTest, EveryFailureOfTheLocalisationLibraryGivesNoPath) {
  struct Case {
    const char* what;
    const char* key;  // an [i18n] switch set to 0, or null
    bool hideEntry;
    bool hideModule;
  };
  const Case cases[] = {
      {"CreateI18N answers 0", "create", false, false},
      {"Initialize answers 0", "init", false, false},
      {"no current language", "language", false, false},
      {"no language folder", "folder", false, false},
      {"CreateI18N absent", nullptr, true, false},
      {"library absent", nullptr, false, true},
  };
  InstallI18n();
  ASSERT_FALSE(InstallDsRes().empty());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every switch goes back to working first, then the language gets a real id in place of "1",
    // and last the case turns its own switch off. In another order the "no current language" case
    // would be overwritten.
    for (const char* key : {"create", "init", "language", "folder"}) winsim::test::SetMachineSetting("i18n", key, "1");
    winsim::test::SetMachineSetting("i18n", "language", "2052");
    if (c.key != nullptr) winsim::test::SetMachineSetting("i18n", c.key, "0");
    winsim::test::SetModuleEntryHidden("i18n.dll", "CreateI18N", c.hideEntry);
    winsim::test::SetModuleHidden("i18n.dll", c.hideModule);
    const auto [ok, path] = LocalizedPath(u"DsRes.dll");
    EXPECT_FALSE(ok);
    EXPECT_EQ(path, u"");
    // Read through the test's own handle, which still works while the library or its CreateI18N
    // entry is hidden from the engine.
    EXPECT_EQ(I18nLiveObjects(), 0u);
    CMLangTxt texts;
    texts.LoadGlobalTexts();
    // DsRes.dll is installed in every case, so a null library here comes from the path that could
    // not be found.
    EXPECT_EQ(texts.ResourceLibrary(), nullptr);
    EXPECT_EQ(LangTextCategory1, u"木马");
    winsim::test::ClearHiddenModules();
  }
  EXPECT_TRUE(I18nFullyFreed());
}

TEST_F(LocalisedTextsTest, TheProcessWideObjectUsesTheOwnTableBeforeLoading) {
  // The other tests of this fixture load texts through objects of their own, so they do not give
  // the process-wide object a resource library.
  EXPECT_EQ(GetLangText().ResourceLibrary(), nullptr);
  EXPECT_EQ(GetLangText().GetString(12071), u"木马");
  EXPECT_EQ(&GetLangText(), &GetLangText());
}

}  // namespace
}  // namespace pellan3::testing
