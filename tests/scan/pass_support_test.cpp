// The small pieces the follow-up passes and the re-query use: the path-carrying enumeration item
// and the file sizes through the access layer.
#include <gtest/gtest.h>

#include "pellan3/ComPtr.h"
#include "scan/ExternItem.h"
#include "scan/FileSizes.h"
#include "scan/controller_doubles.h"
#include "suite/testengine/testengine_control.h"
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
  // The three interfaces give the object itself; others none.
  for (const IID& iid : {IID_IUnknown, IID_IExternItem, IID_IZorEnumItem}) {
    void* same = nullptr;
    ASSERT_EQ(item->QueryInterface(iid, &same), S_OK);
    EXPECT_EQ(same, static_cast<IExternItem*>(item));
    item->Release();
  }
  void* none = reinterpret_cast<void*>(1);
  EXPECT_EQ(item->QueryInterface(IID_IFilePathItem, &none), E_NOINTERFACE);
  EXPECT_EQ(none, nullptr);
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

// The deep-scan library is here TestEngine.dll under its name, making test enumerators of the
// types the machine settings give.
class PackageEnumeratorTest : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    if (HasFatalFailure()) return;
    library_ = InstallSuiteFile("TestEngine.dll", kDeepscanFolder, u"deepscan.dll");
    ASSERT_FALSE(library_.empty());
  }
  void TearDown() override {
    winsim::test::ClearHiddenModules();
    ControllerTest::TearDown();
  }
  bool LibraryLoaded() const { return GetModuleHandleW(library_.c_str()) != nullptr; }
  std::u16string library_;
  std::u16string OptionsOf(IZorEnumerator* enumerator) {
    winsim::Variant options;
    enumerator->GetProperty(kTestEnginePropOptions, options.out());
    return options.type() == VT_BSTR ? std::u16string(options->bstrVal) : u"";
  }
};

TEST_F(PackageEnumeratorTest, ThePackageEnumeratorAloneGetsTheNoLimitOption) {
  const std::string classText = "{E48DABC5-5B7F-4B10-97B3-9A26D36A9FA9}";
  struct Case {
    const char* type;
    bool noLimit;
    const char16_t* options;
  };
  const Case cases[] = {{"50", true, u"pkgenumerator.nolimit_maxtrajon=1\n"}, {"50", false, u""}, {"51", true, u""}};
  for (const Case& c : cases) {
    winsim::test::SetMachineSetting("testengine", classText + ".enumtype", c.type);
    IZorEnumerator* enumerator = nullptr;
    controller_->CreatePackageEnumerator(&enumerator, c.noLimit, kClsidPackageEnumerator);
    ASSERT_NE(enumerator, nullptr) << c.type;
    EXPECT_EQ(OptionsOf(enumerator), c.options) << c.type << " " << c.noLimit;
    EXPECT_EQ(enumerator->Release(), 0u);
  }
  // The library stays loaded for the enumerators made of it until the controller is
  // un-initialised.
  EXPECT_TRUE(LibraryLoaded());
  controller_->Uninit();
  EXPECT_FALSE(LibraryLoaded());
}

TEST_F(PackageEnumeratorTest, NothingMadeLeavesTheLibraryUnloadedAndTheOutValueAsItWas) {
  winsim::test::SetMachineSetting("testengine", "{E48DABC5-5B7F-4B10-97B3-9A26D36A9FA9}.enumtype", "50");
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
