/*
 * Decides whether a scanned item gets query extension fields and writes them into its second
 * tagged text. BuildQueryExtFields first sorts out the items that do not qualify, then assembles a
 * field list in a fixed order: entry text or position, version texts, folder snapshot. Start-up
 * entries that fail the first test get the smaller set from BuildAutorunFields instead. The
 * helpers keep no state between calls.
 */
#include "report/QueryExtension.h"

#include <algorithm>
#include <string>

#include "config/BlackWhiteRuleTypes.h"
#include "core/ItemQueries.h"
#include "report/FieldList.h"
#include "report/FileInfoRecord.h"
#include "report/FolderSnapshot.h"
#include "report/TaggedRecord.h"
#include "report/UnusualServiceImage.h"
#include "winsim/oleaut.h"

namespace pellan3 {
namespace {

constexpr DWORD kItemTypeAutorun = 1;
constexpr DWORD kItemTypeInfoRecord = 7;

// The key of the autorun fields' position field.
constexpr char16_t kAutorunPositionKey[] = u"atpos";

// Field keys of the version texts, in VersionTexts order.
constexpr const char16_t* kVersionFieldKeys[6] = {u"fv", u"fd", u"fin", u"fcn", u"fofn", u"fpn"};

// The digest a large file without MD5 is queried by: fifteen zero bytes and 0x01.
constexpr BYTE kLargeFilePlaceholderMd5[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// Sets the placeholder when the digest cannot be read or is all zero; an existing MD5 stays as it
// is.
void MarkMissingMd5(IFileInfo* info) {
  BYTE md5[16] = {};
  DWORD size = sizeof(md5);
  if (info->GetDigest(kDigestMd5, md5, &size) == S_OK &&
      std::any_of(std::begin(md5), std::end(md5), [](BYTE b) { return b != 0; })) {
    return;
  }
  info->SetBytes(kDigestMd5, kLargeFilePlaceholderMd5, sizeof(kLargeFilePlaceholderMd5));
}

}  // namespace

void AppendVersionFields(const VersionTexts& versions, FieldList& fields) {
  // Keys are picked by index, so kVersionFieldKeys must keep the order and length of
  // VersionTexts::texts.
  for (std::size_t i = 0; i < versions.texts.size(); ++i) {
    if (!versions.texts[i].empty()) fields.Field(kVersionFieldKeys[i], SanitizedLogField(versions.texts[i]));
  }
}

bool ReadEntryText(IAutorunItem* entry, DWORD id, std::u16string* text) {
  if (entry == nullptr || text == nullptr) return false;
  winsim::Variant value;
  if (entry->GetProperty(id, value.get()) != S_OK || value.type() != VT_BSTR) return false;
  const BSTR bstr = value->bstrVal;
  // The length comes from the BSTR itself, so embedded null characters are kept.
  text->assign(bstr != nullptr ? bstr : u"", bstr != nullptr ? SysStringLen(bstr) : 0);
  return true;
}

std::u16string PositionField(DWORD itemType, IAutorunItem* entry) {
  switch (itemType) {
    case kItemTypeAutorun:
      return entry != nullptr ? FieldList().FieldUnsigned(u"pos", entry->GetPosition()).Text() : std::u16string();
    case 4:
      return u"pos:10003||";
    case 5:
      return u"pos:10001||";
    case 6:
      return u"pos:10002||";
    default:
      return {};
  }
}

void BuildAutorunFields(IFileInfo* info, IAutorunItem* entry) {
  if (info == nullptr || entry == nullptr) return;
  // The list starts from the present text, so writing it back keeps the earlier fields.
  FieldList fields(info->GetTaggedInfo2() != nullptr ? info->GetTaggedInfo2() : u"");
  // An item that comes back to the cloud engine (dispatched again) already carries them.
  if (fields.HasField(kAutorunPositionKey)) return;
  fields.Field(kAutorunPositionKey, static_cast<LONG>(entry->GetPosition()));
  if (IsImage64(info->GetPath())) fields.Append(u"fx64:1||");
  info->SetTaggedInfo2(fields.Text().c_str());
}

// The result 1 is a success code to SUCCEEDED, so a caller has to compare with S_OK to learn
// whether query fields are present.
HRESULT BuildQueryExtFields(IDSScanResultItem* item) {
  if (item == nullptr) return E_FAIL;
  IFileInfo* info = item->GetFileInfo();
  if (info == nullptr) return E_FAIL;
  const bool kindNine = GetRecordKind(info) == kFileKindLarge;
  const DWORD itemType = item->GetItemType();
  // This type is only checked for text it already carries; nothing is written to it.
  if (itemType == kItemTypeInfoRecord) {
    const LPCWSTR existing = info->GetTaggedInfo2();
    return existing != nullptr && existing[0] != 0 ? S_OK : 1;
  }

  ComPtr<IAutorunItem> entry;
  QueryItemInterfaceAndGet(item, entry);
  std::u16string propertyText;
  bool hasPropertyText = false;
  bool versionWanted = false;
  if (itemType == kItemTypeAutorun && entry) {
    // A start-up entry goes on if its position is listed, its file is of the large kind or its
    // service image is unusual. One such reason is enough.
    const bool listed = CBlackWhiteRuleTypes::Instance().MatchListB(static_cast<int>(entry->GetPosition())) != 0;
    if (!listed && !kindNine && !IsUnusualServiceImage(entry.Get(), false)) {
      BuildAutorunFields(info, entry.Get());
      return 1;
    }
    hasPropertyText = ReadEntryText(entry.Get(), kAutorunPropQueryFields, &propertyText);
    // Other than for large files, an entry that passed the test above still needs its own field
    // text, or it gets no fields at all.
    if (hasPropertyText) {
      versionWanted = true;
    } else if (!kindNine) {
      return 1;
    }
  } else if (!kindNine) {
    return 1;
  }

  if (kindNine) {
    MarkMissingMd5(info);
    versionWanted = true;
  }
  // Entry text takes the place of the position field even when it is empty. Types 4 to 6 reach
  // this line only as large files, since the others have returned 1 by now.
  FieldList fields(hasPropertyText ? propertyText : PositionField(itemType, entry.Get()));
  const LPCWSTR path = item->GetPath();
  VersionTexts versions;
  if (versionWanted && ReadVersionTexts(path, kQueryFieldVersionChars, &versions))
    AppendVersionFields(versions, fields);
  if (GetExecutableMark(info) != 0 && path != nullptr) {
    std::u16string snapshot;
    FolderSnapshot().Build(path, &snapshot, kSnapshotFields);
    fields.Append(snapshot);
  }
  // Unlike in BuildAutorunFields, the list was not started from the text the item held before.
  info->SetTaggedInfo2(fields.Text().c_str());
  return S_OK;
}

}  // namespace pellan3
