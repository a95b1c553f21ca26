#include "scan/ObjectFactory.h"

#include "config/GlobalSettings.h"
#include "dnsprotect/DnsSafe.h"
#include "engines/CloudApkEngines.h"
#include "engines/CloudVyxEngine.h"
#include "engines/FileQueryEngine.h"
#include "engines/HashQueryEngine.h"
#include "engines/JolEngine.h"
#include "engines/LevelCorrectEngine.h"
#include "engines/LocalScannerEngine.h"
#include "engines/SmartDecisionEngine.h"
#include "engines/TarnEngine.h"
#include "pellan3/EngineBase.h"
#include "scan/FilePathEnumerator.h"

namespace pellan3 {

namespace {

bool IsEngineClass(const CLSID& classId, DWORD engineId) {
  const CLSID* known = EngineClassOf(engineId);
  return known != nullptr && *known == classId;
}

// Hands a newly made engine (its one reference) to the caller; E_OUTOFMEMORY when none was made.
HRESULT HandOutEngine(IEngineBase* engine, void** object) {
  *object = engine;
  return engine != nullptr ? S_OK : E_OUTOFMEMORY;
}

}  // namespace

HRESULT CreateZorObject(DWORD context, const CLSID& classId, void** object) {
  // The settings interface is not a class of its own: the one process-wide settings object
  // answers for it, so a plug-in asking for "settings" gets the same object every time.
  if (classId == IID_IDeepScanSettings) return GetGlobalSettings().QueryInterface(classId, object);
  if (object == nullptr) return E_INVALIDARG;
  if (classId == kClsidFilePathEnumerator) return CreateFilePathEnumerator(context, object);
  if (IsEngineClass(classId, kEngineIdQueryFile)) return HandOutEngine(CCloudQueryFile::Create(), object);
  if (IsEngineClass(classId, kEngineIdCloudQuery)) return CreateHashQueryEngine(object);
  if (IsEngineClass(classId, kEngineIdRho)) return CreateLocalScannerEngine(object);
  if (IsEngineClass(classId, kEngineIdSmartDecision)) return CreateSmartDecisionEngine(object);
  if (IsEngineClass(classId, kEngineIdVyx)) return HandOutEngine(CTarnEng::Create(), object);
  if (IsEngineClass(classId, kEngineIdJol)) return HandOutEngine(CJOLEngine::Create(), object);
  if (IsEngineClass(classId, kEngineIdLevelCorrect)) return HandOutEngine(CLevelCorrectEngine::Create(), object);
  if (classId == kClsidDnsSafe || classId == kClsidDnsSafe2) return CDnsSafeImpl::Create(classId, object);
  if (IsEngineClass(classId, kEngineIdCloudApk)) return HandOutEngine(CCloudAPKEngine::Create(), object);
  if (IsEngineClass(classId, kEngineIdCloudApkVyx)) return HandOutEngine(CCloudApkVyxEng::Create(), object);
  if (IsEngineClass(classId, kEngineIdCloudVyx)) return HandOutEngine(CCloudVYXEngine::Create(), object);
  // The other engines come from their configured modules until this library makes them.
  return E_NOTIMPL;
}

}  // namespace pellan3
