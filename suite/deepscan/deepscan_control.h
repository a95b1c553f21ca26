// Stand-in of the suite's deep-scan library "deepscan.dll": "EngLib_Init" fills the entry table
// of pellan3/EngineLibrary.h with recording functions, "GetModErrCode" answers a set code, and
// "CreateZorObject", "DsRKM" and "ClearTDHQD" serve the removal engine, kernel reads and clearing.
//
// Entries filled: 5, 6, 22, 40, 43, 44, 45, 46, 47, 50, 51, 52, 53, 56, 58, 59, 60, 72 and 79;
// every other slot stays null. Each entry except 72 records the values it was called with and
// answers DeepscanStandinAnswer(entry, values) (so the open entry's handle is the answer for
// (1)). Besides that:
//   entry 43 (handle, first, 0, 0, callback, context) first calls the callback with
//     (kind, 0, record, context) for each "kind:size" of the "otherrecords" setting (a zeroed
//     record of that many bytes with only its size field set), then with (2, 0, record, context)
//     for each path of the "autoruns.<first>" setting, else of "autoruns", each a kind-2
//     EngineAutorunRecord made on the process heap with the path as its module path and "name"
//     in its slot-6 text, until the callback answers 0;
//   entry 22 (kind, record) frees a record that entry 43 handed out (texts and block); a record
//     it did not hand out is left alone;
//   entry 47 (index, out 32-bit group id, four outputs) is the group list of the "groups"
//     setting (ids separated by ','): the index-th id and its recording answer, 0 past the end;
//   entry 72 (text, pattern) is the path matcher: the whole text must match the pattern, where
//     '*' matches any run of characters (empty, and across '\\'), '?' exactly one character, any
//     other character itself without regard to case; ';' separates alternative patterns, and
//     "*.*" matches everything (the matching rule of PathMatchSpecW).
//
// Switches (machine settings, section [deepscan], read on every call):
//   init = 1: what EngLib_Init answers, after it filled the table; 0 makes it answer 0 with the
//     table filled all the same (a library failing late). It answers 0 and fills nothing when
//     the table is null or its slot 0 is not the table's size;
//   null (unset): entries left null, as decimal numbers separated by ',' ("all": every entry);
//   moderr = 0, moderrdetail = 0: GetModErrCode's answer and the detail it writes;
//   autoruns (unset), autoruns.<group> (unset): the module paths entry 43 reports, separated
//     by ';';
//   otherrecords (unset): records of other kinds and sizes entry 43 hands out first;
//   groups (unset: none): the group ids entry 47 lists.
// A missing export is made with winsim::test::SetModuleEntryHidden("deepscan.dll", ...); an
// unloadable library with winsim::test::SetModuleHidden("deepscan.dll", true).
//
// "CreateZorObject" makes the removal engine / registry guard of pellan3/DeepScanObjects.h for
// IID_IEngineBase. Removal: the paths reported to its sink (slot 5) and the items given to its
// batch face (slot 24) are collected; Commit (slot 19) puts every collected file that still exists
// into the store of "ZorQuarant.dll" (the library beside this module; store folder: the new
// location of property 3, else the location of slot 20, else CSIDL_APPDATA "\ZorQuarant";
// product "zorsafe", mode "union"), which removes the original. A file the store does not take
// stays where it is (status 1; 1009 when the store's disk is full). Registry guard: slot 9 reads
// and remembers the guarded value; Commit then records the report (name, text, path).
// "CreateZorObject" with pellan3::kClsidPackageEnumerator makes the package enumerator of
// pellan3/PackageEnumerator.h (over libarchive; its calls are counted as "PackageSetProperty",
// "PackageSetOption" and "PackageEnumerate"; switch packagetype = 50: the type it answers).
// "DsRKM" reads the simulated kernel memory: the bytes of the machine file "kmemfile" laid at the
// address "kmembase"; a range not wholly inside it fails. "ClearTDHQD" is only counted.
// Further switches (section [deepscan]):
//   object = 1: 0 makes CreateZorObject answer E_FAIL;
//   commitstatus = 0: non-zero makes every Commit answer it (and report it as status) untouched;
//   refuselocation = 0: 1 makes SetLocation refuse every folder;
//   sinkanswer = 0: non-zero makes the sink's Report answer it without collecting the path;
//   kmembase, kmemfile (unset): the simulated kernel memory (base as "0x..." text, Windows path);
//   kmem (unset): further images as "0xBASE=Windows path" separated by ';'.
// Call names counted for DeepscanStandinCallCount besides the entries: "CreateZorObject",
// "SetProperty", "Begin", "Close", "GuardRegistryValue", "Cancel", "Commit", "SetLocation",
// "AddItem", "Report", "DsRKM", "ClearTDHQD".
//
// Record of calls (exported control functions, looked up with GetProcAddress; thread-safe; kept
// while the module stays loaded):
#pragma once

#include <cstddef>
#include <initializer_list>

#include "winsim/oleaut.h"
#include "winsim/types.h"

// The answer of entry `entry` to `count` values: distinct for different entries and for values
// that differ in any position, and never 0.
inline ULONG_PTR DeepscanStandinAnswer(unsigned entry, const ULONG_PTR* values, std::size_t count) {
  ULONG_PTR h = 0x9E3779B97F4A7C15ull ^ entry;
  for (std::size_t i = 0; i < count; ++i) h = (h ^ values[i]) * 0x100000001B3ull + 0x2545F491u;
  return h == 0 ? 1 : h;
}
inline ULONG_PTR DeepscanStandinAnswer(unsigned entry, std::initializer_list<ULONG_PTR> values) {
  return DeepscanStandinAnswer(entry, values.begin(), values.size());
}

// "DeepscanStandinCallCount": how often `name` was called since the last reset: "EngLib_Init",
// "GetModErrCode", or an entry as "entry<n>" ("entry5", "entry72", ...).
using DeepscanStandinCallCountFunction = unsigned (*)(const char* name);
inline constexpr char kDeepscanStandinCallCount[] = "DeepscanStandinCallCount";
// "DeepscanStandinLastValues": copies up to `capacity` values of the last call of entry `entry`;
// answers how many values that call had, 0 when the entry was not called since the last reset.
using DeepscanStandinLastValuesFunction = std::size_t (*)(unsigned entry, ULONG_PTR* values,
                                                          std::size_t capacity);
inline constexpr char kDeepscanStandinLastValues[] = "DeepscanStandinLastValues";
// "DeepscanStandinResetCalls": forgets every recorded call.
using DeepscanStandinResetCallsFunction = void (*)();
inline constexpr char kDeepscanStandinResetCalls[] = "DeepscanStandinResetCalls";
// "DeepscanStandinLiveRecords": records entry 43 handed out that entry 22 has not freed.
using DeepscanStandinLiveRecordsFunction = unsigned (*)();
inline constexpr char kDeepscanStandinLiveRecords[] = "DeepscanStandinLiveRecords";
// "DeepscanStandinLiveObjects": removal engine objects made and not yet released.
using DeepscanStandinLiveObjectsFunction = unsigned (*)();
inline constexpr char kDeepscanStandinLiveObjects[] = "DeepscanStandinLiveObjects";
// "DeepscanStandinLastCommit": text `which` (0 name, 1 text, 2 path) of the last Commit into
// `buffer` (`capacity` units, terminated); answers its full length, -1 when none came.
using DeepscanStandinLastCommitFunction = int (*)(unsigned which, char16_t* buffer, int capacity);
inline constexpr char kDeepscanStandinLastCommit[] = "DeepscanStandinLastCommit";
// "DeepscanStandinGuardedValue": of guarded value `index` (in call order, of the object that last
// guarded one) text `which` (0 "<root>\\<sub-key>\\<value name>", 1 its data as read); -1 when none.
using DeepscanStandinGuardedValueFunction = int (*)(unsigned index, unsigned which, char16_t* buffer, int capacity);
inline constexpr char kDeepscanStandinGuardedValue[] = "DeepscanStandinGuardedValue";
// "DeepscanStandinGuardReport": guard report `index` as "name|text|path"; -1 when none.
using DeepscanStandinGuardReportFunction = int (*)(unsigned index, char16_t* buffer, int capacity);
inline constexpr char kDeepscanStandinGuardReport[] = "DeepscanStandinGuardReport";

// ---- The fix-check object ("CreateZorObject" with the class of pellan3/FixCheckObject.h) ----
// Evaluate answers the check node's attribute "answer" as a decimal number (absent: 0). The record
// (section [deepscan] switch: fixcheck = 1; 0 makes CreateZorObject answer E_FAIL for the class):
struct DeepscanFixCheckRecord {
  unsigned created;        // objects made
  unsigned live;           // objects not yet released
  unsigned starts, stops;  // Start and Stop calls
  unsigned ownerCalls;     // SetOwner calls; the last owner
  void* lastOwner;
  unsigned options;        // SetOption calls; the first eight kept
  DWORD optionIds[8];
  VARTYPE optionTypes[8];
  short optionBools[8];    // boolVal of each
  unsigned evaluations;    // Evaluate calls; the first 32 node "id" attributes kept (63 units)
  char16_t evaluated[32][64];
};
// "DeepscanFixCheck": the record; "DeepscanFixCheckReset" clears it.
using DeepscanFixCheckFunction = DeepscanFixCheckRecord* (*)();
inline constexpr char kDeepscanFixCheck[] = "DeepscanFixCheck";
using DeepscanFixCheckResetFunction = void (*)();
inline constexpr char kDeepscanFixCheckReset[] = "DeepscanFixCheckReset";

// ---- The emp entries (pellan3/DeepScanEmp.h) ----
// "DsEmpEnum" reports the files of the setting [deepscan] emp: entries separated by ';', each
// "kind,md5,sha1,extra,kernel path" with the digests in hexadecimal (an empty digest: null). It
// answers [deepscan] empenum (default 1); 0 reports nothing. "DsEmpRule" answers [deepscan]
// emprule (default 1) and records each call as "rule kind|md5|sha1|extra|kernel path" (hex lower
// case, "-" for a null extra value).
// "DeepscanEmpRuleCall" (index, buffer, capacity): the text of call `index`; its full length,
// -1 when there is none. "DeepscanEmpReset" forgets the calls.
using DeepscanEmpRuleCallFunction = int (*)(unsigned index, char16_t* buffer, int capacity);
inline constexpr char kDeepscanEmpRuleCall[] = "DeepscanEmpRuleCall";
using DeepscanEmpResetFunction = void (*)();
inline constexpr char kDeepscanEmpReset[] = "DeepscanEmpReset";
