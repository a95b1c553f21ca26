// The driver scan: asks the suite's kernel scan driver for its two lists, parses them in the
// layout of this Windows (64-bit or 32-bit), marks the drivers whose image range holds a finding
// address, works out which drivers loaded inside the load window of one load-order group, and
// hands the records to a filter. CDriverScan's filter keeps nothing; DSDriverScan hands the
// records to its owner. One scan object is used by one thread at a time.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "repair/DriverDeviceChannel.h"
#include "repair/DriverList.h"

namespace pellan3 {

class CDriverScan {
 public:
  CDriverScan() = default;
  virtual ~CDriverScan() = default;
  CDriverScan(const CDriverScan&) = delete;
  CDriverScan& operator=(const CDriverScan&) = delete;

  // 0 when the native machine is neither x86 nor x64 or the driver's device does not open; else
  // resets every list and map, reads the service information, and answers 1.
  int Init();
  // One scan: 0 when a list cannot be fetched, list 2 is empty, the parse stops early or the
  // filter refuses; 1 otherwise. A second scan without Init appends to the first.
  int Scan();
  // Copies Results into `out` (nothing when it is Results itself); answers 1.
  int GetResults(std::vector<DriverRecord>* out) const;
  // Decides which records become results: the base keeps nothing and answers 1.
  virtual int Filter(std::vector<DriverRecord>* records, std::vector<DriverRecord>* results);
  // Closes the channel, which unloads the driver when this process loaded it.
  void Close();

  // Parses fetched lists in the given layout (the parse step of Scan, for tests and fuzzing).
  int Parse(const std::vector<std::uint8_t>& list1, const std::vector<std::uint8_t>& list2, bool layout64);
  // Sets every record's InLoadWindow.
  void MarkLoadWindow();

  const std::vector<DriverRecord>& Records() const { return records_; }
  const std::vector<FindingEntry>& FindingEntries() const { return findingEntries_; }
  int FindingsPresent() const { return findingsPresent_; }
  // The service information the load window is computed from (set by Init, or by tests).
  void SetServices(std::vector<std::u16string> groupOrder,
                   std::map<std::u16string, std::vector<std::u16string>, winsim::LessNoCase> groups,
                   DriverServiceMap services, std::vector<std::u16string> windowGroupServices);
  DriverServiceMap& Services() { return services_; }
  const std::u16string& OsText() const { return osText_; }
  const std::u16string& RegistryText() const { return registryText_; }
  // The record's report line from this scan's facts and the record's fields.
  void BuildReportText(DriverRecord* record) const;

  // The load-order group whose window is computed.
  static std::u16string WindowGroupName();
  // Forgets the process-wide bounds (for tests that build several machines in one process).
  static void ResetLoadWindowBounds();

 protected:
  std::vector<DriverRecord> records_;
  std::vector<DriverRecord> results_;
  DriverDeviceChannel channel_;
  std::vector<FindingEntry> findingEntries_;
  int is64_ = 0;
  int findingsPresent_ = 1;
  std::vector<std::u16string> groupOrder_;
  std::map<std::u16string, std::vector<std::u16string>, winsim::LessNoCase> groups_;
  DriverServiceMap services_;
  NoCaseStringSet windowGroupServices_;
  std::u16string osText_;
  std::u16string registryText_;

 private:
  void LoadServiceInformation();
  void LoadOsText();
  void LoadRegistryText();
};

// What the strong-mode checker offers the driver scan: it receives the parsed records and copies
// those it keeps into `results`; its answer is the filter's.
class IDriverScanOwner {
 public:
  virtual ~IDriverScanOwner() = default;
  virtual int TakeDrivers(std::vector<DriverRecord>* records, std::vector<DriverRecord>* results, class DSDriverScan* scan,
                          std::vector<FindingEntry>* findings) = 0;
};

class DSDriverScan : public CDriverScan {
 public:
  void SetOwner(IDriverScanOwner* owner) { owner_ = owner; }
  void SetFlag(int value) { flag_ = value; }
  // 0 without an owner; otherwise the owner's answer.
  int Filter(std::vector<DriverRecord>* records, std::vector<DriverRecord>* results) override;

 private:
  IDriverScanOwner* owner_ = nullptr;
  int flag_ = 0;
};

}  // namespace pellan3
