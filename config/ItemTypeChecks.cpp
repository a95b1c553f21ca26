/*
 * Answers yes-or-no questions about scan items, as 1 or 0, from their source kind, path, file
 * information and the interfaces they offer. ItemNeedsExtraEngine is the combined decision: it
 * applies the exclusion test, then the shortcut and script-mismatch checks, and finally the source
 * kind. The other item checks stand on their own. An interface the item does not offer leads to 0
 * rather than an error, and no state is kept between calls.
 */
#include "config/ItemTypeChecks.h"

#include <algorithm>
#include <iterator>
#include <string_view>

#include "core/ItemQueries.h"
#include "core/WideText.h"
#include "pellan3/FileInfo.h"
#include "pellan3/ItemInterfaces.h"
#include "winsim/oleaut.h"

namespace pellan3 {
namespace {

constexpr std::u16string_view kScriptExtensions[] = {
    u".bat", u".cmd", u".pif", u".vbs", u".js",  u".php", u".pl",  u".py",  u".pyc",
    u".reg", u".scf", u".scr", u".tcl", u".trk", u".xlm", u".xlv", u".xnk", u".rb",
    u".lua", u".jsp", u".jse", u".nsp", u".vbe", u".wsf", u".wsh", u".msi",
};
static_assert(std::size(kScriptExtensions) == 26);

// Not a closed range: 141 to 143 are left out.
constexpr DWORD kScriptKinds[] = {137, 138, 139, 140, 144, 145};

bool IsScriptKind(DWORD kind) { return std::find(std::begin(kScriptKinds), std::end(kScriptKinds), kind) != std::end(kScriptKinds); }

std::u16string_view TextOf(LPCWSTR text) { return text != nullptr ? std::u16string_view(text) : std::u16string_view(); }

// Not 0 when the item is excluded from further engines; an item without file information is not.
bool IsExcluded(IDSScanResultItem* item) {
  IFileInfo* info = item->GetFileInfo();
  return info != nullptr && info->GetValue30() != 0;
}

}  // namespace

// The folder part is cut off first, so the dot in "C:\a.b\run" does not count. Only the last
// extension matters: "x.txt.js" is tested as ".js", and a bare ".bat" matches too.
int IsScriptExtension(LPCWSTR text) {
  const std::u16string_view whole = TextOf(text);
  const std::size_t nameStart = whole.find_last_of(u"\\/");
  const std::u16string_view name = nameStart == std::u16string_view::npos ? whole : whole.substr(nameStart + 1);
  const std::size_t dot = name.rfind(u'.');
  if (dot == std::u16string_view::npos) return 0;
  const std::u16string_view extension = name.substr(dot);
  for (std::u16string_view candidate : kScriptExtensions) {
    if (EqualsNoCase(extension, candidate)) return 1;
  }
  return 0;
}

// *inSet reports the kind separately from the answer: a script kind whose name equals its path
// gives 0 with *inSet at 1. With the name "tool" and the path "C:\x\run.vbs" the answer is 1.
int IsScriptTypeMismatch(IAutorunItem* source, int* inSet) {
  if (inSet != nullptr) *inSet = 0;
  if (source == nullptr || !IsScriptKind(source->GetPosition())) return 0;
  if (inSet != nullptr) *inSet = 1;
  LPCWSTR second = source->GetFilePath();
  if (EqualsNoCase(TextOf(source->GetName()), TextOf(second))) return 0;
  return IsScriptExtension(second);
}

int IsShortcutItem(IDSScanResultItem* item) {
  ComPtr<IAutorunItem> source;
  if (!QueryItemInterfaceAndGet(item, source) || source->GetPosition() != kSourceKindShortcut) return 0;
  return EndsWithNoCase(TextOf(item->GetPath()), u".lnk") ? 1 : 0;
}

int ItemNeedsExtraEngine(IDSScanResultItem* item, int honourExclusion) {
  ComPtr<IAutorunItem> source;
  if (!QueryItemInterfaceAndGet(item, source) || item->GetFileInfo() == nullptr) return 0;
  if (honourExclusion != 0 && IsExcluded(item)) return 0;
  if (IsShortcutItem(item) != 0) return 1;
  if (IsScriptTypeMismatch(source.Get(), nullptr) != 0) return 1;
  const DWORD kind = source->GetPosition();
  // Script kinds that passed neither check above end in 0 here.
  return !IsScriptKind(kind) && kind != kSourceKindNeverOutside ? 1 : 0;
}

int CheckItemFileInfo(IDSScanResultItem* item, int honourExclusion) {
  if (item == nullptr || item->GetItemType() != 4) return 0;
  ComPtr<IFilePathItem> filePath;
  if (!QueryEnumItemInterface(item, IID_IFilePathItem, filePath)) return 0;
  // Missing file information counts as not excluded, so such an item goes on to the flag test,
  // whereas ItemNeedsExtraEngine turns it down.
  if (honourExclusion != 0 && IsExcluded(item)) return 0;
  return (filePath->GetFlags() & kFilePathFlagHiddenEntry) != 0 ? 1 : 0;
}

int PackageItemHasFlag(IDSScanResultItem* item) {
  ComPtr<IPackageItem> package;
  if (!QueryEnumItemInterface(item, IID_IPackageItem, package)) return 0;
  VARIANT value;
  VariantInit(&value);
  value.vt = VT_BOOL;
  value.boolVal = VARIANT_FALSE;
  const HRESULT hr = package->GetProperty(kPackagePropFlagged, &value);
  // The type is tested again because the call may have replaced it. This must be worked out before
  // VariantClear, which empties the value.
  const bool flagged = SUCCEEDED(hr) && value.vt == VT_BOOL && value.boolVal != VARIANT_FALSE;
  VariantClear(&value);
  return flagged ? 1 : 0;
}

int IsLargeFileItem(IDSScanResultItem* item) {
  ComPtr<ILargeFileItem> large;
  return QueryEnumItemInterface(item, IID_ILargeFileItem, large) ? 1 : 0;
}

// Here a non-zero GetValue30 is required, while the checks above treat it as a reason to answer 0.
int IsMarkedLargeItem(IDSScanResultItem* item) {
  IFileInfo* info = item != nullptr ? item->GetFileInfo() : nullptr;
  return info != nullptr && info->GetValue30() != 0 && info->GetFileKind() == kFileKindLarge ? 1 : 0;
}

}  // namespace pellan3
