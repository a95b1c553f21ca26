/*
 * Turns a scan item into a call of one script function. Init fills the rule table from the
 * configuration and SetScanItems supplies the targets; Dispatch then gets an id from
 * GetDispatchId, finds its rule with FindRule and hands the function name to RunRule. Init has to
 * come before the first Dispatch, because the table is read without a lock. The target lock covers
 * the search of the list and is released before a script runs.
 */
#include "config/DispatchRuleMgr.h"

#include "config/ScriptEnv.h"

namespace pellan3 {

DWORD DefaultDispatchId(DWORD itemType) {
  switch (itemType) {
    case 50: return kDispatchIdPackage;
    case 51: return kDispatchIdLargeFile;
    case 100: return kDispatchIdType100;
    case 6: return kDispatchIdType6;
    default: return 0;
  }
}

CDispatchRuleMgr::CDispatchRuleMgr() {
  DWORD holder = 0;
  LoadScriptEnvLibrary(&holder);
}

HRESULT CDispatchRuleMgr::Init(const CEngCfg& config, IScriptController* controller) {
  controller_ = controller;
  scriptKey_ = controller;
  DispatchRule rule;
  for (std::size_t index = 0; EngCfgGetRuleByIndex(config, index, &rule) == S_OK; ++index)
    rules_[rule.id] = rule;  // a later rule with the same id replaces the earlier one
  return S_OK;
}

void CDispatchRuleMgr::SetScanItems(const ScanTargetRecord* const* records, std::size_t count) {
  std::lock_guard<std::mutex> guard(targetsLock_);
  targets_.clear();
  if (records != nullptr) targets_.assign(records, records + count);
}

DWORD CDispatchRuleMgr::GetDispatchId(IDSScanResultItem* item) {
  if (item == nullptr) return 0;
  if (const DWORD own = item->GetDispatchId(); own != 0) return own;
  const DWORD itemType = item->GetItemType();
  DWORD candidate = 0;
  {
    std::lock_guard<std::mutex> guard(targetsLock_);
    for (const ScanTargetRecord* target : targets_) {
      // There is no break after a match, so the last one wins: targets of this type with ids 7 and
      // then 9 leave the item with 9.
      if (target == nullptr || target->enumeratorId != itemType) continue;
      candidate = target->dispatchId;
      item->SetDispatchId(candidate);  // so every later dispatch of the item keeps it
    }
  }
  // A default is not written into the item, so the next dispatch works it out again.
  return candidate != 0 ? candidate : DefaultDispatchId(itemType);
}

HRESULT CDispatchRuleMgr::Dispatch(IDSScanResultItem* item) {
  if (item == nullptr) return E_INVALIDARG;
  // Holds the item until the matching Release, even if the script drops other references to it.
  item->AddRef();
  HRESULT result = S_OK;
  if (item->GetState() != kItemStateDone) {
    const DispatchRule* rule = FindRule(GetDispatchId(item));
    result = rule != nullptr ? RunRule(rule->disp, item) : E_INVALIDARG;
  }
  item->Release();
  return result;
}

HRESULT CDispatchRuleMgr::RunRule(const std::u16string& function, IDSScanResultItem* item) {
  const HRESULT status = CallScriptRule(scriptKey_, function.c_str(), item, controller_);
  // Lua's error statuses are small positive numbers, which would read as success.
  if (status > 0) return E_FAIL;
  return status;
}

const DispatchRule* CDispatchRuleMgr::FindRule(DWORD id) const {
  auto found = rules_.find(id);
  return found != rules_.end() ? &found->second : nullptr;
}

}  // namespace pellan3
