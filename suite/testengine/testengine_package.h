// The scan configuration of the test engine module: two answering engines (ids 30 and 31, both
// in the low-priority pool) and a list enumerator (id 60) from TestEngine.dll, and a dispatch script
// whose rule 9001 sends every item to engine 30, then 31, then back to the controller finished.
// Used by the scan-run tests and the benchmark; the class switches go into the machine settings
// with ArmTestScanModules.
#pragma once

#include <string>
#include <tuple>

#include "csppack/CspPackage.h"
#include "pkgsign/PackageWriter.h"
#include "testengine_control.h"
#include "winsim/testctl.h"

namespace pellan3::testing {

inline constexpr char kEngineA[] = "{6A1F0C4E-2B7D-4E19-9C3A-5D8E7F601A21}";
inline constexpr char kEngineB[] = "{6A1F0C4E-2B7D-4E19-9C3A-5D8E7F601A22}";
inline constexpr char kEnumerator[] = "{6A1F0C4E-2B7D-4E19-9C3A-5D8E7F601A23}";
inline constexpr DWORD kEngineIdA = 30;
inline constexpr DWORD kEngineIdB = 31;
inline constexpr DWORD kEnumeratorId = 60;
inline constexpr DWORD kRuleRoute = 9001;
inline constexpr DWORD kRuleBroken = 9002;
// The route of 9001 without creating its engines (so every hand-off comes straight back).
inline constexpr DWORD kRuleRouteNoEngines = 9003;
// Engine 30, then the library's own smart-decision engine (256), which merges the test engine's
// verdicts (ArmTestScanModules gives engine 30 one for every path holding kTestVerdictPathText).
inline constexpr DWORD kRuleRouteToDecision = 9004;
// Rules that fail after handing the item on (the item must then be finished once, by its new
// holder): a give-back of the finished item; a hand-off to engine 30 and, when the item comes
// back, a give-back of the finished item, each followed by an error; and a give-back the
// controller refuses (state below 127, engine 0), so the item is still the rule's when it fails.
// The last one hands the item to engine 30 and fails only when it comes back, without a hand-off.
inline constexpr DWORD kRuleGiveBackThenFail = 9005;
inline constexpr DWORD kRuleEngScanThenFail = 9006;
inline constexpr DWORD kRuleRefusedGiveBackThenFail = 9007;
inline constexpr DWORD kRuleFailOnReturn = 9008;
inline constexpr char kTestVerdictName[] = "Test.Trojan.Marker";
inline constexpr char kTestVerdictPathText[] = "infected";

// Every item goes to engine 30, then 31, then back to the controller finished.
inline constexpr char kScript[] = R"(
function Route(item, ctrl)
  local state = ds.GetScanItemState(item)
  if state == 0 then
    ds.SetScanItemState(item, 1)
    ds.EngScan(item, 30, ctrl)
  elseif state == 1 then
    ds.SetScanItemState(item, 2)
    ds.EngScan(item, 31, ctrl)
  else
    ds.SetScanItemState(item, 127)
    ds.MainCtrlGiveBack(item, 0, ctrl)
  end
end
function RouteToDecision(item, ctrl)
  if ds.GetScanItemState(item) == 0 then
    ds.SetScanItemState(item, 1)
    ds.EngScan(item, 30, ctrl)
  else
    ds.SetScanItemState(item, 127)
    ds.EngScan(item, 256, ctrl)
  end
end
function Broken(item, ctrl)
  error("no engine for this item")
end
function GiveBackThenFail(item, ctrl)
  ds.SetScanItemState(item, 127)
  ds.MainCtrlGiveBack(item, 0, ctrl)
  error("after the give-back")
end
-- Hands a new item (state 0) to engine 30 in state 1: true when it did.
local function FirstToEngine30(item, ctrl)
  if ds.GetScanItemState(item) ~= 0 then return false end
  ds.SetScanItemState(item, 1)
  ds.EngScan(item, 30, ctrl)
  return true
end
function EngScanThenFail(item, ctrl)
  if FirstToEngine30(item, ctrl) then error("after the hand-off") end
  ds.SetScanItemState(item, 127)
  ds.MainCtrlGiveBack(item, 0, ctrl)
  error("after the give-back")
end
function RefusedGiveBackThenFail(item, ctrl)
  ds.MainCtrlGiveBack(item, 0, ctrl)
  error("after a refused give-back")
end
function FailOnReturn(item, ctrl)
  if not FirstToEngine30(item, ctrl) then error("no engine for the returned item") end
end
)";

inline std::string PackageXml() {
  std::string xml = "<engcfg><generic_settings><param name=\"generic.version\" value=\"1\"/></generic_settings><engines>";
  for (const auto& [id, clsid, desc] : {std::tuple{kEngineIdA, kEngineA, "Test engine"}, {kEngineIdB, kEngineB, "Second one"}}) {
    xml += "<engine id=\"" + std::to_string(id) + "\" clsid=\"" + clsid +
           "\" module=\".\\TestEngine.dll\" name=\"test" + std::to_string(id) + "\" desc=\"" + desc + "\"/>";
  }
  xml += "<engine id=\"256\" clsid=\"{C21927DF-2AD7-4ECA-84E4-3464D7E012A2}\" module=\".\\pellan3.dll\" name=\"sd\" "
         "desc=\"Smart decision\"/>";
  xml += std::string("</engines><enumorators><enumorator id=\"60\" clsid=\"") + kEnumerator +
         "\" name=\"list\" desc=\"List\" plugin=\".\\TestEngine.dll\"/></enumorators><dispatchrules>"
         "<rule id=\"9001\" priority=\"1\" disp=\"Route\" engineset=\"31,30\"/>"
         "<rule id=\"9002\" priority=\"1\" disp=\"Broken\" engineset=\"30\"/>"
         "<rule id=\"9003\" priority=\"1\" disp=\"Route\" engineset=\"99\"/>"
         "<rule id=\"9004\" priority=\"1\" disp=\"RouteToDecision\" engineset=\"30,256\"/>"
         "<rule id=\"9005\" priority=\"1\" disp=\"GiveBackThenFail\" engineset=\"30\"/>"
         "<rule id=\"9006\" priority=\"1\" disp=\"EngScanThenFail\" engineset=\"30\"/>"
         "<rule id=\"9007\" priority=\"1\" disp=\"RefusedGiveBackThenFail\" engineset=\"30\"/>"
         "<rule id=\"9008\" priority=\"1\" disp=\"FailOnReturn\" engineset=\"30\"/>"
         "</dispatchrules></engcfg>";
  return xml;
}

// The signed package of this configuration (csp.sign's format), signed with the build's package
// key: true with *image; false with *error.
inline bool BuildTestScanPackage(std::string* image, std::string* error) {
  auto key = pkgsign::LoadBuildPackageKey(error);
  if (!key) return false;
  const std::string xml = PackageXml();
  csppack::Bytes bytes;
  if (!csppack::BuildEngineConfigPackage(csppack::Bytes(xml.begin(), xml.end()),
                                         csppack::Bytes(std::begin(kScript), std::end(kScript) - 1), *key, &bytes,
                                         error))
    return false;
  image->assign(bytes.begin(), bytes.end());
  return true;
}

// The machine settings that make TestEngine.dll's classes the engines and the enumerator above.
inline void ArmTestScanModules() {
  for (const char* engine : {kEngineA, kEngineB}) {
    winsim::test::SetMachineSetting("testengine", std::string(engine) + ".id",
                                    std::to_string(engine == kEngineA ? kEngineIdA : kEngineIdB));
    winsim::test::SetMachineSetting("testengine", std::string(engine) + ".answer", "1");
  }
  winsim::test::SetMachineSetting("testengine", std::string(kEnumerator) + ".enumtype", std::to_string(kEnumeratorId));
  winsim::test::SetMachineSetting("testengine", std::string(kEngineA) + ".verdict", kTestVerdictName);
  winsim::test::SetMachineSetting("testengine", std::string(kEngineA) + ".verdictfor", kTestVerdictPathText);
}

}  // namespace pellan3::testing
