// The list keys of the settings document and the questions answered from them: id sets and
// id-range lists, the extension order list, the VYX filter, the non-PE scan lists, name and path
// pattern lists, and texts handed out as they are.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "config/BlackWhiteRuleTypes.h"
#include "config/PathVariables.h"
#include "config/ServerUrls.h"
#include "config/SettingsXml.h"
#include "core/Base64.h"
#include "core/PathMatchCallback.h"
#include "core/WideText.h"
#include "pellan3/EnumItem.h"
#include "pellan3/ScanResultItem.h"
#include "winsim/codepage.h"
#include "winsim/shlobj.h"
#include "winsim/strings.h"
#include "winsim/sysdir.h"

namespace pellan3 {

namespace {

// LoadLostFiles takes a folder length that reaches this size as a failure, so the longest usable
// path has 519 units plus the terminating null.
constexpr UINT kWindowsFolderUnits = 520;

// `folder` and `name` joined by one backslash.
std::u16string JoinPath(std::u16string folder, std::u16string_view name) {
  // An empty folder gets no separator, so the name comes back alone, and a folder that already
  // ends in a backslash gets no second one. The nested calls in LoadLostFiles rely on this:
  // "C:\Windows" joined with "system32" and then "a.dll" gives "C:\Windows\system32\a.dll".
  if (!folder.empty() && folder.back() != u'\\') folder.push_back(u'\\');
  folder.append(name);
  return folder;
}

// The decoded bytes of the Base64 text of an "ai" element's "c" attribute; empty when it does not
// decode.
std::string DecodeAlText(const std::u16string& text) {
  const std::string narrow = winsim::WideToMultiByte(CP_THREAD_ACP, text);
  // Four Base64 characters hold three bytes. The division rounds up to whole groups and one spare
  // byte is added: 8 characters give 11 / 4 = 2 groups, so 2 * 3 + 1 = 7 bytes for at most 6
  // decoded ones.
  const int size = static_cast<int>((narrow.size() + 3) / 4 * 3 + 1);
  std::string decoded(static_cast<std::size_t>(size), '\0');
  const int length = Base64Decode(narrow.c_str(), reinterpret_cast<BYTE*>(decoded.data()),
                                  static_cast<int>(narrow.size()), size);
  // Cuts the buffer to the bytes really decoded; zero or a negative length leaves an empty text
  // instead of a run of null bytes.
  decoded.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
  return decoded;
}

// The current user's Internet cache folder; empty when the shell cannot tell it.
std::u16string InternetCacheFolder() {
  char16_t folder[MAX_PATH] = {};
  if (FAILED(SHGetFolderPathW(nullptr, CSIDL_INTERNET_CACHE, nullptr, SHGFP_TYPE_CURRENT, folder))) return {};
  return folder;
}

// The texts at `path` split at `separator`.
std::vector<std::u16string> ReadSplitList(IXmlNode* document, const std::u16string& path, char16_t separator) {
  std::vector<std::u16string> list;
  ReadXmlTextList(document, path.c_str(), &list);
  SplitListEntries(&list, separator);
  return list;
}

// Whether the path ends in an extension of the set, compared exactly: an entry counts when it
// begins with a dot, holds no path separator and at most `maxDots` dots, and ends the path (what
// a backward scan of the path's last `maxDots` dots would find).
bool PathHasExactExtension(const char16_t* path, const std::set<std::u16string>& extensions, int maxDots) {
  if (path == nullptr || path[0] == 0) return false;
  const std::u16string_view text(path);
  for (const std::u16string& extension : extensions) {
    // The tests run per entry, so an unsuitable entry is skipped without ending the search. With
    // maxDots 1, ".tar.gz" is passed over for "a.tar.gz", while ".gz" still matches it. Case
    // counts: ".js" does not match "a.JS".
    if (extension.empty() || extension.front() != u'.') continue;
    if (extension.find_first_of(u"\\/") != std::u16string::npos) continue;
    if (std::count(extension.begin(), extension.end(), u'.') > maxDots) continue;
    // The size test must come first: without it the subtraction would wrap for a path shorter than
    // the extension, and substr would throw.
    if (text.size() >= extension.size() && text.substr(text.size() - extension.size()) == extension) return true;
  }
  return false;
}

// The source kind of a typed-source item's enumeration item; 0 when it has none.
DWORD SourceKindOf(IDSScanResultItem* item) {
  IZorEnumItem* enumItem = item->GetEnumItem();
  if (enumItem == nullptr) return 0;
  IAutorunItem* source = nullptr;
  if (FAILED(enumItem->QueryInterface(IID_IAutorunItem, reinterpret_cast<void**>(&source))) || source == nullptr) {
    return 0;
  }
  const DWORD kind = source->GetPosition();
  // QueryInterface handed out a reference of its own, so it is given back here, after the last use
  // of the pointer.
  source->Release();
  return kind;
}

}  // namespace

// ---- Loaders ----

int CBlackWhiteRuleTypes::LoadLostFiles(IXmlNode* document) {
  // Cleared before the Windows folder is asked for, so a failure there returns 0 with an empty
  // list and not the previous one.
  lostFiles.clear();
  char16_t windows[kWindowsFolderUnits] = {};
  const UINT length = GetSystemWindowsDirectoryW(windows, kWindowsFolderUnits);
  // The call returns 0 on failure and the size it needs when the buffer is too small, so a value
  // at or above the buffer size means that no usable path was written.
  if (length == 0 || length >= kWindowsFolderUnits) return 0;
  for (const ComPtr<IXmlNode>& node : SelectXmlNodes(document, XPathFor(document, u"//dsconfig/lostfiles/f").c_str())) {
    const int type = SettingsTextToInt(GetChildText(node.Get(), u"tp").c_str());
    const std::u16string name = GetChildText(node.Get(), u"p");
    if (name.empty()) continue;
    // Type 1 names are relative to system32 and type 2 names to the Windows folder itself; an
    // entry of another type adds nothing.
    if (type == 1) lostFiles.push_back(JoinPath(JoinPath(windows, u"system32"), name));
    if (type == 2) lostFiles.push_back(JoinPath(windows, name));
  }
  return 1;
}

// Entries keep document order, and duplicates are kept too; LookupExtOrder stops at the first
// match, so the earliest one decides. An exception ends the load with 0, and the entries added
// before it stay in the list.
int CBlackWhiteRuleTypes::LoadExtOrders(IXmlNode* document) {
  try {
    extOrders.clear();
    for (const ComPtr<IXmlNode>& node :
         SelectXmlNodes(document, XPathFor(document, u"//dsconfig/extorders/Item").c_str())) {
      std::u16string ext;
      std::u16string order;
      if (!GetElementAttributeText(node.Get(), u"ext", &ext) ||
          !GetElementAttributeText(node.Get(), u"order", &order)) {
        continue;
      }
      extOrders.emplace_back(std::move(ext), SettingsTextToInt(order.c_str()));
    }
    return 1;
  } catch (...) {
    return 0;
  }
}

// Success is 0 here, unlike the loaders that return 1. A missing element gives E_FAIL and leaves
// queryFneIds untouched.
int CBlackWhiteRuleTypes::LoadQueryFne(IXmlNode* document) {
  const std::u16string path = XPathFor(document, u"//dsconfig/queryfne");
  if (!SelectXmlNode(document, path.c_str())) return static_cast<int>(E_FAIL);
  std::u16string text;
  ReadXmlText(document, path.c_str(), &text);
  ParseIdRanges(text.c_str(), &queryFneIds);
  return 0;
}

int CBlackWhiteRuleTypes::LoadAl(IXmlNode* document) {
  for (const ComPtr<IXmlNode>& node : SelectXmlNodes(document, XPathFor(document, u"//dsconfig/al/ai").c_str())) {
    std::u16string ids;
    std::u16string content;
    if (!GetElementAttributeText(node.Get(), u"p", &ids) || !GetElementAttributeText(node.Get(), u"c", &content)) {
      continue;
    }
    // The text is stored before its ids are parsed, because the ids refer to it by index: after
    // the first push the size is 1 and the index 0. A text that does not decode is still stored,
    // as an empty one. Entries are only appended, so indexes handed out earlier stay valid.
    alEntries.push_back(DecodeAlText(content));
    ParseAlIds(ids.c_str(), alEntries.size() - 1, &alIds);
  }
  return 1;
}

int CBlackWhiteRuleTypes::LoadVyxFilter(IXmlNode* document) {
  ReadXmlFlag(document, XPathFor(document, u"//dsconfig/vyxfilter/enable").c_str(), &vyxFilter);
  vyxExtensions.clear();
  vyxExtDepth = 1;
  std::vector<std::u16string> extensions;
  ReadXmlTextList(document, XPathFor(document, u"//dsconfig/vyxfilter/ext").c_str(), &extensions);
  // Keeps the first element's text in its unsplit form for GetVyxFilterExtText; this has to happen
  // before SplitListEntries rewrites the list.
  if (!extensions.empty()) vyxExtText = extensions.front();
  SplitListEntries(&extensions, u'|');
  for (std::u16string& extension : extensions) {
    const int dots = static_cast<int>(std::count(extension.begin(), extension.end(), u'.'));
    // The depth ends as the largest dot count of the entries, and at least 1: ".js|.tar.gz" gives
    // 2. PassesVyxFilter hands it on as maxDots, so no loaded extension is dropped for its dots.
    // The count is taken before the move below empties the text.
    if (dots > vyxExtDepth) vyxExtDepth = dots;
    vyxExtensions.insert(std::move(extension));
  }
  ReadXmlTextList(document, XPathFor(document, u"//dsconfig/vyxfilter/ptn").c_str(), &vyxPathPatterns);
  // The result is the filter's switch, not a success code; the extensions and patterns are loaded
  // even when it is off.
  return vyxFilter;
}

int CBlackWhiteRuleTypes::LoadWdns(IXmlNode* document) {
  std::u16string text;
  ReadXmlText(document, XPathFor(document, u"//dsconfig/wdns").c_str(), &text);
  wdns = std::u16string(TrimWide(text));
  return 1;
}

int CBlackWhiteRuleTypes::LoadScanNonPe(IXmlNode* document) {
  ReadXmlFlag(document, XPathFor(document, u"//dsconfig/scannonpe/enable").c_str(), &scanNonPe);
  nonPeExtensions = ReadSplitList(document, XPathFor(document, u"//dsconfig/scannonpe/ext"), u'|');
  nonPeExcludedFolders = ReadSplitList(document, XPathFor(document, u"//dsconfig/scannonpe/exclude_folder"), u'|');
  // The shell is asked only when there are folders to expand. If it cannot tell the cache folder,
  // the placeholder is replaced by an empty text.
  if (!nonPeExcludedFolders.empty()) {
    const std::u16string cache = InternetCacheFolder();
    for (std::u16string& folder : nonPeExcludedFolders) ReplaceAllInText(&folder, u"%IECache%", cache);
  }
  return 1;
}

int CBlackWhiteRuleTypes::LoadUdiskEng(IXmlNode* document) {
  return ReadXmlFlag(document, XPathFor(document, u"//dsconfig/udiskeng/enable").c_str(), &udiskEngine);
}

// GetFlag runs the server URL load on first use, so this call may load libraries and read
// "dsurls.dat". When the set is skipped, IsInIrids answers 1 for every id instead of consulting
// it.
int CBlackWhiteRuleTypes::LoadIrids(IXmlNode* document) {
  // Only a suite with its localisation library reads the set, and never from an override node.
  if (CServerUrls::Instance().GetFlag() == 0) return 1;
  std::u16string text;
  ReadXmlText(document, u"//dsconfig/irids", &text);
  ParseIdRanges(text.c_str(), &iridsIds);
  return 1;
}

int CBlackWhiteRuleTypes::LoadEntDisableRid(IXmlNode* document) {
  std::u16string text;
  ReadXmlText(document, XPathFor(document, u"//dsconfig/entdisablerid").c_str(), &text);
  ParseIdRanges(text.c_str(), &entDisableRids);
  return 1;
}

// ---- Queries ----

int CBlackWhiteRuleTypes::LookupExtOrder(const char16_t* name, int* order) const {
  // The result tells whether an order list exists, not whether the name was found. With only
  // ".exe" = 5 loaded, ".EXE" gives 1 and order 5, and ".txt" gives 1 and order 0. With an empty
  // list the result is 0 and *order is not written.
  if (extOrders.empty()) return 0;
  if (order != nullptr) *order = 0;
  if (name == nullptr) return 1;
  for (const auto& [ext, value] : extOrders) {
    if (EqualsNoCase(ext, name)) {
      if (order != nullptr) *order = value;
      break;
    }
  }
  return 1;
}

int CBlackWhiteRuleTypes::MatchListA(int id) const { return MatchIdRanges(uatTypes, id); }
int CBlackWhiteRuleTypes::MatchListB(int id) const { return MatchIdRanges(catTypes, id); }
int CBlackWhiteRuleTypes::MatchTpDllType(int id) const { return MatchIdRanges(tpIdList, id); }
int CBlackWhiteRuleTypes::IsQueryFneType(DWORD id) const { return queryFneIds.Contains(id) ? 1 : 0; }
int CBlackWhiteRuleTypes::IsAlType(DWORD id, DWORD /*ignored*/) const { return alIds.Contains(id) ? 1 : 0; }

int CBlackWhiteRuleTypes::IsInIrids(DWORD id) const {
  if (CServerUrls::Instance().GetFlag() == 0) return 1;
  return iridsIds.Contains(id) ? 1 : 0;
}

int CBlackWhiteRuleTypes::IsEntDisabledRid(DWORD id) const {
  // Without the enterprise client no id counts as disabled, whatever LoadEntDisableRid has read.
  if (enterpriseClientPresent == 0) return 0;
  return entDisableRids.Contains(id) ? 1 : 0;
}

int CBlackWhiteRuleTypes::GetStringAt(DWORD index, std::u16string* text) const {
  // An index past the end returns 0 and leaves *text alone, so a caller can count up from 0 until
  // it gets 0. A null text only tests whether the index exists.
  if (index >= qupipsTexts.size()) return 0;
  if (text != nullptr) *text = qupipsTexts[index];
  return 1;
}

std::u16string CBlackWhiteRuleTypes::GetVyxFilterExtText() const { return vyxExtText; }

int CBlackWhiteRuleTypes::GetDnsListText(std::u16string* text) const {
  std::u16string joined;
  for (const std::u16string& server : dnsServers) {
    joined += server;
    joined += u'\n';
  }
  // Taken before the move, which leaves the joined text in an unspecified state. Each server is
  // followed by a line feed, the last one included: "a" and "b" give "a\nb\n".
  const int any = joined.empty() ? 0 : 1;
  if (text != nullptr) *text = std::move(joined);
  return any;
}

int CBlackWhiteRuleTypes::IsNameListed(const char16_t* text) const {
  if (text == nullptr) return 0;
  const std::u16string upper = winsim::ToUpper(text);
  for (const std::u16string& name : extraNames) {
    if (winsim::ToUpper(name) == upper) return 1;
  }
  return 0;
}

int CBlackWhiteRuleTypes::GetScanNonPeLists(std::vector<std::u16string>* extensions,
                                            std::vector<std::u16string>* excludedFolders) const {
  // The lists are copied even when the scan is switched off, so the returned flag has to be
  // checked as well. Either pointer may be null.
  if (extensions != nullptr) *extensions = nonPeExtensions;
  if (excludedFolders != nullptr) *excludedFolders = nonPeExcludedFolders;
  return scanNonPe;
}

// 1 lets the item through; 0 means it was filtered out, or that the item or its path is null. The
// null checks come before the switch test, so they give 0 even with the filter off.
int CBlackWhiteRuleTypes::PassesVyxFilter(IDSScanResultItem* item) const {
  if (item == nullptr) return 0;
  const char16_t* path = item->GetPath();
  if (path == nullptr) return 0;
  if (vyxFilter == 0) return 1;
  const bool listedExtension = PathHasExactExtension(path, vyxExtensions, vyxExtDepth);
  switch (item->GetItemType()) {
    case 1: {
      // Script entries of the start-up lists (source kinds 137 and 138).
      const DWORD kind = SourceKindOf(item);
      // Both conditions must hold to filter the item: kind 137 with a listed extension gives 0,
      // while kind 137 without one, or the kind 0 of an item with no source, gives 1.
      return (kind == 137 || kind == 138) && listedExtension ? 0 : 1;
    }
    // The patterns are tried only when the extension is not listed, and against the path in its
    // own case, since MatchVyxPatterns does not lower it.
    case 4: return listedExtension || MatchVyxPatterns(path, vyxPathPatterns) != 0 ? 0 : 1;
    case 50: return listedExtension ? 0 : 1;
    default: return 1;
  }
}

int CBlackWhiteRuleTypes::IsJolExcludedName(const char16_t* name) const {
  if (name == nullptr) return 0;
  for (const std::u16string& excluded : jolExcludedNames) {
    if (EqualsNoCase(excluded, name)) return 1;
  }
  return 0;
}

int CBlackWhiteRuleTypes::IsPackageExcluded(const char16_t* path) const {
  if (path == nullptr) return 0;
  return MatchPathPatterns(path, packageExclusions);
}

int MatchVyxPatterns(const char16_t* path, const std::vector<std::u16string>& patterns) {
  if (path == nullptr) return 0;
  for (const std::u16string& pattern : patterns) {
    // The callback is read again for each pattern, so a change during the loop takes effect at the
    // next one. While none is set, nothing matches and the result is 0.
    const PathMatchCallback match = GetPathMatchCallbackSlot()->load();
    if (match != nullptr && match(path, pattern.c_str()) != 0) return 1;
  }
  return 0;
}

int MatchPathPatterns(const char16_t* path, const std::vector<std::u16string>& patterns) {
  if (path == nullptr) return 0;
  // Only the path is lowered, not the patterns, so a pattern written with capitals depends on how
  // the callback treats case. The local text has to outlive the call, which works on its pointer.
  const std::u16string lower = winsim::ToLower(path);
  return MatchVyxPatterns(lower.c_str(), patterns);
}

}  // namespace pellan3
