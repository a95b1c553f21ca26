// The engine configuration: the signed package, its archive members and the engcfg.xml sections.
#include "config/EngCfg.h"

#include <initializer_list>
#include <string_view>

#include "config/SettingsXml.h"
#include "core/BaseLibrary.h"
#include "core/DataPackage.h"
#include "core/SelfModule.h"
#include "core/TextSplit.h"
#include "core/WideText.h"
#include "winsim/environment.h"
#include "winsim/oleaut.h"
#include "winsim/registry.h"
#include "winsim/shlwapi.h"

namespace pellan3 {
namespace {

constexpr char16_t kAppPathsPrefix[] = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\";
// The App Paths key text is cut to 259 characters; its "path" value is read into 520 bytes; an
// environment expansion may take 520 characters.
constexpr std::size_t kAppPathsKeyChars = 259;
// 520 bytes are 260 UTF-16 units; the buffer in AppPathsFolder has one unit more for a terminator.
constexpr DWORD kAppPathValueBytes = 520;
constexpr DWORD kExpandedChars = 520;
constexpr long kElementNode = 1;

// The element children of `node` whose name equals `name` without regard to case, in document
// order.
std::vector<ComPtr<IXmlNode>> ChildElements(IXmlNode* node, std::u16string_view name) {
  std::vector<ComPtr<IXmlNode>> found;
  ComPtr<IXmlNodeList> children;
  long length = 0;
  if (node == nullptr || FAILED(node->GetChildNodes(children.Receive())) || !children ||
      FAILED(children->GetLength(&length)))
    return found;
  for (long i = 0; i < length; ++i) {
    ComPtr<IXmlNode> child;
    long type = 0;
    winsim::Bstr childName;
    // A child that cannot be read is skipped like a text or comment node, so it does not cost the
    // caller the remaining elements.
    if (children->GetItem(i, child.Receive()) != S_OK || !child || FAILED(child->GetNodeType(&type)) ||
        type != kElementNode || FAILED(child->GetNodeName(childName.out())))
      continue;
    if (EqualsNoCase(childName.view(), name)) found.push_back(std::move(child));
  }
  return found;
}

// The elements at the relative path `steps` below `node` (every step compared without case).
std::vector<ComPtr<IXmlNode>> ElementsAtPath(IXmlNode* node, std::initializer_list<std::u16string_view> steps) {
  // Works one level at a time: for "engines", "engine" the first round collects every engines
  // child of the root, the second every engine child of those, so repeated sections are merged in
  // document order. A null node gives an empty result, since ChildElements finds nothing below it.
  std::vector<ComPtr<IXmlNode>> level;
  level.emplace_back(node);
  if (node != nullptr) node->AddRef();
  for (std::u16string_view step : steps) {
    std::vector<ComPtr<IXmlNode>> next;
    for (const ComPtr<IXmlNode>& parent : level)
      for (ComPtr<IXmlNode>& child : ChildElements(parent.Get(), step)) next.push_back(std::move(child));
    level = std::move(next);
  }
  return level;
}

// An attribute as a decimal number taken as unsigned 32 bits; false when it is missing.
bool NumberAttribute(IXmlNode* element, const char16_t* name, DWORD* value) {
  std::u16string text;
  // The value stays untouched when the attribute is missing, so callers reading an optional
  // attribute keep the default already in the field.
  if (!GetElementAttributeText(element, name, &text)) return false;
  *value = static_cast<DWORD>(SettingsTextToInt(text.c_str()));
  return true;
}

// A class identifier in braces; false when missing or not a GUID.
bool GuidAttribute(IXmlNode* element, const char16_t* name, GUID* value) {
  std::u16string text;
  return GetElementAttributeText(element, name, &text) && CLSIDFromString(text.c_str(), value) == S_OK;
}

// The (name, value) pair of a `param` element; false when either is missing.
bool ParamAttributes(IXmlNode* param, StringPair* pair) {
  return GetElementAttributeText(param, u"name", &pair->first) && GetElementAttributeText(param, u"value", &pair->second);
}

// The "path" value registered under App Paths for `program` (".exe" added unless the name holds
// it), when it is not empty and names an existing path; else empty.
std::u16string AppPathsFolder(const std::u16string& program) {
  // For "tool" the key ends in "tool.exe", while "Tool.EXE" is used as it stands.
  std::u16string key = kAppPathsPrefix + program;
  if (FindNoCase(program, u".exe") == std::u16string::npos) key += u".exe";
  if (key.size() > kAppPathsKeyChars) key.resize(kAppPathsKeyChars);
  char16_t value[kAppPathValueBytes / sizeof(char16_t) + 1] = {};
  DWORD size = kAppPathValueBytes;
  DWORD type = 0;
  if (SHGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), u"path", &type, value, &size) != ERROR_SUCCESS) return {};
  // Index 260 is the spare unit, so the text ends there at the latest, even if the value filled
  // all 520 bytes.
  value[kAppPathValueBytes / sizeof(char16_t)] = 0;
  if (value[0] == 0 || !PathFileExistsW(value)) return {};
  return value;
}

}  // namespace

HRESULT ReadPackageMember(IArchiveReader* archive, const char* name, ByteList* bytes) {
  if (bytes == nullptr) return E_POINTER;
  bytes->clear();
  ULONG size = 0;
  if (archive == nullptr || name == nullptr || archive->OpenMember(name, &size) != S_OK) return E_FAIL;
  try {
    // One byte more than the member is kept for a closing zero, so a 10-byte member gives a list
    // of 11. Code that needs the true length must subtract one, as Load does.
    bytes->resize(static_cast<std::size_t>(size) + 1);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  ULONG read = 0;
  const HRESULT hr = archive->ReadMember(bytes->data(), size, &read);
  // A short read counts as a failure even when the call reports success, so a truncated member
  // never reaches the caller.
  if (FAILED(hr) || read != size) {
    bytes->clear();
    return FAILED(hr) ? hr : E_FAIL;
  }
  (*bytes)[size] = 0;
  return hr;
}

HRESULT LoadEngineConfig(LPCWSTR packagePath, ByteList* xml, ByteList* bytecode) {
  if (xml == nullptr || bytecode == nullptr) return E_INVALIDARG;
  xml->clear();
  bytecode->clear();
  if (packagePath == nullptr) return E_FAIL;
  DataPackage package;
  package.Open(packagePath, kEngCfgPackageName);
  // The check comes before extraction, so a package that fails it is not unpacked.
  if (package.VerifySafe() == 0) return E_FAIL;
  DWORD bodySize = 0;
  const BYTE* body = package.ExtractSafe(&bodySize);
  if (body == nullptr) return E_INVALIDARG;

  ComPtr<IArchiveReader> archive;
  if (FAILED(BaseLibraryCreateObject(IID_ArchiveReader, archive.ReceiveVoid())) || !archive) return E_FAIL;
  HRESULT hr = archive->OpenFromMemory(body, bodySize, 0, kArchiveCopyBytes) == S_OK ? S_OK : E_FAIL;
  // Both members are required, and each must answer exactly S_OK; another success code is refused
  // too.
  if (hr == S_OK && (ReadPackageMember(archive.Get(), kEngCfgXmlMember, xml) != S_OK ||
                     ReadPackageMember(archive.Get(), kEngCfgBytecodeMember, bytecode) != S_OK))
    hr = E_FAIL;
  // Runs after success and failure alike, and before the package is closed, because the archive
  // was opened on bytes obtained from that package.
  archive->Close();
  archive.Reset();
  package.Close();
  // The caller gets both lists or neither: if the XML was read but the bytecode was not, the XML
  // is dropped as well.
  if (hr != S_OK) {
    xml->clear();
    bytecode->clear();
  }
  return hr;
}

HRESULT CEngCfg::Load(LPCWSTR packagePath) {
  HRESULT hr = LoadEngineConfig(packagePath, &xml_, &bytecode_);
  if (hr != S_OK) return hr;
  document_.Reset();
  root_.Reset();
  // Leaves out the zero that ReadPackageMember added. The subtraction cannot wrap, because a
  // successful load gives a list of at least one byte.
  hr = CreateXmlDocumentFromBytes(xml_.data(), static_cast<ULONG>(xml_.size() - 1), document_.Receive());
  if (FAILED(hr)) return hr;
  // Text that does not parse leaves the configuration without engines; the caller decides.
  if (hr != S_OK || !document_ || document_->GetDocumentElement(root_.Receive()) != S_OK || !root_) return S_OK;
  // From here on the sections are read from the document tree, so the text is no longer needed.
  // The bytecode is kept.
  xml_.clear();

  ReadGenericSettings();
  ReadEngines();
  ReadEnumerators();
  // A "scanmodes" section is accepted and nothing is taken from it.
  ReadDispatchRules();
  return S_OK;
}

void CEngCfg::ReadGenericSettings() {
  for (const ComPtr<IXmlNode>& param : ElementsAtPath(root_.Get(), {u"generic_settings", u"param"})) {
    StringPair pair;
    if (!ParamAttributes(param.Get(), &pair)) continue;
    std::u16string type;
    // A related file lies in the library's own folder.
    if (GetElementAttributeText(param.Get(), u"type", &type) && EqualsNoCase(type, u"relatedfile"))
      pair.second = SelfModuleRelativePath(u"..\\" + pair.second);
    // Pairs keep their file order and repeated names stay, since EngCfgGetStringPair addresses
    // them by index.
    generic_.push_back(std::move(pair));
  }
}

void CEngCfg::ReadEngines() {
  for (const ComPtr<IXmlNode>& element : ElementsAtPath(root_.Get(), {u"engines", u"engine"})) {
    IXmlNode* node = element.Get();
    EngineConfigEntry entry;
    // An engine without a usable id, class identifier or module is left out and reading goes on
    // with the next one. The attributes read below are optional, so their results are ignored.
    if (!NumberAttribute(node, u"id", &entry.id) || !GuidAttribute(node, u"clsid", &entry.clsid) ||
        !GetElementAttributeText(node, u"module", &entry.module))
      continue;
    NumberAttribute(node, u"preload", &entry.preload);
    NumberAttribute(node, u"enable", &entry.enable);
    GetElementAttributeText(node, u"name", &entry.name);
    GetElementAttributeText(node, u"desc", &entry.desc);
    for (const ComPtr<IXmlNode>& param : ChildElements(node, u"param")) {
      StringPair pair;
      if (ParamAttributes(param.Get(), &pair)) entry.params.push_back(std::move(pair));
    }
    engines_.push_back(std::move(entry));
  }
}

void CEngCfg::ReadEnumerators() {
  // The element names are matched in exactly this spelling, apart from case; changing it here
  // would leave the enumerator list empty.
  for (const ComPtr<IXmlNode>& element : ElementsAtPath(root_.Get(), {u"enumorators", u"enumorator"})) {
    IXmlNode* node = element.Get();
    EnumeratorConfigEntry entry;
    if (!NumberAttribute(node, u"id", &entry.id) || !GuidAttribute(node, u"clsid", &entry.clsid)) continue;
    GetElementAttributeText(node, u"name", &entry.name);
    GetElementAttributeText(node, u"desc", &entry.desc);
    GetElementAttributeText(node, u"plugin", &entry.plugin);
    // "version", "os" and "platform" are accepted and not kept.
    for (const ComPtr<IXmlNode>& param : ChildElements(node, u"param")) {
      StringPair pair;
      // Parameters are kept by name, so the last of several with the same name wins, unlike the
      // engine list, which keeps them all.
      if (ParamAttributes(param.Get(), &pair)) entry.params[pair.first] = std::move(pair.second);
    }
    enumerators_.push_back(std::move(entry));
  }
}

void CEngCfg::ReadDispatchRules() {
  for (const ComPtr<IXmlNode>& element : ElementsAtPath(root_.Get(), {u"dispatchrules", u"rule"})) {
    IXmlNode* node = element.Get();
    DispatchRule rule;
    std::u16string engineset;
    // All four attributes are required, and the engine set must yield at least one piece;
    // otherwise the whole rule is skipped. The rule is new in each round, which matters because
    // XmlGetEngineSet appends to its list.
    if (!NumberAttribute(node, u"id", &rule.id) || !NumberAttribute(node, u"priority", &rule.priority) ||
        !GetElementAttributeText(node, u"disp", &rule.disp) || !GetElementAttributeText(node, u"engineset", &engineset) ||
        !XmlGetEngineSet(engineset.c_str(), &rule.engineset))
      continue;
    rules_.push_back(std::move(rule));
  }
}

HRESULT CEngCfg::GetEngineEntry(DWORD id, EngineConfigEntry* entry) const {
  if (entry == nullptr) return E_INVALIDARG;
  for (const EngineConfigEntry& engine : engines_) {
    if (engine.id != id) continue;
    entry->id = engine.id;
    entry->clsid = engine.clsid;
    entry->preload = engine.preload;
    entry->enable = engine.enable;
    entry->name = engine.name;
    entry->desc = engine.desc;
    // The stored module text stays unexpanded and is resolved on each request, so the answer
    // follows the registry and environment of that moment.
    entry->module = EngCfgExpandPath(engine.module.c_str());
    // Parameters are not part of this answer; the caller fetches them with GetEngineParams.
    entry->params.clear();
    return S_OK;
  }
  return E_INVALIDARG;
}

HRESULT CEngCfg::GetEngineEnable(DWORD id, DWORD* enable) const {
  if (enable == nullptr) return E_INVALIDARG;
  for (const EngineConfigEntry& engine : engines_) {
    if (engine.id != id) continue;
    *enable = engine.enable;
    return S_OK;
  }
  return E_INVALIDARG;
}

HRESULT CEngCfg::GetEngineParams(DWORD id, StringPairList* params) const {
  for (const EngineConfigEntry& engine : engines_) {
    if (engine.id != id) continue;
    // With a null list the call still tells whether the id is known.
    if (params != nullptr) *params = engine.params;
    return S_OK;
  }
  return E_INVALIDARG;
}

HRESULT EngCfgGetEnumeratorModule(const CEngCfg& config, DWORD id, EnumeratorConfigEntry* entry) {
  if (entry == nullptr) return E_INVALIDARG;
  for (const EnumeratorConfigEntry& enumerator : config.Enumerators()) {
    if (enumerator.id != id) continue;
    *entry = enumerator;
    // A missing plugin stands for the default module, whose name is used without expansion. The
    // parameters were copied with the entry, unlike in GetEngineEntry.
    entry->plugin = enumerator.plugin.empty() ? std::u16string(kDefaultEnumeratorModule)
                                              : EngCfgExpandPath(enumerator.plugin.c_str());
    return S_OK;
  }
  return E_INVALIDARG;
}

HRESULT EngCfgGetRuleByIndex(const CEngCfg& config, std::size_t index, DispatchRule* rule) {
  // The refusal past the last rule is what ends the loop in CDispatchRuleMgr::Init, which counts
  // up from 0 until the answer is not S_OK.
  if (index >= config.Rules().size()) return E_INVALIDARG;
  if (rule != nullptr) *rule = config.Rules()[index];
  return S_OK;
}

HRESULT EngCfgGetRecordById(const CEngCfg& config, DWORD id, std::vector<DWORD>* engines) {
  for (const DispatchRule& rule : config.Rules()) {
    // The first rule with the id answers here, while CDispatchRuleMgr keeps the last one, so the
    // two agree only while rule ids are unique.
    if (rule.id != id) continue;
    if (engines != nullptr) *engines = rule.engineset;
    return S_OK;
  }
  return E_NOTIMPL;
}

HRESULT EngCfgGetStringPair(const CEngCfg& config, std::size_t index, std::u16string* name,
                            std::u16string* value) {
  // S_FALSE marks the end and passes a SUCCEEDED test, so a loop over the pairs has to compare
  // with S_OK.
  if (index >= config.GenericSettings().size()) return S_FALSE;
  const StringPair& pair = config.GenericSettings()[index];
  if (name != nullptr) *name = pair.first;
  if (value != nullptr) *value = pair.second;
  return S_OK;
}

std::u16string EngCfgExpandPath(LPCWSTR path) {
  if (path == nullptr) return {};
  const std::u16string_view text(path);
  if (text.starts_with(u'%')) {
    const std::size_t close = text.find(u'%', 1);
    // A lone percent sign, as in "%abc", or an empty name, as in "%%\x", gives nothing to look up,
    // so the text goes back unchanged.
    if (close == std::u16string_view::npos || close == 1) return std::u16string(text);
    const std::u16string folder = AppPathsFolder(std::u16string(text.substr(1, close - 1)));
    // The folder replaces the whole marked name: for "%tool%\a.dll" with "C:\Tool" registered, the
    // result is "C:\Tool\a.dll". Only when nothing usable is registered is the name tried as an
    // environment variable.
    if (!folder.empty()) return folder + std::u16string(text.substr(close + 1));
    char16_t expanded[kExpandedChars] = {};
    const DWORD needed = ExpandEnvironmentStringsW(path, expanded, kExpandedChars);
    // The count includes the terminator, so up to 519 characters fit. A longer result is discarded
    // and the unexpanded path returned, not a cut one.
    if (needed == 0 || needed > kExpandedChars) return std::u16string(text);
    return expanded;
  }
  // Relative to the library's own folder: its file name, "..", then the path.
  if (text.starts_with(u'.')) return SelfModuleRelativePath(u"..\\" + std::u16string(text));
  return std::u16string(text);
}

bool XmlGetEngineSet(LPCWSTR text, std::vector<DWORD>* engines) {
  if (text == nullptr || engines == nullptr) return false;
  std::vector<std::u16string> pieces;
  SplitString(text, pieces, u',');
  // Numbers are added behind those already in the list: "3,7" appends 3 and then 7. Order and
  // duplicates are kept.
  for (const std::u16string& piece : pieces) engines->push_back(static_cast<DWORD>(SettingsTextToInt(piece.c_str())));
  return !pieces.empty();
}

}  // namespace pellan3
