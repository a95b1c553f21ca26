// Host report texts: category strings, repair action lists, sizes and item tests.
#include "report/HostReportTexts.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <vector>
#include <string_view>

#include "core/FileFacts.h"
#include "core/FormatBounded.h"
#include "core/ItemQueries.h"
#include "core/LocalisedTexts.h"
#include "core/RegistryText.h"
#include "pellan3/ComPtr.h"
#include "pellan3/EnumItem.h"
#include "pellan3/FileInfo.h"
#include "pellan3/ScanResultItem.h"
#include "winsim/file.h"
#include "winsim/format.h"
#include "winsim/oleaut.h"
#include "winsim/strings.h"

namespace pellan3 {
namespace {

// Resource ids of the category texts, by category (0 = no text of its own).
constexpr UINT kCategoryTextIds[kCategoryLast + 1] = {
    0,     12071, 12061, 12148, 12067, 12031, 12050, 12102, 12179, 12057,
    12068, 12081, 12037, 12104, 0,     0,     12208, 12209, 12210, 12211,
};

constexpr char16_t kActionSeparator[] = u"、";
constexpr DWORD kForcedRemovalOutcomeProperty = 1100;
constexpr DWORD kThreatIdContainerMember = 2046;
constexpr DWORD kThreatIdSignedCheck = 2045;
constexpr DWORD kCategoryNoStartDriver = 8;
constexpr DWORD kItemTypeTypedSource = 1;
constexpr DWORD kItemTypePath = 100;
constexpr DWORD kAutorunPropText = 1;
constexpr DWORD kAutorunPropDescription1 = 4;
constexpr DWORD kAutorunPropDescription2 = 5;

HostReportTexts* LoadTexts() {
  // Never freed: items keep pointers to the category texts as their threat class, so the texts
  // must stay where they are for the life of the process.
  auto* texts = new HostReportTexts;
  // Each row below pairs a member of the new table with its resource id, so another single text
  // needs only a member and a row.
  const CMLangTxt& lang = GetLangText();
  const struct {
    std::u16string* field;
    UINT id;
  } kTexts[] = {
      {&texts->restoreAutorun, 12055}, {&texts->restoreFile, 12054},   {&texts->disableAutorun, 12103},
      {&texts->forcedRemoval, 12166},  {&texts->succeeded, 12167},     {&texts->failed, 12168},
      {&texts->endProcess, 12109},     {&texts->rescueKit, 12198},     {&texts->afterRestart, 12199},
      {&texts->repairAutorun, 12021},  {&texts->repairDns, 12191},     {&texts->repairFile, 12022},
      {&texts->clearFile, 12086},      {&texts->quarantineFile, 12146}, {&texts->defaultValue, 12170},
      {&texts->bytes, 12183},
  };
  for (const auto& text : kTexts) lang.GetString(*text.field, text.id);
  // Categories whose id is 0 keep an empty string, and CategoryHasText stops the other functions
  // from using it.
  for (DWORD category = 1; category <= kCategoryLast; ++category) {
    if (kCategoryTextIds[category] != 0) lang.GetString(texts->category[category], kCategoryTextIds[category]);
  }
  return texts;
}

std::u16string_view TextOf(LPCWSTR text) { return text != nullptr ? std::u16string_view(text) : std::u16string_view(); }

bool EqualNoCase(LPCWSTR a, LPCWSTR b) {
  // A null text counts as empty, so an absent value and an empty one compare equal.
  return _wcsicmp(a != nullptr ? a : u"", b != nullptr ? b : u"") == 0;
}

// True when the full form of `path` begins with a drive letter and its colon.
bool PathHasDrivePart(LPCWSTR path) {
  if (path == nullptr || path[0] == u'\0') return false;
  char16_t full[kReportPathChars * 2] = {};
  const DWORD length = GetFullPathNameW(path, static_cast<DWORD>(std::size(full)), full, nullptr);
  // GetFullPathNameW answers 0 on failure and the needed size when the buffer is too small, and
  // both count as no drive.
  if (length == 0 || length >= std::size(full)) return false;
  // A relative path is completed from the current directory first, so it passes when that lies on
  // a drive. A network path has a backslash as its second character and fails.
  return full[1] == u':' && ((full[0] >= u'A' && full[0] <= u'Z') || (full[0] >= u'a' && full[0] <= u'z'));
}

// The text after the forced-removal action: success or failure as the package entry reports it.
std::u16string_view ForcedRemovalOutcome(IDSScanResultItem* item, const HostReportTexts& texts) {
  ComPtr<IDsUnknown> package;
  if (!QueryEnumItemInterface(item, IID_IPackageItem2, package)) return {};
  VARIANT value;
  VariantInit(&value);
  if (FAILED(package->GetProperty(kForcedRemovalOutcomeProperty, &value))) {
    VariantClear(&value);
    return {};
  }
  // The start value matches no outcome below, so a property of another type adds no text.
  LONG outcome = -1;
  switch (value.vt) {
    case VT_I4: case VT_INT: outcome = value.lVal; break;
    case VT_UI4: case VT_UINT: outcome = static_cast<LONG>(value.ulVal); break;
    default: break;
  }
  // The number has been copied out by now, so the variant can be released before it is judged.
  VariantClear(&value);
  if (outcome == 0 || outcome == 1) return texts.succeeded;
  if (outcome == 2) return texts.failed;
  return {};
}

// The start-up entry's text property `id`; empty when it has none.
std::u16string AutorunText(IAutorunItem* entry, DWORD id) {
  VARIANT value;
  VariantInit(&value);
  std::u16string text;
  if (SUCCEEDED(entry->GetProperty(id, &value)) && value.vt == VT_BSTR && value.bstrVal != nullptr) {
    // The text is copied by its stored length while the variant still owns the string, which the
    // clear below frees.
    text.assign(value.bstrVal, SysStringLen(value.bstrVal));
  }
  VariantClear(&value);
  return text;
}

bool SameStartupEntry(IDSScanResultItem* a, IDSScanResultItem* b) {
  ComPtr<IAutorunItem> first;
  ComPtr<IAutorunItem> second;
  // Both items must supply a start-up entry. Two items without one are not treated as the same.
  if (!QueryItemInterfaceAndGet(a, first) || !QueryItemInterfaceAndGet(b, second)) return false;
  if (first->GetPosition() != second->GetPosition()) return false;
  // The texts are compared without case, and AutorunText gives an empty text for a missing
  // property, so two entries that both lack it still match.
  for (DWORD id : {kAutorunPropDescription1, kAutorunPropDescription2}) {
    if (_wcsicmp(AutorunText(first.Get(), id).c_str(), AutorunText(second.Get(), id).c_str()) != 0) return false;
  }
  return EqualNoCase(first->GetValueData(), second->GetValueData()) &&
         EqualNoCase(first->GetValueName(), second->GetValueName()) &&
         EqualNoCase(first->GetKeyPath(), second->GetKeyPath());
}

}  // namespace

namespace {
std::once_flag textsOnce;
// Atomic because ReloadHostReportTexts can exchange the table after the first load.
std::atomic<HostReportTexts*> loadedTexts{nullptr};
}  // namespace

const HostReportTexts& GetModuleState() {
  // Threads that arrive during the first load wait for it to finish, so the pointer read below is
  // set. A reference handed out earlier stays usable after a reload, since the old table is kept.
  std::call_once(textsOnce, [] { loadedTexts.store(LoadTexts()); });
  return *loadedTexts.load();
}

namespace testing {
void ReloadHostReportTexts() {
  // The old table stays (items made before may point into it), kept where the leak checker sees it.
  static std::vector<HostReportTexts*>* retired = new std::vector<HostReportTexts*>;
  // Uses up the once flag, so that a later first call of GetModuleState does not load again and
  // overwrite the table stored here.
  std::call_once(textsOnce, [] {});
  // The exchange gives null when no table had been loaded yet, and then there is nothing to keep.
  if (HostReportTexts* old = loadedTexts.exchange(LoadTexts())) retired->push_back(old);
}
}  // namespace testing

// The range test must come first, as it guards the index into the table.
bool CategoryHasText(DWORD category) { return category <= kCategoryLast && kCategoryTextIds[category] != 0; }

LPCWSTR CategoryDisplayText(DWORD category) {
  const HostReportTexts& texts = GetModuleState();
  // A category beyond the table or without a text of its own, such as 14, shows the default
  // category's text. The pointer stays valid because the tables are not freed.
  return texts.category[CategoryHasText(category) ? category : kCategoryDefault].c_str();
}

DWORD ItemCategory(IDSScanResultItem* item) {
  if (item == nullptr) return kCategoryClean;
  LPCWSTR threatClass = item->GetThreatClass();
  if (threatClass == nullptr) return kCategoryClean;
  const HostReportTexts& texts = GetModuleState();
  for (DWORD category = 1; category <= kCategoryLast; ++category) {
    // The address is compared before the content, so an item pointing at a table text gets exactly
    // that category even if two categories share the same wording.
    if (CategoryHasText(category) && texts.category[category].c_str() == threatClass) return category;
  }
  for (DWORD category = 1; category <= kCategoryLast; ++category) {
    // Finds classes whose text is stored elsewhere, for instance in a table replaced by a reload.
    // Empty table texts are skipped, as an empty class would otherwise match a text that did not
    // load.
    if (CategoryHasText(category) && !texts.category[category].empty() && texts.category[category] == threatClass) {
      return category;
    }
  }
  return kCategoryDefault;
}

BOOL GetCategoryDisplayStrings(IDSScanResultItem* item, DWORD category, LPCWSTR* text, LPCWSTR* action,
                               LPCWSTR* text2) {
  if (item == nullptr) return 0;
  const HostReportTexts& texts = GetModuleState();
  LPCWSTR name = CategoryDisplayText(category);
  const DWORD flags = item->GetFixFlags();
  // The flags are compared as a whole, not bit by bit: an item with one of these flags and any
  // other flag beside it gets the file text.
  LPCWSTR actionText = (flags == kFixDisableAutorun || flags == kFixRepairAutorun) ? texts.restoreAutorun.c_str()
                                                                                   : texts.restoreFile.c_str();
  // Each output is optional, and both text outputs receive the same pointer.
  if (text != nullptr) *text = name;
  if (action != nullptr) *action = actionText;
  if (text2 != nullptr) *text2 = name;
  return 1;
}

BOOL SetItemCategoryDisplayString(IDSScanResultItem* item, DWORD category) {
  // Unlike CategoryDisplayText there is no fallback here: a category without a text of its own is
  // refused and the item keeps its class.
  if (item == nullptr || !CategoryHasText(category)) return 0;
  const std::u16string& text = GetModuleState().category[category];
  // A text that loaded empty is not set, yet the call still answers 1.
  if (!text.empty()) item->SetThreatClass(text.c_str());
  return 1;
}

BOOL BuildFixActionText(IDSScanResultItem* item, DWORD extraFlags, char16_t* out) {
  if (item == nullptr || out == nullptr) return 0;
  // A clean item succeeds with an empty text, whatever flags it or the caller gives.
  if (ItemCategory(item) == kCategoryClean) {
    out[0] = u'\0';
    return 1;
  }
  const HostReportTexts& texts = GetModuleState();
  // The extra flags count for this text only and are not written back to the item.
  DWORD flags = item->GetFixFlags() | extraFlags;
  std::u16string list;
  auto append = [&list](std::u16string_view text) {
    if (!list.empty()) list += kActionSeparator;
    list += text;
  };
  // Each action row consumes its bit, so a later row never repeats what an earlier one named.
  auto take = [&flags](DWORD bit) {
    const bool set = (flags & bit) != 0;
    flags &= ~bit;
    return set;
  };
  // Disabling is named only when no repair or replacement is planned. With the disable and
  // repair-autorun bits both set, the list holds just the repair text.
  if ((flags & kFixDisableAutorun) != 0 && (flags & (kFixReplaceSystemFile | kFixRepairInPlace | kFixRepairAutorun)) == 0) {
    append(texts.disableAutorun);
  }
  flags &= ~kFixDisableAutorun;
  if (take(kFixForcedRemoval)) {
    append(texts.forcedRemoval);
    // The outcome is added without a separator because it belongs to the action named just before
    // it.
    list += ForcedRemovalOutcome(item, texts);
  }
  if (take(kFixEndProcess)) append(texts.endProcess);
  if (take(kFixRescueKit)) append(texts.rescueKit);
  if (take(kFixAfterRestart)) append(texts.afterRestart);
  if (take(kFixRepairAutorun)) append(texts.repairAutorun);
  if (take(kFixRepairDns)) append(texts.repairDns);
  // One file action at most is named, and repair outranks clearing and quarantine. Nothing reads
  // the bits afterwards, so they are tested without being consumed.
  if ((flags & (kFixReplaceSystemFile | kFixRepairInPlace | kFixRepairFile)) != 0) {
    append(texts.repairFile);
  } else if ((flags & (kFixClearFile | kFixQuarantine)) != 0) {
    // Both flags lead to the same choice, which depends on the path: the clear text for a path on
    // a drive letter, the quarantine text for anything else.
    append(PathHasDrivePart(item->GetPath()) ? texts.clearFile : texts.quarantineFile);
  }
  // The caller's buffer must have room for kFixActionTextChars characters.
  FormatBoundedF(out, kFixActionTextChars, u"%s", list.c_str());
  return 1;
}

BOOL GetItemLinkedDisplayText(IDSScanResultItem* item, char16_t* out) {
  if (out == nullptr) return 0;
  out[0] = u'\0';
  ComPtr<IAutorunItem> entry;
  if (!QueryItemInterfaceAndGet(item, entry)) return 0;
  const DWORD threatId = item->GetThreatId();
  // Only these three threat ids have a linked text. For others the output stays empty.
  if (threatId != 2011 && threatId != 2028 && threatId != 2029) return 0;
  VARIANT value;
  VariantInit(&value);
  if (SUCCEEDED(entry->GetProperty(kAutorunPropText, &value)) && value.vt == VT_BSTR) {
    // A text too long for the buffer is not shown cut off: the output is emptied again and the
    // call answers 0.
    const HRESULT copied = StringCchCopyW(out, kReportPathChars, value.bstrVal != nullptr ? value.bstrVal : u"");
    VariantClear(&value);
    if (FAILED(copied)) {
      out[0] = u'\0';
      return 0;
    }
  } else {
    VariantClear(&value);
  }
  // The value data is the second choice, used when the property gave no text and the entry names
  // both a root key and a key path.
  if (out[0] == u'\0' && entry->GetRootKey() != nullptr && !TextOf(entry->GetKeyPath()).empty()) {
    if (FAILED(StringCchCopyW(out, kReportPathChars, entry->GetValueData() != nullptr ? entry->GetValueData() : u""))) {
      out[0] = u'\0';
      return 0;
    }
  }
  return out[0] != u'\0' ? 1 : 0;
}

BOOL CompareScanItems(IDSScanResultItem* a, IDSScanResultItem* b) {
  // Two null items do not count as equal.
  if (a == nullptr || b == nullptr) return 0;
  const DWORD type = a->GetItemType();
  if (type != b->GetItemType() || a->GetFixFlags() != b->GetFixFlags()) return 0;
  if (type == kItemTypeTypedSource) return SameStartupEntry(a, b) ? 1 : 0;
  if (type == kItemTypePath) return EqualNoCase(a->GetPath(), b->GetPath()) ? 1 : 0;
  // Items of any other type are never reported as the same, not even an item compared with itself.
  return 0;
}

HRESULT FormatContainerMemberPath(IDSScanResultItem* item, char16_t* out) {
  if (item == nullptr || out == nullptr) return E_INVALIDARG;
  ComPtr<IAutorunItem> entry;
  // The start-up entry is queried only for this threat id. If any of the conditions fails, the
  // plain item path is copied instead.
  if (item->GetThreatId() == kThreatIdContainerMember && QueryItemInterfaceAndGet(item, entry) &&
      entry->GetRootKey() != nullptr) {
    LPCWSTR valueName = entry->GetValueName();
    // A value without a name appears under the localised default name, so the brackets are not
    // left empty.
    if (valueName == nullptr || valueName[0] == u'\0') valueName = GetModuleState().defaultValue.c_str();
    return FormatBoundedF(out, kReportPathChars, u"%s\\%s\\[%s]", RegistryRootName(entry->GetRootKey()),
                          entry->GetKeyPath() != nullptr ? entry->GetKeyPath() : u"", valueName);
  }
  return StringCchCopyW(out, kReportPathChars, item->GetPath() != nullptr ? item->GetPath() : u"");
}

void FormatFileSize(char16_t* out, ULONGLONG size) {
  if (out == nullptr) return;
  if (size < 1024) {
    // The value is below 1024 here, so the cast to int loses nothing.
    FormatBoundedF(out, kReportPathChars, u"%d%s", static_cast<int>(size), u"B");
    return;
  }
  // The factor is 1/1024 and is exact in binary, so the scaling adds no rounding of its own: 1536
  // bytes become 1.5.
  double value = static_cast<double>(size) * 0.0009765625;
  if (value < 1024) {
    char16_t work[64] = {};
    FormatBoundedF(work, std::size(work), u"%.1f", value);
    std::u16string text(work);
    const std::size_t point = text.rfind(u'.');
    // A zero decimal is cut off in this range only: 2048 bytes read "2K" and 1536 read "1.5K",
    // while 1572864 bytes keep both decimals as "1.50M".
    if (point != std::u16string::npos && _wtoi(text.c_str() + point + 1) == 0) text.resize(point);
    FormatBoundedF(out, kReportPathChars, u"%s%s", text.c_str(), u"K");
    return;
  }
  value *= 0.0009765625;
  if (value < 1024) {
    FormatBoundedF(out, kReportPathChars, u"%.2f%s", value, u"M");
    return;
  }
  // The last unit has no upper end, so 1024 times 1 GiB reads "1024.00G".
  FormatBoundedF(out, kReportPathChars, u"%.2f%s", value * 0.0009765625, u"G");
}

std::u16string FormatFileSize(ULONGLONG size) {
  // The other overload writes up to kReportPathChars characters, so the buffer must have that
  // size.
  char16_t text[kReportPathChars] = {};
  FormatFileSize(text, size);
  return text;
}

std::u16string FormatByteCount(ULONGLONG size) {
  char digits[32] = {};
  // The largest 64-bit value has 20 digits, which fit with the terminator.
  std::snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(size));
  const std::string_view all(digits);
  std::u16string grouped;
  for (std::size_t i = 0; i < all.size(); ++i) {
    grouped += static_cast<char16_t>(all[i]);
    const std::size_t right = all.size() - i - 1;
    // A comma goes in when a multiple of three digits is still to come: in 1234567 six remain
    // after the 1 and three after the 4, giving "1,234,567". Nothing remains after the last digit,
    // so no comma ends the number.
    if (right > 0 && right % 3 == 0) grouped += u',';
  }
  return u"(" + grouped + u" " + GetModuleState().bytes + u")";
}

HRESULT GetItemResultState(IDSScanResultItem* item, DWORD* flag) {
  if (item == nullptr || flag == nullptr) return E_INVALIDARG;
  IFileInfo* info = item->GetFileInfo();
  // Without file information the call fails and the caller's flag keeps its old value.
  if (info == nullptr) return E_INVALIDARG;
  *flag = 1;
  if (item->GetThreatId() == kThreatIdSignedCheck) {
    const LONG level = info->GetSecLevel();
    // Levels 10 to 29 clear the flag at once. Other levels below 50 clear it only when signer
    // details are found, so level 30 depends on the signer, while level 60 keeps the flag at 1
    // without a lookup.
    if (level >= 10 && level <= 29) {
      *flag = 0;
    } else if (level < 50 && GetFileSignerDetails(info->GetPath(), nullptr)) {
      *flag = 0;
    }
  }
  // Comes last and applies to every threat id, so this category clears the flag whatever was
  // decided above.
  if (ItemCategory(item) == kCategoryNoStartDriver) *flag = 0;
  return S_OK;
}

}  // namespace pellan3
