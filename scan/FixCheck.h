// CFixCheck, the pre-scan fix data set "fchk.dat": entries each naming a check that the deep-scan
// library's check object evaluates on the machine and what a hit means (a kill-list record, a
// repair the host's checker library is asked for). The controller owns one, initialises it with
// itself and runs it by stage name ("prefix", "prescan"). Not thread-safe: initialisation and runs
// come from the controller's host thread and its scan thread, never at once.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "pellan3/ComPtr.h"
#include "pellan3/FixCheckObject.h"
#include "pellan3/XmlDocument.h"
#include "winsim/types.h"

namespace pellan3 {

// The fix data file beside this library, and its stages.
inline constexpr char16_t kFixDataRelative[] = u"..\\fchk.dat";
inline constexpr char16_t kFixStagePrescan[] = u"prescan";
inline constexpr char16_t kFixStagePrefix[] = u"prefix";

// The block NotifyCallTd of the checker library reads: 232 bytes, little-endian.
struct TdNotifyBlock {
  DWORD size = sizeof(TdNotifyBlock);
  DWORD opening = 0;      // 1 in the opening call
  DWORD report = 0;       // 1 in the report call
  DWORD reserved12 = 0;
  DWORD repairFlag = 0;   // an entry with sprbfix set hit
  DWORD paramBits = 0;    // OR of the reported entries' param numbers (low 32 bits)
  DWORD prescan = 0;      // the stage was "prescan"
  char16_t repairNames[100] = {};  // "name;name;..." (only with the repair flag)
  DWORD tdwsParBits = 0;  // OR of the reported entries' rbfixtdwspar values
};
static_assert(sizeof(TdNotifyBlock) == 232);
static_assert(offsetof(TdNotifyBlock, repairNames) == 28);
static_assert(offsetof(TdNotifyBlock, tdwsParBits) == 228);

// One "dataId" entry of the data set.
struct FixEntry {
  DWORD entryId = 0;
  ComPtr<IXmlNode> check;  // the "c" child, handed whole to the check object
  std::u16string type;
  std::u16string param;
  std::u16string name;
  std::u16string stage;
  DWORD sprbfix = 0;
  std::u16string rbfixvname;
  DWORD rbfixtdwspar = 0;
};

// A version bound "a.b[.c[.d]]" (two to four decimal parts of at most 65,535; digits, '-' and '.'
// only, not starting with '.') as one 64-bit value, first part highest, missing parts 0. A part
// with a leading '-' keeps its low 16 bits. False for any other text (a part above 65,535 is
// refused, not wrapped).
bool ParseFixVersion(std::u16string_view text, ULONGLONG* version);
// Whether `version` lies in one of the intervals of `text` ("[6.1,6.2)(10.0,]": '[' and ']'
// include the bound, '(' and ')' exclude it, an empty bound is open, at most one separator
// character between intervals). Malformed text matches nothing.
bool VersionRangesMatch(std::u16string_view text, ULONGLONG version);
// The code page of decoded fix data: 65001 when the bytes before the first "?>" (at most 255 of
// them) contain "UTF-8" in any case, else 936 (also when there is no "?>").
UINT DetectXmlCodePage(const BYTE* data, std::size_t size);

// The machine facts the entry conditions compare with.
struct FixConditionFacts {
  ULONGLONG windowsVersion = 0;  // major, minor, build, revision 0
  ULONGLONG ieVersion = 0;       // IEXPLORE.EXE's file version; 0 when unknown
  bool wow64 = false;
};
// The facts of the running machine.
FixConditionFacts CurrentFixConditionFacts(bool wow64);

class CFixCheck {
 public:
  CFixCheck() = default;
  ~CFixCheck();
  CFixCheck(const CFixCheck&) = delete;
  CFixCheck& operator=(const CFixCheck&) = delete;

  // The controller; handed to the check object as its owner.
  void SetOwner(void* owner) { owner_ = owner; }
  // The ark trigger the next run's kill-list records carry ("<tgr=ark>").
  void SetArkTrigger(DWORD on) { arkTrigger_ = on; }

  // Runs once (a second call answers the stored result): needs the host's checker library with
  // NotifyCallTd (opening call answered non-zero), the deep-scan library's check object and
  // "fchk.dat". 1 when entries were kept (or the data set is empty because its text did not
  // parse); 0 on every failure, which leaves the data set empty.
  DWORD Init();
  // Stops the check object, releases it, unloads the library, forgets the entries; Init runs
  // again afterwards.
  void Uninit();

  // Evaluates the entries of `stage` (without regard to case): each hit "tdws" entry sends a
  // kill-list record; when any was sent, the reporter is flushed and the checker library gets the
  // report block. 1 when a record was sent, else 0.
  DWORD RunPrescan(const char16_t* stage);
  // RunPrescan with any exception raised inside counted as 0.
  DWORD RunPrescanGuarded(const char16_t* stage);

  // Parses decoded fix data (narrow text in the code page it declares) into the entries, as Init
  // does after reading the file: the outcome Init stores.
  DWORD LoadXml(const BYTE* data, std::size_t size, const FixConditionFacts& facts);

  bool IsInitialised() const { return initialised_ != 0; }
  DWORD Result() const { return result_; }
  const std::vector<FixEntry>& Entries() const { return entries_; }

 private:
  DWORD ReadDataSet(IXmlNode* dataSet, const FixConditionFacts& facts);
  bool ReadEntry(IXmlNode* node, const FixConditionFacts& facts);
  void NotifyChecker(bool repair, const std::vector<std::u16string>& names, DWORD paramBits, DWORD tdwsParBits,
                     bool prescan);
  void Release();

  ComPtr<IXmlElement> root_;
  std::vector<FixEntry> entries_;
  DWORD initialised_ = 0;
  DWORD result_ = 0;
  HMODULE library_ = nullptr;
  void* owner_ = nullptr;
  ComPtr<IFixCheckObject> checkObject_;
  DWORD wow64_ = 0;
  DWORD arkTrigger_ = 0;
};

}  // namespace pellan3
