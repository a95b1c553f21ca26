// The host entry-point table as a host uses it: every slot's answer for a null controller, the
// slots that need no controller (version, constants, option blocks, deep-scan forwards before the
// library is bound) and a controller's creation and release through the table.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "library_host.h"
#include "pellan3/MainController.h"
#include "pellan3/ScriptApi.h"
#include "winsim/oleaut.h"

namespace pellan3::testing {
namespace {

using HostTableTest = LibraryHostTest;

// Calls the library through the function table it gives its hosts and checks the exact answers.
// Each test gets the table from InitTable(), and Slot<Fn>(t, index) turns an entry into a typed
// call, so a wrong index or signature would show up here. Out parameters are preloaded with marker
// values, which tells "wrote 0" apart from "wrote nothing". Tests that need a controller create
// one through the table, use it without starting a scan and destroy it at the end.
constexpr uint32_t kInvalidArg = 0x80070057u;
// The option slots give this code for a null controller where others give kInvalidArg. Both
// constants are unsigned with the top bit set, so signed answers are cast to uint32_t before they
// are compared.
constexpr uint32_t kNoController = 0xE0810001u;

TEST_F(HostTableTest, NullControllerAnswers) {
  const EngLibFunctionTable t = InitTable();
  // A real record, so that the null controller, not a null record, is what the init slot refuses.
  EngLibInitRecord record{};
  // 64 is the size in bytes of the 32 char16_t units in `buffer`. Two slots get a pointer to it,
  // and the check at the end shows that neither changed it.
  uint32_t size = 64;
  char16_t buffer[32] = {};
  uint32_t info = 0xDEAD;
  // One row per controller slot: what a null controller gets.
  const struct {
    // The calls happen while this array is initialised, in row order, because a braced list is
    // evaluated from left to right.
    EngLibSlot slot;
    uint32_t answer;
  } rows[] = {
      {ENGLIB_SLOT_INIT_CONTROLLER,
       static_cast<uint32_t>(Slot<EngLibInitControllerFn>(t, ENGLIB_SLOT_INIT_CONTROLLER)(nullptr, &record))},
      {ENGLIB_SLOT_UNINIT_CONTROLLER,
       static_cast<uint32_t>(Slot<EngLibUninitControllerFn>(t, ENGLIB_SLOT_UNINIT_CONTROLLER)(nullptr))},
      {ENGLIB_SLOT_DESTROY_CONTROLLER, Slot<EngLibDestroyControllerFn>(t, ENGLIB_SLOT_DESTROY_CONTROLLER)(nullptr)},
      {ENGLIB_SLOT_SET_OPTION,
       static_cast<uint32_t>(Slot<EngLibSetOptionFn>(t, ENGLIB_SLOT_SET_OPTION)(nullptr, u"zor.x", u"1"))},
      {ENGLIB_SLOT_QUERY_OPTION,
       static_cast<uint32_t>(Slot<EngLibQueryOptionFn>(t, ENGLIB_SLOT_QUERY_OPTION)(nullptr, u"zor.x", buffer, &size))},
      {ENGLIB_SLOT_START_SCAN_WITH_TARGETS, static_cast<uint32_t>(Slot<EngLibStartScanWithTargetsFn>(
                                                t, ENGLIB_SLOT_START_SCAN_WITH_TARGETS)(nullptr, nullptr, 0))},
      {ENGLIB_SLOT_PAUSE_SCAN, Slot<EngLibPauseScanFn>(t, ENGLIB_SLOT_PAUSE_SCAN)(nullptr)},
      {ENGLIB_SLOT_RESUME_SCAN, Slot<EngLibResumeScanFn>(t, ENGLIB_SLOT_RESUME_SCAN)(nullptr)},
      {ENGLIB_SLOT_STOP_SCAN, Slot<EngLibStopScanFn>(t, ENGLIB_SLOT_STOP_SCAN)(nullptr, 0)},
      {ENGLIB_SLOT_USE_ENGINE_DIRECT, static_cast<uint32_t>(Slot<EngLibUseEngineDirectFn>(
                                          t, ENGLIB_SLOT_USE_ENGINE_DIRECT)(nullptr, nullptr, 0, 0))},
      {ENGLIB_SLOT_IS_ENGINE11_BUSY, Slot<EngLibIsEngine11BusyFn>(t, ENGLIB_SLOT_IS_ENGINE11_BUSY)(nullptr)},
      {ENGLIB_SLOT_COUNT_ENGINE_QUEUED, Slot<EngLibCountEngineQueuedFn>(t, ENGLIB_SLOT_COUNT_ENGINE_QUEUED)(nullptr)},
      {ENGLIB_SLOT_GET_CONTROLLER_INFO,
       Slot<EngLibGetControllerInfoFn>(t, ENGLIB_SLOT_GET_CONTROLLER_INFO)(nullptr, 4, &info)},
      {ENGLIB_SLOT_SET_STOP_REASON, Slot<EngLibSetStopReasonFn>(t, ENGLIB_SLOT_SET_STOP_REASON)(nullptr, 1)},
      {ENGLIB_SLOT_START_SCAN, static_cast<uint32_t>(Slot<EngLibStartScanFn>(t, ENGLIB_SLOT_START_SCAN)(nullptr))},
      {ENGLIB_SLOT_HOST_COMMAND,
       static_cast<uint32_t>(Slot<EngLibHostCommandFn>(t, ENGLIB_SLOT_HOST_COMMAND)(nullptr, 101, 0))},
      {ENGLIB_SLOT_GET_ENGINE_DESC, static_cast<uint32_t>(Slot<EngLibGetEngineDescFn>(
                                        t, ENGLIB_SLOT_GET_ENGINE_DESC)(nullptr, 1, buffer, &size))},
      {ENGLIB_SLOT_ADD_HOST_SCRIPT_FUNCTION, Slot<EngLibAddHostScriptFunctionFn>(
                                                 t, ENGLIB_SLOT_ADD_HOST_SCRIPT_FUNCTION)(nullptr, "f", nullptr)},
  };
  // Same order as `rows`, since the two are compared by index. The script-function slot answers 1
  // here although its function is null too; with a live controller a null function gets 0.
  const std::vector<std::pair<EngLibSlot, uint32_t>> expected = {
      {ENGLIB_SLOT_INIT_CONTROLLER, kInvalidArg},     {ENGLIB_SLOT_UNINIT_CONTROLLER, kInvalidArg},
      {ENGLIB_SLOT_DESTROY_CONTROLLER, 0},            {ENGLIB_SLOT_SET_OPTION, kNoController},
      {ENGLIB_SLOT_QUERY_OPTION, kNoController},      {ENGLIB_SLOT_START_SCAN_WITH_TARGETS, kInvalidArg},
      {ENGLIB_SLOT_PAUSE_SCAN, 0},                    {ENGLIB_SLOT_RESUME_SCAN, 0},
      {ENGLIB_SLOT_STOP_SCAN, 0},                     {ENGLIB_SLOT_USE_ENGINE_DIRECT, kInvalidArg},
      {ENGLIB_SLOT_IS_ENGINE11_BUSY, 0},              {ENGLIB_SLOT_COUNT_ENGINE_QUEUED, 0},
      {ENGLIB_SLOT_GET_CONTROLLER_INFO, 0},           {ENGLIB_SLOT_SET_STOP_REASON, 0},
      {ENGLIB_SLOT_START_SCAN, kInvalidArg},          {ENGLIB_SLOT_HOST_COMMAND, kInvalidArg},
      {ENGLIB_SLOT_GET_ENGINE_DESC, kInvalidArg},     {ENGLIB_SLOT_ADD_HOST_SCRIPT_FUNCTION, 1},
  };
  // Must stop the test on a mismatch: the loop runs to expected.size() and would read past `rows`
  // if that were the shorter one.
  ASSERT_EQ(std::size(rows), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Shows when the two lists have fallen out of step, which would otherwise look like a wrong
    // answer from a slot.
    EXPECT_EQ(rows[i].slot, expected[i].first);
    EXPECT_EQ(rows[i].answer, expected[i].second) << "slot " << rows[i].slot;
  }
  // Kind 4 does write its out value for a live controller, so an intact marker means the null
  // controller was turned away first.
  EXPECT_EQ(info, 0xDEADu) << "nothing written for a null controller";
  EXPECT_EQ(size, 64u);
  // Slot 8 has no answer; a null controller must simply be ignored.
  Slot<EngLibSetCallbackFn>(t, ENGLIB_SLOT_SET_CALLBACK)(nullptr, nullptr, 0);
}

TEST_F(HostTableTest, SlotsWithoutController) {
  const EngLibFunctionTable t = InitTable();
  uint32_t value = 0;
  // The return value says whether the out pointer was filled: 1 with the number written, 0 for a
  // null pointer.
  EXPECT_EQ(Slot<EngLibGetVersionFn>(t, ENGLIB_SLOT_GET_VERSION)(&value), 1u);
  EXPECT_EQ(value, 5u);
  EXPECT_EQ(Slot<EngLibGetVersionFn>(t, ENGLIB_SLOT_GET_VERSION)(nullptr), 0u);
  value = 0;
  EXPECT_EQ(Slot<EngLibGetOneFn>(t, ENGLIB_SLOT_GET_ONE)(&value), 1u);
  EXPECT_EQ(value, 1u);
  EXPECT_EQ(Slot<EngLibGetOneFn>(t, ENGLIB_SLOT_GET_ONE)(nullptr), 0u);
  // The arguments of the reserved slots are arbitrary nonzero numbers, so an answer of 0 cannot be
  // an argument handed back.
  EXPECT_EQ(Slot<EngLibReserved2Fn>(t, ENGLIB_SLOT_RESERVED_2)(7), 0u);
  EXPECT_EQ(Slot<EngLibReturnZeroFn>(t, ENGLIB_SLOT_RETURN_ZERO)(), 0u);
  EXPECT_EQ(Slot<EngLibReserved37Fn>(t, ENGLIB_SLOT_RESERVED_37)(1, 2, 3), 0u);
  EXPECT_EQ(Slot<EngLibPreExitFn>(t, ENGLIB_SLOT_PRE_EXIT)(), 1u);
  // With a null object there is no method to call, so both object slots must answer 0 without
  // touching the pointer.
  EXPECT_EQ(Slot<EngLibCallObjectSlot22Fn>(t, ENGLIB_SLOT_CALL_OBJECT_SLOT_22)(nullptr, 1, 2), 0u);
  EXPECT_EQ(Slot<EngLibCallObjectSlot3Fn>(t, ENGLIB_SLOT_CALL_OBJECT_SLOT_3)(nullptr, 1, 2), 0u);
  // Before the deep-scan library is bound every forward answers 0.
  EXPECT_EQ(Slot<EngLibGroupCall4Fn>(t, ENGLIB_SLOT_GROUP_ENTRY_45)(1, 2, 3, 4), 0u);
  EXPECT_EQ(Slot<EngLibGroupCall2Fn>(t, ENGLIB_SLOT_GROUP_ENTRY_59)(1, 2), 0u);
  EXPECT_EQ(Slot<EngLibPassThroughFn>(t, ENGLIB_SLOT_GROUP_ENTRY_50)(1, 2, 3, 4, 5, 6), 0u);
  EXPECT_EQ(Slot<EngLibGroupLoadFn>(t, ENGLIB_SLOT_GROUP_LOAD)(nullptr), 0u);
  EXPECT_EQ(Slot<EngLibGroupLoadFn>(t, ENGLIB_SLOT_GROUP_LOAD)(u"C:\\missing\\deepscan.dll"), 0u);
}

TEST_F(HostTableTest, DeepScanLibraryLoadsThroughTheTable) {
  // Without the file in place the load below would answer 0, so a failed installation ends the
  // test here.
  ASSERT_FALSE(InstallSuiteFile("deepscan.dll", kSuiteFolder).empty());
  const EngLibFunctionTable t = InitTable();
  const std::u16string path = std::u16string(kSuiteFolder) + u"\\deepscan.dll";
  EXPECT_EQ(Slot<EngLibGroupLoadFn>(t, ENGLIB_SLOT_GROUP_LOAD)(path.c_str()), 1u);
  // This test installs nothing at this second path, so the 1 comes from the library already being
  // bound and not from opening the file.
  EXPECT_EQ(Slot<EngLibGroupLoadFn>(t, ENGLIB_SLOT_GROUP_LOAD)(u"C:\\other\\deepscan.dll"), 1u) << "once per process";
}

TEST_F(HostTableTest, OptionBlockKindsAndSizes) {
  const EngLibFunctionTable t = InitTable();
  auto set = Slot<EngLibSetOptionBlockFn>(t, ENGLIB_SLOT_SET_OPTION_BLOCK);
  // A block big enough for every kind, its size word set per row.
  std::vector<uint8_t> block(ENGLIB_HOST_BLOCK_SIZE, 0);
  // Overwrites the first four bytes of the one shared block and returns it. The size is only what
  // the block claims; the buffer itself keeps its length.
  auto withSize = [&](uint32_t size) {
    std::memcpy(block.data(), &size, sizeof(size));
    return block.data();
  };
  // Kinds 3 and 5 take any size tried, even 0. Kind 4 takes 784 and 792 but not 788 between them,
  // so its rule is two exact sizes and not a range. Kinds 0 and 6 lie just outside the known ones.
  const struct {
    uint32_t kind;
    uint32_t size;
    uint32_t accepted;
  } rows[] = {
      // The user-experience switch is off on a fresh machine: kind 1 is refused even at 2068.
      {1, 2068, 0}, {1, 2067, 0}, {2, 2068, 0}, {2, 0, 0},     {3, 0, 1},   {3, 12345, 1},
      {4, 784, 1},  {4, 792, 1},  {4, 788, 0},  {4, 2068, 0},  {5, 0, 1},   {5, 77, 1},
      {0, 2068, 0}, {6, 792, 0},
  };
  for (const auto& row : rows)
    EXPECT_EQ(set(row.kind, withSize(row.size)), row.accepted) << "kind " << row.kind << " size " << row.size;
  // Kinds 3 and 5 are included: they ignore the size, yet a null block is still refused.
  for (uint32_t kind = 0; kind <= 6; ++kind) EXPECT_EQ(set(kind, nullptr), 0u) << kind;
}

TEST_F(HostTableTest, ControllerMadeAndReleasedThroughTheTable) {
  const EngLibFunctionTable t = InitTable();
  EngLibController* ctrl = nullptr;
  ASSERT_EQ(Slot<EngLibCreateMainControllerFn>(t, ENGLIB_SLOT_CREATE_MAIN_CONTROLLER)(&ctrl), 0);
  // The answer 0 alone does not prove that a controller was made, because a null out pointer gets
  // 0 as well.
  ASSERT_NE(ctrl, nullptr);
  // The handle is the controller's IMainController.
  auto* controller = reinterpret_cast<IMainController*>(ctrl);
  void* same = nullptr;
  EXPECT_EQ(controller->QueryInterface(IID_IMainController, &same), S_OK);
  // The same address means that the handle can be cast to the interface directly, with no pointer
  // adjustment.
  EXPECT_EQ(same, static_cast<void*>(controller));
  // Gives back the reference QueryInterface added; otherwise the controller would still be held
  // after the destroy slot.
  controller->Release();
  // Controller slots that need no initialisation.
  EXPECT_EQ(Slot<EngLibPauseScanFn>(t, ENGLIB_SLOT_PAUSE_SCAN)(ctrl), 1u);
  EXPECT_EQ(Slot<EngLibSetStopReasonFn>(t, ENGLIB_SLOT_SET_STOP_REASON)(ctrl, 3), 1u);
  uint32_t out = 0xDEAD;
  auto info = Slot<EngLibGetControllerInfoFn>(t, ENGLIB_SLOT_GET_CONTROLLER_INFO);
  // These kinds answer 0 and must leave `out` alone. Kinds 4 and 7 do answer and are checked
  // separately.
  for (uint32_t kind : {0u, 1u, 2u, 3u, 6u, 8u}) {
    EXPECT_EQ(info(ctrl, kind, &out), 0u) << kind;
    EXPECT_EQ(out, 0xDEADu) << kind;
  }
  EXPECT_EQ(info(ctrl, 4, nullptr), 0u);
  // The value written is 0, which is visible only because `out` still held the marker.
  EXPECT_EQ(info(ctrl, 4, &out), 1u);
  EXPECT_EQ(out, 0u);
  // 0x80004001 is E_NOTIMPL, the answer for a command number the controller does not handle.
  EXPECT_EQ(static_cast<uint32_t>(Slot<EngLibHostCommandFn>(t, ENGLIB_SLOT_HOST_COMMAND)(ctrl, 102, 0)),
            0x80004001u);
  EXPECT_EQ(Slot<EngLibDestroyControllerFn>(t, ENGLIB_SLOT_DESTROY_CONTROLLER)(ctrl), 1u);
  // A null out hands out nothing.
  EXPECT_EQ(Slot<EngLibCreateMainControllerFn>(t, ENGLIB_SLOT_CREATE_MAIN_CONTROLLER)(nullptr), 0);
}

// Only its address matters: the tests register it but run no script that would call it.
int DummyScriptFunction(lua_State*) { return 0; }

TEST_F(HostTableTest, HostQueriesThroughTheTable) {
  const EngLibFunctionTable t = InitTable();
  EngLibController* ctrl = nullptr;
  ASSERT_EQ(Slot<EngLibCreateMainControllerFn>(t, ENGLIB_SLOT_CREATE_MAIN_CONTROLLER)(&ctrl), 0);
  // Kind 7: the statistics record, its twelve tags in their fixed order (no scan ran: all 0).
  BSTR text = nullptr;
  // The kind decides what the out pointer must point to: a BSTR for kind 7, a uint32_t for kind 4.
  // A host that mixes them up has the wrong amount of memory written.
  ASSERT_EQ(Slot<EngLibGetControllerInfoFn>(t, ENGLIB_SLOT_GET_CONTROLLER_INFO)(ctrl, 7, &text), 1u);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::u16string(text),
            u"<totime=0><lotime=0><sfc=0><nqfc=0><nqc=0><nqtt=0><fftime=0><bdtime=0><wuftime=0><ietime=0>"
            u"<igtime=0><mutime=0>");
  // The caller owns the returned string and frees it, after the comparison has read it.
  SysFreeString(text);
  // Host command 101 writes the kill-failure statistics; others are not known.
  auto command = Slot<EngLibHostCommandFn>(t, ENGLIB_SLOT_HOST_COMMAND);
  EXPECT_EQ(command(ctrl, 101, 0), 0);
  EXPECT_EQ(static_cast<uint32_t>(command(ctrl, 100, 0)), 0x80004001u);
  // Host script functions: the built-in names are refused (compared with case), a new name is
  // taken once.
  auto add = Slot<EngLibAddHostScriptFunctionFn>(t, ENGLIB_SLOT_ADD_HOST_SCRIPT_FUNCTION);
  void* function = reinterpret_cast<void*>(&DummyScriptFunction);
  EXPECT_EQ(add(ctrl, "EngScan", function), 0u);
  EXPECT_EQ(add(ctrl, "engscan", function), 1u);
  EXPECT_EQ(add(ctrl, "HostLookup", function), 1u);
  EXPECT_EQ(add(ctrl, "HostLookup", function), 0u);
  // "Other" has not been registered, so only the null function can be the reason for the refusal;
  // the next call does the same for a null name.
  EXPECT_EQ(add(ctrl, "Other", nullptr), 0u);
  EXPECT_EQ(add(ctrl, nullptr, function), 0u);
  // The stop reason is taken (1 and 2 also stop the enumerators, of which there are none).
  EXPECT_EQ(Slot<EngLibSetStopReasonFn>(t, ENGLIB_SLOT_SET_STOP_REASON)(ctrl, 2), 1u);
  EXPECT_EQ(Slot<EngLibDestroyControllerFn>(t, ENGLIB_SLOT_DESTROY_CONTROLLER)(ctrl), 1u);
}

}  // namespace
}  // namespace pellan3::testing
