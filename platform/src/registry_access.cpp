// Key handles, access rights and the WOW64 view of registry paths.
#include <memory>

#include "handles.h"
#include "registry_ops.h"
#include "winsim/strings.h"

namespace winsim::internal::reg {
namespace {

// An open key: which registry (epoch) and which key (identifier) it was opened on.
class KeyObject final : public KernelObject {
 public:
  KeyObject(std::uint64_t epoch, std::uint64_t keyId, REGSAM access)
      : epoch_(epoch), keyId_(keyId), access_(access) {}
  // The key is held as an epoch and an id rather than a pointer, so a handle may outlive its key;
  // ResolveHandle finds out on each use whether the key still exists.
  std::uint64_t epoch() const { return epoch_; }
  std::uint64_t keyId() const { return keyId_; }
  REGSAM access() const { return access_; }

 private:
  const std::uint64_t epoch_;
  const std::uint64_t keyId_;
  const REGSAM access_;
};

constexpr std::size_t kMaxKeyNameLength = 255;

bool Is(const std::u16string& a, std::u16string_view b) { return EqualsNoCase(a, b); }

// 32-bit programs on 64-bit Windows see their own HKLM\Software in WOW6432Node. Only Classes is
// shared between the views here: the class registrations that Windows splits further (CLSID,
// Interface, ...) are not used by anything on this machine.
void ApplyView(KeyPath& path, bool view32) {
  if (path.size() < 2 || !Is(path[0], u"MACHINE") || !Is(path[1], u"Software")) return;
  const bool inWow = path.size() >= 3 && Is(path[2], u"WOW6432Node");
  if (inWow) {
    // An explicit 32-bit path to the shared part folds back:
    // MACHINE\Software\WOW6432Node\Classes\X becomes MACHINE\Software\Classes\X in either view.
    if (path.size() >= 4 && Is(path[3], u"Classes")) path.erase(path.begin() + 2);
    // Leaving here keeps a 32-bit view from inserting a second WOW6432Node into a path that
    // already names it.
    return;
  }
  if (!view32) return;
  if (path.size() >= 3 && Is(path[2], u"Classes")) return;
  path.insert(path.begin() + 2, u"WOW6432Node");
}

bool SamePath(const KeyPath& a, const KeyPath& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!EqualsNoCase(a[i], b[i])) return false;
  return true;
}

}  // namespace

LSTATUS LookupKeyHandle(HKEY key, HandleRef* ref) {
  *ref = HandleRef{};
  if (IsPredefinedRoot(key)) {
    // The empty SID serves only to test that the root is known; ResolveHandle builds the real path
    // with the session's user SID.
    if (!PredefinedRootPath(key, u"").has_value()) return ERROR_INVALID_HANDLE;
    ref->root = key;
    ref->access = KEY_ALL_ACCESS;
    return ERROR_SUCCESS;
  }
  auto object = LookupHandleAs<KeyObject>(reinterpret_cast<HANDLE>(key));
  if (!object) return ERROR_INVALID_HANDLE;
  ref->epoch = object->epoch();
  ref->keyId = object->keyId();
  ref->access = object->access();
  return ERROR_SUCCESS;
}

Key* ResolveHandle(const Session& session, const HandleRef& ref, LSTATUS* status) {
  Key* key = nullptr;
  if (ref.root != nullptr) {
    // Dereferencing the optional relies on LookupKeyHandle having accepted this root before.
    key = session.tree.Find(*PredefinedRootPath(ref.root, session.userSid));
    *status = key != nullptr ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
    return key;
  }
  // An id counts only within its own epoch, so a handle from another epoch ends as
  // ERROR_KEY_DELETED and its id is not looked up.
  if (ref.epoch == session.epoch) key = session.tree.ById(ref.keyId);
  *status = key != nullptr ? ERROR_SUCCESS : ERROR_KEY_DELETED;
  return key;
}

bool HasAccess(const HandleRef& ref, REGSAM needed) {
  // Every bit of `needed` must be granted, so a `needed` of 0 passes for any resolved handle.
  // Predefined roots pass every check.
  return ref.root != nullptr || (ref.access & needed) == needed;
}

HKEY NewKeyHandle(const Session& session, const Key& key, REGSAM access) {
  return reinterpret_cast<HKEY>(InsertHandle(std::make_shared<KeyObject>(session.epoch, key.id, access)));
}

REGSAM NormalizeAccess(REGSAM access) {
  // The mask also drops the WOW64 view flags, so they do not end up among the rights stored in a
  // handle.
  REGSAM rights = access & 0x001F003Fu;  // standard rights and the key rights
  if (access & GENERIC_READ) rights |= KEY_READ;
  if (access & GENERIC_WRITE) rights |= KEY_WRITE;
  if (access & GENERIC_EXECUTE) rights |= KEY_EXECUTE;
  if (access & (GENERIC_ALL | MAXIMUM_ALLOWED)) rights |= KEY_ALL_ACCESS;
  return rights;
}

LSTATUS TargetPath(const Session& session, const Key& base, LPCWSTR subKey, REGSAM viewFlags,
                   KeyPath* path) {
  if ((viewFlags & KEY_WOW64_RES) == KEY_WOW64_RES) return ERROR_INVALID_PARAMETER;
  *path = session.tree.PathOf(base);
  // This returns before ApplyView, so an empty subkey means exactly the base key, whatever view
  // was asked for.
  if (subKey == nullptr || subKey[0] == 0) return ERROR_SUCCESS;
  if (subKey[0] == u'\\') return ERROR_BAD_PATHNAME;
  for (auto& segment : SplitKeyPath(subKey)) {
    if (segment.size() > kMaxKeyNameLength) return ERROR_INVALID_PARAMETER;
    path->push_back(std::move(segment));
  }
  // An explicit flag wins over the session: KEY_WOW64_32KEY selects the 32-bit view anywhere, and
  // KEY_WOW64_64KEY turns it off for a WOW64 session.
  const bool view32 = (viewFlags & KEY_WOW64_32KEY) != 0 ||
                      (session.wow64 && (viewFlags & KEY_WOW64_64KEY) == 0);
  // The view works on the joined path, so a base of MACHINE\Software with subkey X still becomes
  // MACHINE\Software\WOW6432Node\X in the 32-bit view.
  ApplyView(*path, view32);
  return ERROR_SUCCESS;
}

bool IsProtectedKey(const Session& session, const KeyPath& path) {
  // Top-level keys are protected by depth alone; the loop below adds the keys that the other
  // predefined roots point to.
  if (path.size() <= 1) return true;
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_CLASSES_ROOT, HKEY_CURRENT_CONFIG})
    if (SamePath(path, *PredefinedRootPath(root, session.userSid))) return true;
  return false;
}

}  // namespace winsim::internal::reg
