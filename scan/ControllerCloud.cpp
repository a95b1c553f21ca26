// The controller's cloud binding over CSpyQuery.
#include "scan/ControllerCloud.h"

#include <memory>

#include "engines/FileQueryEngine.h"

namespace pellan3 {

bool CControllerCloud::Load(LPCWSTR libraryPath) {
  // A second initialisation binds again: the library stays loaded, the entries are bound anew.
  spy_.Reset();
  // The flag follows this load alone, so a failed rebind after an earlier success makes Client()
  // null again.
  bound_ = spy_.Load(libraryPath) != 0;
  return bound_;
}

void CControllerCloud::SetComOption(DWORD option, const void* value, DWORD) { spy_.SetComOption(option, value); }

SmartCacheHandle CControllerCloud::SmartCacheCreate(const SmartCacheCreateBlock& block) {
  // What the library writes back through this value is dropped.
  DWORD inOut = 0;
  return spy_.SmartCacheCreate(&block, &inOut);
}

void CControllerCloud::SmartSetOption(SmartCacheHandle cache, DWORD option, DWORD value) {
  // The pointer is to this call's own parameter, so it is good only until the call returns.
  spy_.SmartSetOption(cache, option, &value);
}

DWORD CControllerCloud::SmartGetOption(SmartCacheHandle cache, DWORD option) {
  // The option number is not passed on, so any other option must stop here, or it would be
  // answered with the flag of option 2.
  return option == 2 ? spy_.SmartGetOption(cache) : 0;
}

void CControllerCloud::SmartCacheClose(SmartCacheHandle cache) { spy_.SmartCacheClose(cache); }

IEngineBase* CControllerCloud::CreateFileQueryEngine() { return CCloudQueryFile::Create(); }

std::unique_ptr<IControllerCloud> MakeDefaultControllerCloud() { return std::make_unique<CControllerCloud>(); }

}  // namespace pellan3
