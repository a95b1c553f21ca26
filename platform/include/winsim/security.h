// Access tokens and privileges of the machine's processes. Each process's token holds the
// privileges of its identity (winsim/processctl.h), all disabled at first; the enabled set is kept
// per process for the lifetime of the machine. Every call is thread-safe.
#pragma once

#include <string_view>

#include "winsim/types.h"

#define TOKEN_ASSIGN_PRIMARY 0x0001u
#define TOKEN_DUPLICATE 0x0002u
#define TOKEN_IMPERSONATE 0x0004u
#define TOKEN_QUERY 0x0008u
#define TOKEN_QUERY_SOURCE 0x0010u
#define TOKEN_ADJUST_PRIVILEGES 0x0020u
#define TOKEN_ADJUST_GROUPS 0x0040u
#define TOKEN_ADJUST_DEFAULT 0x0080u
#define TOKEN_ALL_ACCESS 0x000F01FFu

#define SE_PRIVILEGE_ENABLED_BY_DEFAULT 0x00000001u
#define SE_PRIVILEGE_ENABLED 0x00000002u
#define SE_PRIVILEGE_REMOVED 0x00000004u

enum : DWORD {
  ERROR_NOT_ALL_ASSIGNED = 1300,
  ERROR_NO_SUCH_PRIVILEGE = 1313,
  ERROR_PRIVILEGE_NOT_HELD = 1314,
};

struct LUID {
  DWORD LowPart;
  LONG HighPart;
};

struct LUID_AND_ATTRIBUTES {
  LUID Luid;
  DWORD Attributes;
};

struct TOKEN_PRIVILEGES {
  DWORD PrivilegeCount;
  LUID_AND_ATTRIBUTES Privileges[1];  // PrivilegeCount entries follow
};

// A token handle of the process (the pseudo-handle or a handle opened with
// PROCESS_QUERY_INFORMATION or PROCESS_QUERY_LIMITED_INFORMATION). FALSE with
// ERROR_INVALID_PARAMETER (null out pointer), ERROR_INVALID_HANDLE, ERROR_ACCESS_DENIED (the
// process handle lacks query access, or the token of a system or protected process is asked for
// by a lesser identity).
BOOL OpenProcessToken(HANDLE process, DWORD desiredAccess, HANDLE* token);

// The locally unique id of a privilege by name ("SeBackupPrivilege", without case); `systemName`
// must be null or empty. FALSE with ERROR_NO_SUCH_PRIVILEGE (1313) for an unknown name,
// ERROR_INVALID_PARAMETER for a null name or out pointer.
BOOL LookupPrivilegeValueW(LPCWSTR systemName, LPCWSTR name, LUID* luid);
// The name of a privilege id into `name` (*length in units; on success the length without
// terminator). FALSE with ERROR_NO_SUCH_PRIVILEGE, ERROR_INSUFFICIENT_BUFFER (*length = needed
// with terminator).
BOOL LookupPrivilegeNameW(LPCWSTR systemName, LUID* luid, LPWSTR name, DWORD* length);

// Enables or disables the listed privileges (all of them with `disableAll`). The token needs
// TOKEN_ADJUST_PRIVILEGES. TRUE when the call was carried out: the last error is then 0, or
// ERROR_NOT_ALL_ASSIGNED (1300) when the token lacks one of the privileges (the others are still
// changed). `previousState` (optional, `bufferLength` bytes) receives the earlier attributes of
// the changed privileges; *returnLength (optional) its size. FALSE with ERROR_INVALID_HANDLE,
// ERROR_ACCESS_DENIED (no adjust access), ERROR_INVALID_PARAMETER (null state without
// `disableAll`), ERROR_INSUFFICIENT_BUFFER (previous state too small).
BOOL AdjustTokenPrivileges(HANDLE token, BOOL disableAll, TOKEN_PRIVILEGES* newState, DWORD bufferLength,
                           TOKEN_PRIVILEGES* previousState, DWORD* returnLength);

// ---- Impersonation -------------------------------------------------------------------------------
// Impersonation is per-thread state: the thread acts with the identity of the token's process until
// RevertToSelf (or until it ends). Nothing else of the thread changes.

enum : DWORD { ERROR_NO_TOKEN = 1008, ERROR_CANNOT_IMPERSONATE = 1368 };

// Makes the calling thread impersonate the identity of `token` (a token handle of
// OpenProcessToken with TOKEN_QUERY and TOKEN_DUPLICATE, or TOKEN_IMPERSONATE); an earlier
// impersonation of the thread is replaced. TRUE on success. FALSE with ERROR_INVALID_HANDLE (6)
// for a handle that is no token, ERROR_ACCESS_DENIED (5) when the token lacks those rights.
BOOL ImpersonateLoggedOnUser(HANDLE token);
// Ends the calling thread's impersonation; TRUE also when the thread was not impersonating.
BOOL RevertToSelf();

namespace winsim::test {
// The process id whose identity the calling thread impersonates; 0 when it impersonates nobody.
DWORD ImpersonatedProcessOfThisThread();
// The same for any thread of this process by its id (GetCurrentThreadId); 0 when that thread
// impersonates nobody or has ended.
DWORD ImpersonatedProcessOfThread(DWORD threadId);
// How many ImpersonateLoggedOnUser calls succeeded in this process since it started.
unsigned long long ImpersonationCount();
}  // namespace winsim::test

namespace winsim::test {
// Whether the privilege (by name) is enabled in the token of the process; false when the process
// or the privilege is unknown.
bool IsPrivilegeEnabled(DWORD processId, std::u16string_view privilegeName);
}  // namespace winsim::test

// ---- Security identifiers, access-control lists and security descriptors --------------------
// Only what named kernel objects need: a descriptor's DACL decides which identities may open a
// named mutex (CreateMutexW keeps it; OpenMutexW and CreateMutexW of an existing name answer
// ERROR_ACCESS_DENIED to an identity the DACL grants nothing). Identities hold these SIDs: every
// identity Everyone (S-1-1-0); User, Administrator and System also BUILTIN\Users (S-1-5-32-545);
// Administrator and System BUILTIN\Administrators (S-1-5-32-544); System LocalSystem (S-1-5-18).

struct SID_IDENTIFIER_AUTHORITY {
  BYTE Value[6];
};
#define SECURITY_WORLD_SID_AUTHORITY {{0, 0, 0, 0, 0, 1}}
#define SECURITY_NT_AUTHORITY {{0, 0, 0, 0, 0, 5}}
#define SECURITY_WORLD_RID 0x00000000u
#define SECURITY_LOCAL_SYSTEM_RID 0x00000012u
#define SECURITY_BUILTIN_DOMAIN_RID 0x00000020u
#define DOMAIN_ALIAS_RID_ADMINS 0x00000220u
#define DOMAIN_ALIAS_RID_USERS 0x00000221u
typedef void* PSID;

// A new SID of `count` (1-8) sub-authorities, freed with FreeSid. FALSE with
// ERROR_INVALID_PARAMETER for a null authority or out pointer or a count outside 1-8.
BOOL AllocateAndInitializeSid(SID_IDENTIFIER_AUTHORITY* authority, BYTE count, DWORD s0, DWORD s1, DWORD s2,
                              DWORD s3, DWORD s4, DWORD s5, DWORD s6, DWORD s7, PSID* sid);
// Frees a SID of AllocateAndInitializeSid; answers null.
void* FreeSid(PSID sid);

enum ACCESS_MODE { NOT_USED_ACCESS = 0, GRANT_ACCESS, SET_ACCESS, DENY_ACCESS, REVOKE_ACCESS };
enum TRUSTEE_FORM { TRUSTEE_IS_SID = 0, TRUSTEE_IS_NAME };
enum TRUSTEE_TYPE { TRUSTEE_IS_UNKNOWN = 0, TRUSTEE_IS_USER, TRUSTEE_IS_GROUP, TRUSTEE_IS_DOMAIN,
                    TRUSTEE_IS_ALIAS, TRUSTEE_IS_WELL_KNOWN_GROUP };
#define NO_INHERITANCE 0x0u
#define GENERIC_ALL 0x10000000u

struct TRUSTEE_W {
  TRUSTEE_W* pMultipleTrustee;
  int MultipleTrusteeOperation;
  TRUSTEE_FORM TrusteeForm;
  TRUSTEE_TYPE TrusteeType;
  LPWSTR ptstrName;  // the PSID for TRUSTEE_IS_SID
};
struct EXPLICIT_ACCESS_W {
  DWORD grfAccessPermissions;
  ACCESS_MODE grfAccessMode;
  DWORD grfInheritance;
  TRUSTEE_W Trustee;
};
struct ACL {
  BYTE AclRevision;
  BYTE Sbz1;
  WORD AclSize;
  WORD AceCount;
  WORD Sbz2;
};

// A new ACL of `oldAcl`'s entries (may be null) and the given ones (SID trustees only), freed with
// LocalFree. ERROR_SUCCESS; ERROR_INVALID_PARAMETER for a null out pointer, entries without a
// SID trustee or a null entry array with a non-zero count.
DWORD SetEntriesInAclW(ULONG count, EXPLICIT_ACCESS_W* entries, ACL* oldAcl, ACL** newAcl);
// Frees a block of SetEntriesInAclW; null answers null. Answers null on success.
void* LocalFree(void* block);

#define SECURITY_DESCRIPTOR_REVISION 1u
#define SECURITY_DESCRIPTOR_MIN_LENGTH 40u
struct SECURITY_DESCRIPTOR {
  BYTE Revision;
  BYTE Sbz1;
  WORD Control;
  PSID Owner;
  PSID Group;
  ACL* Sacl;
  ACL* Dacl;
};
#define SE_DACL_PRESENT 0x0004u
// FALSE with ERROR_INVALID_PARAMETER for a null descriptor or a revision other than 1.
BOOL InitializeSecurityDescriptor(SECURITY_DESCRIPTOR* descriptor, DWORD revision);
// Sets (present) or clears the DACL; a present null DACL grants everyone everything. FALSE with
// ERROR_INVALID_PARAMETER for a null or uninitialised descriptor.
BOOL SetSecurityDescriptorDacl(SECURITY_DESCRIPTOR* descriptor, BOOL present, ACL* acl, BOOL defaulted);
