// The texts with which the host shows found items: the display strings of threat categories, the
// list of an item's repair actions, file-size texts, a start-up entry's linked text, the display
// path of a registry-value item, the same-target test of two items and the item result state.
// Texts come from the engine's string table, loaded once per process into the process-wide
// HostReportTexts (GetModuleState); after that every call only reads, so all are safe from any
// thread that may use the items it is given.
#pragma once

#include <cstddef>
#include <string>

#include "winsim/types.h"

namespace pellan3 {

struct IDSScanResultItem;

// Threat categories 1 to 19 (0 = clean). 14 and 15 have no text of their own.
inline constexpr DWORD kCategoryClean = 0;
inline constexpr DWORD kCategoryDefault = 5;  // its text stands in for categories without one
inline constexpr DWORD kCategoryLast = 19;

// Buffer sizes (characters, terminator included) of the text outputs.
inline constexpr std::size_t kFixActionTextChars = 128;
inline constexpr std::size_t kReportPathChars = 260;

// Fix flag bits named by the repair actions.
inline constexpr DWORD kFixRepairAutorun = 0x2;
inline constexpr DWORD kFixRepairFile = 0x8;
inline constexpr DWORD kFixDisableAutorun = 0x10;
inline constexpr DWORD kFixQuarantine = 0x80;
inline constexpr DWORD kFixClearFile = 0x100;
inline constexpr DWORD kFixEndProcess = 0x200;
inline constexpr DWORD kFixForcedRemoval = 0x400;
inline constexpr DWORD kFixRescueKit = 0x800;
inline constexpr DWORD kFixRepairDns = 0x1000;
inline constexpr DWORD kFixRepairInPlace = 0x2000;
inline constexpr DWORD kFixAfterRestart = 0x4000;
inline constexpr DWORD kFixReplaceSystemFile = 0x8000;

// The process-wide texts of these functions.
struct HostReportTexts {
  std::u16string restoreAutorun;   // 12055
  std::u16string restoreFile;      // 12054
  std::u16string disableAutorun;   // 12103
  std::u16string forcedRemoval;    // 12166
  std::u16string succeeded;        // 12167
  std::u16string failed;           // 12168
  std::u16string endProcess;       // 12109
  std::u16string rescueKit;        // 12198
  std::u16string afterRestart;     // 12199
  std::u16string repairAutorun;    // 12021
  std::u16string repairDns;        // 12191
  std::u16string repairFile;       // 12022
  std::u16string clearFile;        // 12086
  std::u16string quarantineFile;   // 12146
  std::u16string defaultValue;     // 12170
  std::u16string bytes;            // 12183
  std::u16string category[kCategoryLast + 1];  // by category; empty for 0, 14 and 15
};

// The process-wide texts, loaded from the string table (GetLangText) on the first call; a missing
// text is empty.
const HostReportTexts& GetModuleState();

namespace testing {
// Loads the texts again from the current machine's string table. A process keeps its texts for
// its life; a test process that gives each test a new machine calls this while no other thread
// reads them.
void ReloadHostReportTexts();
}  // namespace testing

// The display text of `category`: its own for the categories that have one, the category-5 text
// for every other number (14, 15, 0, 20, ...). Owned by the process-wide texts.
LPCWSTR CategoryDisplayText(DWORD category);
// True for the categories 1 to 19 that have a text of their own.
bool CategoryHasText(DWORD category);

// The category number of an item, read back from its threat class text: 0 for a null item or
// class; the category whose display text the class points at (or equals); 5 for any other text.
DWORD ItemCategory(IDSScanResultItem* item);

// Category display strings: 0 for a null item. Otherwise writes CategoryDisplayText(category) to
// *text and *text2 and the action text (12055 when the item's fix flags are exactly 0x10 or 0x2,
// else 12054) to *action, skipping null outputs; answers 1. The texts stay owned by the
// process-wide texts.
BOOL GetCategoryDisplayStrings(IDSScanResultItem* item, DWORD category, LPCWSTR* text, LPCWSTR* action,
                               LPCWSTR* text2);

// For a category 1..19 that has a text, hands that text to the item's threat class and answers 1
// (also 1, without a call, when the text is empty); 0 for any other number or a null item.
BOOL SetItemCategoryDisplayString(IDSScanResultItem* item, DWORD category);

// The item's repair actions, joined by "、", into `out` (kFixActionTextChars characters, cut and
// terminated): the empty text for a clean item (category 0); otherwise the rows of the repair
// action table whose condition holds for the item's fix flags OR `extraFlags`. 1 when written;
// 0 for a null item or buffer.
BOOL BuildFixActionText(IDSScanResultItem* item, DWORD extraFlags, char16_t* out);

// The linked display text of a start-up entry item (threat identifiers 2011, 2028, 2029) into
// `out` (kReportPathChars characters): the entry's property 1 text, else its value data when it
// has a root key and a key path. 1 when the text is not empty; 0 otherwise, for other items, for
// items without a start-up entry and for a null buffer.
BOOL GetItemLinkedDisplayText(IDSScanResultItem* item, char16_t* out);

// 1 when both items name the same target: same item type and fix flags, and for type 1 start-up
// entries of the same kind whose two descriptive texts (properties 4 and 5), value data, value
// name and key path are equal without regard to case; for type 100 paths equal without regard to
// case. 0 otherwise and for null items.
BOOL CompareScanItems(IDSScanResultItem* a, IDSScanResultItem* b);

// The display path of an item into `out` (kReportPathChars characters): for threat identifier
// 2046 with a start-up entry that has a root key, "<root short name>\\<key path>\\[<value name or
// 12170>]"; otherwise the item's path. S_OK when it fitted; the copy's failure code when it was
// cut (0x8007007A); E_INVALIDARG for a null item or buffer.
HRESULT FormatContainerMemberPath(IDSScanResultItem* item, char16_t* out);

// The size as "1023B", "1.5K", "2K", "1.00M", "4.66G" ... into `out` (kReportPathChars
// characters); nothing for a null buffer.
void FormatFileSize(char16_t* out, ULONGLONG size);
std::u16string FormatFileSize(ULONGLONG size);

// "(1,234,567 字节)": the decimal size with "," between groups of three digits, and text 12183.
std::u16string FormatByteCount(ULONGLONG size);

// The item result state into *flag: 1, except 0 when the threat identifier is 2045 and the file's
// security level is 10..29, or below 50 with the file's signer details found; also 0 for
// category 8. S_OK; E_INVALIDARG for a null item, an item without file information or a null out.
HRESULT GetItemResultState(IDSScanResultItem* item, DWORD* flag);

}  // namespace pellan3
