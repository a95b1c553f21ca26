// The controller's engine manager makes the engines this library builds itself: an entry of such
// an engine gets the library's own engine even when the entry's module does not exist, while an
// entry of another class still goes to its module.
#include "pellan3/EngineBase.h"
#include "scan/controller_doubles.h"

namespace pellan3::testing {
namespace {

constexpr char16_t kAbsentModule[] = u"C:\\absent\\engine.dll";

EngineConfigEntry EntryFor(DWORD id, const CLSID& classId) {
  EngineConfigEntry entry;
  entry.id = id;
  entry.clsid = classId;
  entry.module = kAbsentModule;
  return entry;
}

const CLSID& TableClass(DWORD id) {
  for (const EngineTableEntry& entry : kEngineTable) {
    if (entry.id == id) return entry.classId;
  }
  ADD_FAILURE() << "engine " << id << " is not in the engine table";
  return kEngineTable[0].classId;
}

TEST_F(ControllerTest, TheEngineManagerMakesTheLibrarysOwnEnginesWithoutTheirModule) {
  for (const DWORD id : {kEngineIdCloudQuery, kEngineIdRho, kEngineIdSmartDecision}) {
    SCOPED_TRACE(id);
    const EngineConfigEntry entry = EntryFor(id, TableClass(id));
    IEngineBase* engine = nullptr;
    EXPECT_EQ(controller_->EngineManager().CreateEngine(&entry, &engine), S_OK);
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(engine->GetEngineId(), id);
    engine->Release();
  }
}

TEST_F(ControllerTest, AnEngineThisLibraryDoesNotBuildStillComesFromItsModule) {
  const EngineConfigEntry entry = EntryFor(0x77, winsim::MakeGuid("{77000000-0000-4000-8000-000000000077}"));
  IEngineBase* engine = nullptr;
  EXPECT_EQ(controller_->EngineManager().CreateEngine(&entry, &engine), kEngMgrModuleNotLoadable);
  EXPECT_EQ(engine, nullptr);
}

}  // namespace
}  // namespace pellan3::testing
