// The machine's IPsec transport filters behind the "winipsec.dll" pseudo-module. The filters live
// in the process (tests seed them); nothing reaches the host.
#include "winsim/winipsec.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "fault.h"
#include "system_dlls.h"

namespace {

// `handles` holds a copy of the filter each handle was opened for, not a position in `filters`, so
// handles stay usable when the list changes. `levels` records the level of each enumeration for
// tests to read.
struct FilterState {
  std::mutex lock;
  std::vector<TRANSPORT_FILTER> filters;
  std::vector<DWORD> levels;
  std::map<std::uintptr_t, TRANSPORT_FILTER> handles;
  std::uintptr_t nextHandle = 0x1F00;
};
FilterState& State() {
  static auto* state = new FilterState;
  return *state;
}

// Compares every byte, padding included, so a filter is recognised when it is an exact copy, such
// as one handed out by EnumTransportFilters.
bool Same(const TRANSPORT_FILTER& a, const TRANSPORT_FILTER& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The variable exists for its initializer, which adds the four entry points during static
// initialization.
const bool g_registered = [] {
  winsim::internal::AddSystemDllEntries(
      "winipsec", {{"EnumTransportFilters", 0, reinterpret_cast<FARPROC>(&EnumTransportFilters)},
                   {"OpenTransportFilterHandle", 0, reinterpret_cast<FARPROC>(&OpenTransportFilterHandle)},
                   {"CloseTransportFilterHandle", 0, reinterpret_cast<FARPROC>(&CloseTransportFilterHandle)},
                   {"DeleteTransportFilter", 0, reinterpret_cast<FARPROC>(&DeleteTransportFilter)}});
  return true;
}();

}  // namespace

DWORD EnumTransportFilters(LPCWSTR, DWORD, TRANSPORT_FILTER*, DWORD level, GUID*, DWORD, TRANSPORT_FILTER** filters,
                           DWORD* count, DWORD*, void*) {
  if (auto e = winsim::internal::TakeFault("EnumTransportFilters")) return *e;
  if (filters == nullptr || count == nullptr) return ERROR_INVALID_PARAMETER;
  FilterState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  // Recorded before the empty check, so an enumeration that finds no filters is counted too.
  state.levels.push_back(level);
  *filters = nullptr;
  *count = static_cast<DWORD>(state.filters.size());
  // With no filters the call succeeds with a null array and a count of 0, and nothing is
  // allocated.
  if (state.filters.empty()) return 0;
  // The array comes from calloc, so it has to be released with free. It is a copy and does not
  // follow later changes to the list.
  auto* array = static_cast<TRANSPORT_FILTER*>(std::calloc(state.filters.size(), sizeof(TRANSPORT_FILTER)));
  if (array == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  std::memcpy(array, state.filters.data(), state.filters.size() * sizeof(TRANSPORT_FILTER));
  *filters = array;
  return 0;
}

DWORD OpenTransportFilterHandle(LPCWSTR, DWORD, TRANSPORT_FILTER* filter, void*, HANDLE* handle) {
  if (auto e = winsim::internal::TakeFault("OpenTransportFilterHandle")) return *e;
  if (filter == nullptr || handle == nullptr) return ERROR_INVALID_PARAMETER;
  FilterState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  for (const TRANSPORT_FILTER& known : state.filters) {
    if (!Same(known, *filter)) continue;
    // Raised before use, so the first handle is 0x1F01. Opening the same filter twice gives two
    // separate handles.
    const std::uintptr_t id = ++state.nextHandle;
    state.handles[id] = known;
    *handle = reinterpret_cast<HANDLE>(id);
    return 0;
  }
  return ERROR_NOT_FOUND;
}

DWORD CloseTransportFilterHandle(HANDLE handle) {
  std::lock_guard<std::mutex> guard(State().lock);
  return State().handles.erase(reinterpret_cast<std::uintptr_t>(handle)) != 0 ? 0 : ERROR_INVALID_HANDLE;
}

DWORD DeleteTransportFilter(HANDLE handle) {
  if (auto e = winsim::internal::TakeFault("DeleteTransportFilter")) return *e;
  FilterState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  // The handle stays open after the deletion and still has to be closed. Deleting through it again
  // gives ERROR_NOT_FOUND, unless an identical filter is left in the list.
  auto open = state.handles.find(reinterpret_cast<std::uintptr_t>(handle));
  if (open == state.handles.end()) return ERROR_INVALID_HANDLE;
  for (auto it = state.filters.begin(); it != state.filters.end(); ++it) {
    if (Same(*it, open->second)) {
      // Removes the first match only; returning straight away matters because the erase has
      // invalidated `it`.
      state.filters.erase(it);
      return 0;
    }
  }
  return ERROR_NOT_FOUND;
}

namespace winsim::test {
// Starts a fresh record of levels but leaves open handles alone. A handle whose filter is not in
// the new list can still be closed, while a delete through it returns ERROR_NOT_FOUND.
void SetTransportFilters(const std::vector<TRANSPORT_FILTER>& filters) {
  std::lock_guard<std::mutex> guard(State().lock);
  State().filters = filters;
  State().levels.clear();
}
std::vector<TRANSPORT_FILTER> TransportFilters() {
  std::lock_guard<std::mutex> guard(State().lock);
  return State().filters;
}
std::vector<DWORD> TransportFilterLevels() {
  std::lock_guard<std::mutex> guard(State().lock);
  return State().levels;
}
}  // namespace winsim::test
