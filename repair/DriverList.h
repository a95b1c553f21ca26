// The scan driver's two lists and what the driver scan makes of them: list 1 holds kernel
// addresses grouped by finding kind, list 2 one record per loaded kernel driver, in a 32-bit or a
// 64-bit layout. Parsing is bounds-checked throughout: every fixed part, text length, list count
// and entry header is checked in 64-bit arithmetic before it is read. Pure functions over the
// caller's bytes; safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/WideText.h"

namespace pellan3 {

struct DriverRecord {
  DriverRecord() { ResetFields(); }
  // Sets the defaults: LoadPosition all bits set, InLoadWindow 2, ExtraFlag 1, CheckNumber6-9 1.
  void ResetFields();

  // The first non-empty of CheckText2 and CheckText3, else empty.
  std::u16string DisplayText() const;
  // The first non-empty of Text3, Text2, Text4 and Text1, else the fallback text.
  std::u16string BestText() const;
  bool HasCheckFlag() const { return CheckFlag1 != 0 || CheckFlag2 != 0; }
  // ReportText followed by a note of CheckNumber5, CheckNumber2 and the three values.
  std::u16string FormatNote(std::uint32_t a, std::uint32_t b, std::uint32_t c) const;

  std::u16string Text1, ServiceName, Text2, Text3, Text4;
  std::uint32_t LoadPosition = 0, Field6 = 0, LengthA = 0, LengthB = 0, Field7 = 0, Field2 = 0;
  std::vector<std::u16string> ListB;
  std::uint32_t ListBCount = 0;
  std::vector<std::u16string> ListA;
  std::uint32_t ListACount = 0;
  std::uint64_t Extra1 = 0, Extra2 = 0;
  std::u16string ExtraText;
  std::uint64_t Findings = 0;
  std::uint64_t BaseAddress = 0, Address4 = 0, Address8 = 0, Address10 = 0, Address11 = 0;
  std::uint64_t Table[27] = {};
  std::u16string CheckText1, CheckText2, CheckText3, CheckText4, CheckText5, CheckText6;
  std::uint32_t CheckFlag1 = 0, CheckFlag2 = 0;
  std::u16string CheckText7, CheckText8, CheckText9, CheckText10;
  std::uint32_t CheckNumber1 = 0, CheckNumber2 = 0, CheckNumber3 = 0;
  std::u16string CheckText11;
  std::uint32_t CheckNumber4 = 0, CheckNumber5 = 0, CheckNumber6 = 0, CheckNumber7 = 0, CheckNumber8 = 0,
                CheckNumber9 = 0, CheckNumber10 = 0;
  std::u16string ListAText, ListBText, FindingNames, ReportText;
  std::int32_t InLoadWindow = 2;
  std::int32_t ExtraFlag = 1;
  std::vector<std::uint64_t> MatchedAddresses;
};

struct FindingEntry {
  std::uint32_t kind = 0;
  std::vector<std::uint64_t> addresses;
};

struct DriverServiceEntry {
  std::u16string name;
  std::u16string group;
  std::uint32_t tag = 0xFFFFFFFFu;
  std::uint32_t loadPosition = 0xFFFFFFFFu;
};
using DriverServiceMap = std::map<std::u16string, DriverServiceEntry, winsim::LessNoCase>;

// Appends list 1's entries (after its 4-byte header) to `entries`: entries with no address are
// dropped; an entry whose addresses would run past the end ends the list.
void ParseFindingList(const std::uint8_t* data, std::uint64_t size, bool layout64, std::vector<FindingEntry>* entries);

// Appends list 2's records to `records`, marking findings and linking each record's load
// position into `services`. True when the walk reached the end of the list; false when it is
// empty or a record does not fit (the records read before it stay).
bool ParseDriverList(const std::uint8_t* data, std::uint64_t size, bool layout64,
                     const std::vector<FindingEntry>& findings, DriverServiceMap* services,
                     std::vector<DriverRecord>* records);

// Marks on the record every finding address inside its image range.
void MarkFindings(const std::vector<FindingEntry>& findings, DriverRecord* record);

// The stored texts joined with ";", one more ";" for each text announced but not stored beyond
// the first missing one (see DriverRecord).
std::u16string JoinDriverList(const std::vector<std::u16string>& texts, std::uint32_t announced);

// The name of finding kind 0-13; empty for others.
std::u16string FindingKindName(std::uint32_t kind);

// The load-window bounds: -1 when unknown.
struct LoadWindowBounds {
  std::int32_t low = -1;
  std::int32_t high = -1;
};
// The bounds from the groups in registry order, each group's services in tag order, and the
// service map (positions not above its size are usable).
LoadWindowBounds ComputeLoadWindow(const std::vector<std::u16string>& groupOrder,
                                   const std::map<std::u16string, std::vector<std::u16string>, winsim::LessNoCase>& groups,
                                   const DriverServiceMap& services, const std::u16string& windowGroup);
// 1 when the signed load position lies inside the window, else 0.
std::int32_t InLoadWindow(std::int32_t position, const LoadWindowBounds& bounds);

}  // namespace pellan3
