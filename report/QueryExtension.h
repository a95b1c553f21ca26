// The extension fields the cloud engines put into an item's second tagged text before it is
// queried: the start-up position or the entry's own field text, the version texts, the folder
// snapshot, and the autorun fields. Stateless: each call writes only the item it is given, on
// whichever engine or scan thread works on that item.
#pragma once

#include <string>

#include "pellan3/EnumItem.h"
#include "pellan3/FileInfo.h"
#include "pellan3/ScanResultItem.h"
#include "report/FieldList.h"
#include "report/FileInfoRecord.h"
#include "winsim/types.h"

namespace pellan3 {

// Entry properties (VT_BSTR) of a start-up entry: the text a rule-log line starts with, and a
// ready field list for the query.
inline constexpr DWORD kAutorunPropLogText = 4;
inline constexpr DWORD kAutorunPropQueryFields = 5;

// Appends one field per non-empty version text, cleaned with SanitizeLogField: "fv:", "fd:",
// "fin:", "fcn:", "fofn:", "fpn:".
void AppendVersionFields(const VersionTexts& versions, FieldList& fields);

// Entry property `id` as text: true when the entry answers it with S_OK as a VT_BSTR (a null BSTR
// as the empty text); false otherwise (*text untouched) or for a null entry or text.
bool ReadEntryText(IAutorunItem* entry, DWORD id, std::u16string* text);

// The position field of an item without entry field text: type 1 the entry's position (only with
// an entry), 4 "pos:10003||", 5 "pos:10001||", 6 "pos:10002||", other types the empty text.
std::u16string PositionField(DWORD itemType, IAutorunItem* entry);

// Appends "atpos:%d||" with the entry's position and, when the base library reports the file's
// image as 64-bit, "fx64:1||" to the item's second tagged text. Does nothing when either is null
// or when the text holds an "atpos" field already (the fields were appended before).
void BuildAutorunFields(IFileInfo* info, IAutorunItem* entry);

// Writes the item's query extension fields into its second tagged text. 0 when the text holds
// query fields afterwards; 1 when the item gets none (the text is then left alone, except for the
// autorun fields of a start-up entry that qualifies for nothing else); E_FAIL (0x80004005) for a
// null item or one without file information. A large-file item (record kind 9) whose MD5 is all
// zero gets the MD5 of fifteen zero bytes and a final 0x01 so that the service can tell it apart.
HRESULT BuildQueryExtFields(IDSScanResultItem* item);

}  // namespace pellan3
