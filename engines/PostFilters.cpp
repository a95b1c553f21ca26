/*
 * Settles what a merged scan item finally reports: whether its detection stands, which fix flags
 * its engine records keep and which name and description it shows. RunPostFilters runs its checks
 * in a fixed order and takes a detection back by setting the item's category to 0, which the later
 * list filters and the detected mark then read. Naming comes last because it can replace the
 * threat texts that the disk note is built from. ApplyProductFileVerdict is called separately and
 * can set a property that makes the final naming leave its name alone.
 */
#include "engines/PostFilters.h"

#include <initializer_list>
#include <string>

#include "core/Locks.h"
#include "core/LocalisedTexts.h"
#include "core/OsVersion.h"
#include "core/SystemFolders.h"
#include "core/SystemPaths.h"
#include "core/WideText.h"
#include "engines/DecisionItemAccess.h"
#include "engines/ItemCategory.h"
#include "pellan3/EnumItem.h"
#include "pellan3/FileInfo.h"
#include "pellan3/RuleFunc.h"
#include "report/FileInfoRecord.h"
#include "report/HostReportTexts.h"
#include "report/TaggedRecord.h"
#include "engines/ItemServices.h"
#include "winsim/format.h"
#include "winsim/oleaut.h"
#include "winsim/shlwapi.h"
#include "winsim/strings.h"

namespace pellan3 {
namespace {

constexpr DWORD kFlagRepairInPlace = 0x2000;
constexpr DWORD kFlagReplaceSystemFile = 0x8000;
constexpr DWORD kFlagClear = 0x100;
constexpr DWORD kFlagQuarantine = 0x80;
constexpr DWORD kThreatIdSystemFileType = 2007;
constexpr DWORD kKillListRuleId = 3014;
constexpr DWORD kSourceKindOwnFiles = 9000;
constexpr DWORD kPathChars = 260;

// Enumeration-item texts (IZorEnumItem::GetPath flags) and property of product-file items.
constexpr DWORD kEnumTextDisk = 1;
constexpr DWORD kEnumTextProductName = 2;
constexpr DWORD kEnumPropProductFileMissing = 1300;

// Fills each "%s" of a localised text, in order, with the next argument. The texts may come from
// an installed resource library, so they are never used as a format: nothing but "%s" is read.
std::u16string FillTextArguments(const std::u16string& text, std::initializer_list<std::u16string_view> args) {
  // A "%s" with no argument left is dropped, surplus arguments are ignored, and a "%" before
  // another character is copied as it is: "%s: %d" with the one argument "A" gives "A: %d".
  std::u16string out;
  auto next = args.begin();
  for (size_t at = 0; at < text.size(); ++at) {
    if (text[at] == u'%' && at + 1 < text.size() && text[at + 1] == u's') {
      if (next != args.end()) out.append(*next++);
      ++at;
      continue;
    }
    out.push_back(text[at]);
  }
  return out;
}

// Overwrites both texts of the item. A text without a line feed therefore leaves the item with an
// empty threat name.
void SetTwoPartText(IDSScanResultItem* item, const std::u16string& text) {
  std::u16string name, description;
  SplitTwoPartText(text, name, description);
  item->SetThreatName(name.c_str());
  item->SetThreatDesc(description.c_str());
}

// The -1 for an item without file information lies below every level tested here, so such an item
// fails each level condition without a separate null check.
LONG SecurityLevel(IDSScanResultItem* item) {
  IFileInfo* info = item->GetFileInfo();
  return info != nullptr ? info->GetSecLevel() : -1;
}

bool IsLevelInSeventies(IDSScanResultItem* item) {
  const LONG level = SecurityLevel(item);
  return level >= 70 && level < 80;
}

void TakeBack(IDSScanResultItem* item) { SetItemCategory(item, 0); }

}  // namespace

// Only the first line feed splits: "A\nB\nC" gives the name "A" and the description "B\nC". `text`
// must not be the same string as `name`, which is written while `text` is still needed.
void SplitTwoPartText(const std::u16string& text, std::u16string& name, std::u16string& description) {
  const size_t feed = text.find(u'\n');
  if (feed == std::u16string::npos) {
    name.clear();
    description = text;
    return;
  }
  name = text.substr(0, feed);
  description = text.substr(feed + 1);
}

// Any success code other than S_OK counts as no record. The pointer is cleared first, so callers
// may test it after a failure; `record` itself must not be null.
bool FindRecord(IDSScanResultItem* item, DWORD engineId, EngineResultRecord** record) {
  *record = nullptr;
  return item != nullptr && item->FindEngineResult(engineId, record) == S_OK && *record != nullptr;
}

DWORD CheckLpkHijack(IDSScanResultItem* item, const DecisionContext& context) {
  if (item == nullptr) return 0;
  IFileInfo* info = item->GetFileInfo();
  if (info == nullptr) return 0;
  const std::u16string path = TextOrEmpty(info->GetPath());
  const size_t slash = path.rfind(u'\\');
  if (slash == std::u16string::npos) return 0;
  const std::u16string fileName = path.substr(slash + 1);
  const LONG level = info->GetSecLevel();

  const bool lpkName = winsim::EqualsNoCase(fileName, u"LPK.DLL") || winsim::EqualsNoCase(fileName, u"USP10.DLL");
  // The two names pass from level 30 without further tests. Everything else, including LPK.DLL at
  // level 20, must reach 70..79 and pass the extension, protection and cache tests below.
  if (!(level >= 30 && lpkName)) {
    if (level < 70 || level > 79) return 0;
    const size_t dot = fileName.rfind(u'.');
    if (dot == std::u16string::npos || !winsim::EqualsNoCase(fileName.substr(dot), u".DLL")) return 0;
    IRuleFunc* ruleFunc = context.owner != nullptr ? context.owner->GetRuleFunc() : nullptr;
    if (ruleFunc == nullptr) return 0;
    if (context.services->IsSfcProtected(ruleFunc, path.c_str())) return 0;
    // A DLL bearing a system file's name (the cache test's 0) outside the protected set is the
    // hijack; a cache that cannot answer marks nothing.
    if (ruleFunc->IsSystemOrWhiteFile(fileName.c_str(), 0, 0) != S_OK) return 0;
  }
  EngineResultRecord* first = nullptr;
  // An item without any engine record still answers 1; there is just no record to carry the mark.
  if (item->GetEngineResultAt(0, &first) != S_OK || first == nullptr) return 1;
  first->extraFlags |= kExtraLpkHijack;
  return 1;
}

bool IsLpkOrUsp10OutsideSystemDir(LPCWSTR path) {
  if (path == nullptr) return false;
  std::u16string folder(path);
  // Only the first 259 characters are judged, so a longer path is compared by whatever name the
  // cut leaves.
  if (folder.size() > kPathChars - 1) folder.resize(kPathChars - 1);
  const size_t slash = folder.rfind(u'\\');
  if (slash == std::u16string::npos) return false;
  const std::u16string fileName = folder.substr(slash + 1);
  folder.resize(slash);
  if (!winsim::EqualsNoCase(fileName, u"lpk.dll") && !winsim::EqualsNoCase(fileName, u"usp10.dll")) return false;
  std::u16string windows;
  if (!GetSystemWindowsDirText(windows)) return false;
  // A Windows folder given as "C:\" would otherwise produce a double backslash below and match no
  // real folder.
  if (!windows.empty() && windows.back() == u'\\') windows.pop_back();
  // The whole folder must match, so a copy in a subfolder of system32 counts as outside.
  if (winsim::EqualsNoCase(folder, windows + u"\\system32")) return false;
  if (winsim::EqualsNoCase(folder, windows + u"\\sysnative")) return false;
  return true;
}

bool PathSysnativeAlias(LPCWSTR path, std::u16string& twin) {
  if (path == nullptr) return false;
  // Only the file name and extension are kept; the folder becomes the system folder.
  std::u16string made;
  BuildSystemDirPath(made, PathFindFileNameW(path), true);
  if (made.empty()) return false;
  twin = made;
  return true;
}

bool IsSystemFileTypeItem(IDSScanResultItem* item, std::u16string& twin) {
  EngineResultRecord* record = nullptr;
  if (!FindRecord(item, kEngineIdEngine11, &record) || record->threatId != kThreatIdSystemFileType) return false;
  return PathSysnativeAlias(item->GetPath(), twin);
}

DWORD CheckSystemFileDetection(IDSScanResultItem* item, bool repairAsked, const DecisionContext& context) {
  if (item == nullptr || item->GetItemType() == kItemTypeProductFile) return 1;
  std::u16string path;
  bool haveTwin = false;
  // Without flag 0x8000, only the engine-11 record with threat identifier 2007 brings an item into
  // this test, and the path judged is then the twin in the system folder rather than the item's
  // own.
  if ((item->GetFixFlags() & kFlagReplaceSystemFile) == 0) {
    if (!IsSystemFileTypeItem(item, path)) return 1;
    haveTwin = true;
  }
  if (!haveTwin) {
    path = TextOrEmpty(item->GetPath());
    // A driver is judged by its alternative path. If that property is absent or not a string the
    // detection stays; if it is an empty string the item's own path is judged.
    if (item->GetItemType() == kItemTypeFile && SourceKindOf(item) == kSourceKindDriver) {
      winsim::Variant alternative;
      if (item->GetProperty(kItemPropAlternativePath, alternative.get()) != S_OK || alternative.type() != VT_BSTR)
        return 1;
      const std::u16string text = TextOrEmpty(alternative->bstrVal);
      if (!text.empty()) path = text;
    }
  }
  if (path.empty()) return 1;
  std::u16string system32;
  // The judgement gets the System32 form of a SysNative path; when the conversion fails the path
  // goes on unchanged.
  if (IsPathInSysNativeDir(path.c_str()) && SysnativeToSystem32(path.c_str(), system32)) path = system32;

  bool systemFile = false;
  {
    // The lock covers the judgement alone and is released before the records are edited or a
    // report is sent.
    ScopedCriticalSectionEnter lock(context.systemFileLock);
    systemFile = context.services->JudgeSystemFile(path.c_str());
  }
  if (systemFile) {
    // Records are walked by index until the first one that cannot be fetched, because their number
    // is not asked for.
    for (DWORD index = 0;; ++index) {
      EngineResultRecord* record = nullptr;
      if (item->GetEngineResultAt(index, &record) != S_OK || record == nullptr) break;
      if (record->engineId != kEngineIdEngine11) record->flags &= ~kFlagRepairInPlace;
    }
    return 1;
  }
  IFileInfo* info = item->GetFileInfo();
  // The report does not depend on `repairAsked`: it goes out both when the detection is taken back
  // and when it is kept.
  if (info != nullptr && FileMarkA(info) != 0 && FileMarkB(info) != 0) ReportKillListRecord(item, context);
  if (!repairAsked) return 0;
  EngineResultRecord* record = nullptr;
  if (FindRecord(item, kEngineIdEngine11, &record)) record->flags &= ~kFlagReplaceSystemFile;
  return 1;
}

void ReportKillListRecord(IDSScanResultItem* item, const DecisionContext& context) {
  IFileInfo* info = item != nullptr ? item->GetFileInfo() : nullptr;
  if (info == nullptr) return;
  std::u16string path = TextOrEmpty(info->GetPath());
  SanitizeLogPath(path);
  // The virus name the file information carries (set by the engine that named the file), not
  // the item's threat name.
  const std::u16string virusName = SanitizedLogField(TextOrEmpty(info->GetVirusName()));
  char16_t osText[64] = {};
  if (!GetOsProductText(osText)) osText[0] = 0;
  // The arguments must follow the order of the tags. The original level is narrowed to a signed
  // byte first, so a stored 255 is reported as -1.
  const std::u16string record = winsim::FormatW(
      u"<tp=kill_list><f=%s><type=%s><rid=%d><md5=%s><dst=%d><l=%d><cmdl=%s><x64=%d><vname=%s>"
      u"<olevel=%d><sysver=%s>",
      path.c_str(), u"rep_0", static_cast<int>(kKillListRuleId), Md5HexOf(info).c_str(),
      static_cast<int>(EngLibGetItemHostCode(item, nullptr, nullptr)), static_cast<int>(info->GetSecLevel()), u"1",
      IsWow64ProcessCached() ? 1 : 0, virusName.c_str(), static_cast<int>(static_cast<signed char>(info->GetOriginalLevel())),
      osText);
  context.services->SendStatRecord(record.c_str());
}

// A record with a blank name still overwrites both outputs before false is returned, so callers
// may use them only after true.
bool GetEngineRecordText(IDSScanResultItem* item, DWORD engineId, std::u16string& name, std::u16string& description) {
  EngineResultRecord* record = nullptr;
  if (!FindRecord(item, engineId, &record)) return false;
  name = std::u16string(TrimWide(TextOrEmpty(record->threatName)));
  description = TextOrEmpty(record->description);
  return !name.empty();
}

void ApplyProductFileVerdict(IDSScanResultItem* item, DWORD allFlags, const DecisionContext& context) {
  IZorEnumItem* enumItem = item != nullptr ? item->GetEnumItem() : nullptr;
  if (enumItem == nullptr) return;
  const std::u16string product = TextOrEmpty(enumItem->GetPath(kEnumTextProductName));
  const std::u16string path = TextOrEmpty(enumItem->GetPath(0));
  const std::u16string notOriginal = FillTextArguments(LangTextNotOriginalFile, {product, product});

  // Either flag settles the verdict on the texts alone: neither the pop-up engine nor the infector
  // scan is asked, and the fix flags stay as they are.
  if ((allFlags & (kFlagRepairInPlace | kFlagReplaceSystemFile)) != 0) {
    const bool missing = ReadBoolProperty(enumItem, kEnumPropProductFileMissing);
    SetTwoPartText(item, missing ? FillTextArguments(LangTextKeyFileMissing, {product}) : notOriginal);
    return;
  }
  if ((allFlags & kFlagClear) == 0) return;

  std::u16string name, description;
  SplitTwoPartText(FillTextArguments(LangTextExtraFile, {product}), name, description);
  // A name the item already has is kept, while the description is replaced regardless. Both may
  // still be overwritten by the two engine checks below.
  if (TextOrEmpty(item->GetThreatName()).empty()) item->SetThreatName(name.c_str());
  item->SetThreatDesc(description.c_str());

  std::u16string virusName;
  // The infector scan runs only when the pop-up engine is unavailable or says no. With merged
  // flags 0x180, a pop-up hit stores 0x8080 (0x100 swapped for 0x8000) and an infector hit stores
  // 0x2100 (0x80 swapped for 0x2000).
  if (context.popupEngineAvailable && !path.empty() && context.services->PopupEngineQuery(path.c_str())) {
    item->SetFixFlags((allFlags & ~kFlagClear) | kFlagReplaceSystemFile);
    SetBoolProperty(item, kItemPropPopupSoftware, VARIANT_TRUE);
    SetTwoPartText(item, notOriginal);
  } else if (context.rhoLoaded && !path.empty() && context.services->RhoFindsFileInfector(path.c_str(), virusName)) {
    SetBoolProperty(item, kItemPropProductAltered, VARIANT_TRUE);
    item->SetFixFlags((allFlags & ~kFlagQuarantine) | kFlagRepairInPlace);
    SplitTwoPartText(notOriginal, name, description);
    name += winsim::FormatW(u"(%s)", virusName.c_str());
    item->SetThreatName(name.c_str());
    item->SetThreatDesc(description.c_str());
    // CheckGameCheatCategory returns early on this property; without it, an engine record's name
    // could replace the one just built with the virus name in brackets.
    SetBoolProperty(item, kItemPropNamingSettled, 1);
  }
}

void CheckGameCheatCategory(IDSScanResultItem* item) {
  if (item == nullptr) return;
  const DWORD threatId = item->GetThreatId();
  if (threatId == 2052 || threatId == 2053 || threatId == 2059) return;
  const DWORD type = item->GetItemType();
  if (type == 6 || type == 7) return;
  if (ItemBoolProperty(item, kItemPropNamingSettled)) return;

  IFileInfo* info = item->GetFileInfo();
  const LONG level = SecurityLevel(item);
  std::u16string name, description;
  bool found = false;
  // The order of the list is the priority, and the first usable name wins. At level 10 a cloud
  // query name is passed over and the search goes on with the next engine.
  for (DWORD engineId : {kEngineIdRho, kEngineIdJol, kEngineIdCloudQuery, kEngineIdCloudVyx, kEngineIdVyx, 100u}) {
    if (!GetEngineRecordText(item, engineId, name, description)) continue;
    // The cloud query's name counts only for judged files and when it is not the generic one.
    if (engineId == kEngineIdCloudQuery && (level < 11 || winsim::EqualsNoCase(name, kGenericTrojanName))) continue;
    found = true;
    break;
  }
  if (found) {
    item->SetThreatName(name.c_str());
    item->SetThreatDesc(description.c_str());
    return;
  }
  // Reached only when no engine supplied a name. If the localised text has no line feed, the whole
  // text serves as the name; the description is not set in either case.
  if (level == 50 && info != nullptr && info->GetResult() == 64) {
    SplitTwoPartText(LangTextGameCheat, name, description);
    item->SetThreatName(name.empty() ? LangTextGameCheat.c_str() : name.c_str());
    return;
  }
  if (level == 70 && TrimWide(TextOrEmpty(item->GetThreatName())).empty()) item->SetThreatName(kGenericTrojanName);
}

void RunPostFilters(IDSScanResultItem* item, const MergeOutcome& outcome, const DecisionContext& context) {
  if (item == nullptr || outcome.cleared) return;
  const DWORD threatId = item->GetThreatId();
  if (threatId != kThreatIdKeepClearMark && item->GetTrustMark() != 0) TakeBack(item);
  // This test runs even when the trust mark has already taken the detection back, so its flag
  // changes and its kill-list record still happen for such an item.
  if (context.recordStoreQueryFlag == 0 && CheckSystemFileDetection(item, outcome.repairAsked, context) == 0)
    TakeBack(item);
  // Levels 70..79 are exempt from both rule-id lists below, but not from the trust mark or the
  // system-file test above.
  const bool seventies = IsLevelInSeventies(item);
  // When the server list is in force, a detection must have its rule id on that list to stay. The
  // next filter works the other way round and drops the ids that are listed.
  if (context.services->ServerListFlag() != 0 && GetItemCategory(item) != 0 &&
      !context.services->IsInIrids(threatId) && !seventies)
    TakeBack(item);
  if (GetItemCategory(item) != 0 && context.services->IsEntDisabledRid(threatId) && !seventies) TakeBack(item);
  if (GetItemCategory(item) != 0) item->SetDetectedMark(1);
  // The winner's category names the item even when a filter took the detection back.
  if (CategoryHasText(outcome.winnerCategory)) item->SetNote1(CategoryDisplayText(outcome.winnerCategory));

  IZorEnumItem* enumItem = item->GetEnumItem();
  if (item->GetItemType() == kItemTypeFile && SourceKindOf(item) == kSourceKindOwnFiles) {
    // The description is read before the final naming can replace it. "abc" with the disk text "E"
    // becomes "abc(Disk E)", stored as a property and not as the threat description.
    const std::u16string note = TextOrEmpty(item->GetThreatDesc()) +
                                winsim::FormatW(u"(Disk %s)", TextOrEmpty(enumItem->GetPath(kEnumTextDisk)).c_str());
    winsim::Variant value{std::u16string_view(note)};
    item->SetProperty(kItemPropRemovableDiskDesc, value.get());
  }
  // The category is not consulted here, so an item whose detection was taken back can still be
  // given a name.
  CheckGameCheatCategory(item);
}

}  // namespace pellan3
