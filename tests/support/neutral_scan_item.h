// The neutral part of a scan-result item test double: every item operation answers an empty value
// (setters S_OK, getters 0 or empty text, look-ups "none"). Doubles derive from it, add the
// reference counting they need and override only what their test reads. One thread at a time.
#pragma once

#include "pellan3/ScanResultItem.h"

namespace pellan3::testing {

class NeutralScanItem : public IDSScanResultItem {
 public:
  DWORD GetKind() override { return 0; }
  LPCWSTR GetPath() override { return u""; }
  HRESULT Reserved7() override { return E_NOTIMPL; }
  HRESULT CallPackageItem(ULONG_PTR) override { return E_FAIL; }
  DWORD GetItemType() override { return 0; }
  IFileInfo* GetFileInfo() override { return nullptr; }
  IZorEnumItem* GetEnumItem() override { return nullptr; }
  HRESULT SetState(DWORD) override { return S_OK; }
  DWORD GetState() override { return 0; }
  HRESULT SetDispatchId(DWORD) override { return S_OK; }
  DWORD GetDispatchId() override { return 0; }
  HRESULT SetEngineResult(const EngineResultRecord*) override { return S_OK; }
  HRESULT FindEngineResult(DWORD, EngineResultRecord**) override { return 1; }
  HRESULT GetEngineResultAt(DWORD, EngineResultRecord**) override { return 1; }
  HRESULT SetThreatClass(LPCWSTR) override { return S_OK; }
  LPCWSTR GetThreatClass() override { return nullptr; }
  HRESULT SetThreatLevel(DWORD) override { return S_OK; }
  DWORD GetThreatLevel() override { return 0; }
  HRESULT SetNote1(LPCWSTR) override { return S_OK; }
  LPCWSTR GetNote1() override { return u""; }
  HRESULT SetNote2(LPCWSTR) override { return S_OK; }
  LPCWSTR GetNote2() override { return u""; }
  HRESULT SetThreatName(LPCWSTR) override { return S_OK; }
  LPCWSTR GetThreatName() override { return u""; }
  HRESULT SetThreatDesc(LPCWSTR) override { return S_OK; }
  LPCWSTR GetThreatDesc() override { return u""; }
  HRESULT SetFixFlags(DWORD) override { return S_OK; }
  DWORD GetFixFlags() override { return 0; }
  HRESULT SetTrustMark(DWORD) override { return S_OK; }
  DWORD GetTrustMark() override { return 0; }
  HRESULT SetThreatId(DWORD) override { return S_OK; }
  DWORD GetThreatId() override { return 0; }
  HRESULT SetRecordMark(DWORD) override { return S_OK; }
  BSTR GetNote3Raw() override { return nullptr; }
  HRESULT SetNote3(LPCWSTR) override { return S_OK; }
  LPCWSTR GetNote3() override { return u""; }
  HRESULT SetDetectedMark(DWORD) override { return S_OK; }
  DWORD GetDetectedMark() override { return 0; }
  LPCWSTR GetThreatInfoXml() override { return u""; }
};

}  // namespace pellan3::testing
