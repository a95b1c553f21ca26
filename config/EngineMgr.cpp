#include "config/EngineMgr.h"

#include <algorithm>
#include <mutex>
#include <string_view>

#include "core/SelfModule.h"
#include "core/TrustedLoad.h"
#include "core/WideText.h"
#include "pellan3/ZorObjectFactory.h"
#include "winsim/module.h"
#include "winsim/shlwapi.h"

namespace pellan3 {

namespace {

using _BaseModule::CAutoLocker;
using ListHold = ReentrantSharedLock::Hold;
constexpr ReentrantSharedLock::Mode kReadList = ReentrantSharedLock::Mode::kRead;
constexpr ReentrantSharedLock::Mode kWriteList = ReentrantSharedLock::Mode::kWrite;

constexpr std::u16string_view kGenericPrefix = u"generic.";
constexpr std::u16string_view kZorPrefix = u"zor.";
constexpr std::u16string_view kDsPathKey = u"zor.dspath";
constexpr char16_t kJolCloudKey[] = u"jol.enable.cloud";

struct DefaultOption {
  const char16_t* key;
  const char16_t* value;
  bool folderRelative;
};
constexpr DefaultOption kDefaultOptions[] = {
    {u"zor.cachepath", u"fastcache2.hg", true},
    {u"zor.cacheexpiresec", u"0", false},
    {u"zor.whitelibpath", u"..\\libwhite.dat", true},
    {u"zor.poptorjanlibpath", u"..\\libspyerp.dat", true},
    {u"zor.maxpesize", u"0", false},
    {u"zor.nettimeout", u"0", false},
};

// Prefix tests of the option routing compare code units exactly.
bool BeginsWith(std::u16string_view text, std::u16string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}
bool IsBroadcastKey(std::u16string_view key) {
  return BeginsWith(key, kGenericPrefix) || BeginsWith(key, kZorPrefix);
}

// The prefix under which a new engine receives stored options: its name up to and including the
// first ".", a dot appended when it has none, "." without a name.
std::u16string EnginePrefix(LPCWSTR name) {
  if (name == nullptr) return u".";
  std::u16string prefix(name);
  const std::size_t dot = prefix.find(u'.');
  if (dot == std::u16string::npos) {
    prefix.push_back(u'.');
  } else {
    prefix.resize(dot + 1);
  }
  return prefix;
}

bool SameClass(IEngineBase* engine, const CLSID& classId) {
  CLSID listed = GUID_NULL;
  return SUCCEEDED(engine->GetClassId(&listed)) && listed == classId;
}

// Hands a created engine to the caller, or releases it when the caller gave no place for it.
void HandOut(void* object, IEngineBase** engine) {
  auto* created = static_cast<IEngineBase*>(object);
  if (created == nullptr) return;
  if (engine != nullptr) {
    *engine = created;
  } else {
    created->Release();
  }
}

}  // namespace

CEngineMgr::CEngineMgr() {
  folder_ = SelfModuleRelativePath(u"..\\");
  options_[std::u16string(kDsPathKey)] = folder_;
  options_[u"generic.fsapipath"] = folder_;
  options_[u"zor.product"] = u"zorsafe";
  options_[u"zor.combo"] = u"nimbus_sweep";
}

CEngineMgr::~CEngineMgr() = default;

HRESULT CEngineMgr::CreateEngine(const EngineConfigEntry* entry, IEngineBase** engine) {
  if (entry == nullptr) return E_INVALIDARG;
  ListHold hold(listLock_, kWriteList);

  for (auto it = engines_.begin(); it != engines_.end(); ++it) {
    IEngineBase* listed = *it;
    if (!SameClass(listed, entry->clsid)) continue;
    if (listed->GetEngineId() == kEngineIdEngine12) {
      // Engine 12 is never reused: a fresh one replaces it.
      engines_.erase(it);
      listed->Release();
      break;
    }
    if (engine != nullptr) {
      *engine = listed;
      return kEngMgrEngineExists;
    }
  }

  void* object = nullptr;
  if (ownFactory_ != nullptr && SUCCEEDED(ownFactory_(factoryContext_, &entry->clsid, &object)) && object != nullptr) {
    HandOut(object, engine);
    return S_OK;
  }

  HMODULE module = LoadModuleTrusted(entry->module.c_str());
  if (module == nullptr) return kEngMgrModuleNotLoadable;
  auto factory = reinterpret_cast<CreateZorObjectEntry>(GetProcAddress(module, kCreateZorObjectName));
  if (factory == nullptr) {
    FreeLibrary(module);
    return kEngMgrNoFactoryExport;
  }
  object = nullptr;
  const HRESULT created = factory(factoryContext_, &entry->clsid, &object);
  if (FAILED(created)) {
    // An object that came with a failure is not used: its code goes with the module.
    FreeLibrary(module);
    return created;
  }
  HandOut(object, engine);
  if (entry->preload == 0) modules_.push_back(module);
  return S_OK;
}

HRESULT CEngineMgr::AddEngine(IEngineBase* engine) {
  if (engine == nullptr) return 1;
  ListHold hold(listLock_, kWriteList);
  engines_.push_back(engine);
  return S_OK;
}

HRESULT CEngineMgr::FindEngineById(DWORD engineId, IEngineBase** engine) const {
  ListHold hold(listLock_, kReadList);
  for (IEngineBase* listed : engines_) {
    if (listed->GetEngineId() != engineId) continue;
    if (engine != nullptr) {
      listed->AddRef();
      *engine = listed;
    }
    return S_OK;
  }
  return 1;
}

DWORD CEngineMgr::SumOverEngines(DWORD command) const {
  // The task manager's monitor ticks the engines while the scan thread still adds them. A read
  // hold: the pool workers go on looking engines up while an engine's flush waits for room in
  // their queue.
  ListHold hold(listLock_, kReadList);
  DWORD sum = 0;
  for (IEngineBase* listed : engines_) {
    sum += listed->GetPendingCount();
    listed->Notify(command);
  }
  return sum;
}

HRESULT CEngineMgr::ReleaseAll() {
  ListHold hold(listLock_, kWriteList);
  HRESULT last = S_OK;
  // An engine's Uninit may look engines up: it finds itself and those after it, never one
  // already released.
  while (!engines_.empty()) {
    IEngineBase* engine = engines_.front();
    last = engine->Uninit();
    const auto listed = std::find(engines_.begin(), engines_.end(), engine);
    if (listed == engines_.end()) continue;  // taken off (and released) from within its Uninit
    engines_.erase(listed);
    engine->Release();
  }
  for (HMODULE module : modules_) FreeLibrary(module);
  modules_.clear();
  return last;
}

HRESULT CEngineMgr::SetOption(LPCWSTR key, LPCWSTR value) {
  if (key == nullptr) return kEngMgrNullArgument;
  const std::u16string_view keyText(key);
  const bool broadcast = IsBroadcastKey(keyText);
  HRESULT result = 1;
  {
    // A write hold although routing only reads the list: it keeps the host's threads from
    // setting options on one engine at once (engines keep options without a lock of their own).
    ListHold hold(listLock_, kWriteList);
    for (IEngineBase* listed : engines_) {
      bool concerned = broadcast;
      if (!concerned) {
        LPCWSTR name = listed->GetEngineName();
        if (name != nullptr) {
          const std::u16string_view nameText(name);
          concerned = keyText.size() > nameText.size() && BeginsWith(keyText, nameText) &&
                      keyText[nameText.size()] == u'.';
        }
      }
      if (!concerned) {
        concerned = listed->GetEngineId() == kEngineIdJol && EqualsNoCase(keyText, kJolCloudKey);
      }
      if (concerned) result = listed->SetOption(key, value != nullptr ? value : u"");
    }
  }
  CAutoLocker hold(&optionLock_);
  StoreOptionLocked(key, value);
  return result;
}

void CEngineMgr::StoreOptionLocked(LPCWSTR key, LPCWSTR value) {
  options_[std::u16string(key)] = value != nullptr ? std::u16string(value) : std::u16string();
  if (value != nullptr && BeginsWith(key, kDsPathKey)) folder_ = value;
}

HRESULT CEngineMgr::GetOption(LPCWSTR key, LPWSTR buffer, DWORD* size) {
  if (key == nullptr || buffer == nullptr || size == nullptr) return kEngMgrNullArgument;
  CAutoLocker hold(&optionLock_);
  const std::u16string keyText(key);
  if (auto found = options_.find(keyText); found != options_.end()) {
    return CopyOptionValue(found->second, buffer, size);
  }
  for (const DefaultOption& row : kDefaultOptions) {
    if (keyText != row.key) continue;
    std::u16string value = row.value;
    if (row.folderRelative) {
      char16_t joined[MAX_PATH] = {};
      value = PathCombineW(joined, folder_.c_str(), row.value) != nullptr ? joined : u"";
    }
    // Once read, a default is an option like any other (enumerations show it).
    options_[keyText] = value;
    return CopyOptionValue(value, buffer, size);
  }
  return kEngMgrOptionNotFound;
}

HRESULT CEngineMgr::CopyOptionValue(const std::u16string& value, LPWSTR buffer, DWORD* size) {
  if (size == nullptr) return kEngMgrNullArgument;
  const DWORD needed = static_cast<DWORD>((value.size() + 1) * sizeof(char16_t));
  const DWORD given = *size;
  *size = needed;
  if (given < needed || buffer == nullptr) return kEngMgrBufferTooSmall;
  value.copy(buffer, value.size());
  buffer[value.size()] = 0;
  return S_OK;
}

HRESULT CEngineMgr::SetDefaultOption(IEngineBase* engine, LPCWSTR key, LPCWSTR value) {
  if (engine == nullptr || key == nullptr) return kEngMgrNullArgument;
  {
    CAutoLocker hold(&optionLock_);
    // An option the host set earlier wins over the configuration.
    if (options_.count(key) != 0) return S_OK;
    StoreOptionLocked(key, value);
  }
  return engine->SetOption(key, value != nullptr ? value : u"");
}

HRESULT CEngineMgr::ApplyOptionsToEngine(IEngineBase* engine) {
  if (engine == nullptr) return kEngMgrNullArgument;
  const std::u16string prefix = EnginePrefix(engine->GetEngineName());
  CAutoLocker hold(&optionLock_);
  HRESULT result = S_OK;
  for (const auto& [key, value] : options_) {
    if (BeginsWith(key, kGenericPrefix) || BeginsWith(key, prefix)) {
      result = engine->SetOption(key.c_str(), value.c_str());
    }
  }
  return result;
}

HRESULT CEngineMgr::EnumOptions(IZorEnumerator* enumerator) {
  if (enumerator == nullptr) return kEngMgrNullArgument;
  CAutoLocker hold(&optionLock_);
  HRESULT result = S_OK;
  for (const auto& [key, value] : options_) result = enumerator->SetOption(key.c_str(), value.c_str());
  return result;
}

void CEngineMgr::SetIdValue(DWORD engineId, DWORD value) {
  std::unique_lock hold(switchLock_);
  switches_[engineId] = value;
}

DWORD CEngineMgr::GetIdValue(DWORD engineId, DWORD* found) {
  std::shared_lock hold(switchLock_);
  auto it = switches_.find(engineId);
  if (found != nullptr) *found = it != switches_.end() ? 1 : 0;
  return it != switches_.end() ? it->second : 1;
}

}  // namespace pellan3
