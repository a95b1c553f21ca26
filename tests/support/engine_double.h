// The slots every test engine answers the same way: success for the life-cycle calls, an item
// taken with nothing pending, a batch finished at once, nothing to report or fix. A test's engine
// derives from it and overrides what its test is about. `EngineSlots` sits on any base that
// supplies the IUnknown slots (a stack double); `EngineDouble` also answers no interfaces and no
// properties, for doubles that count their own references.
#pragma once

#include "pellan3/EngineBase.h"

namespace pellan3::testing {

template <class Base>
class EngineSlots : public Base {
 public:
  using Base::Base;
  HRESULT Enable() override { return S_OK; }
  HRESULT Reserved6() override { return S_OK; }
  HRESULT Init(IMainController*) override { return S_OK; }
  HRESULT Uninit() override { return S_OK; }
  HRESULT Reset(IMainController*) override { return S_OK; }
  HRESULT SetOption(LPCWSTR, LPCWSTR) override { return E_NOTIMPL; }
  HRESULT AddItem(IDSScanResultItem*, DWORD* pending) override {
    if (pending != nullptr) *pending = 0;
    return 1;
  }
  HRESULT ProcessBatch(DWORD, IDSScanResultItem**, DWORD) override { return 1; }
  HRESULT Reserved13(DWORD) override { return S_OK; }
  HRESULT ReportItem(IDSScanResultItem*, IItemReportSink*) override { return E_INVALIDARG; }
  HRESULT Fix(IDSScanResultItem*) override { return 0; }
  HRESULT Cancel(DWORD) override { return S_OK; }
  DWORD GetPendingCount() override { return 0; }
  DWORD GetState() override { return kEngineReady; }
  HRESULT Notify(DWORD) override { return S_OK; }
};

class EngineDouble : public EngineSlots<IEngineBase> {
 public:
  HRESULT QueryInterface(REFIID, void** object) override {
    if (object != nullptr) *object = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT SetProperty(DWORD, VARIANT*) override { return E_NOTIMPL; }
  HRESULT GetProperty(DWORD, VARIANT*) override { return E_NOTIMPL; }
};

}  // namespace pellan3::testing
