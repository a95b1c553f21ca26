// What the dispatch side needs of the main controller: the engine hand-off and give-back, the
// engine switches and options the script functions read, the item lists of the package and
// large-file passes, the host's own script functions and the compiled dispatch script. The main
// controller implements it; the dispatch rules hand a pointer to it to the scripts as the
// "controller" light userdata, and the script functions call back through it. Every operation
// may be called from any thread that runs a rule.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "pellan3/EngineBase.h"
#include "pellan3/ScanResultItem.h"
#include "pellan3/ScriptApi.h"
#include "winsim/types.h"

namespace pellan3 {

class CEngCfg;

class IScriptController {
 public:
  // The engine is done with the item: the controller takes it back (and dispatches it again or
  // finishes it). 0 when taken.
  virtual HRESULT OnEngineItemDone(DWORD engineId, IDSScanResultItem* item) = 0;
  // A script function gave the item to someone who now holds its reference (an engine that
  // accepted it), so a rule that fails afterwards must not finish the item as well. The
  // controller's own operations that take an item (OnEngineItemDone, and the pass lists once
  // they take items) note it themselves.
  virtual void NoteItemHandedOn(IDSScanResultItem* item) = 0;
  // 0 and a referenced engine; a failure code when no engine has that id.
  virtual HRESULT GetEngine(DWORD engineId, IEngineBase** engine) = 0;
  // 1 when the engine with that id is enabled for the scan, else 0.
  virtual int IsEngineEnabled(DWORD engineId) = 0;
  // The option `key` as a number, `defaultValue` when it was never set or is not a number.
  virtual int GetOptionInt(const char16_t* key, int defaultValue) = 0;
  // Defers a package item (RememberItem) or a large-file item (RememberItemAlt) to its pass.
  // 0 when taken.
  virtual HRESULT RememberItem(IDSScanResultItem* item) = 0;
  virtual HRESULT RememberItemAlt(IDSScanResultItem* item) = 0;
  // The host's own script functions, ascending by name (compared byte for byte).
  virtual std::vector<std::pair<std::string, LuaCFunction>> HostScriptFunctions() = 0;
  // The engine configuration holding the compiled dispatch script; null when there is none.
  virtual const CEngCfg* EngineConfig() = 0;

 protected:
  ~IScriptController() = default;
};

}  // namespace pellan3
