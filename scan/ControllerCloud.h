// The controller's real cloud binding: one CSpyQuery over the cloud communication library
// ("skycomm2.dll"), the smart-cache calls initialisation makes through it, and the file query
// engine (engine 1) it hands out.
// Load runs on the controller's host thread during initialisation, before any engine can reach
// the binding; afterwards the bound entries only are read, so the other calls may come from any
// thread (the library itself is safe for concurrent calls).
#pragma once

#include "report/SpyQuery.h"
#include "scan/MainController.h"

namespace pellan3 {

class CControllerCloud final : public IControllerCloud {
 public:
  CControllerCloud() = default;
  CControllerCloud(const CControllerCloud&) = delete;
  CControllerCloud& operator=(const CControllerCloud&) = delete;

  // CSpyQuery::Load: true when every required export is bound. A failed load leaves Client()
  // null, whatever was bound before the missing export.
  bool Load(LPCWSTR libraryPath) override;
  // The library's SetComOption with the block (its size is the option's own).
  void SetComOption(DWORD option, const void* value, DWORD size) override;
  // The library's SmartCacheCreate with the block and an in/out value of 0: the handle, 0 when
  // none was created or the library is not bound.
  SmartCacheHandle SmartCacheCreate(const SmartCacheCreateBlock& block) override;
  // The library's SmartSetOption with a pointer to the 32-bit value.
  void SmartSetOption(SmartCacheHandle cache, DWORD option, DWORD value) override;
  // Option 2 (the cloud record store flag): the library's answer; other options 0 (the library
  // answers no other).
  DWORD SmartGetOption(SmartCacheHandle cache, DWORD option) override;
  void SmartCacheClose(SmartCacheHandle cache) override;
  // CCloudQueryFile::Create(): a new engine 1 with one reference, null when memory runs out.
  IEngineBase* CreateFileQueryEngine() override;
  // The binding after a successful Load, else null.
  CSpyQuery* Client() override { return bound_ ? &spy_ : nullptr; }

 private:
  CSpyQuery spy_;
  bool bound_ = false;
};

}  // namespace pellan3
