// Symbolic-link objects: a process-wide table set by tests, opened into handles of their own.
#include "winsim/symlink.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "handles.h"
#include "system_dlls.h"
#include "winsim/strings.h"

namespace winsim::internal {
namespace {

// Keeps symbolic links as a name-to-target table and serves the open and query calls on them.
// Opening finds the name under the table's lock and puts a copy of its target into a new object
// behind a handle. Querying reads only that object, so replacing or clearing links later does not
// change handles already open.
struct LinkTable {
  std::mutex lock;
  std::map<std::u16string, std::u16string> links;
};
// Never deleted, so the table stays usable while other static objects are destroyed.
LinkTable& Links() {
  static auto* table = new LinkTable;
  return *table;
}

class SymbolicLinkObject final : public KernelObject {
 public:
  explicit SymbolicLinkObject(std::u16string target) : target(std::move(target)) {}
  const std::u16string target;
};

bool SameName(const std::u16string& a, const std::u16string& b, bool ignoreCase) {
  if (!ignoreCase) return a == b;
  return a.size() == b.size() && _wcsicmp(a.c_str(), b.c_str()) == 0;
}

}  // namespace
}  // namespace winsim::internal

using namespace winsim::internal;

NTSTATUS ZwOpenSymbolicLinkObject(HANDLE* handle, DWORD /*access*/, OBJECT_ATTRIBUTES* attributes) {
  if (handle == nullptr || attributes == nullptr || attributes->ObjectName == nullptr ||
      (attributes->ObjectName->Buffer == nullptr && attributes->ObjectName->Length != 0))
    return STATUS_INVALID_PARAMETER;
  const UNICODE_STRING& name = *attributes->ObjectName;
  // Length counts bytes and the buffer need not end in a zero: a Length of 10 gives 5 characters.
  const std::u16string wanted(name.Buffer != nullptr ? name.Buffer : u"", name.Length / sizeof(char16_t));
  const bool ignoreCase = (attributes->Attributes & OBJ_CASE_INSENSITIVE) != 0;
  LinkTable& table = Links();
  std::lock_guard<std::mutex> guard(table.lock);
  // The map is ordered by exact name, so a match that ignores case needs a scan; among names
  // differing only in case, the first in map order wins.
  for (const auto& [linkName, target] : table.links) {
    if (!SameName(linkName, wanted, ignoreCase)) continue;
    *handle = InsertHandle(std::make_shared<SymbolicLinkObject>(target));
    return STATUS_SUCCESS;
  }
  return STATUS_OBJECT_NAME_NOT_FOUND;
}

NTSTATUS ZwQuerySymbolicLinkObject(HANDLE link, UNICODE_STRING* target, ULONG* returnedLength) {
  if (target == nullptr || target->Buffer == nullptr) return STATUS_INVALID_PARAMETER;
  auto object = LookupHandleAs<SymbolicLinkObject>(link);
  if (object == nullptr) return STATUS_INVALID_HANDLE;
  const std::size_t bytes = object->target.size() * sizeof(char16_t);
  // Set before the size check so a caller given STATUS_BUFFER_TOO_SMALL learns the bytes needed.
  // No terminator is counted or written: 5 characters give 10.
  if (returnedLength != nullptr) *returnedLength = static_cast<ULONG>(bytes);
  if (bytes > target->MaximumLength) return STATUS_BUFFER_TOO_SMALL;
  std::memcpy(target->Buffer, object->target.data(), bytes);
  target->Length = static_cast<USHORT>(bytes);
  return STATUS_SUCCESS;
}

namespace winsim::test {
void SetSymbolicLink(const std::u16string& name, const std::u16string& target) {
  LinkTable& table = Links();
  std::lock_guard<std::mutex> guard(table.lock);
  table.links[name] = target;
}
void ClearSymbolicLinks() {
  LinkTable& table = Links();
  std::lock_guard<std::mutex> guard(table.lock);
  table.links.clear();
}
}  // namespace winsim::test

namespace {
// The lambda runs during static initialization to register both calls under ntdll; the bool only
// gives it something to initialize.
const bool g_symbolicLinkEntries = [] {
  AddSystemDllEntries("ntdll", {
                                   {"ZwOpenSymbolicLinkObject", 0, reinterpret_cast<FARPROC>(&ZwOpenSymbolicLinkObject)},
                                   {"ZwQuerySymbolicLinkObject", 0, reinterpret_cast<FARPROC>(&ZwQuerySymbolicLinkObject)},
                               });
  return true;
}();
}  // namespace
