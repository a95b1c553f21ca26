// SIDs, ACLs and security descriptors, as far as named objects use them: an ACL of SID entries,
// and the mapping from a descriptor's DACL to the identities (winsim/processctl.h) it admits.
#include <cstdlib>
#include <cstring>
#include <string>

#include "process_internal.h"
#include "security_internal.h"
#include "winsim/error.h"
#include "winsim/security.h"

namespace winsim::internal {
namespace {

// The block behind a PSID. Its size is fixed, with room for 8 sub-authorities, so an ACL entry can
// hold a whole SID by value.
struct SidValue {
  BYTE Revision;
  BYTE SubAuthorityCount;
  SID_IDENTIFIER_AUTHORITY Authority;
  DWORD SubAuthority[8];
};

// The ACL block: the header, then AceCount entries of this shape.
struct AclEntry {
  DWORD access;
  ACCESS_MODE mode;
  SidValue sid;
};

std::string SidText(const SidValue& sid) {
  unsigned long long authority = 0;
  // The authority bytes come most significant first: 0 0 0 0 0 5 gives 5, and with the
  // sub-authorities 32 and 544 the text is "S-1-5-32-544".
  for (BYTE b : sid.Authority.Value) authority = authority << 8 | b;
  std::string text = "S-1-" + std::to_string(authority);
  for (BYTE i = 0; i < sid.SubAuthorityCount && i < 8; ++i) text += "-" + std::to_string(sid.SubAuthority[i]);
  return text;
}

// The SIDs an identity's token carries.
bool IdentityHolds(test::Identity identity, const std::string& sid) {
  // The well-known SID for everyone. It is the one SID that matches a protected identity.
  if (sid == "S-1-1-0") return true;
  switch (identity) {
    case test::Identity::User: return sid == "S-1-5-32-545";
    case test::Identity::Administrator: return sid == "S-1-5-32-545" || sid == "S-1-5-32-544";
    case test::Identity::System: return sid == "S-1-5-32-545" || sid == "S-1-5-32-544" || sid == "S-1-5-18";
    case test::Identity::Protected: return false;
  }
  return false;
}

// The entries follow the header directly, which is how SetEntriesInAclW lays them out.
const AclEntry* EntriesOf(const ACL* acl) { return reinterpret_cast<const AclEntry*>(acl + 1); }

}  // namespace

unsigned IdentityBit(int identity) { return 1u << identity; }

// Judges each identity on its own by the SIDs it holds. A matching deny entry wins wherever it
// stands: granting S-1-5-32-545 and denying S-1-5-32-544 leaves User alone, since Administrator
// and System hold both. An ACL with no entries admits nobody.
unsigned IdentitiesAllowedBy(const void* securityDescriptor) {
  const auto* sd = static_cast<const SECURITY_DESCRIPTOR*>(securityDescriptor);
  if (sd == nullptr || (sd->Control & SE_DACL_PRESENT) == 0 || sd->Dacl == nullptr) return kAllIdentities;
  unsigned allowed = 0;
  for (int identity = 0; identity < 4; ++identity) {
    bool granted = false;
    bool denied = false;
    for (WORD i = 0; i < sd->Dacl->AceCount; ++i) {
      const AclEntry& entry = EntriesOf(sd->Dacl)[i];
      if (!IdentityHolds(static_cast<test::Identity>(identity), SidText(entry.sid))) continue;
      if (entry.mode == DENY_ACCESS) denied = true;
      // A granting entry counts whatever rights it names, as long as its access is not 0.
      if ((entry.mode == GRANT_ACCESS || entry.mode == SET_ACCESS) && entry.access != 0) granted = true;
    }
    if (granted && !denied) allowed |= IdentityBit(identity);
  }
  return allowed;
}

bool CurrentIdentityAllowed(unsigned mask) { return (mask & IdentityBit(static_cast<int>(CurrentIdentity()))) != 0; }

}  // namespace winsim::internal

using namespace winsim::internal;

BOOL AllocateAndInitializeSid(SID_IDENTIFIER_AUTHORITY* authority, BYTE count, DWORD s0, DWORD s1, DWORD s2,
                              DWORD s3, DWORD s4, DWORD s5, DWORD s6, DWORD s7, PSID* sid) {
  if (authority == nullptr || sid == nullptr || count < 1 || count > 8) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto* value = static_cast<SidValue*>(std::calloc(1, sizeof(SidValue)));
  if (value == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  value->Revision = 1;
  value->SubAuthorityCount = count;
  value->Authority = *authority;
  // Eight values are stored whatever the count; SubAuthorityCount decides how many of them SidText
  // uses.
  const DWORD subs[8] = {s0, s1, s2, s3, s4, s5, s6, s7};
  std::memcpy(value->SubAuthority, subs, sizeof subs);
  *sid = value;
  return TRUE;
}

void* FreeSid(PSID sid) {
  std::free(sid);
  return nullptr;
}

// Builds a new ACL with the old entries first and the new ones behind them, without merging: 2 old
// and 3 new give 5, the new ones at index 2 to 4. The old ACL is left alone, and the caller
// releases the result with LocalFree.
DWORD SetEntriesInAclW(ULONG count, EXPLICIT_ACCESS_W* entries, ACL* oldAcl, ACL** newAcl) {
  if (newAcl == nullptr || (count != 0 && entries == nullptr)) return ERROR_INVALID_PARAMETER;
  for (ULONG i = 0; i < count; ++i)
    if (entries[i].Trustee.TrusteeForm != TRUSTEE_IS_SID || entries[i].Trustee.ptstrName == nullptr)
      return ERROR_INVALID_PARAMETER;
  const WORD oldCount = oldAcl == nullptr ? 0 : oldAcl->AceCount;
  const std::size_t total = static_cast<std::size_t>(oldCount) + count;
  // AceCount is 16 bits wide, so more than 65535 entries could not be counted.
  if (total > 0xFFFF) return ERROR_INVALID_PARAMETER;
  const std::size_t size = sizeof(ACL) + total * sizeof(AclEntry);
  auto* acl = static_cast<ACL*>(std::calloc(1, size));
  if (acl == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  acl->AclRevision = 2;
  // AclSize is 16 bits wide too and stays at 0xFFFF for a larger block; the code here goes by
  // AceCount instead.
  acl->AclSize = static_cast<WORD>(size > 0xFFFF ? 0xFFFF : size);
  acl->AceCount = static_cast<WORD>(total);
  auto* out = reinterpret_cast<AclEntry*>(acl + 1);
  if (oldCount != 0) std::memcpy(out, EntriesOf(oldAcl), oldCount * sizeof(AclEntry));
  for (ULONG i = 0; i < count; ++i) {
    AclEntry& entry = out[oldCount + i];
    entry.access = entries[i].grfAccessPermissions;
    entry.mode = entries[i].grfAccessMode;
    // Copies the whole SidValue, so ptstrName must point to a full one, as
    // AllocateAndInitializeSid makes it. The caller may free that SID afterwards.
    entry.sid = *reinterpret_cast<const SidValue*>(entries[i].Trustee.ptstrName);
  }
  *newAcl = acl;
  return ERROR_SUCCESS;
}

void* LocalFree(void* block) {
  std::free(block);
  return nullptr;
}

BOOL InitializeSecurityDescriptor(SECURITY_DESCRIPTOR* descriptor, DWORD revision) {
  if (descriptor == nullptr || revision != SECURITY_DESCRIPTOR_REVISION) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *descriptor = SECURITY_DESCRIPTOR{};
  descriptor->Revision = SECURITY_DESCRIPTOR_REVISION;
  return TRUE;
}

BOOL SetSecurityDescriptorDacl(SECURITY_DESCRIPTOR* descriptor, BOOL present, ACL* acl, BOOL) {
  if (descriptor == nullptr || descriptor->Revision != SECURITY_DESCRIPTOR_REVISION) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Keeps the pointer and no copy, so the ACL must live as long as the descriptor is used. A
  // present but null ACL admits every identity, unlike an ACL with no entries.
  descriptor->Dacl = present ? acl : nullptr;
  descriptor->Control = static_cast<WORD>(present ? descriptor->Control | SE_DACL_PRESENT
                                                  : descriptor->Control & ~SE_DACL_PRESENT);
  return TRUE;
}
