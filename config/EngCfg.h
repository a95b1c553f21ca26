// The engine configuration: detection engines, enumerator plug-ins, generic option pairs and
// dispatch rules read from "engcfg.xml", and the compiled dispatch script "bytecode.dat", both
// members of the signed package "csp.sign". Not locked: a CEngCfg is written only while it loads
// (one thread) and read afterwards from any number of threads.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "pellan3/ArchiveReader.h"
#include "pellan3/ComPtr.h"
#include "pellan3/XmlDocument.h"
#include "winsim/guid.h"
#include "winsim/types.h"

namespace pellan3 {

// The package's inner name and its two members.
inline constexpr char16_t kEngCfgPackageName[] = u"csp.sign";
inline constexpr char kEngCfgXmlMember[] = "engcfg.xml";
inline constexpr char kEngCfgBytecodeMember[] = "bytecode.dat";
// The module of an enumerator whose plug-in is not configured.
inline constexpr char16_t kDefaultEnumeratorModule[] = u"deepscan.dll";

using StringPair = std::pair<std::u16string, std::u16string>;
using StringPairList = std::vector<StringPair>;
using ByteList = std::vector<BYTE>;

// One `engine` element. Texts are kept as written; `module` is expanded when asked for.
struct EngineConfigEntry {
  DWORD id = 0;
  GUID clsid = GUID_NULL;
  DWORD preload = 0;  // keep the engine's module loaded
  DWORD enable = 1;
  std::u16string name;
  std::u16string desc;
  std::u16string module;
  StringPairList params;  // option pairs for the engine, in file order
};

// One `enumorator` element. A repeated parameter name keeps its last value.
struct EnumeratorConfigEntry {
  DWORD id = 0;  // the enumerator id of scan targets
  GUID clsid = GUID_NULL;
  std::u16string name;
  std::u16string desc;
  std::u16string plugin;
  std::map<std::u16string, std::u16string> params;
};

// One `rule` element: the script function `disp` handles items with dispatch id `id`; `engineset`
// lists the engines a target naming the rule needs.
struct DispatchRule {
  DWORD id = 0;
  DWORD priority = 0;  // kept, never consulted
  std::u16string disp;
  std::vector<DWORD> engineset;
};

class CEngCfg {
 public:
  CEngCfg() = default;
  CEngCfg(const CEngCfg&) = delete;
  CEngCfg& operator=(const CEngCfg&) = delete;

  // Reads the package at `packagePath` (LoadEngineConfig), then parses "engcfg.xml" and appends
  // its generic settings, engines, enumerators and dispatch rules in document order (elements
  // lacking a required attribute are skipped one by one). S_OK also when the XML does not parse
  // (nothing is appended). Failures: those of LoadEngineConfig (E_FAIL, E_INVALIDARG), or a
  // negative result of creating or loading the XML document object, returned as is.
  HRESULT Load(LPCWSTR packagePath);

  // The engine with `id` (id, clsid, name, desc, preload, enable) with its module expanded by
  // EngCfgExpandPath; params are left empty. S_OK; E_INVALIDARG when no engine has the id or
  // `entry` is null.
  HRESULT GetEngineEntry(DWORD id, EngineConfigEntry* entry) const;
  // The "enable" value of engine `id` into *enable, without copying its entry: S_OK; E_INVALIDARG
  // for a null out or an id the configuration lacks (*enable untouched).
  HRESULT GetEngineEnable(DWORD id, DWORD* enable) const;
  // Replaces *params with the option pairs of the engine with `id`. S_OK (also, copying nothing,
  // when `params` is null); E_INVALIDARG when no engine has the id.
  HRESULT GetEngineParams(DWORD id, StringPairList* params) const;

  const std::vector<EngineConfigEntry>& Engines() const { return engines_; }
  const std::vector<EnumeratorConfigEntry>& Enumerators() const { return enumerators_; }
  const std::vector<DispatchRule>& Rules() const { return rules_; }
  const StringPairList& GenericSettings() const { return generic_; }
  // The compiled script: BytecodeSize() bytes followed by one zero byte (empty before a load).
  const BYTE* Bytecode() const { return bytecode_.empty() ? nullptr : bytecode_.data(); }
  std::size_t BytecodeSize() const { return bytecode_.empty() ? 0 : bytecode_.size() - 1; }
  // The XML text as read, until it has been parsed (then empty).
  const ByteList& XmlBytes() const { return xml_; }

 private:
  void ReadGenericSettings();
  void ReadEngines();
  void ReadEnumerators();
  void ReadDispatchRules();

  ByteList xml_;
  ByteList bytecode_;
  ComPtr<IXmlDocument> document_;
  ComPtr<IXmlElement> root_;
  std::vector<EngineConfigEntry> engines_;
  std::vector<EnumeratorConfigEntry> enumerators_;
  std::vector<DispatchRule> rules_;
  StringPairList generic_;
};

// The package part of CEngCfg::Load: empties both lists, opens and verifies the signed package
// (inner name "csp.sign"), extracts its body, opens it with the base library's archive reader and
// reads "engcfg.xml" into *xml and "bytecode.dat" into *bytecode (ReadPackageMember). S_OK;
// E_FAIL when the package is missing or fails its check, the reader cannot be created or cannot
// open the body, or a member is missing or unreadable; E_INVALIDARG when the package passes its
// check but no body can be extracted, or a list is null.
HRESULT LoadEngineConfig(LPCWSTR packagePath, ByteList* xml, ByteList* bytecode);

// Reads member `name` of an open archive whole into *bytes, sized to the member plus one zero
// byte after it. S_OK; E_FAIL when the member does not exist (or the archive is null); otherwise
// the reader's answer on the read (*bytes then empty); E_POINTER for a null list.
HRESULT ReadPackageMember(IArchiveReader* archive, const char* name, ByteList* bytes);

// The enumerator with `id` (id, clsid, name, desc, params) with `plugin` replaced by its module
// path: the plug-in expanded by EngCfgExpandPath, or "deepscan.dll" when it is empty.
// S_OK; E_INVALIDARG when no enumerator has the id or `entry` is null.
HRESULT EngCfgGetEnumeratorModule(const CEngCfg& config, DWORD id, EnumeratorConfigEntry* entry);
// The rule at position `index`: S_OK (copying nothing when `rule` is null); E_INVALIDARG past the
// end.
HRESULT EngCfgGetRuleByIndex(const CEngCfg& config, std::size_t index, DispatchRule* rule);
// Replaces *engines with the engine set of the first rule with dispatch id `id`: S_OK (copying
// nothing when `engines` is null); E_NOTIMPL (0x80004001) when no rule has the id.
HRESULT EngCfgGetRecordById(const CEngCfg& config, DWORD id, std::vector<DWORD>* engines);
// The generic setting at position `index` into *name and *value (each when given): S_OK;
// S_FALSE past the end.
HRESULT EngCfgGetStringPair(const CEngCfg& config, std::size_t index, std::u16string* name,
                            std::u16string* value);

// A configured module path made usable:
// - null: the empty text;
// - "%prog%rest": when HKLM "SOFTWARE\Microsoft\Windows\CurrentVersion\App Paths\prog[.exe]"
//   has a non-empty value "path" naming an existing path, that value followed by "rest";
//   otherwise the environment expansion of the whole text (at most 520 characters), or the text
//   unchanged when that fails. No closing "%" or nothing between the two: unchanged;
// - starting with ".": appended to the library's own folder and canonicalised;
// - anything else: unchanged.
std::u16string EngCfgExpandPath(LPCWSTR path);

// Appends to *engines the numbers of the comma-separated `text` (pieces trimmed, empty ones
// dropped, each a decimal number; non-numeric text gives 0). True when at least one number was
// appended; false otherwise (also for a null text).
bool XmlGetEngineSet(LPCWSTR text, std::vector<DWORD>* engines);

}  // namespace pellan3
