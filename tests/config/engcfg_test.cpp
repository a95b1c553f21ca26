// The engine configuration: csp.sign packages built here with the packer (and the one the build
// made), their failures, the archive reader object, the engcfg.xml parse rules, the accessors and
// the module-path expansion.
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/EngCfg.h"
#include "config/xml_test_support.h"
#include "csppack/CspPackage.h"
#include "support/suite_install.h"
#include "winsim/environment.h"
#include "winsim/registry.h"
#include "winsim/utf.h"

namespace pellan3::testing {
namespace {

using csppack::ArchiveMember;
using csppack::Bytes;

// Both constants name one file: the path handed to the loader, and the host path the tests write
// and remove it by. They must change together, or Load would look for a package that was written
// somewhere else.
constexpr char16_t kPackagePath[] = u"C:\\Program Files (x86)\\ZorSuite\\deepscan\\csp.sign";
constexpr char kPackageHostPath[] = "drive_c/Program Files (x86)/ZorSuite/deepscan/csp.sign";
// The same class id in two forms. Only the text with braces is accepted in engcfg.xml, as the
// skipped engine 5 further down shows, so the XML is written with this one and the parsed value is
// compared with kGuidA.
constexpr char16_t kClsidA[] = u"{6A1C9F4E-2B7D-4E3A-9C51-0D8E7F6A5B42}";
constexpr GUID kGuidA = winsim::MakeGuid("6A1C9F4E-2B7D-4E3A-9C51-0D8E7F6A5B42");

Bytes ToBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Gives the expected result for a path the configuration wrote relative to the library folder:
// ".\\sig.dll" in the XML is compared with InDeepscan(u"sig.dll").
std::u16string InDeepscan(std::u16string_view name) { return std::u16string(kDeepscanFolder) + u"\\" + std::u16string(name); }

// Fixture that packs members with the build's key, writes the package where the loader looks for
// it, and loads it into config_. Tests that need a failing or separate load create a CEngCfg of
// their own, so that its lists start empty.
class EngCfgTest : public XmlTest {
 protected:
  void SetUp() override {
    XmlTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so it has to be asked
    // for here before going on.
    if (HasFatalFailure()) return;
    std::string error;
    key_ = pkgsign::LoadBuildPackageKey(&error);
    // Without the build's key no package can be signed, so the test is skipped instead of failed.
    // TearDown still runs after a skip, and resetting holder_ there works in that case too.
    if (!key_) GTEST_SKIP() << error;
  }
  void TearDown() override {
    holder_.reset();  // its document and root element go before the live-object count is checked
    XmlTest::TearDown();
  }

  // Writes the bytes exactly as given, with no signing or checking, which lets a test put a
  // damaged image in place.
  void WritePackage(const Bytes& image) const {
    WriteHostFile(kPackageHostPath, std::string(image.begin(), image.end()));
  }
  // Writes a csp.sign of `members` into the deepscan folder.
  void WriteMembers(const std::vector<ArchiveMember>& members) const {
    Bytes image;
    std::string error;
    // ASSERT_TRUE leaves only this helper, not the test that called it. Callers therefore wrap the
    // call in ASSERT_NO_FATAL_FAILURE, otherwise they would go on with an old package or none.
    ASSERT_TRUE(csppack::BuildSignedArchive(members, *key_, &image, &error)) << error;
    WritePackage(image);
  }
  // Writes a csp.sign of `xml` and a small bytecode and loads it into config_.
  void LoadXml(const std::u16string& xml) {
    // The bytecode is the two bytes "BC", which is why a later test expects a BytecodeSize of 2.
    // Load appends to the lists of config_, so a second LoadXml in one test would add its entries
    // to those of the first.
    ASSERT_NO_FATAL_FAILURE(WriteMembers({{kEngCfgXmlMember, ToBytes(winsim::Utf16ToUtf8(xml))},
                                          {kEngCfgBytecodeMember, ToBytes("BC")}}));
    ASSERT_EQ(config_.Load(kPackagePath), S_OK);
  }

  std::unique_ptr<modsign::SigningKey> key_;
  // Held by pointer so that TearDown can destroy it early. It has to be declared before config_,
  // which is bound to the object it owns, and config_ must not be used once holder_ has been
  // reset.
  std::unique_ptr<CEngCfg> holder_ = std::make_unique<CEngCfg>();
  CEngCfg& config_ = *holder_;
};

// ---- Packages ----

TEST_F(EngCfgTest, SignedPackageLoadsBothMembers) {
  // The length is given because a string built from the literal alone would end at the zero byte
  // and hold 4 bytes instead of 7.
  const std::string bytecode("\x1bLua\0\x01\x02", 7);  // zero bytes inside survive
  ASSERT_NO_FATAL_FAILURE(WriteMembers({{kEngCfgXmlMember, ToBytes("<c/>")}, {kEngCfgBytecodeMember, ToBytes(bytecode)}}));

  // Both lists start with a 9 in them, so the exact comparisons below also show that
  // LoadEngineConfig replaces what a list held.
  ByteList xml{9};
  ByteList code{9};
  ASSERT_EQ(LoadEngineConfig(kPackagePath, &xml, &code), S_OK);
  EXPECT_EQ(xml, (ByteList{'<', 'c', '/', '>', 0}));  // one zero byte after each member
  ASSERT_EQ(code.size(), bytecode.size() + 1);
  EXPECT_EQ(std::string(code.begin(), code.end() - 1), bytecode);
  EXPECT_EQ(code.back(), 0);

  ASSERT_EQ(config_.Load(kPackagePath), S_OK);
  // BytecodeSize leaves out the added zero byte: it is 7 here, while index 7 can still be read and
  // holds 0.
  ASSERT_EQ(config_.BytecodeSize(), bytecode.size());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(config_.Bytecode()), config_.BytecodeSize()), bytecode);
  EXPECT_EQ(config_.Bytecode()[bytecode.size()], 0);
  EXPECT_TRUE(config_.XmlBytes().empty()) << "the XML text is dropped once parsed";
}

TEST_F(EngCfgTest, BadPackagesFailAndLeaveNothing) {
  // The XML configures one engine, so a failing load that had already parsed it would be seen in
  // Engines(), and the good package at the end has an entry to count.
  const Bytes xml = ToBytes("<c><engines><engine id='1' clsid='{6A1C9F4E-2B7D-4E3A-9C51-0D8E7F6A5B42}' module='m'/>"
                            "</engines></c>");
  const Bytes code = ToBytes("BC");
  Bytes good;
  std::string error;
  ASSERT_TRUE(csppack::BuildEngineConfigPackage(xml, code, *key_, &good, &error)) << error;

  // Puts any content into a correctly signed package, so that a case fails for its inner name, its
  // content or its trailing bytes and not for its signature. EXPECT_TRUE is used because a fatal
  // assertion cannot stand in a function that returns a value.
  auto signedImage = [&](const Bytes& content, const std::u16string& innerName, std::size_t trailing) {
    pkgsign::PackageOptions options;
    options.innerName = innerName;
    options.trailingBytes = trailing;
    Bytes image;
    EXPECT_TRUE(pkgsign::BuildPackage(content, options, *key_, &image, &error)) << error;
    return image;
  };
  Bytes archive;
  // This archive is not signed yet; signedImage wraps it with a different name or with trailing
  // bytes, one change per case.
  ASSERT_TRUE(csppack::BuildArchive({{kEngCfgXmlMember, xml}, {kEngCfgBytecodeMember, code}}, &archive, &error));
  Bytes noBytecode;
  ASSERT_TRUE(csppack::BuildSignedArchive({{kEngCfgXmlMember, xml}}, *key_, &noBytecode, &error)) << error;
  Bytes noXml;
  ASSERT_TRUE(csppack::BuildSignedArchive({{kEngCfgBytecodeMember, code}}, *key_, &noXml, &error)) << error;
  Bytes tampered = good;
  // Flips one bit of the twentieth byte from the end of a package that is otherwise the good one.
  tampered[tampered.size() - 20] ^= 0x01;

  struct Case {
    const char* what;
    Bytes image;  // empty: no package file at all
    HRESULT expected;
  };
  // E_INVALIDARG is kept for a package that verifies but yields no body. Each of the other
  // failures, from a missing file to a missing member, comes back as E_FAIL, so the caller cannot
  // tell those apart.
  const Case cases[] = {
      {"no package file", {}, E_FAIL},
      {"one body byte changed", tampered, E_FAIL},
      {"without bytecode.dat", noBytecode, E_FAIL},
      {"without engcfg.xml", noXml, E_FAIL},
      {"another inner name", signedImage(archive, u"other.sign", 0), E_FAIL},
      {"a body that is no archive", signedImage(xml, kEngCfgPackageName, 0), E_FAIL},
      // Verified, but the ciphertext is longer than the body: nothing can be extracted.
      {"no extractable body", signedImage(archive, kEngCfgPackageName, 16), E_INVALIDARG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The package of the previous case must go first, or the case with no file would load it. The
    // error code overload keeps remove from throwing when there is nothing to delete.
    std::error_code ec;
    std::filesystem::remove(HostPath(kPackageHostPath), ec);
    if (!c.image.empty()) WritePackage(c.image);
    // A new object per case, so that the empty lists checked below are the result of this load
    // alone.
    CEngCfg config;
    EXPECT_EQ(config.Load(kPackagePath), c.expected);
    EXPECT_TRUE(config.Engines().empty());
    EXPECT_EQ(config.Bytecode(), nullptr);
    EXPECT_TRUE(config.XmlBytes().empty());
  }

  // The good package passes, so the cases above fail for their own reason.
  WritePackage(good);
  ASSERT_EQ(config_.Load(kPackagePath), S_OK);
  EXPECT_EQ(config_.Engines().size(), 1u);
}

TEST_F(EngCfgTest, ArchiveReaderThatCannotBeCreatedFailsTheLoad) {
  // This first load succeeds, which shows that the package on disk is good and that the failure
  // below comes from the reader object alone.
  ASSERT_NO_FATAL_FAILURE(LoadXml(u"<c/>"));
  // Creating the archive reader now fails with E_OUTOFMEMORY. Load does not pass that code on; its
  // caller gets the general E_FAIL.
  Control<StandinSetObjectFailureFn>("StandinSetObjectFailure")(&IID_ArchiveReader, E_OUTOFMEMORY);
  CEngCfg config;
  EXPECT_EQ(config.Load(kPackagePath), E_FAIL);
}

TEST_F(EngCfgTest, XmlThatDoesNotParseLoadsEmpty) {
  // Neither element is closed, yet LoadXml asserts S_OK: XML that does not parse is no load
  // failure. A caller sees it only by the empty lists and the text that was kept.
  ASSERT_NO_FATAL_FAILURE(LoadXml(u"<c><engines>"));
  EXPECT_TRUE(config_.Engines().empty());
  EXPECT_TRUE(config_.Rules().empty());
  EXPECT_EQ(config_.BytecodeSize(), 2u);
  EXPECT_FALSE(config_.XmlBytes().empty()) << "the text is kept when it does not parse";
}

TEST_F(EngCfgTest, TheBuildsPackageLoads) {
  // Replaces the packages made by hand in the other tests with the one the build produced, put
  // into the folder kPackagePath points to.
  ASSERT_FALSE(InstallSuiteFile("csp.sign", kDeepscanFolder).empty());
  ASSERT_EQ(config_.Load(kPackagePath), S_OK);
  EXPECT_FALSE(config_.Engines().empty());
  EXPECT_FALSE(config_.Rules().empty());
  // luac output: the Lua 5.1 chunk signature and version byte.
  ASSERT_GE(config_.BytecodeSize(), 5u);
  // The fifth byte, the letter Q, is 0x51 and stands for version 5.1. The size check before it
  // keeps the five-byte read inside the bytecode.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(config_.Bytecode()), 5), "\x1bLuaQ");
  EnumeratorConfigEntry files;
  ASSERT_EQ(EngCfgGetEnumeratorModule(config_, 50, &files), S_OK);
  EXPECT_EQ(files.plugin, u"deepscan.dll");
}

// ---- The archive reader object ----

class ArchiveReaderTest : public EngCfgTest {
 protected:
  // Makes a reader with nothing open. It returns a value, so it can only use EXPECT_EQ, and a test
  // that needs the object has to check the pointer itself.
  ComPtr<IArchiveReader> NewReader() {
    ComPtr<IArchiveReader> reader;
    EXPECT_EQ(BaseLibraryCreateObject(IID_ArchiveReader, reader.ReceiveVoid()), S_OK);
    return reader;
  }
};

// Follows one reader through its states: nothing open, archive open with no member selected,
// member selected, closed. A call made too early gives E_UNEXPECTED, while a name the archive does
// not hold gives E_FAIL.
TEST_F(ArchiveReaderTest, SlotsAnswerAsTheirContractSays) {
  Bytes archive;
  std::string error;
  ASSERT_TRUE(csppack::BuildArchive({{"a.txt", ToBytes("hello")}, {"empty", {}}}, &archive, &error)) << error;
  auto reader = NewReader();
  ASSERT_TRUE(reader);
  ULONG size = 7;
  EXPECT_EQ(reader->OpenMember("a.txt", &size), E_UNEXPECTED) << "nothing open yet";
  EXPECT_EQ(reader->OpenFromMemory(nullptr, 0, 0, kArchiveCopyBytes), E_POINTER);
  const Bytes junk = ToBytes("not an archive at all");
  EXPECT_EQ(reader->OpenFromMemory(junk.data(), static_cast<ULONG>(junk.size()), 0, kArchiveCopyBytes), E_FAIL);

  {
    // The buffer is overwritten and then freed at the end of this block, so the member reads that
    // follow can only succeed from the reader's own bytes. That holds because kArchiveCopyBytes is
    // passed.
    Bytes copy = archive;
    ASSERT_EQ(reader->OpenFromMemory(copy.data(), static_cast<ULONG>(copy.size()), 0, kArchiveCopyBytes), S_OK);
    std::fill(copy.begin(), copy.end(), 0);  // the reader kept its own copy
  }
  EXPECT_EQ(reader->OpenMember("A.TXT", &size), E_FAIL) << "names compare exactly";
  EXPECT_EQ(reader->OpenMember("missing", &size), E_FAIL);
  ULONG read = 9;
  char buffer[8] = {};
  // The two failed OpenMember calls before this selected nothing, so there is still no member to
  // read.
  EXPECT_EQ(reader->ReadMember(buffer, sizeof buffer, &read), E_UNEXPECTED) << "no member selected";
  ASSERT_EQ(reader->OpenMember("a.txt", &size), S_OK);
  EXPECT_EQ(size, 5u);
  // Four bytes are too few for the five of "hello". The member stays selected after this error,
  // and the next call reads it whole without another OpenMember.
  EXPECT_EQ(reader->ReadMember(buffer, 4, &read), HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER));
  ASSERT_EQ(reader->ReadMember(buffer, sizeof buffer, &read), S_OK);
  EXPECT_EQ(std::string(buffer, read), "hello");
  ASSERT_EQ(reader->OpenMember("empty", &size), S_OK);
  EXPECT_EQ(size, 0u);
  // An empty member is a success with a count of 0, not an error, so callers must not take a zero
  // count for a failure.
  EXPECT_EQ(reader->ReadMember(buffer, sizeof buffer, &read), S_OK);
  EXPECT_EQ(read, 0u);

  ByteList bytes;
  EXPECT_EQ(ReadPackageMember(reader.Get(), "missing", &bytes), E_FAIL);
  // ReadPackageMember selects the member by itself, whatever was selected before, and adds one
  // zero byte: 5 bytes of content give a list of 6.
  ASSERT_EQ(ReadPackageMember(reader.Get(), "a.txt", &bytes), S_OK);
  EXPECT_EQ(bytes, (ByteList{'h', 'e', 'l', 'l', 'o', 0}));
  // Closing takes the reader back to its first state, where OpenMember answers E_UNEXPECTED again.
  EXPECT_EQ(reader->Close(), S_OK);
  EXPECT_EQ(reader->OpenMember("a.txt", &size), E_UNEXPECTED);
}

TEST_F(ArchiveReaderTest, DamagedMemberDataIsReported) {
  const std::string content(4000, 'q');
  Bytes archive;
  std::string error;
  ASSERT_TRUE(csppack::BuildArchive({{"m", ToBytes(content)}}, &archive, &error)) << error;
  // The member's data follows its 30-byte local header, its name and its extra field.
  const std::size_t dataAt = 30 + archive[26] + (archive[27] << 8) + archive[28] + (archive[29] << 8);
  // The name and extra field lengths are 16-bit values with the low byte first, at offsets 26 and
  // 28 of the header. For the name "m" and no extra field the data would start at 30 + 1 + 0 = 31.
  // The check keeps the change below inside the archive.
  ASSERT_LT(dataAt + 2, archive.size());
  // Only a data byte changes; the headers stay whole. Opening the archive and selecting the member
  // therefore still succeed, and the damage shows first in ReadMember.
  archive[dataAt + 1] ^= 0x5A;
  auto reader = NewReader();
  // The copy flag is not passed here, so the archive bytes must stay in place while the reader
  // uses them. The vector is declared before the reader and is therefore destroyed after it.
  ASSERT_EQ(reader->OpenFromMemory(archive.data(), static_cast<ULONG>(archive.size()), 0, 0), S_OK);
  ULONG size = 0;
  ASSERT_EQ(reader->OpenMember("m", &size), S_OK);
  std::vector<char> buffer(size);
  ULONG read = 0;
  EXPECT_EQ(reader->ReadMember(buffer.data(), size, &read), HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
  ByteList bytes;
  // The helper passes the reader's error code on and leaves the list empty, with no partial
  // content and no added zero byte.
  EXPECT_EQ(ReadPackageMember(reader.Get(), "m", &bytes), HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
  EXPECT_TRUE(bytes.empty());
}

// ---- engcfg.xml ----

TEST_F(EngCfgTest, EnginesAreReadAsWrittenAndMalformedOnesSkipped) {
  ASSERT_NO_FATAL_FAILURE(LoadXml(
      u"<anything><!-- the root's own name is not examined -->\n"
      u" <engines>\n"
      u"  <engine id='3' clsid='{6A1C9F4E-2B7D-4E3A-9C51-0D8E7F6A5B42}' preload='1' enable='0' module='m3.dll'"
      u"          name='three' desc='Engine three'>"
      u"   <param name='a' value='1'/><param name='b'/><PARAM name='a' value='2'/>text<other name='c' value='3'/>"
      u"  </engine>\n"
      u"  <engine id='4' clsid='{6A1C9F4E-2B7D-4E3A-9C51-0D8E7F6A5B42}' name='no module'/>\n"
      u"  <engine id='5' clsid='6A1C9F4E-2B7D-4E3A-9C51-0D8E7F6A5B42' module='m5.dll' name='no braces'/>\n"
      u"  <engine clsid='{6A1C9F4E-2B7D-4E3A-9C51-0D8E7F6A5B42}' module='m6.dll' name='no id'/>\n"
      u"  <engine id='7' module='m7.dll' name='no clsid'/>\n"
      u"  <ENGINE id='8' clsid='{6a1c9f4e-2b7d-4e3a-9c51-0d8e7f6a5b42}' module='m8.dll'/>\n"
      u"  <engineX id='9' clsid='{6A1C9F4E-2B7D-4E3A-9C51-0D8E7F6A5B42}' module='m9.dll'/>\n"
      u" </engines>\n"
      u" <Engines><Engine id='10' clsid='{6A1C9F4E-2B7D-4E3A-9C51-0D8E7F6A5B42}' module='m10.dll'/></Engines>\n"
      u" <other><engine id='11' clsid='{6A1C9F4E-2B7D-4E3A-9C51-0D8E7F6A5B42}' module='m11.dll'/></other>\n"
      u"</anything>"));
  const auto& engines = config_.Engines();
  // Engines 3, 8 and 10 remain. Engine 4 lacks a module, 5 has no braces around its clsid, one has
  // no id and 7 no clsid. The name engineX is no match for engine, and 11 stands under another
  // parent. Engine 10 shows that a second engines block is read as well.
  ASSERT_EQ(engines.size(), 3u);
  const EngineConfigEntry& three = engines[0];
  EXPECT_EQ(three.id, 3u);
  EXPECT_EQ(three.clsid, kGuidA);
  EXPECT_EQ(three.preload, 1u);
  EXPECT_EQ(three.enable, 0u);
  EXPECT_EQ(three.module, u"m3.dll");
  EXPECT_EQ(three.name, u"three");
  EXPECT_EQ(three.desc, u"Engine three");
  // Names may repeat here, unlike in an enumerator's parameters, where the last value of a name
  // replaces the earlier one. The element called other is passed over although it has a name and a
  // value.
  EXPECT_EQ(three.params, (StringPairList{{u"a", u"1"}, {u"a", u"2"}})) << "ordered pairs; a param without value is skipped";
  // Defaults and element names in any case.
  EXPECT_EQ(engines[1].id, 8u);
  EXPECT_EQ(engines[1].clsid, kGuidA);
  EXPECT_EQ(engines[1].preload, 0u);
  EXPECT_EQ(engines[1].enable, 1u);
  EXPECT_EQ(engines[1].name, u"");
  EXPECT_EQ(engines[1].desc, u"");
  EXPECT_EQ(engines[2].id, 10u);
}

TEST_F(EngCfgTest, DispatchRulesAndTheirEngineSets) {
  ASSERT_NO_FATAL_FAILURE(LoadXml(
      u"<c><dispatchrules>"
      u"<rule id='8020' priority='2' disp='DispatchFile' engineset=' 3, 16 ,x'/>"
      u"<rule id='8021' priority='1' disp='Empty' engineset=''/>"
      u"<rule id='8022' priority='1' disp='Comma' engineset=','/>"
      u"<rule id='8023' disp='NoPriority' engineset='1'/>"
      u"<rule id='8024' priority='1' engineset='1'/>"
      u"<Rule id='8006' priority='0' disp='DispatchProcess' engineset='7'/>"
      u"<rule id='8020' priority='5' disp='Again' engineset='9'/>"
      u"</dispatchrules></c>"));
  const auto& rules = config_.Rules();
  // Four of the seven rules are dropped: 8021 and 8022 have no id in their engine set, 8023 has no
  // priority and 8024 no disp. Rule 8006 stays, since a priority of 0 is a value like any other.
  // The list is not sorted by priority.
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[0].id, 8020u);
  EXPECT_EQ(rules[0].priority, 2u);
  EXPECT_EQ(rules[0].disp, u"DispatchFile");
  // The third piece is the text x, which is no number. It becomes engine id 0 and is neither
  // skipped nor a reason to drop the rule.
  EXPECT_EQ(rules[0].engineset, (std::vector<DWORD>{3, 16, 0}));
  EXPECT_EQ(rules[1].disp, u"DispatchProcess");
  EXPECT_EQ(rules[2].disp, u"Again") << "file order, repeated ids kept";

  DispatchRule rule;
  ASSERT_EQ(EngCfgGetRuleByIndex(config_, 1, &rule), S_OK);
  EXPECT_EQ(rule.id, 8006u);
  // The output may be null, in which case the call only tells whether the index exists.
  EXPECT_EQ(EngCfgGetRuleByIndex(config_, 2, nullptr), S_OK);
  EXPECT_EQ(EngCfgGetRuleByIndex(config_, 3, &rule), E_INVALIDARG);

  std::vector<DWORD> engines{99};
  // Of the two rules with id 8020 this accessor takes the first. CDispatchRuleMgr::FindRule takes
  // the last one with an id, so the two can give different rules for the same configuration.
  ASSERT_EQ(EngCfgGetRecordById(config_, 8020, &engines), S_OK);
  EXPECT_EQ(engines, (std::vector<DWORD>{3, 16, 0})) << "replaced, by the first rule with the id";
  // Rule 8021 was dropped while parsing, so its id is unknown. That is E_NOTIMPL here, whereas an
  // index out of range gives E_INVALIDARG.
  EXPECT_EQ(EngCfgGetRecordById(config_, 8021, &engines), E_NOTIMPL);
}

TEST_F(EngCfgTest, EnumeratorsGenericSettingsAndRelatedFiles) {
  ASSERT_NO_FATAL_FAILURE(LoadXml(
      u"<c>"
      u"<GENERIC_SETTINGS>"
      u" <param name='plain' value='data.dat'/>"
      u" <param name='related' value='rules.dat' type='RelatedFile'/>"
      u" <param name='other' value='rules.dat' type='file'/>"
      u" <param name='novalue'/>"
      u"</GENERIC_SETTINGS>"
      u"<enumorators>"
      u" <enumorator id='50' clsid='{6A1C9F4E-2B7D-4E3A-9C51-0D8E7F6A5B42}' name='files' desc='d' plugin=''"
      u"             version='1' os='all' platform='x86'>"
      u"  <param name='k' value='1'/><param name='k' value='2'/><param name='j' value='3'/>"
      u" </enumorator>"
      u" <enumorator id='51' clsid='{6A1C9F4E-2B7D-4E3A-9C51-0D8E7F6A5B42}' plugin='.\\enum.dll'/>"
      u" <enumorator id='52' clsid='{6A1C9F4E-2B7D-4E3A-9C51-0D8E7F6A5B42}'/>"
      u" <enumorator id='53' plugin='x.dll'/>"
      u"</enumorators>"
      u"<scanmodes><scanmode type='1' desc='quick'><scanitem eid='1' dispid='8020'/></scanmode></scanmodes>"
      u"</c>"));
  std::u16string name;
  std::u16string value;
  // Only the type RelatedFile puts the library folder in front of the value; another type or none
  // leaves it as written. The param without a value is skipped and takes no index, so the list has
  // three pairs.
  const std::u16string expected[][2] = {{u"plain", u"data.dat"},
                                        {u"related", InDeepscan(u"rules.dat")},
                                        {u"other", u"rules.dat"}};
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_EQ(EngCfgGetStringPair(config_, i, &name, &value), S_OK);
    EXPECT_EQ(name, expected[i][0]);
    EXPECT_EQ(value, expected[i][1]);
  }
  // The end of the list is S_FALSE, which is a success code. A loop over the pairs has to compare
  // with S_OK, because SUCCEEDED would hold past the end too.
  EXPECT_EQ(EngCfgGetStringPair(config_, 3, &name, &value), S_FALSE);

  // Entries 50, 51 and 52 are kept. Entry 53 has no clsid and is dropped; a missing plugin, as in
  // 52, is allowed.
  ASSERT_EQ(config_.Enumerators().size(), 3u);
  EnumeratorConfigEntry entry;
  ASSERT_EQ(EngCfgGetEnumeratorModule(config_, 50, &entry), S_OK);
  EXPECT_EQ(entry.id, 50u);
  EXPECT_EQ(entry.clsid, kGuidA);
  EXPECT_EQ(entry.name, u"files");
  EXPECT_EQ(entry.desc, u"d");
  EXPECT_EQ(entry.plugin, u"deepscan.dll");
  // The parameters form a map, so of the two values for k the later one, 2, is kept.
  EXPECT_EQ(entry.params, (std::map<std::u16string, std::u16string>{{u"k", u"2"}, {u"j", u"3"}}));
  ASSERT_EQ(EngCfgGetEnumeratorModule(config_, 51, &entry), S_OK);
  EXPECT_EQ(entry.plugin, InDeepscan(u"enum.dll"));
  // The same entry object is used for each lookup, so this also shows that the parameters of
  // enumerator 50 do not stay in it.
  EXPECT_TRUE(entry.params.empty());
  ASSERT_EQ(EngCfgGetEnumeratorModule(config_, 52, &entry), S_OK);
  EXPECT_EQ(entry.plugin, u"deepscan.dll") << "no plugin attribute at all";
  EXPECT_EQ(EngCfgGetEnumeratorModule(config_, 53, &entry), E_INVALIDARG) << "skipped: no id";
  EXPECT_EQ(config_.Enumerators()[0].plugin, u"") << "the stored record keeps the text as written";
}

TEST_F(EngCfgTest, EngineAccessorsExpandTheModuleAndCopyParameters) {
  ASSERT_NO_FATAL_FAILURE(LoadXml(u"<c><engines>"
                                  u"<engine id='2' clsid='" + std::u16string(kClsidA) +
                                  u"' module='.\\sig.dll' name='n' desc='d'><param name='p' value='v'/></engine>"
                                  u"</engines></c>"));
  EngineConfigEntry entry;
  // The stale pair must be gone after the call. The entry comes back with no parameters even
  // though engine 2 has one; those are fetched with GetEngineParams.
  entry.params = {{u"stale", u"x"}};
  ASSERT_EQ(config_.GetEngineEntry(2, &entry), S_OK);
  EXPECT_EQ(entry.id, 2u);
  EXPECT_EQ(entry.clsid, kGuidA);
  EXPECT_EQ(entry.module, InDeepscan(u"sig.dll"));
  EXPECT_EQ(entry.name, u"n");
  EXPECT_EQ(entry.desc, u"d");
  EXPECT_TRUE(entry.params.empty());
  // The path is expanded in the caller's copy only, and the stored record keeps the text from the
  // XML.
  EXPECT_EQ(config_.Engines()[0].module, u".\\sig.dll");
  EXPECT_EQ(config_.GetEngineEntry(3, &entry), E_INVALIDARG);

  // The enable value alone, as the configuration wrote it (1 when the attribute is absent).
  DWORD enable = 7;
  ASSERT_EQ(config_.GetEngineEnable(2, &enable), S_OK);
  EXPECT_EQ(enable, 1u);
  enable = 7;
  EXPECT_EQ(config_.GetEngineEnable(3, &enable), E_INVALIDARG);
  EXPECT_EQ(enable, 7u) << "untouched";
  // A null output is refused here, while GetEngineParams below accepts one and then only tells
  // whether the engine exists.
  EXPECT_EQ(config_.GetEngineEnable(2, nullptr), E_INVALIDARG);

  StringPairList params{{u"old", u"o"}};
  ASSERT_EQ(config_.GetEngineParams(2, &params), S_OK);
  EXPECT_EQ(params, (StringPairList{{u"p", u"v"}}));
  EXPECT_EQ(config_.GetEngineParams(2, nullptr), S_OK);
  EXPECT_EQ(config_.GetEngineParams(3, &params), E_INVALIDARG);
}

TEST_F(EngCfgTest, SecondLoadAppendsToTheLists) {
  ASSERT_NO_FATAL_FAILURE(LoadXml(u"<c><dispatchrules><rule id='1' priority='1' disp='f' engineset='1'/>"
                                  u"</dispatchrules></c>"));
  // The same package is loaded again, so its single rule is now listed twice. Reading a changed
  // configuration without the old entries takes a new CEngCfg.
  ASSERT_EQ(config_.Load(kPackagePath), S_OK);
  EXPECT_EQ(config_.Rules().size(), 2u);
}

// ---- Engine sets and module paths ----

TEST(XmlGetEngineSetTest, SplitsTrimsAndConverts) {
  struct Case {
    const char16_t* text;
    bool valid;
    std::vector<DWORD> ids;
  };
  // The text is split at commas and each piece is trimmed. Empty and blank pieces are passed over,
  // so ",,7,," gives just 7, and the call returns false when no piece is left. A piece that is no
  // number counts as id 0.
  const Case cases[] = {
      {u" 3, 16 ,x", true, {3, 16, 0}},
      {u"5", true, {5}},
      {u",,7,,", true, {7}},
      {u"", false, {}},
      {u",", false, {}},
      {u" , ", false, {}},
      {nullptr, false, {}},
  };
  for (const Case& c : cases) {
    // The 42 shows that ids are added behind what the list held, and that a failing call leaves
    // the list as it was.
    std::vector<DWORD> ids{42};
    EXPECT_EQ(XmlGetEngineSet(c.text, &ids), c.valid) << (c.text ? winsim::Utf16ToUtf8(c.text) : "null");
    std::vector<DWORD> expected{42};  // appended after what the list held
    expected.insert(expected.end(), c.ids.begin(), c.ids.end());
    EXPECT_EQ(ids, expected);
  }
}

// Holds the registry helper for the path cases. It builds on EngCfgTest and so shares its SetUp,
// including the skip when there is no package key.
class ExpandPathTest : public EngCfgTest {
 protected:
  // Registers `program` under App Paths with the value "path".
  static void RegisterAppPath(const std::u16string& program, const std::u16string& path) {
    const std::u16string key = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\" + program;
    // The size is in bytes and includes the terminator: "C:\\Tools" has 8 characters, so (8 + 1) *
    // 2 = 18 bytes are stored.
    ASSERT_EQ(SHSetValueW(HKEY_LOCAL_MACHINE, key.c_str(), u"path", REG_SZ, path.c_str(),
                          static_cast<DWORD>((path.size() + 1) * sizeof(char16_t))),
              ERROR_SUCCESS);
  }
};

TEST_F(ExpandPathTest, ProgramFoldersEnvironmentAndTheLibraryFolder) {
  // Writing a file creates the folder C:\\Tools. A registered path is used only if its folder
  // exists, and C:\\Gone is left out on purpose to force the fallback.
  WriteHostFile("drive_c/Tools/readme.txt", "x");
  RegisterAppPath(u"tool.exe", u"C:\\Tools");
  RegisterAppPath(u"Other.EXE", u"C:\\Tools");
  RegisterAppPath(u"gone.exe", u"C:\\Gone");
  RegisterAppPath(u"blank.exe", u"");
  // This name is both registered and set in the environment. The lookup for %gone% first finds
  // C:\\Gone under gone.exe, sees no such folder, and then takes C:\\FromEnv from here.
  ASSERT_TRUE(SetEnvironmentVariableW(u"gone", u"C:\\FromEnv"));
  ASSERT_TRUE(SetEnvironmentVariableW(u"ENVONLY", u"C:\\Env"));
  const std::u16string longValue(600, u'v');
  ASSERT_TRUE(SetEnvironmentVariableW(u"HUGE", longValue.c_str()));

  struct Case {
    const char16_t* path;
    std::u16string expected;
  };
  // A name between percent signs is looked up in App Paths, with .exe added if it is missing, and
  // then in the environment; if neither helps, the text stays as it was. Paths starting with a dot
  // are resolved from the library folder, so ".\\sub\\..\\y.dll" loses its sub part and
  // "..\\z.dll" ends in the suite folder. A bare file name is not touched.
  const Case cases[] = {
      {u"%tool%\\sub\\x.dll", u"C:\\Tools\\sub\\x.dll"},   // registered, existing folder
      {u"%Other.exe%\\x.dll", u"C:\\Tools\\x.dll"},       // the name already holds ".exe"
      {u"%gone%\\x.dll", u"C:\\FromEnv\\x.dll"},          // registered folder missing: environment
      {u"%blank%\\x.dll", u"%blank%\\x.dll"},             // empty value, no variable: unchanged
      {u"%ENVONLY%\\x.dll", u"C:\\Env\\x.dll"},           // not registered: environment
      {u"%nothing%\\x.dll", u"%nothing%\\x.dll"},
      {u"%HUGE%\\x.dll", u"%HUGE%\\x.dll"},               // expansion does not fit
      {u"%%\\x.dll", u"%%\\x.dll"},                       // nothing between the signs
      {u"%tool\\x.dll", u"%tool\\x.dll"},                 // no closing sign
      {u".\\x.dll", InDeepscan(u"x.dll")},
      {u".\\sub\\..\\y.dll", InDeepscan(u"y.dll")},
      {u"..\\z.dll", std::u16string(kSuiteFolder) + u"\\z.dll"},
      {u"C:\\Abs\\x.dll", u"C:\\Abs\\x.dll"},
      {u"x.dll", u"x.dll"},
      {u"", u""},
  };
  for (const Case& c : cases) EXPECT_EQ(EngCfgExpandPath(c.path), c.expected) << winsim::Utf16ToUtf8(c.path);
  // A null path is answered with an empty string, the same as an empty path.
  EXPECT_EQ(EngCfgExpandPath(nullptr), u"");
}

}  // namespace
}  // namespace pellan3::testing
