// The dispatch rules: for every scan-result item the controller hands over, the dispatch id that
// applies (the item's own, else that of the last scan target of its item type, else a default by
// item type) and the run of the script function that the rule with that id names, in the calling
// thread's own script state for the controller. Dispatch may be entered from any number of threads
// at once; the scan-target list is guarded by a lock, the rule table is written only by Init.
#pragma once

#include <map>
#include <mutex>
#include <vector>

#include "config/EngCfg.h"
#include "config/ScriptController.h"
#include "pellan3/ScanResultItem.h"
#include "pellan3/ScanTarget.h"
#include "winsim/types.h"

namespace pellan3 {

// Default dispatch ids by item type, for items whose target list names none.
inline constexpr DWORD kDispatchIdPackage = 8020;    // item type 50 (package entries)
inline constexpr DWORD kDispatchIdLargeFile = 8023;  // item type 51 (large files)
inline constexpr DWORD kDispatchIdType100 = 8022;    // item type 100
inline constexpr DWORD kDispatchIdType6 = 8006;      // item type 6
// The dispatch id item intake gives every type-180 item.
inline constexpr DWORD kDispatchIdType180 = 8065;

// The default dispatch id of an item type: 50 -> 8020, 51 -> 8023, 100 -> 8022, 6 -> 8006;
// 0 for every other type.
DWORD DefaultDispatchId(DWORD itemType);

class CDispatchRuleMgr {
 public:
  // Empty rule table and target list; makes sure the script-environment library is bound
  // (LoadScriptEnvLibrary), so that the first rule call finds it.
  CDispatchRuleMgr();
  virtual ~CDispatchRuleMgr() = default;
  CDispatchRuleMgr(const CDispatchRuleMgr&) = delete;
  CDispatchRuleMgr& operator=(const CDispatchRuleMgr&) = delete;

  // Remembers `controller` as the owner and as the key of the script states, and copies the
  // configured rules (EngCfgGetRuleByIndex from index 0 until it refuses), each under its id: a
  // later rule with the same id replaces the earlier one. Always S_OK. Call once, before any scan.
  HRESULT Init(const CEngCfg& config, IScriptController* controller);

  // Replaces the scan-target list with the first `count` pointers of `records` (null or count 0:
  // an empty list). The records stay the caller's and must outlive the scan.
  void SetScanItems(const ScanTargetRecord* const* records, std::size_t count);

  // The dispatch id of `item`: its own when not 0; else the dispatch id of the last target whose
  // enumerator id equals the item type (written into the item for every matching target, so later
  // dispatches keep it); when that gives 0 (or no target matches), DefaultDispatchId of the type.
  // 0 for a null item.
  DWORD GetDispatchId(IDSScanResultItem* item);

  // Runs the rule of the item's dispatch id. S_OK when the item is already done (state 127:
  // nothing is called) or the rule ran without error; E_INVALIDARG when no rule has the id (or
  // the item is null); otherwise RunRule's answer.
  HRESULT Dispatch(IDSScanResultItem* item);

  // Calls the script function `function` with (item, controller) through CallScriptRule. S_OK when
  // it ran without error; E_NOTIMPL (0x80004001) when the script library is not bound, no script
  // state can be had or the global is no function; E_FAIL (0x80004005) when the function raised an
  // error (Lua status 2, 4 or 5): a script failure must never pass as success.
  HRESULT RunRule(const std::u16string& function, IDSScanResultItem* item);

  // The rule stored under `id`, or null. For tests and the engine set look-up.
  const DispatchRule* FindRule(DWORD id) const;

 private:
  IScriptController* controller_ = nullptr;
  std::map<DWORD, DispatchRule> rules_;
  // The controller again: the key of the script states (null until Init).
  IScriptController* scriptKey_ = nullptr;
  std::vector<const ScanTargetRecord*> targets_;
  std::mutex targetsLock_;
};

}  // namespace pellan3
