#include "repair/DriverScan.h"

#include <algorithm>
#include <cstring>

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
static_assert(sizeof(kGroupOrderKey.units) / 2 == 50 && sizeof(kTagOrderKey.units) / 2 == 47 &&
              sizeof(kWindowGroup.units) / 2 == 15);

// The largest registry value the service information reads.
constexpr DWORD kMaxValueSize = 1u << 20;

struct ProcessBounds {
  bool computed = false;
  LoadWindowBounds bounds;
};
ProcessBounds& Bounds() {
  static ProcessBounds bounds;  // computed once per process, shared by every scan
  return bounds;
}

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
    data->resize(std::min<std::size_t>(size, data->size()));
  }
  RegCloseKey(key);
  return *status == ERROR_SUCCESS;
}

}  // namespace

std::u16string CDriverScan::WindowGroupName() { return kWindowGroup.Text(); }

void CDriverScan::ResetLoadWindowBounds() { Bounds() = ProcessBounds{}; }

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
  is64_ = sizeof(void*) == 8 || CWow64Helper::Instance().isWow64 ? 1 : 0;
  return 1;
}

void CDriverScan::LoadServiceInformation() {
  std::vector<std::uint8_t> data;
  DWORD type = 0;
  LSTATUS status = 0;
  if (ReadValue(kGroupOrderKey.Text(), kGroupOrderValue.Text(), &data, &type, &status) && data.size() >= 4) {
    const std::u16string all(reinterpret_cast<const char16_t*>(data.data()), data.size() / 2);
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
      byTag[entry.tag] = name;
      if (entry.tag == 0) tagZero = name;
    }
    std::vector<std::uint8_t> tags;
    DWORD tagType = 0;
    std::vector<std::u16string> ordered;
    if (ReadValue(kTagOrderKey.Text(), group, &tags, &tagType, &status)) {
      tags.resize(std::max<std::size_t>(4, (tags.size() + 3) / 4 * 4), 0);
      std::uint32_t announced = 0;
      std::memcpy(&announced, tags.data(), 4);
      const std::size_t used = std::min<std::size_t>(announced, (tags.size() - 4) / 4);
      for (std::size_t i = 0; i < used; ++i) {
        std::uint32_t tag = 0;
        std::memcpy(&tag, tags.data() + 4 + i * 4, 4);
        auto it = byTag.find(tag);
        if (it != byTag.end()) ordered.push_back(it->second);
      }
    } else if (status == ERROR_FILE_NOT_FOUND) {
      ordered.push_back(tagZero);
    }
    if (!ordered.empty()) groups_[group] = ordered;
  }
  CloseServiceHandle(manager);
}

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
  if (list1.empty()) {
    findingsPresent_ = 0;
  } else if (findingsPresent_ != 0) {
    ParseFindingList(list1.data(), list1.size(), layout64, &findingEntries_);
  }
  return ParseDriverList(list2.data(), list2.size(), layout64, findingEntries_, &services_, &records_) ? 1 : 0;
}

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
  return Filter(&records_, &results_) == 0 ? 0 : 1;
}

int CDriverScan::GetResults(std::vector<DriverRecord>* out) const {
  if (out != nullptr && out != &results_) *out = results_;
  return 1;
}

int CDriverScan::Filter(std::vector<DriverRecord>*, std::vector<DriverRecord>*) { return 1; }

void CDriverScan::Close() { channel_.Close(); }

int DSDriverScan::Filter(std::vector<DriverRecord>* records, std::vector<DriverRecord>* results) {
  if (owner_ == nullptr) return 0;
  return owner_->TakeDrivers(records, results, this, &findingEntries_);
}

}  // namespace pellan3
