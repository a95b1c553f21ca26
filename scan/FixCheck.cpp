/*
 * Turns decoded fix data into the entries that apply to this machine, and later evaluates them by
 * stage and reports the hits. Init brings up the check object and hands the file's bytes to
 * LoadXml, which picks a code page, parses the text and passes each node through ReadEntry; the
 * conditions are judged there, so a run does not look at them again. RunPrescan feeds the kept
 * nodes to the check object, sends the records and lets NotifyChecker pass on the combined bits.
 * SetOwner has to come before Init, which is where the owner is handed over.
 */
#include "scan/FixCheck.h"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "config/SettingsXml.h"
#include "core/CheckerLibrary.h"
#include "core/DataFileKeys.h"
#include "core/EncodedDataFile.h"
#include "core/FileFacts.h"
#include "core/OsVersion.h"
#include "core/SelfModule.h"
#include "core/StatReporter.h"
#include "core/TrustedLoad.h"
#include "core/Wow64Helper.h"
#include "pellan3/DeepScanObjects.h"
#include "winsim/codepage.h"
#include "winsim/module.h"
#include "winsim/oleaut.h"
#include "winsim/shlobj.h"
#include "winsim/strings.h"

namespace pellan3 {
namespace {

constexpr DWORD kKillListRid = 2000;
constexpr std::size_t kRepairNamesLimit = 100;  // characters of the repair names text, terminator included
constexpr int kCsidlProgramFiles = 38;
constexpr char16_t kIeRelative[] = u"\\Internet Explorer\\IEXPLORE.EXE";

bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

// A whole decimal number (optional sign): false for anything else or on overflow.
bool ParseDecimal64(std::u16string_view text, LONGLONG* value) {
  bool negative = false;
  if (!text.empty() && (text[0] == u'-' || text[0] == u'+')) {
    negative = text[0] == u'-';
    text.remove_prefix(1);
  }
  if (text.empty()) return false;
  ULONGLONG magnitude = 0;
  for (char16_t c : text) {
    if (!IsDigit(c)) return false;
    const ULONGLONG digit = static_cast<ULONGLONG>(c - u'0');
    // Keeps the result at or below 2^63, the largest magnitude a negative number can have, without
    // overflowing on the way. After 922337203685477580 a digit 8 still passes, since (2^63 - 8) /
    // 10 is that same number, while a digit 9 is refused.
    if (magnitude > (0x8000000000000000ull - digit) / 10) return false;
    magnitude = magnitude * 10 + digit;
  }
  // 2^63 itself is left to the negative side, so "-9223372036854775808" is read and the same
  // digits without the sign are refused.
  if (!negative && magnitude > 0x7FFFFFFFFFFFFFFFull) return false;
  *value = negative ? static_cast<LONGLONG>(0 - magnitude) : static_cast<LONGLONG>(magnitude);
  return true;
}

// The first unit has to be a digit, which shuts out the signs ParseDecimal64 would take; "+5"
// fails here, and so does 4294967296, one above the 32-bit limit.
bool ParseUnsigned32(std::u16string_view text, DWORD* value) {
  LONGLONG number = 0;
  if (text.empty() || !IsDigit(text[0]) || !ParseDecimal64(text, &number) || number > 0xFFFFFFFFll) return false;
  *value = static_cast<DWORD>(number);
  return true;
}

// What an element's attribute holds.
enum class Attribute { kAbsent, kText, kNotText };

// `text` is written only for kText, so a caller that reuses the variable has to look at the answer
// first. A node that is not an element counts as having no attribute, and a null string value
// gives an empty text.
Attribute ReadAttribute(IXmlNode* node, const char16_t* name, std::u16string* text) {
  ComPtr<IXmlElement> element;
  if (node == nullptr || node->QueryInterface(IID_XmlElement, element.ReceiveVoid()) != S_OK || !element)
    return Attribute::kAbsent;
  const winsim::Bstr key(name);
  winsim::Variant value;
  const HRESULT hr = element->GetAttribute(key.get(), value.out());
  if (hr == S_FALSE) return Attribute::kAbsent;
  if (hr != S_OK || value.type() != VT_BSTR) return Attribute::kNotText;
  *text = value->bstrVal != nullptr ? value->bstrVal : u"";
  return Attribute::kText;
}

// The entry condition `name`: absent passes; "all" passes; otherwise `matches` decides.
template <class Match>
bool ConditionPasses(IXmlNode* node, const char16_t* name, Match matches) {
  std::u16string text;
  switch (ReadAttribute(node, name, &text)) {
    case Attribute::kAbsent:
      return true;
    case Attribute::kNotText:
      return false;
    case Attribute::kText:
      break;
  }
  return winsim::EqualsNoCase(text, u"all") || matches(text);
}

// Repair names in ASCII-case-blind order, each once.
struct LessAsciiNoCase {
  static char16_t Fold(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }
  // A name that is the beginning of another sorts before it. Two names that differ only in the
  // case of A to Z are equal to the set, which keeps the spelling inserted first.
  bool operator()(const std::u16string& a, const std::u16string& b) const {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
      if (Fold(a[i]) != Fold(b[i])) return Fold(a[i]) < Fold(b[i]);
    }
    return a.size() < b.size();
  }
};

}  // namespace

// ---- Versions and code pages -------------------------------------------------------------------

bool ParseFixVersion(std::u16string_view text, ULONGLONG* version) {
  if (text.empty() || text[0] == u'.') return false;
  for (char16_t c : text) {
    if (!IsDigit(c) && c != u'-' && c != u'.') return false;
  }
  ULONGLONG value = 0;
  int parts = 0;
  std::size_t start = 0;
  // Going on while start equals the size gives a trailing dot its own empty part, which is
  // refused: "6.1." fails instead of being read as "6.1".
  while (start <= text.size()) {
    std::size_t end = text.find(u'.', start);
    if (end == std::u16string_view::npos) end = text.size();
    std::u16string_view part = text.substr(start, end - start);
    const bool negative = !part.empty() && part[0] == u'-';
    if (negative) part.remove_prefix(1);
    if (part.empty() || ++parts > 4) return false;
    DWORD number = 0;
    for (char16_t c : part) {
      if (!IsDigit(c)) return false;
      number = number * 10 + static_cast<DWORD>(c - u'0');
      if (number > 0xFFFF) return false;  // refused, not wrapped
    }
    const DWORD bits = negative ? ((0u - number) & 0xFFFFu) : number;
    // The first part lands at bit 48, the second at bit 32 and so on: "6.1" gives
    // 0x0006000100000000, and a part "-1" fills its 16 bits with 0xFFFF.
    value |= static_cast<ULONGLONG>(bits) << (16 * (4 - parts));
    start = end + 1;
    if (end == text.size()) break;
  }
  if (parts < 2) return false;
  *version = value;
  return true;
}

// Bounds are compared as whole 64-bit values with missing parts 0. A system of version 6.1, build
// 7601, is 0x000600011DB10000: it lies in "[6.1,6.2)" but not in "[6.1,6.1]", because its build
// puts it above the upper bound 0x0006000100000000.
bool VersionRangesMatch(std::u16string_view text, ULONGLONG version) {
  bool matched = false;
  std::size_t i = 0;
  bool first = true;
  while (i < text.size()) {
    if (!first && text[i] != u'[' && text[i] != u'(') {
      ++i;  // one separator between two intervals
      if (i == text.size()) break;
    }
    first = false;
    const char16_t open = text[i];
    if (open != u'[' && open != u'(') return false;
    const std::size_t comma = text.find(u',', i + 1);
    if (comma == std::u16string_view::npos) return false;
    const std::size_t close = text.find_first_of(u"])", comma + 1);
    if (close == std::u16string_view::npos) return false;
    const std::u16string_view lowerText = text.substr(i + 1, comma - i - 1);
    const std::u16string_view upperText = text.substr(comma + 1, close - comma - 1);
    ULONGLONG lower = 0;
    ULONGLONG upper = 0;
    if (!lowerText.empty() && !ParseFixVersion(lowerText, &lower)) return false;
    if (!upperText.empty() && !ParseFixVersion(upperText, &upper)) return false;
    const bool aboveLower = lowerText.empty() || (open == u'[' ? version >= lower : version > lower);
    const bool belowUpper = upperText.empty() || (text[close] == u']' ? version <= upper : version < upper);
    // The scan goes on after a match, since a later malformed interval still makes the whole text
    // match nothing.
    if (aboveLower && belowUpper) matched = true;
    i = close + 1;
  }
  return matched;
}

UINT DetectXmlCodePage(const BYTE* data, std::size_t size) {
  constexpr UINT kUtf8 = 65001;
  constexpr UINT kGbk = 936;
  constexpr std::size_t kDeclarationLimit = 255;
  if (data == nullptr) return kGbk;
  std::size_t end = 0;
  while (end + 1 < size && !(data[end] == '?' && data[end + 1] == '>')) ++end;
  if (end + 1 >= size) return kGbk;
  const std::size_t searched = std::min(end, kDeclarationLimit);
  static constexpr char kName[] = "utf-8";
  for (std::size_t i = 0; i + 5 <= searched; ++i) {
    std::size_t k = 0;
    while (k < 5) {
      const char c = static_cast<char>(data[i + k]);
      const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
      if (lower != kName[k]) break;
      ++k;
    }
    if (k == 5) return kUtf8;
  }
  return kGbk;
}

FixConditionFacts CurrentFixConditionFacts(bool wow64) {
  // A version that cannot be read stays 0, which lies below a non-zero lower bound but passes a
  // range whose lower bound is left empty.
  FixConditionFacts facts;
  facts.wow64 = wow64;
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info;
  if (COSVersionCheck::Instance().GetVersionInfo(&info)) {
    facts.windowsVersion = (static_cast<ULONGLONG>(info.dwMajorVersion & 0xFFFF) << 48) |
                           (static_cast<ULONGLONG>(info.dwMinorVersion & 0xFFFF) << 32) |
                           (static_cast<ULONGLONG>(info.dwBuildNumber & 0xFFFF) << 16);
  }
  char16_t folder[MAX_PATH] = {};
  if (SHGetSpecialFolderPathW(nullptr, folder, kCsidlProgramFiles, FALSE)) {
    const std::u16string path = std::u16string(folder) + kIeRelative;
    DWORD high = 0;
    DWORD low = 0;
    if (GetFileVersion(path.c_str(), &high, &low)) facts.ieVersion = (static_cast<ULONGLONG>(high) << 32) | low;
  }
  return facts;
}

// ---- The data set ------------------------------------------------------------------------------

CFixCheck::~CFixCheck() { Release(); }

void CFixCheck::Release() {
  checkObject_.Reset();
  entries_.clear();
  root_.Reset();
}

// A failure is remembered just like a success: if the checker library is not in the host at the
// first call, later calls answer 0 without looking again until Uninit clears the state.
DWORD CFixCheck::Init() {
  if (initialised_ != 0) return result_;
  const auto finish = [this](DWORD result) {
    initialised_ = 1;
    result_ = result;
    return result;
  };
  // The checker library must be in the host already; it is never loaded here.
  if (!HasCheckerNotifyCallTd()) return finish(0);
  TdNotifyBlock opening;
  opening.opening = 1;
  if (CallCheckerNotifyCallTd(&opening) == 0) return finish(0);
  const std::u16string libraryPath = SelfModuleRelativePath(kDeepScanLibraryRelative);
  library_ = libraryPath.empty() ? nullptr : LoadModuleTrusted(libraryPath.c_str());
  auto create = library_ != nullptr
                    ? reinterpret_cast<DeepScanCreateObjectFn>(GetProcAddress(library_, kDeepScanCreateObjectExport))
                    : nullptr;
  // Anything but S_OK clears the pointer, so that the single test below covers a missing library,
  // a missing export and a failed creation. The library, if loaded, is then given back at once.
  if (create == nullptr || create(nullptr, &kClsidFixCheckObject, checkObject_.ReceiveVoid()) != S_OK) checkObject_.Reset();
  if (!checkObject_) {
    if (library_ != nullptr) FreeLibrary(library_);
    library_ = nullptr;
    return finish(0);
  }
  checkObject_->SetOwner(owner_);
  checkObject_->Start();
  wow64_ = CWow64Helper::Instance().isWow64;
  EncodedDataFile file;
  const BYTE key = kFixDataFileKey;
  const std::u16string dataPath = SelfModuleRelativePath(kFixDataRelative);
  // From here on a failure leaves the check object started and the library loaded; Uninit is what
  // stops and frees them.
  if (dataPath.empty() || file.Load(dataPath.c_str(), &key) == 0) return finish(0);
  return finish(LoadXml(file.GetData(), file.GetDataSize(), CurrentFixConditionFacts(wow64_ != 0)));
}

void CFixCheck::Uninit() {
  if (checkObject_) {
    checkObject_->Stop();
    checkObject_->SetOwner(nullptr);
  }
  // The check object was created by the library, so its reference has to go before FreeLibrary can
  // take its code away.
  Release();
  if (library_ != nullptr) FreeLibrary(library_);
  library_ = nullptr;
  initialised_ = 0;
  result_ = 0;
}

// Old entries go first, so a failed load cannot leave a previous data set behind. The bytes end at
// the first zero or at `size`, whichever comes first.
DWORD CFixCheck::LoadXml(const BYTE* data, std::size_t size, const FixConditionFacts& facts) {
  root_.Reset();
  entries_.clear();
  try {
    std::size_t length = 0;
    while (data != nullptr && length < size && data[length] != 0) ++length;
    std::u16string text;
    if (length != 0 && length <= 0x7FFFFFFF) {
      const UINT codePage = DetectXmlCodePage(data, length);
      const auto* narrow = reinterpret_cast<const char*>(data);
      const int units = MultiByteToWideChar(codePage, 0, narrow, static_cast<int>(length), nullptr, 0);
      if (units > 0) {
        text.resize(static_cast<std::size_t>(units));
        MultiByteToWideChar(codePage, 0, narrow, static_cast<int>(length), text.data(), units);
      }
    }
    ComPtr<IXmlDocument> document;
    // A text that does not parse (or no parser) leaves the data set empty, not failed.
    if (CreateXmlDocumentFromText(text.c_str(), document.Receive()) != S_OK || !document) return 1;
    // A parsed document without a root is a failure, while one whose root lacks "DataSet" counts
    // as an empty data set and gives 1.
    if (document->GetDocumentElement(root_.Receive()) != S_OK || !root_) {
      root_.Reset();
      return 0;
    }
    ComPtr<IXmlNode> dataSet = SelectXmlNode(root_.Get(), u"DataSet");
    if (!dataSet) return 1;
    return ReadDataSet(dataSet.Get(), facts);
  } catch (...) {
    // An exception in the middle may have left some entries in place; a partly read set must not
    // be run.
    entries_.clear();
    return 0;
  }
}

// A data set that is present but keeps no entry gives 0, unlike a missing one, so a machine that
// no entry applies to is answered like a failure.
DWORD CFixCheck::ReadDataSet(IXmlNode* dataSet, const FixConditionFacts& facts) {
  entries_.clear();
  DWORD kept = 0;
  for (const ComPtr<IXmlNode>& node : SelectXmlNodes(dataSet, u"dataId")) {
    if (ReadEntry(node.Get(), facts)) kept = 1;
  }
  return kept;
}

bool CFixCheck::ReadEntry(IXmlNode* node, const FixConditionFacts& facts) {
  winsim::Bstr nodeName;
  if (node == nullptr || node->GetNodeName(nodeName.out()) != S_OK || nodeName.get() == nullptr ||
      !winsim::EqualsNoCase(nodeName.get(), u"dataId"))
    return false;
  // The conditions in order; the first present one that does not match drops the entry.
  const auto inRanges = [](ULONGLONG version) {
    return [version](const std::u16string& text) { return VersionRangesMatch(text, version); };
  };
  if (!ConditionPasses(node, u"osVer", inRanges(facts.windowsVersion))) return false;
  if (!ConditionPasses(node, u"platform", [&facts](const std::u16string& text) {
        return text.find(facts.wow64 ? u"64" : u"32") != std::u16string::npos;
      }))
    return false;
  if (!ConditionPasses(node, u"ieVer", inRanges(facts.ieVersion))) return false;
  FixEntry entry;
  std::u16string text;
  if (ReadAttribute(node, u"entryId", &text) != Attribute::kText || !ParseUnsigned32(text, &entry.entryId)) return false;
  // Both are optional. An entry without a stage is kept, but it never runs, because RunPrescan
  // refuses an empty stage and compares for equality.
  ReadAttribute(node, u"name", &entry.name);
  ReadAttribute(node, u"stage", &entry.stage);
  entry.check = SelectXmlNode(node, u"c");
  if (!entry.check) return false;
  ComPtr<IXmlNode> action = SelectXmlNode(node, u"a");
  if (!action || ReadAttribute(action.Get(), u"type", &entry.type) != Attribute::kText ||
      ReadAttribute(action.Get(), u"param", &entry.param) != Attribute::kText)
    return false;
  if (ReadAttribute(action.Get(), u"sprbfix", &text) == Attribute::kText) entry.sprbfix = SettingsTextToInt(text.c_str()) != 0 ? 1 : 0;
  ReadAttribute(action.Get(), u"rbfixvname", &entry.rbfixvname);
  LONGLONG number = 0;
  // Only the low 32 bits are kept, so "-1" sets all of them. Text that is not a number leaves the
  // value 0 and the entry stays.
  if (ReadAttribute(action.Get(), u"rbfixtdwspar", &text) == Attribute::kText && ParseDecimal64(text, &number))
    entry.rbfixtdwspar = static_cast<DWORD>(number);
  entries_.push_back(std::move(entry));
  return true;
}

// ---- Runs --------------------------------------------------------------------------------------

DWORD CFixCheck::RunPrescanGuarded(const char16_t* stage) {
  try {
    return RunPrescan(stage);
  } catch (...) {
    return 0;
  }
}

DWORD CFixCheck::RunPrescan(const char16_t* stage) {
  if (!checkObject_ || stage == nullptr || stage[0] == 0) return 0;
  for (DWORD option : {kFixCheckOption1, kFixCheckOption2}) {
    VARIANT on;
    VariantInit(&on);
    on.vt = VT_BOOL;
    on.boolVal = 1;  // the object reads the value word 1, not the usual all-ones true
    checkObject_->SetOption(option, &on);
  }
  std::set<std::u16string, LessAsciiNoCase> names;
  bool repair = false;
  DWORD paramBits = 0;
  DWORD tdwsParBits = 0;
  bool reported = false;
  for (const FixEntry& entry : entries_) {
    if (!winsim::EqualsNoCase(entry.stage, stage)) continue;
    checkObject_->SetCheckNode(entry.check.Get());
    if (checkObject_->Evaluate() != kFixCheckHit) continue;
    // Repair wishes are gathered from a hit of any type, but they reach the checker only if some
    // entry also sends a record; without one the run ends at the test of `reported`.
    if (entry.sprbfix != 0) {
      repair = true;
      names.insert(entry.rbfixvname);
    }
    LONGLONG param = 0;
    if (winsim::EqualsNoCase(entry.type, u"tdws") && ParseDecimal64(entry.param, &param)) {
      StatReporterSend(u"<tp=kill_list><f=><type=disa_1><rid=%d><md5=><dst=%d><l=70><cmdl=>%s%s",
                       static_cast<int>(kKillListRid), static_cast<int>(entry.entryId),
                       wow64_ != 0 ? u"<x64=1>" : u"", arkTrigger_ != 0 ? u"<tgr=ark>" : u"");
      // The bits of the hits are combined: params 1 and 4 give 5. A param beyond 32 bits loses its
      // upper part.
      paramBits |= static_cast<DWORD>(param);
      tdwsParBits |= entry.rbfixtdwspar;
      reported = true;
    }
  }
  if (!reported) return 0;
  StatReporterFlush();
  NotifyChecker(repair, std::vector<std::u16string>(names.begin(), names.end()), paramBits, tdwsParBits,
                winsim::EqualsNoCase(stage, kFixStagePrescan));
  return 1;
}

void CFixCheck::NotifyChecker(bool repair, const std::vector<std::u16string>& names, DWORD paramBits,
                              DWORD tdwsParBits, bool prescan) {
  if (CWow64Helper::Instance().isX86OrX64 == FALSE || !HasCheckerNotifyCallTd()) return;
  TdNotifyBlock block;
  block.report = 1;
  block.repairFlag = repair ? 1 : 0;
  block.paramBits = paramBits;
  block.prescan = prescan ? 1 : 0;
  block.tdwsParBits = tdwsParBits;
  if (repair) {
    std::u16string text;
    for (const std::u16string& name : names) {
      // Keeps one unit free for the terminator. With 90 units in place a name of 8 makes 99 and
      // fits; one of 9 would make 100 and ends the list, and the names after it in order are left
      // out even if they are shorter.
      if (text.size() + name.size() + 1 >= kRepairNamesLimit) break;
      text += name;
      text += u';';
    }
    const std::size_t n = std::min(text.size(), kRepairNamesLimit - 1);
    std::copy_n(text.begin(), n, block.repairNames);
    block.repairNames[n] = 0;
  }
  CallCheckerNotifyCallTd(&block);
}

}  // namespace pellan3
