/*
 * Runs JOL.dll as a batch scan engine: loads and configures the library, picks the items it should
 * see, and turns its scan events into engine results. Init or Reset leads to LoadAndCreate, which
 * publishes a configured object in library_; AddItem then queues accepted items that ProcessBatch
 * scans and hands back to the owner. ScanItem passes a stack context to the library, and
 * OnScanEvent fills the result through it, for ordinary scans and for Fix alike. Scans take
 * engineLock_, while stop_ is raised by Cancel and lowered by Init and Reset.
 */
#include "engines/JolEngine.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "config/BlackWhiteRuleTypes.h"
#include "config/ServerUrls.h"
#include "core/FileFacts.h"
#include "core/Fsapi.h"
#include "core/FsRedirection.h"
#include "core/ItemQueries.h"
#include "core/Locks.h"
#include "core/SelfModule.h"
#include "core/SystemFolders.h"
#include "core/TrustedLoad.h"
#include "engines/AutoImpersonateToken.h"
#include "engines/EngineResultBuilder.h"
#include "engines/ItemReport.h"
#include "pellan3/ComPtr.h"
#include "pellan3/EnumItem.h"
#include "pellan3/FileInfo.h"
#include "pellan3/ItemInterfaces.h"
#include "pellan3/MainController.h"
#include "pellan3/ScanResultItem.h"
#include "winsim/file.h"
#include "winsim/module.h"
#include "winsim/oleaut.h"
#include "winsim/profile.h"
#include "winsim/security.h"
#include "winsim/strings.h"

namespace pellan3 {

namespace {

// One flag for the whole process, not one per engine: an Init that finds a readable installed
// library changes how OnScanEvent reads repair information for other engine objects too.
std::atomic<bool>& NewerLibraryFlag() {
  static std::atomic<bool> flag{false};
  return flag;
}

// Items of the script engine's own plug-in: property 7 true takes them without further tests.
constexpr IID IID_IJolPluginItem = winsim::MakeGuid("{45F9C85A-F453-4E9F-BB54-86D8CCCBD74D}");
constexpr DWORD kJolPluginPropTake = 7;
constexpr DWORD kAutorunPropJol = 13;

// Owner properties.
constexpr DWORD kOwnerPropCodecsFolder = 2;
constexpr DWORD kOwnerPropScanType = 3;
constexpr DWORD kOwnerPropIgnoreExt = 4;
constexpr DWORD kOwnerPropMaxSizeIfIgnoreExt = 6;

constexpr std::size_t kExtFilterChars = 1039;
constexpr std::size_t kLongPathChars = 260;

// The two repair values serve twice: RecordDetection stores one as the planned action in the
// record's flags, and Fix stores one as the outcome after looking whether the file still exists.
constexpr DWORD kRepairInPlace = 0x2000;
constexpr DWORD kRepairRemove = 0x100;
constexpr DWORD kRecordExamined = 0x1;
constexpr DWORD kExtraFlagMark = 0x4;

std::u16string Lower(std::u16string_view text) { return winsim::ToLower(text); }

// Adds the ';'-separated pieces of `text` (at most 1,039 characters, lower-cased) to `set`.
void AddExtensions(std::u16string_view text, std::set<std::u16string>* set) {
  // Empty pieces are skipped, so "js;;VBS" adds "js" and "vbs". The loop ends because start moves
  // to end + 1, which is 8 after the last piece of this 7-character text.
  const std::u16string lower = Lower(text.substr(0, std::min(text.size(), kExtFilterChars)));
  std::size_t start = 0;
  while (start <= lower.size()) {
    std::size_t end = lower.find(u';', start);
    if (end == std::u16string::npos) end = lower.size();
    if (end > start) set->insert(lower.substr(start, end - start));
    start = end + 1;
  }
}

bool ContainsNoCase(std::u16string_view text, std::u16string_view part) {
  return Lower(text).find(Lower(part)) != std::u16string::npos;
}

bool FolderHolds(const std::u16string& folder, LPCWSTR fileName) {
  // Without this test an empty folder would become "\" plus the file name and be looked up at the
  // root of the current drive.
  if (folder.empty()) return false;
  std::u16string path = folder;
  if (path.back() != u'\\') path += u'\\';
  path += fileName;
  return FsapiPathFileExists(path.c_str()) != FALSE;
}

// A path of more than 260 characters with the "\\?\" prefix.
std::u16string LongPathForm(const std::u16string& path, std::size_t limit) {
  return path.size() > limit ? u"\\\\?\\" + path : path;
}

// Only a real VT_BOOL counts; an integer variant holding 1 reads as false.
bool VariantBool(const VARIANT& value) { return value.vt == VT_BOOL && value.boolVal != VARIANT_FALSE; }

// Registered as the library's second callback, so that its events get a "go on" answer without
// touching the context.
void DoNothing(void*, const BYTE*, DWORD* answer) {
  if (answer != nullptr) *answer = kJolAnswerGoOn;
}

// Copies the bytes instead of casting the pointer, since an event field need not be aligned for a
// DWORD.
DWORD Load32(const BYTE* event, std::size_t at) {
  DWORD value = 0;
  std::memcpy(&value, event + at, sizeof value);
  return value;
}

}  // namespace

bool JolNewerLibrary() { return NewerLibraryFlag().load(); }
void SetJolNewerLibraryForTesting(bool newer) { NewerLibraryFlag().store(newer); }

CJOLEngine* CJOLEngine::Create() { return new (std::nothrow) CJOLEngine(); }

CJOLEngine::CJOLEngine() : CCloudBatchEngine(kJolLimits) { InitializeCriticalSection(&engineLock_); }

CJOLEngine::~CJOLEngine() {
  // Order matters: Uninit releases the library object while its code is still loaded, then the
  // module may go. The lock is deleted last.
  Uninit();
  // The library stays loaded while the engine lives; it goes with the engine.
  if (module_ != nullptr) FreeLibrary(module_);
  DeleteCriticalSection(&engineLock_);
}

// ---- Life ------------------------------------------------------------------------------------

HRESULT CJOLEngine::Init(IMainController* owner) {
  // Returns the outcome of loading the library. The version check that follows only updates the
  // process-wide flag and cannot turn a failed load into success or the reverse.
  if (owner == nullptr) return E_INVALIDARG;
  KeepOwner(owner);
  stop_.store(false);
  const HRESULT made = LoadAndCreate();
  // The newer-library flag follows the version of "..\jol\JOL.dll" beside this library.
  const std::u16string installed = SelfModuleRelativePath(u"..\\jol\\JOL.dll");
  DWORD ms = 0, ls = 0;
  if (!installed.empty() && FsapiPathFileExists(installed.c_str()) && QueryFileTrust(installed.c_str()) != 0 &&
      GetFileVersion(installed.c_str(), &ms, &ls)) {
    // Compares the high version half first and the low half only when the high halves are equal.
    // When the file is missing, fails the trust query or has no readable version, the flag keeps
    // its earlier value.
    NewerLibraryFlag().store(ms > kJolVersionMS || (ms == kJolVersionMS && ls > kJolNewerVersionLS));
  }
  return made;
}

HRESULT CJOLEngine::Uninit() {
  // Pending items are dropped before the library object goes. The exchange with null gives the
  // pointer to one caller only, so the object is released once even if two threads get here. The
  // module stays loaded, which lets a later Init skip straight to creating a new object.
  if (GetState() == kEngineNotInitialised) return S_OK;
  DropPending();
  if (IJolEngine* library = library_.exchange(nullptr)) library->Release();
  state_.Set(kEngineNotInitialised);
  return S_OK;
}

HRESULT CJOLEngine::Reset(IMainController* owner) {
  // With a library object already present this only refreshes the owner and lowers the stop flag;
  // otherwise it loads and creates as Init does, but leaves the newer-library flag alone.
  if (owner == nullptr) return E_INVALIDARG;
  KeepOwner(owner);
  stop_.store(false);
  if (library_.load() != nullptr) return S_OK;
  return LoadAndCreate();
}

HRESULT CJOLEngine::LoadAndCreate() {
  // A failure in either step leaves the state at kEngineInitFailed, which makes AddItem turn items
  // away with 1.
  HRESULT result = LoadLibrary();
  if (result == S_OK) result = CreateEngineObject();
  if (result != S_OK) state_.Set(kEngineInitFailed);
  return result;
}

HRESULT CJOLEngine::LoadLibrary() {
  // Loads the module at most once per engine. module_ and createInstance_ are set together and
  // only after the export was found, so a failed attempt leaves both untouched and can be
  // repeated, for instance after the engine folder changed.
  if (module_ != nullptr) return S_OK;
  const std::u16string path = engineFolder_ + u"\\" + u"JOL.dll";
  // A readable version below the lowest supported one is refused before the module is loaded. A
  // file whose version cannot be read is not refused here and goes on to LoadModuleTrusted.
  DWORD ms = 0, ls = 0;
  if (GetFileVersion(path.c_str(), &ms, &ls) &&
      (ms < kJolVersionMS || (ms == kJolVersionMS && ls < kJolLowestVersionLS)))
    return E_FAIL;
  HMODULE module = LoadModuleTrusted(path.c_str());
  if (module == nullptr) return E_FAIL;
  auto create = reinterpret_cast<JolCreateInstanceFunction>(GetProcAddress(module, kJolCreateInstanceExport));
  if (create == nullptr) {
    FreeLibrary(module);
    return E_FAIL;
  }
  module_ = module;
  createInstance_ = create;
  return S_OK;
}

HRESULT CJOLEngine::CreateEngineObject() {
  // Builds and configures a new object in a local pointer and publishes it in library_ only when
  // each step succeeded, so other threads do not pick up a half-configured one.
  IJolEngine* library = createInstance_ != nullptr ? createInstance_(&IID_IJolEngine) : nullptr;
  if (library == nullptr) {
    state_.Set(kEngineInitFailed);
    return E_FAIL;
  }
  // The chain stops at the first failing step, and Initialize comes before the callbacks and
  // options. The archive folder must give exactly 0, while ApplyEngineOptions gives 0 unless a
  // status was negative.
  const bool ready = library->Initialize() != FALSE && library->SetCallback(1, &CJOLEngine::OnScanEvent) != FALSE &&
                     library->SetCallback(2, &DoNothing) != FALSE &&
                     SetLibraryText(library, kJolOptionArchiveFolder, GetArchiveLibraryPath()) == 0 &&
                     ApplyEngineOptions(library) == 0;
  if (!ready) {
    library->Release();
    state_.Set(kEngineInitFailed);
    return E_FAIL;
  }
  // An object left from an earlier creation is swapped out and released here, so repeated Init
  // calls do not leak it.
  if (IJolEngine* earlier = library_.exchange(library)) earlier->Release();
  state_.Set(kEngineReady);
  return S_OK;
}

std::u16string CJOLEngine::GetArchiveLibraryPath() {
  // Tries the owner's codecs folder, then the shieldmon folder, taking the first that holds
  // 7z.dll. The last choice is returned without looking for the file, so the result does not prove
  // that 7z.dll is there.
  if (IMainController* owner = Owner()) {
    winsim::Variant codecs;
    if (owner->GetProperty(kOwnerPropCodecsFolder, codecs.get()) == S_OK && codecs.type() == VT_BSTR &&
        codecs->bstrVal != nullptr && FolderHolds(codecs->bstrVal, u"7z.dll"))
      return codecs->bstrVal;
  }
  const std::u16string shieldmon = SelfModuleRelativePath(u"..\\..\\shieldmon");
  if (FolderHolds(shieldmon, u"7z.dll")) return shieldmon;
  return SelfModuleRelativePath(u"..");
}

LONG CJOLEngine::OwnerScanType() const {
  // Gives 0 for a missing owner, a refused property or a variant other than VT_INT and VT_I4.
  // Callers treat 0 and 1 alike, so an unknown scan type gets the stricter item selection and no
  // URL library.
  IMainController* owner = Owner();
  winsim::Variant type;
  if (owner == nullptr || owner->GetProperty(kOwnerPropScanType, type.get()) != S_OK) return 0;
  if (type.type() == VT_INT) return type->intVal;
  if (type.type() == VT_I4) return type->lVal;
  return 0;
}

bool CJOLEngine::OfferUrlLibrary() const {
  const std::u16string path = SelfModuleRelativePath(u"..\\..\\shieldmon\\urlproc.dll");
  if (path.empty() || !FsapiPathFileExists(path.c_str())) return false;
  // A process the self-protection device does not vouch for loads only a trusted URL library.
  return SelfProtectionKnowsCurrentProcess() != 0 || QueryFileTrust(path.c_str()) != 0;
}

HRESULT CJOLEngine::ApplyEngineOptions(IJolEngine* library) {
  // Applies the options one after another without stopping at a failure and returns the last
  // negative status, or 0. Positive statuses are ignored; a single negative one makes
  // CreateEngineObject give up the object.
  LONG last = 0;
  auto note = [&last](LONG status) {
    if (status < 0) last = status;
  };
  CServerUrls& urls = CServerUrls::Instance();
  std::u16string conf1, conf2, query;
  urls.GetUrl(&conf1, kUrlJolConf1);
  urls.GetUrl(&conf2, kUrlJolConf2);
  urls.GetUrl(&query, kUrlJolQuery);
  const std::pair<DWORD, const std::u16string*> texts[] = {{kJolOptionConf1, &conf1},
                                                           {kJolOptionConf2, &conf2},
                                                           {kJolOptionQuery, &query},
                                                           {kJolOptionProduct, &product_},
                                                           {kJolOptionCombo, &combo_}};
  // Empty texts are not sent, so the library keeps its own setting for them. product_ and combo_
  // hold values that SetOption received before a library object existed.
  for (const auto& [number, text] : texts)
    if (!text->empty()) note(SetLibraryText(library, number, *text));
  note(SetLibraryBool(library, kJolOptionCloud, cloud_));
  const LONG scanType = OwnerScanType();
  if (scanType != 0 && scanType != 1 && OfferUrlLibrary()) {
    note(SetLibraryText(library, kJolOptionUrlLibrary, SelfModuleRelativePath(u"..\\..\\shieldmon\\urlproc.dll")));
    note(SetLibraryText(library, kJolOptionUrlKind, u"addrbar"));
    note(SetLibraryBool(library, kJolOptionUrlEnabled, true));
  }
  return static_cast<HRESULT>(last);
}

LONG CJOLEngine::SetLibraryOption(IJolEngine* library, DWORD number, VARIANT* value) {
  return library->SetOption(number, value);
}

LONG CJOLEngine::SetLibraryText(IJolEngine* library, DWORD number, const std::u16string& text) {
  winsim::Variant value(text);
  return SetLibraryOption(library, number, value.get());
}

LONG CJOLEngine::SetLibraryBool(IJolEngine* library, DWORD number, bool on) {
  winsim::Variant value = winsim::Variant::Bool(on);
  return SetLibraryOption(library, number, value.get());
}

// ---- Options ---------------------------------------------------------------------------------

HRESULT CJOLEngine::SetOption(LPCWSTR name, LPCWSTR value) {
  // Names are compared without regard to case; an unknown or null name gives E_NOTIMPL. Product,
  // combo and cloud settings go straight to a live library object, or are kept for
  // ApplyEngineOptions when there is none yet.
  if (name == nullptr) return E_NOTIMPL;
  if (_wcsicmp(name, u"zor.jol.extfilter") == 0) {
    // The filter is rebuilt, not extended: the old set is cleared, then the given list and the
    // "qfs" list of netconf.dat are merged. A null value therefore leaves just the configured
    // list.
    extensions_.clear();
    if (value != nullptr) AddExtensions(value, &extensions_);
    const std::u16string netconf = SelfModuleRelativePath(u"..\\netconf.dat");
    // The buffer has 1,041 characters so that an over-long value can be told from one that just
    // fits: a cut value reports 1,040, above the limit of 1,039, and is ignored below instead of
    // ending in half an extension.
    char16_t qfs[kExtFilterChars + 2] = {};
    const DWORD length = netconf.empty() ? 0
                                         : GetPrivateProfileStringW(u"main", u"qfs", u"", qfs,
                                                                    static_cast<DWORD>(std::size(qfs)), netconf.c_str());
    if (length >= 1 && length <= kExtFilterChars) AddExtensions(std::u16string_view(qfs, length), &extensions_);
    return S_OK;
  }
  if (_wcsicmp(name, u"zor.jol.engpath") == 0) {
    // Takes effect at the next load; once module_ is set, LoadLibrary does not look at the folder
    // again.
    if (value != nullptr) engineFolder_ = value;
    return S_OK;
  }
  const bool product = _wcsicmp(name, u"zor.product") == 0;
  if (product || _wcsicmp(name, u"zor.combo") == 0) {
    if (value == nullptr || value[0] == 0) return E_INVALIDARG;
    std::u16string& kept = product ? product_ : combo_;
    if (IJolEngine* library = library_.load()) {
      kept.clear();
      return static_cast<HRESULT>(SetLibraryText(library, product ? kJolOptionProduct : kJolOptionCombo, value));
    }
    kept = value;
    return S_OK;
  }
  if (_wcsicmp(name, u"zor.jol.enable.cloud") == 0 || _wcsicmp(name, u"jol.enable.cloud") == 0) {
    // Accepts exactly "1" or "0"; the first character is then enough to tell them apart.
    if (value == nullptr || (std::u16string_view(value) != u"1" && std::u16string_view(value) != u"0"))
      return E_INVALIDARG;
    const bool on = value[0] == u'1';
    if (IJolEngine* library = library_.load())
      return static_cast<HRESULT>(SetLibraryBool(library, kJolOptionCloud, on));
    cloud_ = on;
    return S_OK;
  }
  return E_NOTIMPL;
}

// ---- Choosing items ----------------------------------------------------------------------------

HRESULT CJOLEngine::AddItem(IDSScanResultItem* item, DWORD* pending) {
  // Returns 3 once stopped, 2 for an item not chosen, and 0 when Flush reports a queued batch. 1
  // has two meanings told apart by *pending: 0 when initialisation failed, 1 when the item was
  // taken but no batch was queued. On the stopped path *pending is not written.
  if (item == nullptr || pending == nullptr) return E_INVALIDARG;
  if (stop_.load()) return 3;
  *pending = 0;
  if (GetState() == kEngineInitFailed) return 1;
  bool take = false;
  ComPtr<IDsUnknown> plugin;
  if (QueryEnumItemInterface(item, IID_IJolPluginItem, plugin)) {
    winsim::Variant flag;
    take = plugin->GetProperty(kJolPluginPropTake, flag.get()) == S_OK && VariantBool(*flag.get());
  }
  ComPtr<IAutorunItem> autorun;
  if (!take && QueryEnumItemInterface(item, IID_IAutorunItem, autorun)) {
    winsim::Variant entry;
    // An autorun item is taken directly when property 13 is a VT_INT other than -1 and the file's
    // executable mark is 0. Otherwise the choice falls to ClassifyJolPath.
    IFileInfo* info = item->GetFileInfo();
    take = autorun->GetProperty(kAutorunPropJol, entry.get()) == S_OK && entry.type() == VT_INT &&
           entry->intVal != -1 && info != nullptr && info->GetExecutableMark() == 0;
  }
  if (!take && !ClassifyJolPath(item)) return 2;
  *pending = 1;
  AddPending(item);
  bool queued = false;
  Flush(true, &queued);
  return queued ? 0 : 1;
}

bool CJOLEngine::ClassifyJolPath(IDSScanResultItem* item) {
  const std::u16string path = item->GetPath() != nullptr ? item->GetPath() : u"";
  const LONG scanType = OwnerScanType();
  // For scan types other than 0 and 1 the extension filter plays no part: everything is taken but
  // paths ending in ".q3q", in any case.
  if (scanType != 0 && scanType != 1) {
    const std::size_t dot = path.rfind(u'.');
    return dot == std::u16string::npos || _wcsicmp(path.substr(dot).c_str(), u".q3q") != 0;
  }
  // A size limit of 0 means no limit, which is also what a missing owner or a refused property
  // gives.
  bool ignoreExt = false;
  DWORD sizeLimit = 0;
  if (IMainController* owner = Owner()) {
    winsim::Variant flag, limit;
    if (owner->GetProperty(kOwnerPropIgnoreExt, flag.get()) == S_OK) ignoreExt = VariantBool(*flag.get());
    if (owner->GetProperty(kOwnerPropMaxSizeIfIgnoreExt, limit.get()) == S_OK &&
        (limit.type() == VT_UI4 || limit.type() == VT_I4))
      sizeLimit = limit->ulVal;
  }
  IFileInfo* info = item->GetFileInfo();
  // With extensions ignored, an existing file is taken at once if its executable mark is 0 and its
  // size is within the limit. One that fails this is not refused yet but goes on to the tests by
  // kind below. A path that does not exist is taken at once only for item type 50.
  if (!path.empty() && FsapiPathFileExists(path.c_str())) {
    if (ignoreExt && info != nullptr && info->GetExecutableMark() == 0 &&
        (sizeLimit == 0 || info->GetFileSize() <= sizeLimit))
      return true;
  } else if (ignoreExt && item->GetItemType() == 50) {
    return true;
  }
  switch (item->GetKind()) {
    case 1: {
      const std::size_t slash = path.rfind(u'\\');
      const std::u16string name = slash == std::u16string::npos ? path : path.substr(slash + 1);
      if (name.empty()) return false;
      // A name without a dot is taken; one with a dot needs its last extension in the filter,
      // stored lower-cased and without the dot, or one of the folder exceptions that follow.
      const std::size_t dot = name.rfind(u'.');
      if (dot == std::u16string::npos) return true;
      if (extensions_.count(Lower(name.substr(dot + 1))) != 0) return true;
      // slash is also the folder's length, so at least 10 characters are required: "C:\xlstart"
      // has exactly 10 and passes. Files directly in such a folder are taken whatever their
      // extension.
      if (slash != std::u16string::npos && slash > 9) {
        const std::u16string_view folder(path.data(), slash);
        if (winsim::EndsWithNoCase(folder, u"\\xlstart") || winsim::EndsWithNoCase(folder, u"\\startup")) return true;
      }
      return ContainsNoCase(path, u"\\zorsd\\unzip\\");
    }
    case 3: {
      if (item->GetItemType() != 50) return true;
      ComPtr<IPackageItem> package;
      if (!QueryEnumItemInterface(item, IID_IPackageItem, package)) return false;
      const std::u16string inner = package->GetPath(0) != nullptr ? package->GetPath(0) : u"";
      // The last "=>" separates the package from the entry inside it, so for nested packages the
      // innermost entry is judged. A path without the arrow is not taken.
      const std::size_t arrow = inner.rfind(u"=>");
      if (arrow == std::u16string::npos) return false;
      const std::size_t dot = inner.rfind(u'.');
      const std::size_t back = inner.rfind(u'\\'), forward = inner.rfind(u'/');
      // The dot counts only if it lies in the entry's last name part. "a.zip=>dir/run.js" looks up
      // "js"; in "a.zip=>readme" the dot is before the arrow, and in "a.zip=>v1.2/readme" before
      // the slash, so both count as having no extension and are taken.
      const bool dotIsExtension = dot != std::u16string::npos && dot > arrow + 1 &&
                                  (back == std::u16string::npos || dot > back) &&
                                  (forward == std::u16string::npos || dot > forward);
      if (!dotIsExtension) return true;
      return extensions_.count(Lower(inner.substr(dot + 1))) != 0;
    }
    default:
      return true;
  }
}

// ---- Scanning ----------------------------------------------------------------------------------

void CJOLEngine::OnScanEvent(void* context, const BYTE* event, DWORD* answer) {
  // Called by the library during a scan, with the ScanContext that ScanItem passed in.
  // result.scanned is overwritten by successive events, so the last one that sets it decides;
  // cleanAfterRepair, once set, stays.
  auto* scan = static_cast<ScanContext*>(context);
  if (scan == nullptr || event == nullptr || answer == nullptr) return;
  ScanResult& result = *scan->result;
  switch (Load32(event, kJolEventKindAt)) {
    case 0:
    case 1:
    case 5:
      // In repair mode such an event makes ScanItem return false, whatever later events put into
      // result.scanned.
      if (scan->repairMode) scan->cleanAfterRepair = true;
      *answer = kJolAnswerGoOn;
      result.scanned = false;
      break;
    case 2:
    case 3: {
      result.scanned = true;
      if (Load32(event, kJolEventFoundAt) == 0) {
        *answer = kJolAnswerGoOn;
        break;
      }
      result.detected = true;
      // Without the newer-library flag a detection counts as repairable in place; with it, only
      // when the event's repair field is 4.
      result.repairInPlace = !JolNewerLibrary() || Load32(event, kJolEventRepairAt) == 4;
      // The name field holds 128 units; a name that fills it has no terminator.
      const auto* name = reinterpret_cast<const char16_t*>(event + kJolEventNameAt);
      std::size_t units = 0;
      char16_t copy[kJolEventNameUnits];
      // The whole field is copied first, so the search for the terminator is bounded by the local
      // array and a full name gives 128 units.
      std::memcpy(copy, name, sizeof copy);
      while (units < kJolEventNameUnits && copy[units] != 0) ++units;
      result.threatName.assign(copy, units);
      if (scan->repairMode) {
        *answer = kJolAnswerRepair;
        // Answering "repair" does not count as success yet: a later event has to set scanned again
        // before ScanItem, and through it Fix, reports the item as done.
        result.scanned = false;
      } else {
        *answer = kJolAnswerGoOn;
      }
      result.extraMark = Load32(event, kJolEventExtraAt) == 5;
      break;
    }
    case 4:
    case 6:
      *answer = kJolAnswerGoOn;
      result.scanned = true;
      break;
    default:
      break;
  }
}

bool CJOLEngine::ScanItem(IDSScanResultItem* item, bool repairMode, ScanResult* result) {
  *result = ScanResult{};
  // The context lives in this stack frame, so it is valid only for callbacks made before the
  // library's scan call returns.
  ScanContext context{this, result, repairMode, false};
  IJolEngine* library = library_.load();
  if (library == nullptr) return false;
  bool scanned = false;
  IZorEnumItem* enumItem = item->GetEnumItem();
  // The item's kind selects its source: 1 a file path, 2 a memory buffer, 3 a stream. Missing data
  // leaves scanned false, and the function returns false without calling the library.
  switch (item->GetKind()) {
    case 1: {
      LPCWSTR path = item->GetPath();
      if (path == nullptr || path[0] == 0 || item->GetFileInfo() == nullptr) break;
      {
        ScopedCriticalSectionEnter hold(&engineLock_);
        library->ScanFile(LongPathForm(path, kLongPathChars).c_str(), &context);
      }
      scanned = true;
      break;
    }
    case 2: {
      const BYTE* data = nullptr;
      DWORD size = 0;
      if (enumItem == nullptr || FAILED(enumItem->GetData(&data, &size))) break;
      {
        ScopedCriticalSectionEnter hold(&engineLock_);
        library->ScanBuffer(data, size, &context);
      }
      scanned = true;
      break;
    }
    case 3: {
      IUnknown* stream = nullptr;
      if (enumItem == nullptr || FAILED(enumItem->GetStream(&stream)) || stream == nullptr) break;
      {
        ScopedCriticalSectionEnter hold(&engineLock_);
        library->ScanStream(stream, &context);
      }
      // The reference obtained from GetStream is given back only after the scan has finished with
      // the stream.
      stream->Release();
      scanned = true;
      // A package entry cannot be repaired where it lies.
      if (item->GetItemType() == 50) result->repairInPlace = false;
      break;
    }
    default:
      break;
  }
  // True needs a call made to the library, a last event that left result.scanned set and, in
  // repair mode, no event that set cleanAfterRepair. ProcessBatch ignores this value and looks at
  // result.detected instead.
  return scanned && !(repairMode && context.cleanAfterRepair) && result->scanned;
}

void CJOLEngine::RecordDetection(IDSScanResultItem* item, const ScanResult& result) {
  EngineResultBuilder builder(kEngineIdJol);
  EngineResultRecord& record = builder.Record();
  IFileInfo* info = item->GetFileInfo();
  record.flags = result.repairInPlace ? kRepairInPlace : kRepairRemove;
  if (info != nullptr) {
    record.flags |= kRecordExamined;
    // The old security level must be read before it is overwritten below, because it picks the
    // threat id: 70 and above gives kJolThreatIdRated, lower values kJolThreatIdNew.
    record.threatId = info->GetSecLevel() > 69 ? kJolThreatIdRated : kJolThreatIdNew;
    info->SetSecLevel(kJolJudgedLevel);
  }
  const bool infector = record.flags == kRepairInPlace;
  record.threatKind = infector ? 2 : 1;
  record.level = infector ? 90 : 100;
  builder.SetThreatName(result.threatName.c_str());
  record.count = 1;
  if (result.extraMark) record.extraFlags |= kExtraFlagMark;
  builder.SubmitTo(item);
}

HRESULT CJOLEngine::ProcessBatch(DWORD, IDSScanResultItem** items, DWORD count) {
  // Scans the items in order and then hands each non-null one to the owner, including those
  // skipped because of a stop, so that none is left without a completion call. Returns 1 when
  // there is nothing to do or no owner, S_OK otherwise.
  if (items == nullptr || count == 0) return 1;
  IMainController* owner = Owner();
  if (owner == nullptr) {
    FinishUnexamined(items, count);  // nobody to hand them to: released
    return 1;
  }
  state_.Set(kEngineWorking);
  const HANDLE token = reinterpret_cast<HANDLE>(owner->GetPairValue());
  bool impersonating = false;
  const CBlackWhiteRuleTypes& rules = CBlackWhiteRuleTypes::Instance();
  for (DWORD i = 0; i < count && !stop_.load(); ++i) {
    IDSScanResultItem* item = items[i];
    if (item == nullptr) continue;
    // Impersonation starts at the first item that asks for it and then stays on for the rest of
    // the batch, owner callbacks included, until RevertToSelf at the end. If it fails, the next
    // item that asks tries again.
    if (!impersonating && token != nullptr && ItemBoolProperty(item, kItemPropAsLoggedOnUser))
      impersonating = ImpersonateLoggedOnUser(token) != FALSE;
    // The scope object covers this one item, so the redirection choice of one does not carry over
    // to the next.
    RedirectionOffScope redirection(WantsRedirectionOff(item));
    ScanResult result;
    ScanItem(item, false, &result);  // each call into the library is under the engine lock
    // A detection whose name is on the exclusion list is dropped: the item goes back to the owner
    // without a record from this engine.
    if (result.detected && rules.IsJolExcludedName(result.threatName.c_str()) == 0) RecordDetection(item, result);
  }
  state_.Set(kEngineReady);
  for (DWORD i = 0; i < count; ++i)
    if (items[i] != nullptr) owner->OnEngineItemDone(kEngineIdJol, items[i]);
  if (impersonating) RevertToSelf();
  return S_OK;
}

HRESULT CJOLEngine::ReportItem(IDSScanResultItem* item, IItemReportSink* sink) { return ReportItemToSink(item, sink); }

// ---- Repair and cancelling ---------------------------------------------------------------------

HRESULT CJOLEngine::Fix(IDSScanResultItem* item) {
  // Scans the item again in repair mode, where OnScanEvent answers detections with "repair".
  // Returns 1 when ScanItem reports success and 0 otherwise; the owner and the item's record are
  // updated only for file items with a path.
  if (library_.load() == nullptr || item == nullptr) return 0;
  const bool fileItem = item->GetKind() == 1;
  const std::u16string path = item->GetPath() != nullptr ? item->GetPath() : u"";
  ScanResult result;
  // The lock is held from clearing the read-only attribute to the end of the repair, so no other
  // scan of this engine runs in between. ScanItem enters it again on the same thread, which a
  // critical section allows; each entry needs its own leave.
  EnterCriticalSection(&engineLock_);
  if (fileItem && !path.empty()) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0)
      SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
  }
  state_.Set(kEngineWorking);
  const bool examined = ScanItem(item, true, &result);
  state_.Set(kEngineReady);
  LeaveCriticalSection(&engineLock_);
  if (!examined) return 0;
  IMainController* owner = Owner();
  if (fileItem && owner != nullptr && !path.empty()) {
    RedirectionOffScope redirection(WantsRedirectionOff(item));
    // The outcome is read from the disk: a file still present counts as repaired in place
    // (0x2000), a vanished one as removed (0x100). With the limit of 259, a path of exactly 260
    // characters already gets the long-path prefix here.
    const bool stillThere = FsapiPathFileExists(LongPathForm(path, kLongPathChars - 1).c_str()) != FALSE;
    const DWORD repair = stillThere ? kRepairInPlace : kRepairRemove;
    // A file reached through "sysnative" is named by its form under the 64-bit system folder.
    std::u16string named = path;
    if (IsPathInSysNativeDir(path.c_str())) {
      std::u16string sysnative, system32;
      GetSysNativeDirPath(sysnative);
      GetSystem32DirPath(system32);
      // Replaces the leading sysnative folder by length, which needs both folder texts to agree on
      // a trailing backslash. The min keeps substr from throwing if the path is shorter than the
      // folder.
      named = system32 + path.substr(std::min(sysnative.size(), path.size()));
    }
    owner->SetNamedFlag(named.c_str(), repair);
    EngineResultRecord* record = nullptr;
    // Only an existing record of this engine is updated; an item without one still gets its flag
    // with the owner.
    if (item->FindEngineResult(kEngineIdJol, &record) == S_OK && record != nullptr) record->repairResult = repair;
  }
  return 1;
}

HRESULT CJOLEngine::Cancel(DWORD) {
  // Does not interrupt a library call in progress: ProcessBatch looks at the flag between items,
  // and AddItem refuses new ones with the same code 3 until Init or Reset lowers it.
  stop_.store(true);
  state_.Set(kEngineCancelled);
  return 3;
}

}  // namespace pellan3
