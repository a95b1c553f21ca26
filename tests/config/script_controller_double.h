// Test doubles of what the dispatch script functions call back: a controller (IScriptController)
// whose engine switches, options, engines and list answers the test sets and whose calls it
// records, and an engine whose AddItem accepts or refuses. One thread at a time.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "config/ScriptController.h"
#include "pellan3/EngineBase.h"
#include "support/engine_double.h"
#include "support/stack_double.h"

namespace pellan3::testing {

class FakeEngine final : public EngineSlots<StackDouble<IEngineBase>> {
 public:
  FakeEngine() : EngineSlots(IID_IEngineBase) {}
  DWORD accept = 0;  // written to *pending by AddItem
  std::vector<IDSScanResultItem*> added;

  HRESULT AddItem(IDSScanResultItem* item, DWORD* pending) override {
    added.push_back(item);
    *pending = accept;
    return S_OK;
  }
  HRESULT ReportItem(IDSScanResultItem*, IItemReportSink*) override { return S_OK; }
  HRESULT GetClassId(CLSID*) override { return E_INVALIDARG; }
  DWORD GetEngineId() override { return 0; }
  LPCWSTR GetEngineName() override { return u""; }
};

class RecordingScriptController final : public IScriptController {
 public:
  std::map<DWORD, int> enabled;          // engines not listed answer 0
  std::map<std::u16string, int> options; // options not listed answer the default
  std::map<DWORD, FakeEngine*> engines;  // GetEngine hands out a reference to these
  HRESULT giveBackAnswer = S_OK;
  HRESULT rememberAnswer = S_OK;
  std::vector<std::pair<DWORD, IDSScanResultItem*>> doneCalls;
  std::vector<IDSScanResultItem*> remembered, rememberedAlt;
  std::vector<IDSScanResultItem*> handedOn;

  HRESULT OnEngineItemDone(DWORD engineId, IDSScanResultItem* item) override {
    doneCalls.emplace_back(engineId, item);
    return giveBackAnswer;
  }
  void NoteItemHandedOn(IDSScanResultItem* item) override { handedOn.push_back(item); }
  HRESULT GetEngine(DWORD engineId, IEngineBase** engine) override {
    *engine = nullptr;
    auto found = engines.find(engineId);
    if (found == engines.end()) return E_FAIL;
    found->second->AddRef();
    *engine = found->second;
    return S_OK;
  }
  int IsEngineEnabled(DWORD engineId) override {
    auto found = enabled.find(engineId);
    return found != enabled.end() ? found->second : 0;
  }
  int GetOptionInt(const char16_t* key, int defaultValue) override {
    auto found = options.find(key);
    return found != options.end() ? found->second : defaultValue;
  }
  HRESULT RememberItem(IDSScanResultItem* item) override {
    remembered.push_back(item);
    return rememberAnswer;
  }
  HRESULT RememberItemAlt(IDSScanResultItem* item) override {
    rememberedAlt.push_back(item);
    return rememberAnswer;
  }
  std::vector<std::pair<std::string, LuaCFunction>> HostScriptFunctions() override { return {}; }
  const CEngCfg* EngineConfig() override { return nullptr; }
};

}  // namespace pellan3::testing
