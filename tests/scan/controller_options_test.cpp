// The controller's options and properties: the keys it keeps (as a table), the keys it answers
// itself, the routing of the rest to the engine manager, the property and value reads, and the
// smart-cache block and options.
#include <cstring>
#include <functional>
#include <limits>

#include "config/GroupManager.h"
#include "config/OfflineMode.h"
#include "pellan3/ItemInterfaces.h"
#include "scan/controller_doubles.h"
#include "support/item_doubles.h"

namespace pellan3::testing {
namespace {

using Read = std::function<long long(const CMainController&)>;

// One row sets a key to a value and then calls read on the same controller. The rows run in order
// without a reset, so an expected value may be what an earlier row left behind.
struct OptionCase {
  const char16_t* key;
  const char16_t* value;
  // The wide return type lets one column hold integers, container sizes and comparisons. The
  // quarantine row, for example, yields 1 when the stored path equals the expected text.
  Read read;
  long long expected;
};

// Row order matters here. The row "30" expects 0 only because "30|0" ran just before it, and "7|0"
// expects 1 because "30|1" did.
TEST_F(ControllerTest, InterpretedOptionsFillTheirFields) {
  // Stored values can differ from the text given. A maximum size of 0 becomes the largest long
  // long, while 5000000000 shows that sizes above 32 bits survive. The front script's 7 and the
  // inner-package option's 9 are both kept as 1. The fsapi row packs two fields into one number:
  // mode 4 and set flag 1 give 4 * 10 + 1 = 41. Null has no single meaning: it leaves the speed
  // type alone, clears the fsapi set flag and empties the extension list. The repeated .js counts
  // once, so three pieces give a size of 2.
  const OptionCase cases[] = {
      {u"generic.scan.nonpe", u"3", [](auto& c) { return c.NonPeScanSwitch(); }, 3},
      {u"GENERIC.SCAN.ZIP", u"1", [](auto& c) { return c.Settings().packagePass; }, 1},  // keys ignore case
      {u"generic.scan.largefile", u"2", [](auto& c) { return c.Settings().largeFilePass; }, 2},
      {u"generic.zip.maxsize", u"0", [](auto& c) { return c.Settings().zipMaxSize; },
       std::numeric_limits<long long>::max()},
      {u"generic.zip.maxsize", u"5000000000", [](auto& c) { return c.Settings().zipMaxSize; }, 5000000000LL},
      {u"generic.speedtype", u"2", [](auto& c) { return c.Settings().speedType; }, 2},
      {u"generic.speedtype", nullptr, [](auto& c) { return c.Settings().speedType; }, 2},  // null: unchanged
      {u"ds.engineOptions.scantype", u"1", [](auto& c) { return c.Settings().scanType; }, 1},
      {u"ds.engineOptions.scanFrontScript", u"7", [](auto& c) { return c.Settings().frontScript; }, 1},
      {u"ds.engineOptions.IsSupportDelInnerPackageItem", u"9", [](auto& c) { return c.Settings().delInnerPackage; },
       1},
      {u"generic.setfsapiworkingmode", u"4", [](auto& c) { return c.Settings().fsapiMode * 10 + c.Settings().fsapiModeSet; },
       41},
      {u"generic.setfsapiworkingmode", nullptr, [](auto& c) { return c.Settings().fsapiModeSet; }, 0},
      {u"generic.quarant.location", u"C:\\Q", [](auto& c) { return c.Settings().quarantine == u"C:\\Q"; }, 1},
      {u"generic.handleuploadflag", u"0", [](auto& c) { return c.Settings().handleUploadFlag; }, 0},
      {u"generic.scanitemflag", u"144", [](auto& c) { return c.ScanFlags(); }, 144},
      {u"generic.cbmsg.enable", u"30|0", [](auto& c) { return c.ItemFinishSwitch(); }, 0},
      {u"generic.cbmsg.enable", u"30", [](auto& c) { return c.ItemFinishSwitch(); }, 0},   // one piece: no change
      {u"generic.cbmsg.enable", u"30|1", [](auto& c) { return c.ItemFinishSwitch(); }, 1},
      {u"generic.cbmsg.enable", u"7|0", [](auto& c) { return c.ItemFinishSwitch(); }, 1},  // other message
      {u"generic.cbmsg.enable", u"2|1", [](auto& c) { return c.FindItemSwitch(); }, 1},
      {u"generic.cbmsg.enable", u"5|1", [](auto& c) { return c.OneEngFinishSwitch(); }, 1},
      {u"generic.cbmsg.enable", u"160|1", [](auto& c) { return c.Message160Switch(); }, 1},
      {u"generic.nonpe.incloude.ext", u".js|.vbs|.js", [](auto& c) { return c.NonPeExtensions().size(); }, 2},
      {u"generic.nonpe.incloude.ext", nullptr, [](auto& c) { return c.NonPeExtensions().size(); }, 0},
      {u"generic.nonpe.exclude.ext", u"C:\\a|C:\\b", [](auto& c) { return c.NonPeExcludedPrefixes().size(); }, 2},
  };
  for (const OptionCase& c : cases) {
    // Only the key is traced, so rows that repeat a key are told apart by the expected value in
    // the failure message.
    SCOPED_TRACE(winsim::Utf16ToUtf8(c.key));
    controller_->SetOption(c.key, c.value);
    EXPECT_EQ(c.read(*controller_), c.expected);
  }
}

TEST_F(ControllerTest, EngineSwitchesFollowTheirOptions) {
  // The value is an engine id and a switch joined by a bar, so this turns engine 23 off.
  controller_->SetOption(u"generic.engine.enable", u"23|0");
  EXPECT_EQ(controller_->IsEngineEnabled(23), 0);
  controller_->SetOption(u"generic.engine.enable", u"24");  // one piece: nothing
  // Engine 24 was never switched before, so this also shows that an engine without a setting
  // counts as enabled.
  EXPECT_EQ(controller_->IsEngineEnabled(24), 1);
  controller_->SetOption(u"generic.scanitemflag", u"144");  // 0x90: bit 0x10 set
  EXPECT_EQ(controller_->IsEngineEnabled(100), 0);
  // 65536 is 0x10000, which lacks bit 0x10. The new number replaces the old flags instead of being
  // merged into them, so engine 100 comes back on.
  controller_->SetOption(u"generic.scanitemflag", u"65536");
  EXPECT_EQ(controller_->IsEngineEnabled(100), 1);
  EXPECT_EQ(controller_->IsEngineEnabled(kEngineIdVyx), 1);
  controller_->SetOption(u"generic.useapkonline", u"0");
  EXPECT_EQ(controller_->IsEngineEnabled(kEngineIdCloudApk), 0);
  controller_->SetOption(u"generic.usevyxonline", u"1");  // enablevyxsign defaults to 1
  EXPECT_EQ(controller_->IsEngineEnabled(kEngineIdCloudVyx), 1);
}

TEST_F(ControllerTest, RoutedAndUnroutedOptions) {
  // Routed: the engine manager stores it.
  EXPECT_EQ(controller_->SetOption(u"generic.scan.zip", u"1"), 1);  // no engine took it
  // Reading the key back is how this test tells stored options from unstored ones, since a key
  // that was not stored reads as empty text.
  EXPECT_EQ(controller_->QueryOptionText(u"generic.scan.zip"), u"1");
  // Not routed: answered 0 and never stored.
  for (const char16_t* key : {u"ds.engineOptions.ScanEmpIgnoreTrust", u"ds.engineOptions.OnFinish_WaitDriverScanFinish",
                              u"ds.engineOptions.DrvScanNoCheckZorSafeChecker",
                              u"ds.engineOptions.m_bSendUIStopScanByScanCallback"}) {
    EXPECT_EQ(controller_->SetOption(key, u"1"), S_OK) << winsim::Utf16ToUtf8(key);
    EXPECT_EQ(controller_->QueryOptionText(key), u"");
  }
  // Not being stored does not mean being ignored: the first key of the loop still filled its field
  // in the settings.
  EXPECT_EQ(controller_->Settings().empIgnoreTrust, 1u);
  // protect_pe_file goes to the group library alone: refused while it is not bound (it is bound
  // process-wide once an earlier test of the process initialised a controller).
  const HRESULT protect = controller_->SetOption(u"generic.protect_pe_file", u"1");
  if (!CGroupManager::Instance().IsBound()) {
    EXPECT_EQ(protect, E_FAIL);
  }
  // This holds whether or not the library is bound, so it stands outside the condition.
  EXPECT_EQ(controller_->QueryOptionText(u"generic.protect_pe_file"), u"");
  // The offline switch is process-wide and reaches the cloud library as option 34.
  EXPECT_EQ(controller_->SetOption(u"generic.offlinemode", u"1"), 1);
  EXPECT_EQ(OfflineModeWord(), 1u);
  ASSERT_FALSE(cloud_->comOptions.empty());
  // Only the newest entry is examined, so options sent to the cloud library earlier do not disturb
  // the check.
  EXPECT_EQ(cloud_->comOptions.back().first, 34u);
  // The word outlives this test's controller, so it goes back to 0 before later tests in the
  // process depend on it.
  SetOfflineModeWord(0);
}

// The answers come in three shapes: a DWORD written through the last argument, a BSTR returned
// through it, and a caller's buffer whose byte size is passed in.
TEST_F(ControllerTest, KeysTheControllerAnswersItself) {
  DWORD out = 0;
  EXPECT_EQ(controller_->QueryOption(u"ds.engineOptions.scantype", nullptr, &out), S_OK);
  // The unset value is signed, so it shows up as all ones when read through an unsigned DWORD.
  EXPECT_EQ(out, 0xFFFFFFFFu);  // -1 until set
  controller_->SetOption(u"ds.engineOptions.scantype", u"1");
  EXPECT_EQ(controller_->QueryOption(u"ds.engineOptions.scantype", nullptr, &out), S_OK);
  EXPECT_EQ(out, 1u);
  // The default of -5 must lose to the value 1 set above.
  EXPECT_EQ(controller_->GetOptionInt(u"ds.engineOptions.scantype", -5), 1);
  EXPECT_EQ(controller_->QueryOption(u"ds.engineOptions.scantype", nullptr, nullptr), E_INVALIDARG);
  controller_->SetOption(u"generic.scan_real_sysnative", u"3");
  EXPECT_EQ(controller_->QueryOption(u"generic.scan_real_sysnative", nullptr, &out), S_OK);
  EXPECT_EQ(out, 3u);

  // The starting pointer is junk on purpose. Building a string from it below works only if the
  // call has replaced it with a real BSTR.
  BSTR text = reinterpret_cast<BSTR>(1);
  EXPECT_EQ(controller_->QueryOption(u"engOptions.pellan3Log.EngStatTime_SysAlloc", nullptr, &text), 0);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::u16string(text), u"");
  // The caller owns the returned string and has to free it. An empty answer is still an allocated
  // string, not a null pointer.
  SysFreeString(text);
  // With null here, the next SysFreeString does nothing should the query leave the pointer
  // untouched.
  text = nullptr;
  EXPECT_EQ(controller_->QueryOption(u"ds.engineOptions.vyx_ext_filter", nullptr, &text), S_OK);
  SysFreeString(text);
  EXPECT_EQ(controller_->QueryOption(u"ds.engineOptions.vyx_ext_filter", nullptr, nullptr), E_INVALIDARG);

  // Starting from 5 makes the expected 0 proof that the query wrote the flag.
  DWORD flag = 5;
  DWORD size = 4;
  // The text buffer argument carries a plain DWORD for this key, hence the cast. The size is in
  // bytes and 4 is enough.
  EXPECT_EQ(controller_->QueryOption(u"ds.engineOption.get.MainControler.m_bLastSectionDiskFull",
                                     reinterpret_cast<LPWSTR>(&flag), &size),
            S_OK);
  EXPECT_EQ(flag, 0u);
  // Three bytes cannot hold a DWORD, so the same query is refused.
  size = 3;
  EXPECT_EQ(controller_->QueryOption(u"ds.engineOption.get.MainControler.m_bLastSectionDiskFull",
                                     reinterpret_cast<LPWSTR>(&flag), &size),
            E_INVALIDARG);
  // Other keys: the engine manager's store and defaults.
  EXPECT_EQ(controller_->QueryOptionText(u"zor.product"), u"zorsafe");
  EXPECT_EQ(controller_->GetOptionDword(u"never.set", 42), 42u);
  controller_->SetOption(u"x.number", u"17abc");
  // Leading digits are enough: "17abc" reads as 17, and the default 42 is not used although the
  // text is not a pure number.
  EXPECT_EQ(controller_->GetOptionDword(u"x.number", 42), 17u);
}

// Process items as intake meets them, and property 1 for each process afterwards.
struct ProcessIntake {
  DWORD processId;
  DWORD kind;
  DWORD flags;
  const char16_t* host;
  const char16_t* command;
};
// A null text marks a process for which no answer is expected, and the loop then leaves the
// returned value unread.
struct ProcessQuery {
  DWORD processId;
  HRESULT answer;
  const char16_t* text;
};

TEST_F(ControllerTest, ProcessPropertyReadsWhatIntakeRecorded) {
  // Two rows share process 77, so their order decides which of them the later query sees.
  const ProcessIntake intake[] = {
      {4242, kProcessKindHosted, 0x20005, u"netsvcs", u"svchost.exe -k netsvcs"},
      {77, kProcessKindHosted, 0, u"", u"a.exe"},
      {77, kProcessKindHosted, 9, u"dcom", u"b.exe /x"},  // replaces the entry of 77
      {500, kProcessKindPlain, 1, u"plain", u"c.exe"},     // a plain process is not recorded
  };
  for (const ProcessIntake& p : intake) {
    // Both fakes end with each pass, while the queries run after the loop. The answers therefore
    // have to come from what the controller kept, not from the items.
    FakeProcessItem process;
    process.processId = p.processId;
    process.processKind = p.kind;
    process.flags = p.flags;
    process.hostText = p.host;
    process.commandText = p.command;
    FakeEnumItem enumItem;
    enumItem.itemType = 2;
    enumItem.path = u"C:\\Windows\\System32\\svchost.exe";
    // The process is offered as the item's second interface, and the interface id on the next line
    // has to match it.
    enumItem.other = &process;
    enumItem.otherIid = IID_IProcessItem;
    enumItem.AddRef();  // the reference intake takes over
    // Without dispatch rules the item is finished at once.
    EXPECT_TRUE(FAILED(controller_->OnFindItem(&enumItem)));
    // A count of 1 shows that intake gave back the reference it took over even though the call
    // failed. The remaining one belongs to the local object.
    EXPECT_EQ(enumItem.References(), 1u);
  }
  // Flags appear in decimal in the attr part: 0x20005 is 131072 + 5 = 131077. Process 77 answers
  // with its second entry only. The plain process 500 gets the same refusal as process 1, which
  // was never seen.
  const ProcessQuery queries[] = {
      {4242, S_OK, u"<host=netsvcs><cmd=svchost.exe -k netsvcs><attr=131077>"},
      {77, S_OK, u"<host=dcom><cmd=b.exe /x><attr=9>"},
      {500, E_NOTIMPL, nullptr},
      {1, E_NOTIMPL, nullptr},
  };
  for (const ProcessQuery& q : queries) {
    SCOPED_TRACE(q.processId);
    // The variant works in both directions: it carries the process id in as VT_UI4 and is
    // overwritten with the text on success.
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_UI4;
    value.ulVal = q.processId;
    EXPECT_EQ(controller_->GetProperty(1, &value), q.answer);
    if (q.text == nullptr) continue;
    ASSERT_EQ(value.vt, VT_BSTR);
    EXPECT_EQ(std::u16string(value.bstrVal), q.text);
    // The returned BSTR belongs to the caller, and clearing the variant frees it.
    VariantClear(&value);
  }
}

// The type is checked along with the number, because a reader of the variant picks the union
// member by its type.
struct PropertyCase {
  DWORD id;
  VARTYPE type;
  long long value;  // intVal / ulVal / boolVal as read
};

TEST_F(ControllerTest, PropertiesAndValues) {
  controller_->SetOption(u"ds.engineOptions.scantype", u"2");
  controller_->SetOption(u"generic.jol.scan.ignore.ext", u"65537");  // low 16 bits: 1
  controller_->SetOption(u"ds.engineOptions.IsSupportDelInnerPackageItem", u"1");
  controller_->SetOption(u"generic.jol.scan.max_fsize_if_ignore_ext", u"4096");
  controller_->SetOption(u"ds.engineOption.MainControler.NotDeleteIfRepairFail", u"1");
  controller_->SetOption(u"generic.xdquery.flag", u"3");
  // Property 3 returns the scan type 2 and property 6 the size 4096. Property 9 is typed VT_BOOL
  // but carries the raw 3 of its option, not VARIANT_TRUE, which is -1. Property 10 is still 0
  // because the host value is set only further down.
  const PropertyCase cases[] = {
      {3, VT_INT, 2}, {4, VT_BOOL, 1}, {5, VT_BOOL, 1}, {6, VT_UI4, 4096}, {8, VT_BOOL, 1}, {9, VT_BOOL, 3}, {10, VT_UINT, 0},
  };
  for (const PropertyCase& c : cases) {
    SCOPED_TRACE(c.id);
    winsim::Variant value;
    // A fatal check, so the union is not read after a failed call.
    ASSERT_EQ(controller_->GetProperty(c.id, value.out()), S_OK);
    EXPECT_EQ(value.type(), c.type);
    // VT_UI4 and VT_UINT share the last branch, as both occupy the same 32 bits of the union.
    const long long read = c.type == VT_BOOL ? value->boolVal : c.type == VT_INT ? value->intVal : value->ulVal;
    EXPECT_EQ(read, c.value);
  }
  // Property 1 is refused here because the variant names no process, unlike in the process test.
  for (DWORD id : {1u, 2u, 7u, 11u}) {
    winsim::Variant value;
    EXPECT_EQ(controller_->GetProperty(id, value.out()), E_NOTIMPL) << id;
  }
  EXPECT_EQ(controller_->GetProperty(3, nullptr), E_INVALIDARG);

  VARIANT host;
  VariantInit(&host);
  host.vt = VT_UINT;
  host.uintVal = 77;
  EXPECT_EQ(controller_->SetProperty(10, &host), S_OK);
  EXPECT_EQ(controller_->Settings().hostValue, 77u);
  // Property 3 can be read, as shown above, but not set.
  EXPECT_EQ(controller_->SetProperty(3, &host), E_NOTIMPL);
  // Only the type changes and the bits still hold 77, so the refusal comes from the type alone.
  host.vt = VT_I4;
  EXPECT_EQ(controller_->SetProperty(10, &host), E_INVALIDARG);
  EXPECT_EQ(controller_->SetProperty(10, nullptr), E_INVALIDARG);

  DWORD flags = 9;
  controller_->SetOption(u"generic.scanitemflag", u"128");
  EXPECT_EQ(controller_->GetValue(1, &flags), S_OK);
  EXPECT_EQ(flags, 128u);
  EXPECT_EQ(controller_->GetValue(2, &flags), E_NOTIMPL);
  // The failed call still writes its output, replacing 128 with 0.
  EXPECT_EQ(flags, 0u);
  EXPECT_EQ(controller_->GetValue(1, nullptr), E_INVALIDARG);
}

TEST_F(ControllerTest, SmartCacheBlockAndOptions) {
  controller_->SetOption(u"zor.product", u"a-product-name-that-is-longer-than-thirty-units");
  controller_->SetOption(u"zor.cachepath", u"C:\\cache\\fast.db");
  controller_->SetOption(u"zor.nettimeout", u"3000");
  controller_->SetOption(u"generic.afdmode", u"6");
  controller_->SetOption(u"generic.scan.nonpe", u"1");
  // The fake cloud offers a record-store option of 1, so the flag's 0 at the end comes from the
  // controller and not from the cloud's answer.
  cloud_->recordStoreOption = 1;
  HANDLE handle = reinterpret_cast<HANDLE>(1);
  // Without a main handle the record-store flag stays off.
  ASSERT_EQ(controller_->GetSmartCacheHandle(&handle), S_OK);
  EXPECT_EQ(reinterpret_cast<SmartCacheHandle>(handle), 0x100u);
  ASSERT_EQ(cloud_->creates.size(), 1u);
  // This refers into the fake's recorded list. Use it before the next create call, which may grow
  // the list and move its elements.
  const SmartCacheCreateBlock& block = cloud_->creates[0];
  EXPECT_EQ(block.size, kSmartCacheCreateBlockSize);
  EXPECT_EQ(std::u16string(block.product).size(), 29u);  // cut to the field
  EXPECT_EQ(std::u16string(block.cachePath), u"C:\\cache\\fast.db");
  EXPECT_EQ(block.netTimeout, 3000u);
  // The afdmode of 6 does not land in the block's mode. It travels separately as smart option 7,
  // checked below.
  EXPECT_EQ(block.mode, 0u);
  // The handle is dropped and the pairs keep their order, so the comparison covers which options
  // were sent, their values and their sequence.
  std::vector<std::pair<DWORD, DWORD>> options;
  for (const auto& [h, option, value] : cloud_->smartOptions) options.emplace_back(option, value);
  // afdmode answers; the three never set answer nothing; then 101 and 15.
  const std::vector<std::pair<DWORD, DWORD>> expected = {{7, 6}, {101, 1}, {15, 1}};
  EXPECT_EQ(options, expected);
  EXPECT_EQ(controller_->CloudRecordStoreFlag(), 0u);

  cloud_->createOk = false;
  // Junk again, so that null afterwards proves the failing call cleared the output.
  handle = reinterpret_cast<HANDLE>(1);
  EXPECT_EQ(controller_->GetSmartCacheHandle(&handle), E_FAIL);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(controller_->GetSmartCacheHandle(nullptr), E_INVALIDARG);
}

}  // namespace
}  // namespace pellan3::testing
