/*
 * Turns the kernel driver's two byte lists into filtered driver records, each kept one with a
 * report line. Init must run first: it opens the channel, gathers the active driver services with
 * their group and tag order, and settles which list layout applies. Scan then fetches the lists,
 * parses findings before drivers so that records can be marked as they are read, sets the
 * load-window flag, filters, and writes the report text. The window bounds sit in one process-wide
 * object, so the first scan that needs them fixes them for later scan objects too.
 */
#include "repair/DriverScan.h"

#include <algorithm>
#include <cstring>

#include "core/FormatBounded.h"
#include "core/OsVersion.h"
#include "core/Wow64Helper.h"
#include "repair/DriverScanTexts.h"
#include "winsim/error.h"
#include "winsim/registry.h"
#include "winsim/service.h"

namespace pellan3 {
namespace {

using driverscan::ScrambledText;

constexpr ScrambledText kGroupOrderKey(u"SYSTEM\\CurrentControlSet\\Control\\ServiceGroupOrder");
constexpr ScrambledText kGroupOrderValue(u"List");
constexpr ScrambledText kTagOrderKey(u"SYSTEM\\CurrentControlSet\\Control\\GroupOrderList");
constexpr ScrambledText kWindowGroup(u"FSFilter Bottom");
constexpr ScrambledText kOsFormat(u"%u.%u.%u.%u.%u.%u");
constexpr ScrambledText kRegistryTextKey(u"SYSTEM\\Setup\\Upgrades");
constexpr ScrambledText kRegistryTextValue(u"ProductName");
// The conversions pair by position with the arguments in BuildReportText. Adding, removing or
// moving one here needs the same change there, and the 64-bit fields need %I64x.
constexpr ScrambledText kReportFormat(
    u"x64=%d|os=%s|reg=%s|file=%s|t2=%s|t3=%s|t4=%s|svc=%s|pos=%u|f2=%u|base=%I64x|lenA=%u|lenB=%u|entry=+%I64x|"
    u"f6=%u|f7=%u|a8=%I64x|a10=%I64x|a11=%I64x|listA=%s|listB=%s|found=%s|window=%d|extra=%d|"
    u"c1=%s|c2=%s|c3=%s|flag1=%u|flag2=%u|n1=%u|n2=%u|n3=%u|n4=%u"
    u"|c4=%s|c5=%s|c6=%s|c7=%s|c8=%s|c9=%s|c10=%s|c11=%s|n5=%u|n6=%u|n7=%u|n8=%u|n9=%u|n10=%u"
    u"|x1=%I64x|x2=%I64x|xtxt=%s|table0=%I64x|table1=%I64x");
// Half of sizeof is the number of characters without the terminator, 15 for the window group.
// Changing the length of one of these texts without its count stops the build.
static_assert(sizeof(kGroupOrderKey.units) / 2 == 50 && sizeof(kTagOrderKey.units) / 2 == 47 &&
              sizeof(kWindowGroup.units) / 2 == 15 && sizeof(kOsFormat.units) / 2 == 17 &&
              sizeof(kRegistryTextKey.units) / 2 == 21 && sizeof(kRegistryTextValue.units) / 2 == 11 &&
              sizeof(kReportFormat.units) / 2 == 391);
constexpr std::size_t kReportUnits = 8192;

// The largest registry value the service information reads.
constexpr DWORD kMaxValueSize = 1u << 20;

// The flag is kept apart from the bounds because -1, meaning unknown, is also a finished result
// and must not start the computation again.
struct ProcessBounds {
  bool computed = false;
  LoadWindowBounds bounds;
};
ProcessBounds& Bounds() {
  static ProcessBounds bounds;  // computed once per process, shared by every scan
  return bounds;
}

// Asks for the size first, then reads into a buffer of that size. A value above kMaxValueSize is
// not read: `data` stays as passed in and the answer is still true, so callers pass an empty
// vector and check or pad its size. `status` keeps the registry code, which lets a caller tell a
// missing value from other failures.
bool ReadValue(const std::u16string& keyPath, const std::u16string& name, std::vector<std::uint8_t>* data, DWORD* type,
               LSTATUS* status) {
  HKEY key = nullptr;
  *status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KEY_READ, &key);
  if (*status != ERROR_SUCCESS) return false;
  DWORD size = 0;
  *status = RegQueryValueExW(key, name.c_str(), nullptr, type, nullptr, &size);
  if (*status == ERROR_SUCCESS && size <= kMaxValueSize) {
    data->assign(size, 0);
    *status = RegQueryValueExW(key, name.c_str(), nullptr, type, data->data(), &size);
    // The second query reports its own size, smaller if the value shrank in between. The minimum
    // keeps a larger report from growing the vector.
    data->resize(std::min<std::size_t>(size, data->size()));
  }
  RegCloseKey(key);
  return *status == ERROR_SUCCESS;
}

}  // namespace

std::u16string CDriverScan::WindowGroupName() { return kWindowGroup.Text(); }

void CDriverScan::ResetLoadWindowBounds() { Bounds() = ProcessBounds{}; }

// The lists are emptied before the channel opens, so a failed open leaves no records from an
// earlier scan. The three loading steps report no failure: what they cannot read stays empty and
// the answer is still 1.
int CDriverScan::Init() {
  if (!CWow64Helper::Instance().isX86OrX64) return 0;
  records_.clear();
  results_.clear();
  findingEntries_.clear();
  groupOrder_.clear();
  groups_.clear();
  services_.clear();
  windowGroupServices_.clear();
  if (channel_.Open() == 0) return 0;
  LoadServiceInformation();
  LoadOsText();
  LoadRegistryText();
  return 1;
}

void CDriverScan::LoadOsText() {
  // Set before the version lookup, which may return early, because Scan picks the list layout from
  // it. A 32-bit process on 64-bit Windows also gets 1.
  is64_ = sizeof(void*) == 8 || CWow64Helper::Instance().isWow64 ? 1 : 0;
  OSVERSIONINFOEXW version{};
  version.dwOSVersionInfoSize = sizeof version;
  osText_.clear();
  if (!COSVersionCheck::Instance().GetVersionInfo(reinterpret_cast<OSVERSIONINFOW*>(&version))) return;
  char16_t text[101] = {};
  // Gives, for example, 10.0.19045.256.1.0: major, minor, build, suite mask, product type and
  // service pack. The longest possible text is 48 characters, well inside the buffer.
  FormatBoundedF(text, 101, kOsFormat.Text().c_str(), version.dwMajorVersion, version.dwMinorVersion,
                 version.dwBuildNumber, static_cast<unsigned>(version.wSuiteMask),
                 static_cast<unsigned>(version.wProductType), static_cast<unsigned>(version.wServicePackMajor));
  osText_ = text;
}

void CDriverScan::LoadRegistryText() {
  registryText_.clear();
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRegistryTextKey.Text().c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return;
  char16_t text[101] = {};
  // 200 bytes is 100 of the 101 units, so the last unit stays zero and ends the text even when the
  // stored value has no terminator. A longer value makes the query fail and the text stays empty.
  DWORD size = 200, type = 0;
  if (RegQueryValueExW(key, kRegistryTextValue.Text().c_str(), nullptr, &type, reinterpret_cast<BYTE*>(text), &size) ==
          ERROR_SUCCESS &&
      type == REG_SZ)
    registryText_.assign(text, std::min<std::size_t>(std::char_traits<char16_t>::length(text), 100));
  RegCloseKey(key);
}

void CDriverScan::BuildReportText(DriverRecord* r) const {
  std::vector<char16_t> text(kReportUnits, u'\0');
  // The entry field is printed as an offset: base 1000 and Address4 1200, both hexadecimal, give
  // +200. InLoadWindow is printed too, so MarkLoadWindow has to run before this.
  FormatBoundedF(
      text.data(), text.size(), kReportFormat.Text().c_str(), is64_, osText_.c_str(), registryText_.c_str(),
      r->Text1.c_str(), r->Text2.c_str(), r->Text3.c_str(), r->Text4.c_str(), r->ServiceName.c_str(), r->LoadPosition,
      r->Field2, r->BaseAddress, r->LengthA, r->LengthB, r->Address4 - r->BaseAddress, r->Field6, r->Field7, r->Address8,
      r->Address10, r->Address11, r->ListAText.c_str(), r->ListBText.c_str(), r->FindingNames.c_str(), r->InLoadWindow,
      r->ExtraFlag, r->CheckText1.c_str(), r->CheckText2.c_str(), r->CheckText3.c_str(), r->CheckFlag1, r->CheckFlag2,
      r->CheckNumber1, r->CheckNumber2, r->CheckNumber3, r->CheckNumber4, r->CheckText4.c_str(), r->CheckText5.c_str(),
      r->CheckText6.c_str(), r->CheckText7.c_str(), r->CheckText8.c_str(), r->CheckText9.c_str(),
      r->CheckText10.c_str(), r->CheckText11.c_str(), r->CheckNumber5, r->CheckNumber6, r->CheckNumber7,
      r->CheckNumber8, r->CheckNumber9, r->CheckNumber10, r->Extra1, r->Extra2, r->ExtraText.c_str(), r->Table[0],
      r->Table[1]);
  r->ReportText = text.data();
}

void CDriverScan::LoadServiceInformation() {
  std::vector<std::uint8_t> data;
  DWORD type = 0;
  LSTATUS status = 0;
  if (ReadValue(kGroupOrderKey.Text(), kGroupOrderValue.Text(), &data, &type, &status) && data.size() >= 4) {
    const std::u16string all(reinterpret_cast<const char16_t*>(data.data()), data.size() / 2);
    // The value is a run of zero-terminated names closed by an empty one. For A, 0, B, 0, 0 the
    // loop stores A and B, then stops at index 4 where the name is empty. A missing last
    // terminator is treated as the end of the data.
    for (std::size_t at = 0; at < all.size();) {
      const std::size_t end = std::min(all.find(u'\0', at), all.size());
      if (end == at) break;
      groupOrder_.push_back(all.substr(at, end - at));
      at = end + 1;
    }
  }
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ENUMERATE_SERVICE);
  if (manager == nullptr) return;
  const std::u16string windowGroup = kWindowGroup.Text();
  for (const std::u16string& group : groupOrder_) {
    DWORD needed = 0, count = 0;
    // With no buffer the call is expected to fail with ERROR_MORE_DATA and give the size in
    // `needed`. Success here means the group has no active driver service, so it is skipped, as is
    // a size above the limit.
    if (EnumServicesStatusExW(manager, SC_ENUM_PROCESS_INFO, 0xB, SERVICE_ACTIVE, nullptr, 0, &needed, &count, nullptr,
                              group.c_str()) ||
        GetLastError() != ERROR_MORE_DATA || needed == 0 || needed > kMaxValueSize)
      continue;
    std::vector<std::uint8_t> buffer(needed);
    if (!EnumServicesStatusExW(manager, SC_ENUM_PROCESS_INFO, 0xB, SERVICE_ACTIVE, buffer.data(), needed, &needed, &count,
                               nullptr, group.c_str()))
      continue;
    const auto* found = reinterpret_cast<const ENUM_SERVICE_STATUS_PROCESSW*>(buffer.data());
    std::map<std::uint32_t, std::u16string> byTag;
    std::u16string tagZero;
    for (DWORD i = 0; i < count; ++i) {
      const std::u16string name = found[i].lpServiceName;
      if (winsim::EqualsNoCase(group, windowGroup)) windowGroupServices_.insert(name);
      DriverServiceEntry entry{name, group, 0xFFFFFFFFu, 0xFFFFFFFFu};
      // If the service cannot be opened or its configuration read, the tag keeps its all-ones
      // default and the service is still recorded.
      if (SC_HANDLE service = OpenServiceW(manager, name.c_str(), SERVICE_QUERY_CONFIG)) {
        DWORD configSize = 0;
        if (!QueryServiceConfigW(service, nullptr, 0, &configSize) && GetLastError() == ERROR_INSUFFICIENT_BUFFER &&
            configSize <= kMaxValueSize) {
          std::vector<std::uint8_t> config(configSize);
          auto* record = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(config.data());
          if (QueryServiceConfigW(service, record, configSize, &configSize)) entry.tag = record->dwTagId;
        }
        CloseServiceHandle(service);
      }
      services_[name] = entry;
      // One name is kept per tag, so among services of a group that share a tag the last one
      // listed wins here. `services_` still holds them all.
      byTag[entry.tag] = name;
      if (entry.tag == 0) tagZero = name;
    }
    std::vector<std::uint8_t> tags;
    DWORD tagType = 0;
    std::vector<std::u16string> ordered;
    if (ReadValue(kTagOrderKey.Text(), group, &tags, &tagType, &status)) {
      // Rounds the value up to whole 4-byte numbers with zeros, at least one, so the count can be
      // read even from an empty value: 6 bytes become 8, 0 become 4.
      tags.resize(std::max<std::size_t>(4, (tags.size() + 3) / 4 * 4), 0);
      std::uint32_t announced = 0;
      std::memcpy(&announced, tags.data(), 4);
      // The announced count is limited to the tags really stored. A 12-byte value announcing 5
      // holds (12 - 4) / 4 = 2, so two are read.
      const std::size_t used = std::min<std::size_t>(announced, (tags.size() - 4) / 4);
      for (std::size_t i = 0; i < used; ++i) {
        std::uint32_t tag = 0;
        std::memcpy(&tag, tags.data() + 4 + i * 4, 4);
        auto it = byTag.find(tag);
        if (it != byTag.end()) ordered.push_back(it->second);
      }
    } else if (status == ERROR_FILE_NOT_FOUND) {
      // Without a tag order value the group is represented by the last service seen with tag 0.
      ordered.push_back(tagZero);
    }
    if (!ordered.empty()) groups_[group] = ordered;
  }
  CloseServiceHandle(manager);
}

// Replaces what Init gathered. Bounds already computed in this process stay in force until
// ResetLoadWindowBounds is called.
void CDriverScan::SetServices(std::vector<std::u16string> groupOrder,
                              std::map<std::u16string, std::vector<std::u16string>, winsim::LessNoCase> groups,
                              DriverServiceMap services, std::vector<std::u16string> windowGroupServices) {
  groupOrder_ = std::move(groupOrder);
  groups_ = std::move(groups);
  services_ = std::move(services);
  windowGroupServices_ = NoCaseStringSet(windowGroupServices.begin(), windowGroupServices.end());
}

int CDriverScan::Parse(const std::vector<std::uint8_t>& list1, const std::vector<std::uint8_t>& list2, bool layout64) {
  if (list2.empty()) return 0;
  // An empty list 1 clears the flag, and later calls then ignore list 1 until Scan sets the flag
  // again.
  if (list1.empty()) {
    findingsPresent_ = 0;
  } else if (findingsPresent_ != 0) {
    ParseFindingList(list1.data(), list1.size(), layout64, &findingEntries_);
  }
  // The parser also writes load positions into `services_`, which ComputeLoadWindow reads, so
  // MarkLoadWindow belongs after this call.
  return ParseDriverList(list2.data(), list2.size(), layout64, findingEntries_, &services_, &records_) ? 1 : 0;
}

// Members of the window group count as inside without a comparison. The bounds are computed at the
// first record outside that group, and not at all if there is none.
void CDriverScan::MarkLoadWindow() {
  ProcessBounds& process = Bounds();
  for (DriverRecord& record : records_) {
    if (windowGroupServices_.count(record.ServiceName) != 0) {
      record.InLoadWindow = 1;
      continue;
    }
    if (!process.computed) {
      process.bounds = ComputeLoadWindow(groupOrder_, groups_, services_, kWindowGroup.Text());
      process.computed = true;
    }
    record.InLoadWindow = InLoadWindow(static_cast<std::int32_t>(record.LoadPosition), process.bounds);
  }
}

int CDriverScan::Scan() {
  findingsPresent_ = 1;
  std::vector<std::uint8_t> list1, list2;
  DriverListHandOver handOver{&list2, 0, &list1, 0};
  if (channel_.QueryLists(&handOver) == 0) return 0;
  if (Parse(list1, list2, is64_ != 0) == 0) return 0;
  MarkLoadWindow();
  if (Filter(&records_, &results_) == 0) return 0;
  // Only kept records get their text, so a filter cannot rely on this step having filled
  // ReportText.
  for (DriverRecord& record : results_) BuildReportText(&record);
  return 1;
}

int CDriverScan::GetResults(std::vector<DriverRecord>* out) const {
  if (out != nullptr && out != &results_) *out = results_;
  return 1;
}

int CDriverScan::Filter(std::vector<DriverRecord>*, std::vector<DriverRecord>*) { return 1; }

void CDriverScan::Close() { channel_.Close(); }

// The owner gets pointers to the scan's own lists, not copies, so its changes stay in this object.
// Without an owner the 0 makes Scan fail.
int DSDriverScan::Filter(std::vector<DriverRecord>* records, std::vector<DriverRecord>* results) {
  if (owner_ == nullptr) return 0;
  return owner_->TakeDrivers(records, results, this, &findingEntries_);
}

}  // namespace pellan3
