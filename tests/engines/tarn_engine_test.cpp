// The local model engine (engine 15) over the zorvyx.dll stand-in in "..\VYX\" beside the engine
// library: both table sizes, the record of a malicious verdict, the model values as item
// properties, the answer text, and a library that cannot be loaded.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engines/TarnEngine.h"
#include "engines/cloud_library_fixture.h"
#include "suite/zorvyx/zorvyx_control.h"
#include "support/fake_main_controller.h"
#include "support/query_item.h"
#include "winsim/module.h"

namespace pellan3::testing {
namespace {

const std::u16string kVyxFolder = std::u16string(kDeepscanFolder) + u"\\VYX";

class TarnEngineTest : public CloudLibraryTest {
 protected:
  void SetUp() override {
    CloudLibraryTest::SetUp();
    library_ = InstallSuiteFile("zorvyx.dll", kVyxFolder);
    ASSERT_FALSE(library_.empty());
    engine_ = CTarnEng::Create();
    ASSERT_NE(engine_, nullptr);
  }
  // Release has to return 0, so a reference that a test leaves behind shows up here. A test that
  // releases the engine itself must null the pointer; the module check still runs then.
  void TearDown() override {
    if (engine_ != nullptr) EXPECT_EQ(engine_->Release(), 0u);
    EXPECT_EQ(GetModuleHandleW(library_.c_str()), nullptr) << "unloaded with the engine";
    CloudLibraryTest::TearDown();
  }
  // The counter is looked up in the loaded module at the library's default path. A missing export
  // gives 0, which looks the same as a function that was not called.
  unsigned VyxCalls(const char* name) {
    auto f = reinterpret_cast<ZorvyxStandinCallCountFunction>(
        GetProcAddress(GetModuleHandleW(library_.c_str()), kZorvyxStandinCallCount));
    return f != nullptr ? f(name) : 0;
  }
  // The vector holds the items through unique_ptr, so a returned pointer stays valid when later
  // items make the vector grow.
  QueryItem* FileItem(const std::string& name, const std::string& bytes) {
    auto item = std::make_unique<QueryItem>(WriteFile(name, bytes));
    item->kind = 1;
    items_.push_back(std::move(item));
    return items_.back().get();
  }
  std::u16string library_;
  FakeMainController owner_;
  CTarnEng* engine_ = nullptr;
  std::vector<std::unique_ptr<QueryItem>> items_;
};

TEST_F(TarnEngineTest, MaliciousVerdictBecomesRecord2043) {
  EXPECT_EQ(engine_->GetEngineId(), 15u);
  EXPECT_EQ(std::u16string(engine_->GetEngineName()), u"zor.vyx");
  ASSERT_EQ(engine_->Init(&owner_), S_OK);
  EXPECT_EQ(engine_->GetState(), kEngineReady);
  EXPECT_EQ(VyxCalls("CreateWide"), 1u) << "the 40-byte table creates from the UTF-16 model folder";
  QueryItem* bad = FileItem("bad.exe", "MZ VYX-MALICIOUS:Trojan.Model.A\n");
  // Starts at 7 so that the 0 expected below proves that AddItem wrote the value.
  DWORD pending = 7;
  EXPECT_EQ(engine_->AddItem(bad, &pending), S_OK);
  EXPECT_EQ(pending, 0u);
  ASSERT_EQ(bad->engineResults.count(15), 1u);
  const EngineResultRecord& record = bad->engineResults.at(15);
  EXPECT_EQ(record.flags, 0x1u);
  EXPECT_EQ(record.threatId, 2043u);
  EXPECT_EQ(record.threatKind, 1u);
  EXPECT_EQ(record.level, 100u);
  EXPECT_EQ(bad->info.record.securityLevel, 70);
  EXPECT_EQ(std::u16string(bad->info.GetAnswerText()), u"Trojan.Model.A");
  // The type tag is checked before the value because lVal and dblVal share the variant's storage.
  EXPECT_EQ(bad->properties.at(16).vt, VT_I4);
  EXPECT_EQ(bad->properties.at(16).lVal, 7);
  EXPECT_EQ(bad->properties.at(17).vt, VT_R8);
  EXPECT_DOUBLE_EQ(bad->properties.at(17).dblVal, 0.75);
  EXPECT_EQ(bad->References(), 1u) << "the item's reference is given back";

  QueryItem* named = FileItem("named.exe", "VYX-MALICIOUS:Trojan.Model.B");
  // The text is set before the scan, so the malicious verdict still returns S_OK but finds the
  // field already filled.
  ReplaceBstrField(&named->info.record.answerText, u"Cloud.Name");
  EXPECT_EQ(engine_->AddItem(named, &pending), S_OK);
  EXPECT_EQ(std::u16string(named->info.GetAnswerText()), u"Cloud.Name") << "an answer text is kept";

  QueryItem* clean = FileItem("clean.exe", "MZ");
  // A return of 1 means nothing was found: no record is added and the security level keeps its -1.
  EXPECT_EQ(engine_->AddItem(clean, &pending), 1);
  EXPECT_EQ(clean->engineResults.count(15), 0u);
  EXPECT_EQ(clean->info.record.securityLevel, -1);
}

// The verdict name field holds 64 bytes; a name that fills it is read no further.
TEST_F(TarnEngineTest, VerdictNameStaysInsideTheResultBlock) {
  ASSERT_EQ(engine_->Init(&owner_), S_OK);
  QueryItem* item = FileItem("long.exe", "VYX-MALICIOUS:" + std::string(100, 'L'));
  DWORD pending = 0;
  EXPECT_EQ(engine_->AddItem(item, &pending), S_OK);
  // All 64 bytes of the field are letters, which leaves no place for a terminator, so the read has
  // to stop at the field's length.
  EXPECT_EQ(std::u16string(item->info.GetAnswerText()), std::u16string(64, u'L'));
}

// A library that accepts only the 32-byte table loads (creating from the 8-bit model folder).
TEST_F(TarnEngineTest, ShortTableLoads) {
  winsim::test::SetMachineSetting("zorvyx", "table", "32");
  ASSERT_EQ(engine_->Init(&owner_), S_OK);
  // Two calls because the first table offered is refused under this setting and the 32-byte one is
  // then accepted.
  EXPECT_EQ(VyxCalls("TarnInitialize"), 2u);
  EXPECT_EQ(VyxCalls("CreateAnsi"), 1u);
  QueryItem* bad = FileItem("bad.exe", "VYX-MALICIOUS:Trojan.Short");
  DWORD pending = 0;
  EXPECT_EQ(engine_->AddItem(bad, &pending), S_OK);
  // The scan itself still goes through the wide function, although creation used the 8-bit one.
  EXPECT_EQ(VyxCalls("ScanWide"), 1u);
}

// A refused library leaves state 4; every scan tries again and finds nothing meanwhile.
TEST_F(TarnEngineTest, UnloadableLibraryFailsAndIsTriedAgain) {
  // The value 0 fits neither table size, so both attempts are refused.
  winsim::test::SetMachineSetting("zorvyx", "table", "0");
  EXPECT_EQ(engine_->Init(&owner_), E_FAIL);
  EXPECT_EQ(engine_->GetState(), kEngineInitFailed);
  EXPECT_FALSE(engine_->Loaded());
  QueryItem* bad = FileItem("bad.exe", "VYX-MALICIOUS:Trojan.Later");
  DWORD pending = 0;
  EXPECT_EQ(engine_->AddItem(bad, &pending), 1);
  // Init is not called again: the next AddItem loads the library by itself, and the same item now
  // gets its verdict.
  winsim::test::SetMachineSetting("zorvyx", "table", "40");
  EXPECT_EQ(engine_->AddItem(bad, &pending), S_OK);
  EXPECT_TRUE(engine_->Loaded());
  EXPECT_EQ(engine_->AddItem(nullptr, &pending), 1);
}

// The option names move the folders but answer E_NOTIMPL.
TEST_F(TarnEngineTest, FolderOptionsAnswerNotImplemented) {
  const std::u16string elsewhere = std::u16string(kDeepscanFolder) + u"\\OtherVyx";
  ASSERT_FALSE(InstallSuiteFile("zorvyx.dll", elsewhere).empty());
  // The folder is moved before Init, since Init loads the library. Both folders hold a copy, so
  // the module handles below tell which one was taken.
  EXPECT_EQ(engine_->SetOption(u"zor.vyx.eng.path", elsewhere.c_str()), E_NOTIMPL);
  EXPECT_EQ(engine_->SetOption(u"zor.vyx.modle.path", u"C:\\models\\"), E_NOTIMPL);
  ASSERT_EQ(engine_->Init(&owner_), S_OK);
  EXPECT_NE(GetModuleHandleW((elsewhere + u"\\zorvyx.dll").c_str()), nullptr);
  EXPECT_EQ(GetModuleHandleW(library_.c_str()), nullptr);
  engine_->Release();
  engine_ = nullptr;
}

// The batch scans only files with an executable mark and hands nothing back.
TEST_F(TarnEngineTest, BatchScansMarkedFilesOnly) {
  ASSERT_EQ(engine_->Init(&owner_), S_OK);
  QueryItem* marked = FileItem("marked.exe", "VYX-MALICIOUS:Trojan.Marked");
  marked->info.record.executableMark = 1;
  QueryItem* script = FileItem("script.js", "VYX-MALICIOUS:Trojan.Script");
  // Both files carry the malicious text, so the mark alone explains why one gets a record. The
  // unmarked one comes first to show that skipping it does not end the batch.
  IDSScanResultItem* batch[] = {script, marked};
  EXPECT_EQ(engine_->ProcessBatch(0, batch, 2), S_OK);
  EXPECT_EQ(marked->engineResults.count(15), 1u);
  EXPECT_EQ(script->engineResults.count(15), 0u);
  EXPECT_TRUE(owner_.doneItems.empty());
  IDSScanResultItem* onlyScript[] = {script};
  // With no marked file in the batch the answer is 1 instead of S_OK.
  EXPECT_EQ(engine_->ProcessBatch(0, onlyScript, 1), 1);
}

}  // namespace
}  // namespace pellan3::testing
