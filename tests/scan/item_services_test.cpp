// The item services of the host table: host codes by property and item type with the redirected
// codes of a 64-bit system, the byte-counted item text, every branch of the item digest against
// the base-library stand-in, and the smart-cache clear through pellan3.dll's table as a host
// calls it.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/BaseLibrary.h"
#include "core/BaseServices.h"
#include "core/SelfModule.h"
#include "core/Wow64Helper.h"
#include "pellan3/BaseLibraryObjects.h"
#include "pellan3/CloudLibrary.h"
#include "pellan3/HostTable.h"
#include "engines/ItemServices.h"
#include "scan/library_host.h"
#include "suite/skycomm2/skycomm2_control.h"
#include "suite/zorbase/ZorbaseControl.h"
#include "support/item_doubles.h"
#include "support/machine_fixture.h"
#include "support/suite_install.h"
#include "winsim/file.h"
#include "winsim/handle.h"
#include "winsim/module.h"
#include "winsim/oleaut.h"
#include "winsim/utf.h"

namespace pellan3::testing {
namespace {

// ---- Host code ---------------------------------------------------------------------------------

// A scan-result item over an enumeration item that may offer a typed source or a process item.
struct HostCodeItem {
  FakeScanItem item;
  FakeEnumItem enumItem;
  FakeAutorunItem source;
  FakeProcessItem process;

  // An empty position or processKind means that the enumeration item does not offer that interface
  // at all, which is how the rows with a missing interface are made. A threat id of 0 keeps
  // redirection out of play.
  HostCodeItem(DWORD itemType, std::optional<DWORD> property, std::optional<DWORD> position,
               std::optional<DWORD> processKind, DWORD threatId = 0) {
    item.itemType = itemType;
    item.sourceKind = property;
    item.threatId = threatId;
    // These pointers lead to members of the same object. A HostCodeItem must therefore be built in
    // place and not copied, or the copy would still point into the first one.
    item.enumItem = &enumItem;
    enumItem.itemType = itemType;
    if (position) {
      source.position = *position;
      enumItem.source = &source;
    }
    if (processKind) {
      process.processKind = *processKind;
      enumItem.other = &process;
      enumItem.otherIid = IID_IProcessItem;
    }
  }
};

class HostCodeTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    SetWow64(true);
  }
  // The helper is a single shared instance that keeps its last reading beyond the test, so a test
  // that switched to a 32-bit system has to be undone here, while the machine settings still
  // exist.
  void TearDown() override {
    SetWow64(true);
    MachineTest::TearDown();
  }
  static void SetWow64(bool on) {
    winsim::test::SetMachineSetting("machine", "wow64", on ? "1" : "0");
    // Changing the setting alone is not enough: the helper holds on to what it read before until
    // it is refreshed.
    CWow64Helper::Instance().Refresh();
  }
};

struct CodeCase {
  const char* name;
  DWORD itemType;
  std::optional<DWORD> property;
  std::optional<DWORD> position;
  std::optional<DWORD> processKind;
  DWORD code;
};

// Property 50002 is looked at first; only without it does the item type choose the code. In the
// first row type 4 alone would give kHostCodeFilePath, but the result is 12345. Types 1 and 2 need
// a further interface and give 0 when it is not offered.
TEST_F(HostCodeTest, CodesByPropertyAndItemType) {
  const CodeCase cases[] = {
      {"property 50002 wins over the type", 4, 12345, std::nullopt, std::nullopt, 12345},
      {"typed source: its source kind", 1, std::nullopt, 164, std::nullopt, 164},
      {"typed source missing", 1, std::nullopt, std::nullopt, std::nullopt, 0},
      {"process kind 1", 2, std::nullopt, std::nullopt, kProcessKindHosted, kHostCodeHostedProcess},
      {"process kind 2", 2, std::nullopt, std::nullopt, kProcessKindPlain, kHostCodeProcess},
      {"process interface missing", 2, std::nullopt, std::nullopt, std::nullopt, 0},
      {"type 3", 3, std::nullopt, std::nullopt, std::nullopt, kHostCodeType3},
      {"type 4", 4, std::nullopt, std::nullopt, std::nullopt, kHostCodeFilePath},
      {"type 190", 190, std::nullopt, std::nullopt, std::nullopt, kHostCodeType190},
      {"type 5", 5, std::nullopt, std::nullopt, std::nullopt, 0},
  };
  for (const CodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    HostCodeItem item(c.itemType, c.property, c.position, c.processKind);
    // Both start at 7, so a 0 afterwards proves that the call cleared them.
    DWORD redirected = 7;
    DWORD alternative = 7;
    EXPECT_EQ(EngLibGetItemHostCode(&item.item, &redirected, &alternative), c.code);
    EXPECT_EQ(redirected, 0u) << "threat id 0 is never redirected";
    EXPECT_EQ(alternative, 0u);
    // The typed source and the process item are asked for during the call and must be given back,
    // whichever branch was taken.
    EXPECT_EQ(item.source.References(), 1u);
    EXPECT_EQ(item.process.References(), 1u);
  }
  EXPECT_EQ(EngLibGetItemHostCode(nullptr, nullptr, nullptr), 0u);
}

struct RedirectCase {
  const char* name;
  std::optional<DWORD> property;
  DWORD itemType;
  std::optional<DWORD> processKind;
  DWORD threatId;
  bool wow64;
  DWORD redirected;
  DWORD alternative;
};

// Redirection needs threat id 1, a code other than 0 and a 64-bit system; then the redirected code
// is 1. The alternative is the code plus 60000, but only for codes below 10000 or from 20000 to
// 29999: 164 gives 60164 and 29999 gives 89999, while 10000 and 30000 give 0.
TEST_F(HostCodeTest, RedirectedAndAlternativeCodes) {
  const RedirectCase cases[] = {
      {"process kind 2 on 64-bit: in neither range", std::nullopt, 2, kProcessKindPlain, 1, true, 1, 0},
      {"below 10000", 164, 1, std::nullopt, 1, true, 1, 60164},
      {"10000 is in neither range", 10000, 4, std::nullopt, 1, true, 1, 0},
      {"20000 opens the second range", 20000, 4, std::nullopt, 1, true, 1, 80000},
      {"29999 closes it", 29999, 4, std::nullopt, 1, true, 1, 89999},
      {"30000 is past it", 30000, 4, std::nullopt, 1, true, 1, 0},
      {"threat id 2", 164, 1, std::nullopt, 2, true, 0, 0},
      {"code 0", std::nullopt, 5, std::nullopt, 1, true, 0, 0},
      {"32-bit system", 164, 1, std::nullopt, 1, false, 0, 0},
  };
  for (const RedirectCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Set for each row, since the last row turns the 64-bit system off and the helper would keep
    // that.
    SetWow64(c.wow64);
    HostCodeItem item(c.itemType, c.property, std::nullopt, c.processKind, c.threatId);
    DWORD redirected = 7;
    DWORD alternative = 7;
    const DWORD code = EngLibGetItemHostCode(&item.item, &redirected, &alternative);
    // The returned code stays the plain one in every row; redirection shows only in the two out
    // values.
    EXPECT_EQ(code, c.property.value_or(c.processKind ? kHostCodeProcess : 0));
    EXPECT_EQ(redirected, c.redirected);
    EXPECT_EQ(alternative, c.alternative);
  }
}

TEST_F(HostCodeTest, OneOutPointerIsClearedButNeverRedirected) {
  // This item meets every condition for redirection and would give 1 and 60164 if both pointers
  // were passed. With just one of them, that one is set to 0 and the returned code is unchanged.
  HostCodeItem item(4, 164, std::nullopt, std::nullopt, 1);
  DWORD redirected = 7;
  EXPECT_EQ(EngLibGetItemHostCode(&item.item, &redirected, nullptr), 164u);
  EXPECT_EQ(redirected, 0u);
  DWORD alternative = 7;
  EXPECT_EQ(EngLibGetItemHostCode(&item.item, nullptr, &alternative), 164u);
  EXPECT_EQ(alternative, 0u);
}

// ---- Item text ---------------------------------------------------------------------------------

struct TextCase {
  const char* name;
  DWORD itemType;
  bool hasSource;
  std::optional<std::u16string> text;
  DWORD sizeBytes;
  DWORD result;
  std::u16string buffer;  // what the buffer holds afterwards ("#" = untouched)
};

// The size is in bytes, and half of it, rounded down, is the room in units including the
// terminator. For abc, 8 bytes hold all four units and give 1, while 7 bytes hold three, so ab is
// stored and the result is 0. A result of 0 can thus leave either a cut text or an untouched
// buffer.
TEST(ItemText, ByteCountedTruncatingCopy) {
  const TextCase cases[] = {
      {"fits with its terminator", 1, true, u"abc", 8, 1, u"abc"},
      {"exactly one unit short", 1, true, u"abc", 6, 0, u"ab"},
      {"an odd byte count counts whole units", 1, true, u"abc", 7, 0, u"ab"},
      {"the empty text fits one unit", 1, true, u"", 2, 1, u""},
      {"no room for one unit", 1, true, u"abc", 1, 0, u"#"},
      {"no text property", 1, true, std::nullopt, 8, 0, u"#"},
      {"no typed source", 1, false, u"abc", 8, 0, u"#"},
      {"not a type-1 item", 4, true, u"abc", 8, 0, u"#"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeScanItem item;
    FakeEnumItem enumItem;
    FakeAutorunItem source;
    item.itemType = c.itemType;
    item.enumItem = &enumItem;
    enumItem.itemType = c.itemType;
    if (c.hasSource) enumItem.source = &source;
    source.text = c.text;
    // The mark shows whether the call wrote anything. The real buffer is 16 bytes, more than any
    // size passed in, so a write past the stated size would still land inside it.
    char16_t buffer[8] = {u'#', 0};
    EXPECT_EQ(EngLibGetItemText(&item, buffer, c.sizeBytes), c.result);
    EXPECT_EQ(std::u16string(buffer), c.buffer);
    EXPECT_EQ(source.References(), 1u);
  }
  FakeScanItem item;
  EXPECT_EQ(EngLibGetItemText(&item, nullptr, 8), 0u);
  char16_t buffer[4] = {u'#', 0};
  EXPECT_EQ(EngLibGetItemText(nullptr, buffer, sizeof buffer), 0u);
}

// ---- Item digest -------------------------------------------------------------------------------

std::vector<BYTE> Md5Of(const void* data, std::size_t size) {
  std::vector<BYTE> digest(16);
  // This way of digesting does not depend on the stream-digest objects: it still has to succeed
  // after RefuseDigestObjects, where a test uses it to prepare a value.
  EXPECT_EQ(BaseDigestMd5(data, static_cast<DWORD>(size), digest.data()), 1);
  return digest;
}

// A test machine with the base library bound from the deepscan folder.
class ItemDigestTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    // Drops a binding that an earlier test may have left, so that the load below binds the copies
    // installed on this machine. Both files and the self module must be in place before that load.
    BaseLibraryUnload();
    ASSERT_NE(InstallSelfModule(), nullptr);
    ASSERT_FALSE(InstallSuiteFile("zorbase.dll", kDeepscanFolder).empty());
    ASSERT_FALSE(InstallSuiteFile("zorconf.dll", kDeepscanFolder).empty());
    ASSERT_EQ(BaseLibraryLoad(), 1);
    item_.fileInfo = &info_;
    item_.enumItem = &enumItem_;
    item_.path = u"C:\\Data\\Missing.bin";
    // The result item and the enumeration item must agree on the type, so tests that change it set
    // both. Type 4 with a path that does not exist is the starting point here.
    enumItem_.itemType = item_.itemType = 4;
  }
  void TearDown() override {
    EXPECT_EQ(source_.References(), 1u);
    // The library is let go before the self module is cleared and the machine it was installed on
    // is torn down.
    BaseLibraryUnload();
    SetSelfModule(nullptr);
    MachineTest::TearDown();
  }

  // Digest objects of the stream-digest interface are refused by both libraries.
  static void RefuseDigestObjects() {
    // Both modules are told to refuse, so the object cannot be had from the other one instead.
    for (HMODULE module : {GetBaseLibrary().baseModule, GetBaseLibrary().configModule}) {
      auto set = reinterpret_cast<StandinSetObjectFailureFn>(GetProcAddress(module, "StandinSetObjectFailure"));
      ASSERT_NE(set, nullptr);
      set(&IID_BaseStreamDigest, E_FAIL);
    }
  }
  // The enumeration item answers property 50005 through `answer` (which sees the record and the
  // call number), counting the calls.
  void AnswerItemData(std::function<HRESULT(ItemDataExchange&, int)> answer) {
    enumItem_.property = [this, answer](DWORD id, VARIANT* value) -> HRESULT {
      // Only a by-reference variant is served, because the exchange record travels through its
      // pointer and the answer is written straight into the caller's record.
      if (id != kEnumPropItemData || value == nullptr || value->vt != VT_BYREF) return E_NOTIMPL;
      auto* exchange = static_cast<ItemDataExchange*>(value->byref);
      // Noted before the answer runs, since the answer may overwrite size. The list's length then
      // serves as the call number, starting at 1.
      offered_.push_back(exchange->size);
      return answer(*exchange, static_cast<int>(offered_.size()));
    };
  }
  // Answers `bytes` and `text` once the buffer is large enough; asks for more before.
  void AnswerBytes(const std::string& bytes, const std::u16string& text) {
    AnswerItemData([bytes, text](ItemDataExchange& exchange, int) {
      // On the way in size is the room offered; on the way out it is the room needed, with
      // E_OUTOFMEMORY, or the bytes used, with S_OK.
      if (exchange.size < bytes.size()) {
        exchange.size = static_cast<DWORD>(bytes.size());
        return E_OUTOFMEMORY;
      }
      std::memcpy(exchange.data, bytes.data(), bytes.size());
      exchange.size = static_cast<DWORD>(bytes.size());
      std::copy(text.begin(), text.end(), exchange.text);
      exchange.text[text.size()] = 0;
      return S_OK;
    });
  }
  // The text capacity is counted in units here, unlike EngLibGetItemText, which takes bytes.
  BOOL Digest() { return EngLibGetItemDigest(&item_, digest_, text_, std::size(text_)); }
  std::vector<BYTE> DigestBytes() const { return {digest_, digest_ + 16}; }

  FakeScanItem item_;
  FakeEnumItem enumItem_;
  FakeAutorunItem source_;
  FakeFileInfo info_;
  std::vector<DWORD> offered_;
  BYTE digest_[16] = {};
  char16_t text_[64] = {u'#', 0};
};

TEST_F(ItemDigestTest, SourceKind9000TakesTheFileInformationsDigest) {
  enumItem_.source = &source_;
  source_.position = kSourceKindOwnFileList;
  item_.itemType = enumItem_.itemType = 1;
  // The digest's input is arbitrary; it only has to differ from what the path or the item's data
  // would give.
  info_.md5 = Md5Of("own list", 8);
  EXPECT_EQ(Digest(), TRUE);
  EXPECT_EQ(DigestBytes(), info_.md5);
  EXPECT_EQ(std::u16string(text_), u"C:\\Data\\Missing.bin");
  EXPECT_TRUE(offered_.empty()) << "the item's data is not asked for";
}

TEST_F(ItemDigestTest, AMissingPathDigestsTheItemsData) {
  AnswerBytes("hello", u"entry text");
  EXPECT_EQ(Digest(), TRUE);
  EXPECT_EQ(DigestBytes(), Md5Of("hello", 5));
  EXPECT_EQ(std::u16string(text_), u"entry text");
  // One call with the first size is enough for five bytes, so no second buffer is offered.
  EXPECT_EQ(offered_, std::vector<DWORD>{kItemDataFirstSize});
}

TEST_F(ItemDigestTest, Type6AndFoldersDigestTheItemsDataToo) {
  WriteHostFile("drive_c/Data/present.bin", "present");
  // Both paths exist, so it is not a missing path that leads to the item's data here: in one row
  // it is type 6, in the other the path being a folder.
  for (auto [type, path] : {std::pair<DWORD, std::u16string>{6, u"C:\\Data\\present.bin"}, {4, u"C:\\Data"}}) {
    SCOPED_TRACE(type);
    offered_.clear();
    item_.itemType = enumItem_.itemType = type;
    item_.path = path;
    AnswerBytes("data", u"t");
    EXPECT_EQ(Digest(), TRUE);
    EXPECT_EQ(DigestBytes(), Md5Of("data", 4));
    EXPECT_EQ(offered_.size(), 1u);
  }
}

// The first offer is too small for 10000 bytes, so the item names its need and gets a second call
// with exactly that size. The digest covers the bytes of the second call only.
TEST_F(ItemDigestTest, ALargerBufferIsOfferedOnceWhenTheItemAsks) {
  const std::string bytes(10000, 'x');
  AnswerBytes(bytes, u"big");
  EXPECT_EQ(Digest(), TRUE);
  EXPECT_EQ(offered_, (std::vector<DWORD>{kItemDataFirstSize, 10000}));
  EXPECT_EQ(DigestBytes(), Md5Of(bytes.data(), bytes.size()));
  EXPECT_EQ(std::u16string(text_), u"big");
}

// Each row is a different way for the data request to end without usable bytes, and calls tells
// how often the item may be asked: a second call is made only after a request that is above 0 and
// within the limit.
TEST_F(ItemDigestTest, RefusedOrOversizedDataGivesNoDigest) {
  struct Case {
    const char* name;
    std::function<HRESULT(ItemDataExchange&, int)> answer;
    std::size_t calls;
  };
  const Case cases[] = {
      {"a failure", [](ItemDataExchange&, int) { return E_FAIL; }, 1},
      {"a request above the cap",
       [](ItemDataExchange& e, int) {
         e.size = kItemDataLimit + 1;
         return E_OUTOFMEMORY;
       },
       1},
      {"a request of 0 bytes",
       [](ItemDataExchange& e, int) {
         e.size = 0;
         return E_OUTOFMEMORY;
       },
       1},
      {"asking twice",
       [](ItemDataExchange& e, int) {
         // Asks for one byte more than offered on each call, so it would go on for ever if the
         // caller did not stop after the second try.
         e.size += 1;
         return E_OUTOFMEMORY;
       },
       2},
      {"claiming more bytes than offered",
       [](ItemDataExchange& e, int) {
         // Reports success with one byte more than the buffer holds. Digesting that size would
         // read past the end, so the answer has to be refused.
         e.size += 1;
         return S_OK;
       },
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    offered_.clear();
    AnswerItemData(c.answer);
    EXPECT_EQ(Digest(), FALSE);
    EXPECT_EQ(offered_.size(), c.calls);
    EXPECT_EQ(std::u16string(text_), u"#") << "no text without a digest";
  }
  enumItem_.property = nullptr;
  item_.enumItem = nullptr;
  EXPECT_EQ(Digest(), FALSE) << "no enumeration item to ask";
}

// The digest covers a key and not the contents: the lower-cased path, the recorded size, then the
// low and the high half of the access time, all in decimal without separators. Here that is
// c:\data\big.bin, 123456, 2309737967 and 31059981 in one string. The low half is above
// 0x7FFFFFFF, so printing it as a signed number would give a different key.
TEST_F(ItemDigestTest, ALargeFileDigestsItsLowerCasedKeyWithTheLastAccessTime) {
  WriteHostFile("drive_c/Data/Big.BIN", "contents");
  const std::u16string path = u"C:\\Data\\Big.BIN";
  item_.path = path;
  info_.fileSize = 123456;  // the recorded size, not the file's
  // Access and write times differ, so the key shows which one it took.
  const FILETIME access{0x89ABCDEFu, 0x01D9F00Du};
  const FILETIME write{0x11111111u, 0x01D00000u};
  {
    HANDLE file = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(SetFileTime(file, nullptr, &access, &write));
    // The handle was opened without sharing, so it has to be closed before the digest call looks
    // at the file.
    CloseHandle(file);
  }
  const std::u16string key = u"c:\\data\\big.bin123456" + winsim::Utf8ToUtf16(std::to_string(access.dwLowDateTime)) +
                             winsim::Utf8ToUtf16(std::to_string(access.dwHighDateTime));
  for (DWORD kind : {kFileKindLarge, kFileKindLargeAlt}) {
    SCOPED_TRACE(kind);
    info_.fileKind = kind;
    // Cleared for each kind, or the second one could pass on the digest left by the first.
    std::memset(digest_, 0, sizeof digest_);
    EXPECT_EQ(Digest(), TRUE);
    // The key is digested as UTF-16, two bytes for each unit, without a terminator.
    EXPECT_EQ(DigestBytes(), Md5Of(key.data(), key.size() * sizeof(char16_t)));
    EXPECT_EQ(std::u16string(text_), path) << "the path keeps its case";
  }
  // Room for five units means four characters and the terminator.
  char16_t shortText[5] = {};
  EXPECT_EQ(EngLibGetItemDigest(&item_, digest_, shortText, std::size(shortText)), TRUE);
  EXPECT_EQ(std::u16string(shortText), u"C:\\D") << "cut to the capacity";
  EXPECT_EQ(EngLibGetItemDigest(&item_, digest_, nullptr, 0), TRUE) << "the text is optional";

  info_.fileKind = 0;
  EXPECT_EQ(Digest(), FALSE) << "other file kinds have no digest";
  EXPECT_TRUE(offered_.empty());
}

TEST_F(ItemDigestTest, NoDigestWithoutItemFileInformationOrDigestObject) {
  EXPECT_EQ(EngLibGetItemDigest(nullptr, digest_, text_, 64), FALSE);
  AnswerBytes("hello", u"t");
  item_.fileInfo = nullptr;
  EXPECT_EQ(Digest(), FALSE);
  // Put back so that the refused digest object is the only reason left for the next failure.
  item_.fileInfo = &info_;
  RefuseDigestObjects();
  EXPECT_EQ(Digest(), FALSE);
  EXPECT_TRUE(offered_.empty()) << "nothing is asked without a digest object";
  enumItem_.source = &source_;
  source_.position = kSourceKindOwnFileList;
  info_.md5 = Md5Of("own list", 8);
  EXPECT_EQ(Digest(), FALSE) << "not even for source kind 9000";
}

// ---- Smart-cache clear through the table -------------------------------------------------------

class SmartCacheClearSlotTest : public LibraryHostTest {};

TEST_F(SmartCacheClearSlotTest, OpensClearsAndClosesAOneShotCache) {
  const std::u16string cloud = InstallSuiteFile("skycomm2.dll", kSuiteFolder);
  ASSERT_FALSE(cloud.empty());
  // The test's own load keeps the module in memory while the clear call loads and frees it, so the
  // call counters are still there to be read afterwards.
  HMODULE standin = LoadLibraryW(cloud.c_str());
  ASSERT_NE(standin, nullptr);
  auto calls = reinterpret_cast<Skycomm2StandinCallCountFunction>(GetProcAddress(standin, kSkycomm2StandinCallCount));
  auto reset = reinterpret_cast<Skycomm2StandinResetCallsFunction>(GetProcAddress(standin, kSkycomm2StandinResetCalls));
  auto lastCreate =
      reinterpret_cast<Skycomm2StandinLastCreateFunction>(GetProcAddress(standin, kSkycomm2StandinLastCreate));
  ASSERT_TRUE(calls && reset && lastCreate);
  // The counters and the last create block belong to the module, so they are reset before the call
  // under test.
  reset();

  const EngLibFunctionTable table = InitTable();
  auto clear = Slot<EngLibClearSmartFileCacheFn>(table, ENGLIB_SLOT_CLEAR_SMART_FILE_CACHE);
  // Longer than the block's product field on purpose: 40 characters go in and 29 are kept, with
  // the text still terminated.
  const std::u16string longProduct(40, u'p');
  EXPECT_EQ(clear(cloud.c_str(), longProduct.c_str(), u"mole_sweep", u"C:\\cache\\one.hg"), 1u);
  EXPECT_EQ(calls(kSmartCacheClearFileCacheExport), 1u);
  // The close must be counted as well as the clear; a count of 0 would mean that the cache opened
  // for this one call stayed open.
  EXPECT_EQ(calls(kSmartCacheCloseExport), 1u);
  SmartCacheCreateBlock block{};
  DWORD inValue = 7;
  ASSERT_TRUE(lastCreate(&block, &inValue));
  EXPECT_EQ(std::u16string(block.product), std::u16string(29, u'p'));
  EXPECT_EQ(std::u16string(block.cachePath), u"C:\\cache\\one.hg");

  EXPECT_EQ(clear(u"C:\\nowhere\\skycomm2.dll", u"zorsafe", u"c", u"C:\\cache\\one.hg"), 0u)
      << "no cache opens without the library";
  // Still 1 from the first call, so the failed one did not fall back on the copy that is already
  // loaded.
  EXPECT_EQ(calls(kSmartCacheClearFileCacheExport), 1u);
  FreeLibrary(standin);
}

}  // namespace
}  // namespace pellan3::testing
