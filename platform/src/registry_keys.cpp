// Registry keys: opening, creating, closing, deleting, enumerating and describing them.
#include <algorithm>
#include <iterator>

#include "handles.h"
#include "registry_ops.h"

namespace winsim::internal::reg {

// Works in two steps: the handle is turned into a HandleRef first, then the key is looked up
// inside Read, where the session is at hand. The other key operations follow the same pattern.
LSTATUS OpenKey(HKEY base, LPCWSTR subKey, REGSAM access, HKEY* result) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  HandleRef ref;
  // ERROR_SUCCESS is 0, so the body runs only on failure and passes the code on.
  if (LSTATUS rc = LookupKeyHandle(base, &ref)) return rc;
  return Read([&](const Session& session) -> LSTATUS {
    LSTATUS status;
    Key* from = ResolveHandle(session, ref, &status);
    if (from == nullptr) return status;
    KeyPath path;
    // Only the view bits matter for finding the key. The rights in `access` go into the new handle
    // through NormalizeAccess and are not checked against those of the base handle.
    if (LSTATUS rc = TargetPath(session, *from, subKey, access & KEY_WOW64_RES, &path)) return rc;
    Key* key = session.tree.Find(path);
    if (key == nullptr) return ERROR_FILE_NOT_FOUND;
    *result = NewKeyHandle(session, *key, NormalizeAccess(access));
    return ERROR_SUCCESS;
  });
}

LSTATUS CreateKey(HKEY base, LPCWSTR subKey, REGSAM access, HKEY* result, DWORD* disposition) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  HandleRef ref;
  if (LSTATUS rc = LookupKeyHandle(base, &ref)) return rc;
  return Write([&](Session& session, bool& changed) -> LSTATUS {
    LSTATUS status;
    Key* from = ResolveHandle(session, ref, &status);
    if (from == nullptr) return status;
    KeyPath path;
    if (LSTATUS rc = TargetPath(session, *from, subKey, access & KEY_WOW64_RES, &path)) return rc;
    // The longest part of the path that exists already.
    Key* key = &session.tree.Root();
    std::size_t existing = 0;
    // With MACHINE\Software present and MACHINE\Software\A\B wanted, this stops at existing = 2
    // with `key` on Software, and the loop further down adds A and B.
    for (; existing < path.size(); ++existing) {
      Key* next = key->FindSubkey(path[existing]);
      if (next == nullptr) break;
      key = next;
    }
    // Must be settled before the second loop, which moves `existing` to the end of the path; the
    // disposition is reported from it.
    const bool creates = existing < path.size();
    if (creates) {
      // New hives cannot be made, nor keys directly below HKEY_LOCAL_MACHINE or HKEY_USERS.
      if (existing < 2 || !HasAccess(ref, KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;
      // One time is taken for the whole chain, so all keys made by this call carry the same stamp.
      const std::uint64_t now = NowFileTime();
      for (; existing < path.size(); ++existing) key = &session.tree.AddSubkey(*key, path[existing], now);
      // Set only when keys were added; opening an existing key through this call leaves the
      // registry unchanged.
      changed = true;
    }
    if (disposition != nullptr) *disposition = creates ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    *result = NewKeyHandle(session, *key, NormalizeAccess(access));
    return ERROR_SUCCESS;
  });
}

LSTATUS CloseKey(HKEY key) {
  // Predefined roots have no entry in the handle table, so closing one succeeds without doing
  // anything and it stays usable.
  if (IsPredefinedRoot(key)) return ERROR_SUCCESS;
  HandleRef ref;
  // The lookup accepts only key handles, so a handle of another kind is refused here instead of
  // being removed. The session is not consulted, which lets a handle be closed after its key is
  // gone.
  if (LSTATUS rc = LookupKeyHandle(key, &ref)) return rc;
  return RemoveHandle(reinterpret_cast<HANDLE>(key)) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

LSTATUS DeleteKey(HKEY base, LPCWSTR subKey, REGSAM viewFlags) {
  if (subKey == nullptr) return ERROR_INVALID_PARAMETER;
  HandleRef ref;
  if (LSTATUS rc = LookupKeyHandle(base, &ref)) return rc;
  return Write([&](Session& session, bool& changed) -> LSTATUS {
    LSTATUS status;
    Key* from = ResolveHandle(session, ref, &status);
    if (from == nullptr) return status;
    // An empty subkey deletes the key behind the handle itself, and only then does the handle need
    // the DELETE right.
    if (subKey[0] == 0 && !HasAccess(ref, DELETE)) return ERROR_ACCESS_DENIED;
    KeyPath path;
    if (LSTATUS rc = TargetPath(session, *from, subKey, viewFlags & KEY_WOW64_RES, &path)) return rc;
    Key* key = session.tree.Find(path);
    if (key == nullptr) return ERROR_FILE_NOT_FOUND;
    // A key with subkeys is refused, so callers must delete from the bottom up or use DeleteTree.
    // Values do not stand in the way.
    if (IsProtectedKey(session, path) || !key->subkeys.empty()) return ERROR_ACCESS_DENIED;
    // Fetched before the removal, because `key` must not be touched after it and the parent still
    // needs its new write time.
    Key* parent = key->parent;
    session.tree.RemoveSubkey(*parent, key->name);
    parent->lastWrite = NowFileTime();
    changed = true;
    return ERROR_SUCCESS;
  });
}

LSTATUS DeleteTree(HKEY base, LPCWSTR subKey) {
  HandleRef ref;
  if (LSTATUS rc = LookupKeyHandle(base, &ref)) return rc;
  return Write([&](Session& session, bool& changed) -> LSTATUS {
    LSTATUS status;
    Key* from = ResolveHandle(session, ref, &status);
    if (from == nullptr) return status;
    // Without a subkey the key behind the handle is emptied but stays, so the handle remains
    // usable. With a subkey, the code further down removes that key together with everything below
    // it.
    if (subKey == nullptr || subKey[0] == 0) {
      if (!HasAccess(ref, DELETE | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
      // The right to set values is demanded only when there are values to remove.
      if (!from->values.empty() && !HasAccess(ref, KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
      // Depth is the only limit in this branch, since the key itself survives; IsProtectedKey
      // guards the branch that removes a key.
      if (session.tree.PathOf(*from).size() <= 1) return ERROR_ACCESS_DENIED;
      session.tree.Clear(*from, NowFileTime());
      changed = true;
      return ERROR_SUCCESS;
    }
    KeyPath path;
    // With no view flags, the session alone decides: a WOW64 session gets the 32-bit view.
    if (LSTATUS rc = TargetPath(session, *from, subKey, 0, &path)) return rc;
    Key* key = session.tree.Find(path);
    if (key == nullptr) return ERROR_FILE_NOT_FOUND;
    if (IsProtectedKey(session, path)) return ERROR_ACCESS_DENIED;
    Key* parent = key->parent;
    session.tree.RemoveSubkey(*parent, key->name);
    parent->lastWrite = NowFileTime();
    changed = true;
    return ERROR_SUCCESS;
  });
}

namespace {

// Runs a read-only look at the key of an open handle that needs `needed` rights.
LSTATUS WithKey(HKEY hKey, REGSAM needed, const std::function<LSTATUS(const Key&)>& work) {
  HandleRef ref;
  if (LSTATUS rc = LookupKeyHandle(hKey, &ref)) return rc;
  return Read([&](const Session& session) -> LSTATUS {
    LSTATUS status;
    Key* key = ResolveHandle(session, ref, &status);
    // A handle whose key is gone reports that first, even if it also lacks the needed rights.
    if (key == nullptr) return status;
    if (!HasAccess(ref, needed)) return ERROR_ACCESS_DENIED;
    // `work` gets a reference into the session's tree, so it must copy out what it needs and not
    // keep the key.
    return work(*key);
  });
}

}  // namespace

LSTATUS EnumKey(HKEY hKey, DWORD index, LPWSTR name, DWORD* nameSize, LPWSTR keyClass,
                DWORD* classSize, FILETIME* lastWrite) {
  if (name == nullptr || nameSize == nullptr) return ERROR_INVALID_PARAMETER;
  return WithKey(hKey, KEY_ENUMERATE_SUB_KEYS, [&](const Key& key) -> LSTATUS {
    if (index >= key.subkeys.size()) return ERROR_NO_MORE_ITEMS;
    // The index is a position in the current order of subkeys, reached by stepping from the start.
    // Adding or deleting a key shifts it: after deleting the key at index 0, the next one is at
    // index 0 and not at 1.
    const Key& sub = *std::next(key.subkeys.begin(), index)->second;
    // On entry *nameSize counts characters with the terminator, on return without it: "abc" needs
    // at least 4 and reports 3. When the buffer is too small, neither the name nor the size is
    // written.
    if (sub.name.size() + 1 > *nameSize) return ERROR_MORE_DATA;
    std::copy(sub.name.begin(), sub.name.end(), name);
    name[sub.name.size()] = 0;
    *nameSize = static_cast<DWORD>(sub.name.size());
    // Keys here carry no class, so the class comes back as an empty string of length 0.
    if (classSize != nullptr) {
      if (keyClass != nullptr && *classSize > 0) keyClass[0] = 0;
      *classSize = 0;
    }
    if (lastWrite != nullptr) *lastWrite = U64ToFileTime(sub.lastWrite);
    return ERROR_SUCCESS;
  });
}

LSTATUS QueryInfoKey(HKEY hKey, LPWSTR keyClass, DWORD* classSize, DWORD* subKeys,
                     DWORD* maxSubKeyLength, DWORD* maxClassLength, DWORD* values,
                     DWORD* maxValueNameLength, DWORD* maxValueLength,
                     DWORD* securityDescriptorSize, FILETIME* lastWrite) {
  return WithKey(hKey, KEY_QUERY_VALUE, [&](const Key& key) -> LSTATUS {
    // These stay 0 for a key without subkeys or values. Names are measured in characters without
    // the terminator and data in bytes, so a caller must add 1 to size a name buffer.
    std::size_t longestKey = 0, longestName = 0, largestData = 0;
    for (const auto& [folded, sub] : key.subkeys) longestKey = std::max(longestKey, sub->name.size());
    for (const Value& v : key.values) {
      longestName = std::max(longestName, v.name.size());
      largestData = std::max(largestData, v.data.size());
    }
    if (classSize != nullptr) {
      if (keyClass != nullptr && *classSize > 0) keyClass[0] = 0;
      *classSize = 0;
    }
    if (subKeys != nullptr) *subKeys = static_cast<DWORD>(key.subkeys.size());
    if (maxSubKeyLength != nullptr) *maxSubKeyLength = static_cast<DWORD>(longestKey);
    if (maxClassLength != nullptr) *maxClassLength = 0;
    if (values != nullptr) *values = static_cast<DWORD>(key.values.size());
    if (maxValueNameLength != nullptr) *maxValueNameLength = static_cast<DWORD>(longestName);
    if (maxValueLength != nullptr) *maxValueLength = static_cast<DWORD>(largestData);
    if (securityDescriptorSize != nullptr) *securityDescriptorSize = 0;
    if (lastWrite != nullptr) *lastWrite = U64ToFileTime(key.lastWrite);
    return ERROR_SUCCESS;
  });
}

LSTATUS Flush(HKEY hKey) {
  // Needs no rights and does no work; the call only reports whether the handle still leads to a
  // key.
  return WithKey(hKey, 0, [](const Key&) -> LSTATUS { return ERROR_SUCCESS; });
}

}  // namespace winsim::internal::reg

using namespace winsim::internal;

LSTATUS RegOpenKeyW(HKEY hKey, LPCWSTR subKey, HKEY* result) {
  REGISTRY_FAULT("RegOpenKeyW");
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  // With no subkey the caller gets the same handle back, not a new one, so closing the result also
  // closes hKey. For a bad handle *result is left as it was.
  if (subKey == nullptr || subKey[0] == 0) {
    reg::HandleRef ref;
    if (LSTATUS rc = reg::LookupKeyHandle(hKey, &ref)) return rc;
    *result = hKey;
    return ERROR_SUCCESS;
  }
  // NormalizeAccess turns MAXIMUM_ALLOWED into KEY_ALL_ACCESS, so handles opened this way pass
  // every rights check.
  return reg::OpenKey(hKey, subKey, MAXIMUM_ALLOWED, result);
}

LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR subKey, DWORD /*options*/, REGSAM access, HKEY* result) {
  REGISTRY_FAULT("RegOpenKeyExW");
  return reg::OpenKey(hKey, subKey, access, result);
}

LSTATUS RegCreateKeyW(HKEY hKey, LPCWSTR subKey, HKEY* result) {
  REGISTRY_FAULT("RegCreateKeyW");
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  // As in RegOpenKeyW, the result is hKey itself and shares its lifetime. Nothing is created, and
  // a key deleted meanwhile goes unnoticed because only the handle is looked up.
  if (subKey == nullptr || subKey[0] == 0) {
    reg::HandleRef ref;
    if (LSTATUS rc = reg::LookupKeyHandle(hKey, &ref)) return rc;
    *result = hKey;
    return ERROR_SUCCESS;
  }
  return reg::CreateKey(hKey, subKey, MAXIMUM_ALLOWED, result, nullptr);
}

LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR subKey, DWORD /*reserved*/, LPWSTR /*keyClass*/,
                        DWORD /*options*/, REGSAM access, const SECURITY_ATTRIBUTES* /*security*/,
                        HKEY* result, DWORD* disposition) {
  REGISTRY_FAULT("RegCreateKeyExW");
  // CreateKey would take null as the base key itself, so null is refused here. An empty string
  // passes and yields a new handle to the base key.
  if (subKey == nullptr) return ERROR_INVALID_PARAMETER;
  return reg::CreateKey(hKey, subKey, access, result, disposition);
}

LSTATUS RegCloseKey(HKEY hKey) {
  REGISTRY_FAULT("RegCloseKey");
  return reg::CloseKey(hKey);
}

LSTATUS RegDeleteKeyW(HKEY hKey, LPCWSTR subKey) {
  REGISTRY_FAULT("RegDeleteKeyW");
  // Passing no view flags leaves the choice of view to the session; RegDeleteKeyExW lets the
  // caller choose.
  return reg::DeleteKey(hKey, subKey, 0);
}

LSTATUS RegDeleteKeyExW(HKEY hKey, LPCWSTR subKey, REGSAM access, DWORD /*reserved*/) {
  REGISTRY_FAULT("RegDeleteKeyExW");
  // Rights bits in `access` are dropped; only the view flags have an effect.
  return reg::DeleteKey(hKey, subKey, access & KEY_WOW64_RES);
}

LSTATUS RegDeleteTreeW(HKEY hKey, LPCWSTR subKey) {
  REGISTRY_FAULT("RegDeleteTreeW");
  return reg::DeleteTree(hKey, subKey);
}

LSTATUS RegEnumKeyW(HKEY hKey, DWORD index, LPWSTR name, DWORD nameSize) {
  REGISTRY_FAULT("RegEnumKeyW");
  // `nameSize` is a by-value copy here, so the length EnumKey writes back is lost and the caller
  // has to rely on the terminator.
  return reg::EnumKey(hKey, index, name, &nameSize, nullptr, nullptr, nullptr);
}

LSTATUS RegEnumKeyExW(HKEY hKey, DWORD index, LPWSTR name, DWORD* nameSize, DWORD* /*reserved*/,
                      LPWSTR keyClass, DWORD* classSize, FILETIME* lastWrite) {
  REGISTRY_FAULT("RegEnumKeyExW");
  return reg::EnumKey(hKey, index, name, nameSize, keyClass, classSize, lastWrite);
}

LSTATUS RegQueryInfoKeyW(HKEY hKey, LPWSTR keyClass, DWORD* classSize, DWORD* /*reserved*/,
                         DWORD* subKeys, DWORD* maxSubKeyLength, DWORD* maxClassLength,
                         DWORD* values, DWORD* maxValueNameLength, DWORD* maxValueLength,
                         DWORD* securityDescriptorSize, FILETIME* lastWrite) {
  REGISTRY_FAULT("RegQueryInfoKeyW");
  return reg::QueryInfoKey(hKey, keyClass, classSize, subKeys, maxSubKeyLength, maxClassLength,
                           values, maxValueNameLength, maxValueLength, securityDescriptorSize,
                           lastWrite);
}

LSTATUS RegFlushKey(HKEY hKey) {
  REGISTRY_FAULT("RegFlushKey");
  return reg::Flush(hKey);
}
