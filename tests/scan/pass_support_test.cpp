// The small pieces the follow-up passes and the re-query use: the path-carrying enumeration item
// and the file sizes through the access layer.
#include <gtest/gtest.h>

#include <utility>

#include "pellan3/ComPtr.h"
#include "scan/ExternItem.h"
#include "scan/FileSizes.h"
#include "scan/controller_doubles.h"
#include "suite/deepscan/deepscan_control.h"
#include "support/machine_fixture.h"
#include "winsim/module.h"
#include "winsim/modulectl.h"
#include "winsim/testctl.h"

namespace pellan3::testing {
namespace {

TEST(ExternItemTest, CarriesAPathAndItsOwnValues) {
  CExternItemImp* item = CExternItemImp::Create(u"C:\\a\\b.exe");
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(std::u16string(item->GetPath(0)), u"C:\\a\\b.exe");
  EXPECT_EQ(std::u16string(item->GetPath(7)), u"C:\\a\\b.exe");  // any flag
  EXPECT_EQ(item->GetItemType(), 0xFFFFFFFFu);
  EXPECT_EQ(item->GetKind(), 1u);
  EXPECT_EQ(item->Reserved6(), 0u);
  EXPECT_EQ(item->GetProperty(1, nullptr), E_NOTIMPL);
  // Texts not set read as empty; setters copy; null clears.
  EXPECT_EQ(std::u16string(item->GetName()), u"");
  std::u16string name = u"name";
  item->SetName(name.c_str());
  name = u"gone";
  EXPECT_EQ(std::u16string(item->GetName()), u"name");
  item->SetExtraText(u"extra");
  item->SetExtraText(nullptr);
  EXPECT_EQ(std::u16string(item->GetExtraText()), u"");
  item->SetValue1(5);
  item->SetValue2(6);
  EXPECT_EQ(item->GetValue1(), 5u);
  EXPECT_EQ(item->GetValue2(), 6u);
  item->SetPath(nullptr);
  EXPECT_EQ(std::u16string(item->GetPath(0)), u"");
  // IUnknown and IExternItem give the object's IExternItem face, IZorEnumItem its own face;
  // others none.
  const std::pair<const IID*, void*> faces[] = {{&IID_IUnknown, item->AsExternItem()},
                                                {&IID_IExternItem, item->AsExternItem()},
                                                {&IID_IZorEnumItem, item->AsEnumItem()}};
  for (const auto& [iid, face] : faces) {
    void* same = nullptr;
    ASSERT_EQ(item->QueryInterface(*iid, &same), S_OK);
    EXPECT_EQ(same, face);
    item->Release();
  }
  void* none = reinterpret_cast<void*>(1);
  EXPECT_EQ(item->QueryInterface(IID_IFilePathItem, &none), E_NOINTERFACE);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(item->Release(), 0u);
}

// Calls slot `slot` of the object's table as a member taking `args` (the object is the first
// argument, as the platform's calling convention passes it).
template <class Result, class... Args>
Result CallSlot(void* object, std::size_t slot, Args... args) {
  void** table = *static_cast<void***>(object);
  return reinterpret_cast<Result (*)(void*, Args...)>(table[slot])(object, args...);
}

TEST(ExternItemTest, SlotsOfBothInterfacesInTheirOrder) {
  CExternItemImp* item = CExternItemImp::Create(u"C:\\a\\b.exe");
  ASSERT_NE(item, nullptr);
  void* externFace = nullptr;
  void* enumFace = nullptr;
  ASSERT_EQ(item->QueryInterface(IID_IExternItem, &externFace), S_OK);
  ASSERT_EQ(item->QueryInterface(IID_IZorEnumItem, &enumFace), S_OK);
  VARIANT value{};
  // Slots 0 to 8 are the same on both faces.
  for (void* face : {externFace, enumFace}) {
    EXPECT_EQ(CallSlot<ULONG>(face, 1), 4u);  // AddRef: the creator's, the two faces', this one
    EXPECT_EQ(CallSlot<ULONG>(face, 2), 3u);  // Release
    EXPECT_EQ(CallSlot<HRESULT>(face, 3, DWORD{1}, &value), E_NOTIMPL);
    EXPECT_EQ(CallSlot<HRESULT>(face, 4, DWORD{1}, &value), E_NOTIMPL);
    EXPECT_EQ(CallSlot<DWORD>(face, 5), 0xFFFFFFFFu);
    EXPECT_EQ(CallSlot<DWORD>(face, 6), 0u);
    EXPECT_EQ(CallSlot<DWORD>(face, 7), 1u);
    EXPECT_EQ(std::u16string(CallSlot<LPCWSTR>(face, 8, DWORD{0})), u"C:\\a\\b.exe");
  }
  // IExternItem 9 to 16: first value, name, second value, extra text, each set then read.
  EXPECT_EQ(CallSlot<HRESULT>(externFace, 9, DWORD{41}), S_OK);
  EXPECT_EQ(CallSlot<DWORD>(externFace, 10), 41u);
  EXPECT_EQ(CallSlot<HRESULT>(externFace, 11, static_cast<LPCWSTR>(u"the name")), S_OK);
  EXPECT_EQ(std::u16string(CallSlot<LPCWSTR>(externFace, 12)), u"the name");
  EXPECT_EQ(CallSlot<HRESULT>(externFace, 13, DWORD{42}), S_OK);
  EXPECT_EQ(CallSlot<DWORD>(externFace, 14), 42u);
  EXPECT_EQ(CallSlot<HRESULT>(externFace, 15, static_cast<LPCWSTR>(u"extra")), S_OK);
  EXPECT_EQ(std::u16string(CallSlot<LPCWSTR>(externFace, 16)), u"extra");
  EXPECT_EQ(item->GetValue1(), 41u);
  EXPECT_EQ(item->GetValue2(), 42u);
  // IZorEnumItem 9 and 10: no data, no stream.
  const BYTE* data = nullptr;
  DWORD size = 0;
  EXPECT_EQ(CallSlot<HRESULT>(enumFace, 9, &data, &size), E_NOTIMPL);
  IUnknown* stream = nullptr;
  EXPECT_EQ(CallSlot<HRESULT>(enumFace, 10, &stream), E_NOTIMPL);
  static_cast<IExternItem*>(externFace)->Release();
  static_cast<IZorEnumItem*>(enumFace)->Release();
  EXPECT_EQ(item->Release(), 0u);
}

using FileSizesTest = MachineTest;

TEST_F(FileSizesTest, OnlyExistingFilesAreCounted) {
  WriteHostFile("drive_c/one.bin", std::string(10, 'x'));
  WriteHostFile("drive_c/two.bin", std::string(32, 'y'));
  ULONGLONG size = 99;
  EXPECT_EQ(GetFileSize64(u"C:\\two.bin", &size), 1u);
  EXPECT_EQ(size, 32u);
  EXPECT_EQ(GetFileSize64(u"C:\\missing.bin", &size), 0u);
  EXPECT_EQ(GetFileSize64(u"C:\\two.bin", nullptr), 0u);
  ULONGLONG total = 0;
  DWORD count = 0;
  EXPECT_EQ(SumExistingFileSizes({u"C:\\one.bin", u"C:\\missing.bin", u"C:\\two.bin"}, &total, &count), 1u);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(total, 42u);
}

}  // namespace
}  // namespace pellan3::testing

namespace pellan3::testing {
namespace {

// The deep-scan library stand-in, whose package enumerator can pose as another type.
class PackageEnumeratorTest : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    if (HasFatalFailure()) return;
    library_ = InstallSuiteFile("deepscan.dll", kDeepscanFolder);
    ASSERT_FALSE(library_.empty());
  }
  void TearDown() override {
    winsim::test::ClearHiddenModules();
    ControllerTest::TearDown();
  }
  bool LibraryLoaded() const { return GetModuleHandleW(library_.c_str()) != nullptr; }
  // How often the loaded stand-in's enumerators were given an option.
  unsigned OptionCalls() const {
    auto count = reinterpret_cast<DeepscanStandinCallCountFunction>(
        GetProcAddress(GetModuleHandleW(library_.c_str()), kDeepscanStandinCallCount));
    return count != nullptr ? count("PackageSetOption") : ~0u;
  }
  std::u16string library_;
};

TEST_F(PackageEnumeratorTest, ThePackageEnumeratorAloneGetsTheNoLimitOption) {
  struct Case {
    const char* type;
    bool noLimit;
    unsigned options;
  };
  const Case cases[] = {{"50", true, 1}, {"50", false, 0}, {"51", true, 0}};
  for (const Case& c : cases) {
    winsim::test::SetMachineSetting("deepscan", "packagetype", c.type);
    const unsigned before = LibraryLoaded() ? OptionCalls() : 0;
    IZorEnumerator* enumerator = nullptr;
    controller_->CreatePackageEnumerator(&enumerator, c.noLimit, kClsidPackageEnumerator);
    ASSERT_NE(enumerator, nullptr) << c.type;
    EXPECT_EQ(OptionCalls() - before, c.options) << c.type << " " << c.noLimit;
    EXPECT_EQ(enumerator->Release(), 0u);
  }
  // The library stays loaded for the enumerators made of it until the controller is
  // un-initialised.
  EXPECT_TRUE(LibraryLoaded());
  controller_->Uninit();
  EXPECT_FALSE(LibraryLoaded());
}

TEST_F(PackageEnumeratorTest, NothingMadeLeavesTheLibraryUnloadedAndTheOutValueAsItWas) {
  struct Case {
    const char* name;
    CLSID classId;
    bool hideFactory;
  };
  const Case cases[] = {{"a class the library does not make", IID_IZorEnumItem, false},
                        {"no factory entry", kClsidPackageEnumerator, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    winsim::test::SetModuleEntryHidden("deepscan.dll", "CreateZorObject", c.hideFactory);
    IZorEnumerator* untouched = reinterpret_cast<IZorEnumerator*>(0x1);
    controller_->CreatePackageEnumerator(&untouched, true, c.classId);
    EXPECT_EQ(untouched, reinterpret_cast<IZorEnumerator*>(0x1));
    EXPECT_FALSE(LibraryLoaded());
  }
}

}  // namespace
}  // namespace pellan3::testing
