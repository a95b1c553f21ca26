// The IUnknown and property slots every engine task answers alike: it starts with one reference
// and frees itself at its last Release, answers IUnknown and IZorEngTask, and property 1 is the
// number of items it holds. A task class adds its engine id, batch id, Run and Cancel.
#pragma once

#include <atomic>

#include "pellan3/EngineBase.h"
#include "winsim/types.h"

namespace pellan3 {

class CountedTask : public IZorEngTask {
 public:
  // The object with a reference for IUnknown and IZorEngTask; E_NOINTERFACE otherwise.
  HRESULT QueryInterface(REFIID iid, void** object) override;
  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT SetProperty(DWORD, VARIANT*) override { return E_NOTIMPL; }
  // Id 1: VT_UINT with HeldItemCount(): S_OK. Other ids E_NOTIMPL; E_INVALIDARG for null.
  HRESULT GetProperty(DWORD id, VARIANT* value) override;

 protected:
  CountedTask() = default;
  virtual ~CountedTask() = default;
  CountedTask(const CountedTask&) = delete;
  CountedTask& operator=(const CountedTask&) = delete;
  virtual UINT HeldItemCount() const = 0;

 private:
  std::atomic<LONG> refCount_{1};
};

}  // namespace pellan3
