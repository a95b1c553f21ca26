// Tokens and privileges: each process's token holds its identity's privileges.
#include "winsim/security.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <vector>
#include <mutex>

#include "fault.h"
#include "process_internal.h"
#include "security_internal.h"
#include "winsim/error.h"
#include "winsim/handle.h"
#include "winsim/thread.h"
#include "winsim/process.h"
#include "winsim/strings.h"
#include "winsim/utf.h"

namespace {

using winsim::test::Identity;
using namespace winsim::internal;

// An identity holds a privilege when its rank reaches minimumRank: SeDebugPrivilege has 1, so
// administrators and the system hold it and a plain user does not.
struct Privilege {
  const char16_t* name;
  DWORD id;
  int minimumRank;  // 0: every user, 1: administrators, 2: the system only
};

// The privilege ids are the documented locally unique ids of the built-in privileges.
constexpr std::array<Privilege, 35> kPrivileges{{
    {u"SeCreateTokenPrivilege", 2, 2},
    {u"SeAssignPrimaryTokenPrivilege", 3, 2},
    {u"SeLockMemoryPrivilege", 4, 2},
    {u"SeIncreaseQuotaPrivilege", 5, 1},
    {u"SeMachineAccountPrivilege", 6, 2},
    {u"SeTcbPrivilege", 7, 2},
    {u"SeSecurityPrivilege", 8, 1},
    {u"SeTakeOwnershipPrivilege", 9, 1},
    {u"SeLoadDriverPrivilege", 10, 1},
    {u"SeSystemProfilePrivilege", 11, 1},
    {u"SeSystemtimePrivilege", 12, 1},
    {u"SeProfileSingleProcessPrivilege", 13, 1},
    {u"SeIncreaseBasePriorityPrivilege", 14, 1},
    {u"SeCreatePagefilePrivilege", 15, 1},
    {u"SeCreatePermanentPrivilege", 16, 2},
    {u"SeBackupPrivilege", 17, 1},
    {u"SeRestorePrivilege", 18, 1},
    {u"SeShutdownPrivilege", 19, 0},
    {u"SeDebugPrivilege", 20, 1},
    {u"SeAuditPrivilege", 21, 2},
    {u"SeSystemEnvironmentPrivilege", 22, 1},
    {u"SeChangeNotifyPrivilege", 23, 0},
    {u"SeRemoteShutdownPrivilege", 24, 1},
    {u"SeUndockPrivilege", 25, 0},
    {u"SeSyncAgentPrivilege", 26, 2},
    {u"SeEnableDelegationPrivilege", 27, 2},
    {u"SeManageVolumePrivilege", 28, 1},
    {u"SeImpersonatePrivilege", 29, 1},
    {u"SeCreateGlobalPrivilege", 30, 1},
    {u"SeTrustedCredManAccessPrivilege", 31, 2},
    {u"SeRelabelPrivilege", 32, 2},
    {u"SeIncreaseWorkingSetPrivilege", 33, 0},
    {u"SeTimeZonePrivilege", 34, 0},
    {u"SeCreateSymbolicLinkPrivilege", 35, 1},
    {u"SeDelegateSessionUserImpersonatePrivilege", 36, 1},
}};

const Privilege* PrivilegeNamed(std::u16string_view name) {
  for (const Privilege& p : kPrivileges)
    if (winsim::EqualsNoCase(p.name, name)) return &p;
  return nullptr;
}

const Privilege* PrivilegeWithId(const LUID& luid) {
  // The ids in the table fill the low part alone, so a LUID with a high part matches none of them.
  if (luid.HighPart != 0) return nullptr;
  for (const Privilege& p : kPrivileges)
    if (p.id == luid.LowPart) return &p;
  return nullptr;
}

int RankOf(Identity identity) {
  switch (identity) {
    case Identity::User: return 0;
    case Identity::Administrator: return 1;
    case Identity::System: return 2;
    // Below the lowest minimumRank of 0, so a protected identity holds no privilege, and
    // OpenProcessToken refuses its token to other processes.
    case Identity::Protected: return -1;
  }
  return -1;
}

// The current process's identity is asked afresh rather than taken from its record.
Identity IdentityOf(const ProcessRecord& process) {
  return process.isCurrent ? CurrentIdentity() : process.identity;
}

bool Holds(Identity identity, const Privilege& privilege) { return RankOf(identity) >= privilege.minimumRank; }

// What a token handle refers to: the process record and the access asked for at opening. The
// enabled privileges live in the record, so two tokens of one process see each other's changes.
class TokenObject : public KernelObject {
 public:
  TokenObject(ProcessPtr process, DWORD access) : process_(std::move(process)), access_(access) {}
  const ProcessPtr& Process() const { return process_; }
  DWORD Access() const { return access_; }

 private:
  ProcessPtr process_;
  DWORD access_;
};

}  // namespace

BOOL OpenProcessToken(HANDLE process, DWORD desiredAccess, HANDLE* token) {
  if (auto e = TakeFault("OpenProcessToken")) {
    SetLastError(*e);
    return FALSE;
  }
  if (token == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  DWORD access = 0;
  ProcessPtr record = ProcessOfHandle(process, &access);
  if (!record) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  const bool queryAccess = (access & (PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION)) != 0;
  const int ownRank = RankOf(CurrentIdentity());
  const int targetRank = RankOf(IdentityOf(*record));
  // The process handle needs a query right. Another process's token is given out when its rank is
  // 0 or more and no higher than the caller's: an administrator (1) may open a user's (0) but not
  // the system's (2). The caller's own token skips the rank test.
  if (!queryAccess || (!record->isCurrent && (targetRank < 0 || targetRank > ownRank))) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  *token = InsertHandle(std::make_shared<TokenObject>(record, desiredAccess));
  return TRUE;
}

BOOL LookupPrivilegeValueW(LPCWSTR systemName, LPCWSTR name, LUID* luid) {
  if (auto e = TakeFault("LookupPrivilegeValueW")) {
    SetLastError(*e);
    return FALSE;
  }
  // An empty system name means this machine, as null does; another name is refused.
  if (name == nullptr || luid == nullptr || (systemName != nullptr && systemName[0] != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const Privilege* privilege = PrivilegeNamed(name);
  if (privilege == nullptr) {
    SetLastError(ERROR_NO_SUCH_PRIVILEGE);
    return FALSE;
  }
  luid->LowPart = privilege->id;
  luid->HighPart = 0;
  return TRUE;
}

BOOL LookupPrivilegeNameW(LPCWSTR, LUID* luid, LPWSTR name, DWORD* length) {
  if (luid == nullptr || length == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const Privilege* privilege = PrivilegeWithId(*luid);
  if (privilege == nullptr) {
    SetLastError(ERROR_NO_SUCH_PRIVILEGE);
    return FALSE;
  }
  const std::size_t n = winsim::WideLength(privilege->name);
  // The length counts UTF-16 units. "SeTcbPrivilege" has 14, so a buffer of 14 fails and sets the
  // length to 15, with the terminator, while a buffer of 15 succeeds and sets it to 14, without
  // it.
  if (name == nullptr || *length <= n) {
    *length = static_cast<DWORD>(n + 1);
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::copy_n(privilege->name, n + 1, name);
  *length = static_cast<DWORD>(n);
  return TRUE;
}

// Collects the requested changes first and applies them only after the previous state has been
// written, with the process table lock held throughout. A previousState buffer that is too small
// therefore fails with nothing changed.
BOOL AdjustTokenPrivileges(HANDLE token, BOOL disableAll, TOKEN_PRIVILEGES* newState, DWORD bufferLength,
                           TOKEN_PRIVILEGES* previousState, DWORD* returnLength) {
  if (auto e = TakeFault("AdjustTokenPrivileges")) {
    SetLastError(*e);
    return FALSE;
  }
  auto object = LookupHandleAs<TokenObject>(token);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if ((object->Access() & TOKEN_ADJUST_PRIVILEGES) == 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (!disableAll && newState == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  ProcessRecord& process = *object->Process();
  const Identity identity = IdentityOf(process);  // asked before the table lock is taken
  std::lock_guard<std::mutex> guard(ProcessTableLock());

  // The changes: (privilege id, enable).
  std::vector<std::pair<DWORD, bool>> changes;
  bool missing = false;
  if (disableAll) {
    // The ids are copied first, because erasing from enabledPrivileges while walking it would
    // break the walk.
    for (DWORD id : process.enabledPrivileges) changes.emplace_back(id, false);
  } else {
    for (DWORD i = 0; i < newState->PrivilegeCount; ++i) {
      const LUID_AND_ATTRIBUTES& entry = newState->Privileges[i];
      const Privilege* privilege = PrivilegeWithId(entry.Luid);
      if (privilege == nullptr || !Holds(identity, *privilege)) {
        // An unknown privilege, or one the identity does not hold, is skipped and the other
        // entries still go through; the caller learns of it from the last error.
        missing = true;
        continue;
      }
      changes.emplace_back(privilege->id, (entry.Attributes & SE_PRIVILEGE_ENABLED) != 0);
    }
  }
  // Only privileges whose state changes are reported as the previous state.
  std::vector<std::pair<DWORD, bool>> changed;
  // Stores the old state, the opposite of the requested one: enabling a privilege that was off is
  // recorded as off, so passing previousState back as newState undoes the change.
  for (const auto& [id, enable] : changes)
    if ((process.enabledPrivileges.count(id) != 0) != enable) changed.emplace_back(id, !enable);
  // The size covers at least one entry even when nothing changes.
  const DWORD needed = static_cast<DWORD>(offsetof(TOKEN_PRIVILEGES, Privileges) +
                                          std::max<std::size_t>(changed.size(), 1) * sizeof(LUID_AND_ATTRIBUTES));
  if (previousState != nullptr) {
    // Set before the size test, so the caller can come back with a large enough buffer.
    if (returnLength != nullptr) *returnLength = needed;
    if (bufferLength < needed) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return FALSE;
    }
    previousState->PrivilegeCount = static_cast<DWORD>(changed.size());
    for (std::size_t i = 0; i < changed.size(); ++i) {
      previousState->Privileges[i].Luid = LUID{changed[i].first, 0};
      previousState->Privileges[i].Attributes = changed[i].second ? SE_PRIVILEGE_ENABLED : 0;
    }
  }
  for (const auto& [id, enable] : changes) {
    if (enable)
      process.enabledPrivileges.insert(id);
    else
      process.enabledPrivileges.erase(id);
  }
  // The call returns TRUE even when a privilege was missing, so a caller has to check the last
  // error for ERROR_NOT_ALL_ASSIGNED; it is reset to ERROR_SUCCESS otherwise.
  SetLastError(missing ? DWORD{ERROR_NOT_ALL_ASSIGNED} : DWORD{ERROR_SUCCESS});
  return TRUE;
}

namespace winsim::internal {
DWORD TokenProcessId(HANDLE token, DWORD* access) {
  auto object = LookupHandleAs<TokenObject>(token);
  if (!object || !object->Process()) return 0;
  // Left untouched when the handle is no token.
  if (access != nullptr) *access = object->Access();
  return object->Process()->id;
}
}  // namespace winsim::internal

namespace winsim::test {
bool IsPrivilegeEnabled(DWORD processId, std::u16string_view privilegeName) {
  const Privilege* privilege = PrivilegeNamed(privilegeName);
  if (privilege == nullptr) return false;
  ProcessPtr process = processId == GetCurrentProcessId() ? CurrentProcessRecord() : nullptr;
  if (!process) {
    // A process that cannot be opened is reported as not having the privilege enabled.
    HANDLE handle = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
    if (handle == nullptr) return false;
    process = ProcessOfHandle(handle, nullptr);
    // The handle was needed only to reach the record, which the local pointer goes on holding.
    CloseHandle(handle);
  }
  // The lock AdjustTokenPrivileges holds while it changes the set.
  std::lock_guard<std::mutex> guard(ProcessTableLock());
  return process && process->enabledPrivileges.count(privilege->id) != 0;
}
}  // namespace winsim::test
