// The configuration object: construction, the one load of the settings files, the enterprise
// overrides, enterprise detection and the plain accessors.
#include "config/BlackWhiteRuleTypes.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "config/PathVariables.h"
#include "config/SettingsXml.h"
#include "core/DataFileKeys.h"
#include "core/EncodedDataFile.h"
#include "core/Fsapi.h"
#include "core/LocalisedTexts.h"
#include "core/SelfModule.h"
#include "core/Trace.h"
#include "core/TrustedLoad.h"
#include "core/ModErrMgr.h"
#include "winsim/codepage.h"
#include "winsim/error.h"
#include "winsim/module.h"
#include "winsim/shlwapi.h"

namespace pellan3 {

namespace {

// The process-wide object: made when the library is loaded, replaced only by ResetForTesting.
std::unique_ptr<CBlackWhiteRuleTypes>& Holder() {
  // A function-local static is built on first use, so code that runs earlier during static
  // initialisation can still call this.
  static std::unique_ptr<CBlackWhiteRuleTypes> object = std::make_unique<CBlackWhiteRuleTypes>();
  return object;
}
[[maybe_unused]] const bool g_madeAtLoad = (Holder(), true);
// Set once Load has returned; tested without a lock (Load itself serialises first callers).
std::atomic<bool> g_loaded{false};

constexpr char16_t kSettingsRoot[] = u"//dsconfig/";
// Counts both slashes, the eight letters and the closing slash (2 + 8 + 1); it must change
// together with the text above.
constexpr std::size_t kSettingsRootLength = 11;

// Records the settings error for the calling thread and writes the same pair to the trace.
void RecordLoadError(DWORD detail) {
  CDSModErrMgr::Instance().SetThreadError(kSettingsLoadError, detail);
  TraceSysError(static_cast<WORD>(kSettingsLoadError & 0xFFFF), detail);
}

// The file's path in the localised data folder when a file is there, else beside the library.
std::u16string LocalisedOrOwnPath(const char16_t* name) {
  char16_t localised[MAX_PATH] = {};
  if (GetLocalizedFilePath(localised, name) && PathFileExistsW(localised)) return localised;
  // The first ".." removes the library's own file name, so the result lies in the library's
  // folder.
  return SelfModuleRelativePath(std::u16string(u"..\\") + name);
}

// The decoded data as UTF-16LE text up to its first zero unit (the reader's zero tail ends it).
std::u16string DecodedText(const EncodedDataFile& file) {
  const BYTE* data = file.GetData();
  std::u16string text;
  if (data == nullptr) return text;
  // Rounds an odd size up: 5 bytes give 3 units, and the last unit takes its high byte from the
  // zero tail behind the data.
  const std::size_t units = (file.GetDataSize() + 1) / 2;
  for (std::size_t i = 0; i < units; ++i) {
    char16_t unit = 0;
    // Copying the bytes avoids reading char16_t through a BYTE pointer that may not be aligned for
    // it.
    std::memcpy(&unit, data + 2 * i, sizeof unit);
    if (unit == 0) break;
    text.push_back(unit);
  }
  return text;
}

// A document of the file's text: S_OK with *document, or the creation or load outcome.
HRESULT ParseSettingsText(const EncodedDataFile& file, ComPtr<IXmlDocument>* document) {
  const std::u16string text = DecodedText(file);
  return CreateXmlDocumentFromText(text.c_str(), document->Receive());
}

}  // namespace

CBlackWhiteRuleTypes::CBlackWhiteRuleTypes() { InitializeCriticalSection(&lock); }

CBlackWhiteRuleTypes::~CBlackWhiteRuleTypes() { DeleteCriticalSection(&lock); }

CBlackWhiteRuleTypes& CBlackWhiteRuleTypes::Instance() {
  CBlackWhiteRuleTypes& object = *Holder();
  // Threads that arrive together may all enter Load; the later ones wait on its lock, find the
  // work done and return. The release store then lets callers that see the flag read the fields
  // without the lock. The flag is set after a failed load as well, so failure is not retried here.
  if (!g_loaded.load(std::memory_order_acquire)) {
    object.Load();
    g_loaded.store(true, std::memory_order_release);
  }
  return object;
}

// Destroys the current object, so references handed out by Instance before this call dangle, and
// no other thread may be using the object. The next Instance call loads the files again.
void CBlackWhiteRuleTypes::ResetForTesting() {
  g_loaded.store(false);
  Holder() = std::make_unique<CBlackWhiteRuleTypes>();
  ResetPathVariablesForTesting();
}

void CBlackWhiteRuleTypes::Load() {
  EnterCriticalSection(&lock);
  if (loaded == 1) {
    LeaveCriticalSection(&lock);
    return;
  }
  // Set before the work rather than after it, so one object makes a single attempt whatever the
  // outcome.
  loaded = 1;

  // Runs before the settings are read so that addresses from the name server file take precedence:
  // once dnsServers holds entries, the later BuildIpSegmentList call in ReadSettings leaves them
  // alone.
  LoadDnsList();
  DWORD version = 0;
  int informationLibrary = 0;
  // Both edition fields must be set before ReadSettings, because XPathFor uses them to choose
  // between general and enterprise values. An edition of 1 implies that the client counts as
  // present too, since the version is asked only of an information library that was found.
  merrowEdition = GetEnterpriseVersion(&version, &informationLibrary);
  enterpriseClientPresent = IsEnterpriseClientPresent(informationLibrary);

  const std::u16string plainPath = LocalisedOrOwnPath(kSettingsFileName);
  const std::u16string overridePath = LocalisedOrOwnPath(kSettingsOverrideFileName);
  EncodedDataFile file;
  const BYTE key = kSettingsFileKey;
  ComPtr<IXmlDocument> document;
  // The plain file is tried only when the override file cannot be loaded. An override that loads
  // but does not parse ends in the branch below, without falling back. When both loads fail, the
  // error recorded is that of the plain file, the last one tried.
  if (!file.Load(overridePath.c_str(), &key) && !file.Load(plainPath.c_str(), &key)) {
    loadFailed = 1;
    RecordLoadError(GetLastError());
  } else if (const HRESULT hr = ParseSettingsText(file, &document); hr != S_OK) {
    loadFailed = 1;
    RecordLoadError(static_cast<DWORD>(hr));
  } else {
    ReadSettings(document.Get());
  }
  document.Reset();
  file.Free();
  LeaveCriticalSection(&lock);
}

void CBlackWhiteRuleTypes::ReadSettings(IXmlNode* document) {
  // Each key is resolved separately, so an enterprise node may override some settings and leave
  // the others at their general paths.
  const auto number = [this, document](const char16_t* key, int* field) {
    ReadXmlInt(document, XPathFor(document, key).c_str(), field);
  };
  const auto texts = [this, document](const char16_t* key, std::vector<std::u16string>* list) {
    ReadStringList(document, XPathFor(document, key).c_str(), list);
  };
  LoadLostFiles(document);
  LoadExtOrders(document);
  number(u"//dsconfig/sdmfind", &sdmfind);
  number(u"//dsconfig/sdmfiles", &sdmfiles);
  number(u"//dsconfig/sdmfolders", &sdmfolders);
  number(u"//dsconfig/enablehjsysdll", &enablehjsysdll);
  texts(u"//dsconfig/qupips/ip", &qupipsTexts);
  number(u"//dsconfig/enablevyxsign", &enablevyxsign);
  number(u"//dsconfig/enablembr", &enablembr);
  LoadNetConf();
  texts(u"//dsconfig/ccs/item", &biosMatchStrings);
  number(u"//dsconfig/enabledevt", &enabledevt);
  number(u"//dsconfig/devt", &devtLimit);
  LoadQueryFne(document);
  LoadAl(document);
  LoadVyxFilter(document);
  texts(u"//dsconfig/tpdlltype/tp", &tpIdList);
  // Works in place on the list just read, so it has to follow that read.
  SplitListEntries(&tpIdList, u',');
  texts(u"//dsconfig/qupips/ip", &qupipsTexts);
  LoadQupipsAddresses();
  texts(u"//dsconfig/hosts/h", &serverHostNames);
  texts(u"//dsconfig/jolexcludenames/n", &jolExcludedNames);
  texts(u"//dsconfig/package_exclude/n", &packageExclusions);
  ExpandPathVariablesInList(&packageExclusions);
  // Takes effect only when the name server file supplied no entries.
  BuildIpSegmentList(document, XPathFor(document, u"//dsconfig/bdns/ip").c_str());
  LoadWdns(document);
  LoadBackItems(document, XPathFor(document, u"//dsconfig/adnofile2/cdi").c_str(), &nonPePassRules);
  number(u"//dsconfig/scanbigfilevyx", &scanbigfilevyx);
  LoadScanNonPe(document);
  LoadUdiskEng(document);
  number(u"//dsconfig/kfinterval", &kfinterval);
  texts(u"//dsconfig/cdomain/dn", &cdomainNames);
  LoadIrids(document);
  number(u"//dsconfig/entdisablescanflg", &entdisablescanflg);
  number(u"//dsconfig/disable40safe", &disable40safe);
  LoadEntDisableRid(document);
  atsSupported = LoadDriverConfig(document, u"ats");
  tdwsSupported = LoadDriverConfig(document, u"tdws");
}

// Returns 1 when the list was read and 0 otherwise; Load ignores the result, so a missing name
// server file does not mark the settings as failed.
int CBlackWhiteRuleTypes::LoadDnsList() {
  try {
    // An old entry left here would make BuildIpSegmentList return early without reading the new
    // document.
    dnsServers.clear();
    const std::u16string path = LocalisedOrOwnPath(kNameServerListFileName);
    EncodedDataFile file;
    const BYTE key = kNameServerFileKey;
    if (!file.Load(path.c_str(), &key)) {
      RecordLoadError(GetLastError());
      return 0;
    }
    ComPtr<IXmlDocument> document;
    if (ParseSettingsText(file, &document) != S_OK) return 0;
    // The path is given as it stands, not through XPathFor: Load calls this before it has detected
    // the edition.
    return BuildIpSegmentList(document.Get(), u"//bdns/ip");
  } catch (...) {
    // Exceptions end here with detail 0, so Load can still go on to the settings file.
    RecordLoadError(0);
    return 0;
  }
}

// The first source that yields entries wins; a later call with another document returns 1 without
// reading it.
int CBlackWhiteRuleTypes::BuildIpSegmentList(IXmlNode* document, const char16_t* path) {
  if (!dnsServers.empty()) return 1;
  if (!ReadStringList(document, path, &dnsServers)) return 0;
  for (const std::u16string& text : dnsServers) {
    // A text that gives no segment stays in dnsServers but adds nothing to dnsServerSegments.
    // Three texts with one unusable give two segments, so indexes in the two lists need not match.
    if (std::unique_ptr<IpAddrSegment> segment = CreateIpSegmentFromText(text.c_str())) {
      dnsServerSegments.push_back(std::move(segment));
    }
  }
  return 1;
}

// Picks the path to read for a key. With the Merrow edition, "//dsconfig/hosts/h" becomes
// "//dsconfig/merrownode/hosts/h" if the document has such a node; with only the enterprise
// client, "entnode" is tried instead. Otherwise the key comes back unchanged, and a null key gives
// an empty path.
std::u16string CBlackWhiteRuleTypes::XPathFor(IXmlNode* document, const char16_t* key) const {
  if (key == nullptr) return {};
  const std::u16string_view text(key);
  if ((enterpriseClientPresent == 0 && merrowEdition == 0) ||
      text.substr(0, kSettingsRootLength) != std::u16string_view(kSettingsRoot)) {
    return std::u16string(text);
  }
  std::u16string overridePath = merrowEdition != 0 ? u"//dsconfig/merrownode/" : u"//dsconfig/entnode/";
  overridePath += text.substr(kSettingsRootLength);
  // Only one path is returned, so an override list replaces the general list as a whole and is not
  // merged with it.
  if (document != nullptr && SelectXmlNode(document, overridePath.c_str())) return overridePath;
  return std::u16string(text);
}

int CBlackWhiteRuleTypes::ReadStringList(IXmlNode* document, const char16_t* path,
                                         std::vector<std::u16string>* list) {
  return ReadXmlTextList(document, path, list);
}

// Returns 1 with the configured mask only when the enterprise client is present; otherwise the
// mask is 0, even if the settings hold a value. The mask pointer may be null.
int CBlackWhiteRuleTypes::GetEntDisableScanFlag(DWORD* mask) const {
  if (mask != nullptr) *mask = 0;
  if (enterpriseClientPresent == 0) return 0;
  if (mask != nullptr) *mask = static_cast<DWORD>(entdisablescanflg);
  return 1;
}

int CBlackWhiteRuleTypes::IsMerrowEnterprise() const { return merrowEdition != 0 ? 1 : 0; }
int CBlackWhiteRuleTypes::GetDisable40Safe() const { return disable40safe; }
int CBlackWhiteRuleTypes::IsTdwsSupportedOs() const { return tdwsSupported; }
int CBlackWhiteRuleTypes::IsAtsSupportedOs() const { return atsSupported; }

// Returns 1 only for version 2; other versions are visible through the version output alone. Both
// outputs are optional and are zeroed first, so early returns leave them defined.
int GetEnterpriseVersion(DWORD* version, int* informationLibraryPresent) {
  DWORD found = 0;
  if (version != nullptr) *version = 0;
  if (informationLibraryPresent != nullptr) *informationLibraryPresent = 0;
  const std::u16string path = SelfModuleRelativePath(u"..\\ZtEntInfo.dll");
  if (path.empty() || !FsapiPathFileExists(path.c_str())) return 0;
  // Set before the library is loaded: a file that exists but cannot be loaded, or lacks the entry
  // point, still counts as present.
  if (informationLibraryPresent != nullptr) *informationLibraryPresent = 1;
  if (HMODULE library = LoadModuleTrusted(path.c_str())) {
    using GetEntVersionFunction = DWORD (*)();
    if (auto getVersion = reinterpret_cast<GetEntVersionFunction>(GetProcAddress(library, "GetEntVersion"))) {
      found = getVersion();
    }
    // Must come after the call, since the function pointer is invalid once the library is
    // unloaded.
    FreeLibrary(library);
  }
  if (version != nullptr) *version = found;
  return found == 2 ? 1 : 0;
}

// A present information library settles the answer without looking for either client program.
int IsEnterpriseClientPresent(int informationLibraryPresent) {
  if (informationLibraryPresent != 0) return 1;
  // Both names lie in the parent of the library's folder.
  const std::u16string client64 = SelfModuleRelativePath(u"..\\..\\ZorEntClient64.exe");
  if (client64.empty()) return 0;
  if (FsapiPathFileExists(client64.c_str())) return 1;
  // The ".." drops the 64-bit program's file name, which leaves the other name in the same folder.
  const std::u16string client32 = AppendRelativeAndCanonicalize(client64, u"..\\ZorEntClient.exe");
  return !client32.empty() && FsapiPathFileExists(client32.c_str()) ? 1 : 0;
}

// The caller owns the copy and releases it with std::free. Null comes back for null text, a failed
// conversion or exhausted memory.
char* WideToAnsiDup(const char16_t* text) {
  if (text == nullptr) return nullptr;
  const int needed = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (needed <= 0) return nullptr;
  // The length of -1 makes the count include the terminator: "abc" needs 4 bytes and gets 6, the
  // last two staying zero from calloc.
  char* copy = static_cast<char*>(std::calloc(static_cast<std::size_t>(needed) + 2, 1));
  if (copy == nullptr) return nullptr;
  if (WideCharToMultiByte(CP_ACP, 0, text, -1, copy, needed, nullptr, nullptr) <= 0) {
    std::free(copy);
    return nullptr;
  }
  return copy;
}

}  // namespace pellan3
