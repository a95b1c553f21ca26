// An enumerator double of a fixed type and total weight that does nothing else: what the
// progress meter asks of an enumerator when it is registered. One thread at a time.
#pragma once

#include "pellan3/EnumItem.h"
#include "support/stack_double.h"

namespace pellan3::testing {

class WeightedEnumerator final : public StackDouble<IZorEnumerator> {
 public:
  WeightedEnumerator(DWORD type, DWORD weight) : StackDouble(IID_IZorEnumerator), type_(type), weight_(weight) {}
  DWORD GetType() override { return type_; }
  HRESULT Init(IMainController*) override { return S_OK; }
  HRESULT Uninit() override { return S_OK; }
  HRESULT Reset(IMainController*) override { return S_OK; }
  HRESULT SetOption(LPCWSTR, LPCWSTR) override { return E_NOTIMPL; }
  HRESULT Start(IZorEnumCallback*) override { return S_OK; }
  HRESULT Enumerate() override { return S_OK; }
  HRESULT Stop() override { return S_OK; }
  DWORD GetTotalWeight() override { return weight_; }
  HRESULT SetScanNumber(DWORD) override { return S_OK; }

 private:
  DWORD type_;
  DWORD weight_;
};

}  // namespace pellan3::testing
