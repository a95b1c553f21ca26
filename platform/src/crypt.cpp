// Provider contexts without cryptography behind them: a set of open context ids.
#include "winsim/crypt.h"

#include <mutex>
#include <set>

#include "fault.h"
#include "winsim/error.h"
#include "winsim/strings.h"

namespace {

// Allocated once and not freed, like the set below, so that calls made while static objects are
// destroyed still find both.
std::mutex& ContextLock() {
  static auto* lock = new std::mutex;
  return *lock;
}
// To be used only with ContextLock held.
std::set<HCRYPTPROV>& Contexts() {
  static auto* contexts = new std::set<HCRYPTPROV>;
  return *contexts;
}

// A null name stands for the type's default provider and fits either type. A given name has to
// belong to the type, so an AES name with PROV_RSA_FULL is refused.
bool KnownProvider(LPCWSTR name, DWORD type) {
  if (name == nullptr) return true;
  if (type == PROV_RSA_AES)
    return winsim::EqualsNoCase(name, u"Microsoft Enhanced RSA and AES Cryptographic Provider") ||
           winsim::EqualsNoCase(name, u"Microsoft Enhanced RSA and AES Cryptographic Provider (Prototype)");
  return winsim::EqualsNoCase(name, u"Microsoft Base Cryptographic Provider v1.0") ||
         winsim::EqualsNoCase(name, u"Microsoft Enhanced Cryptographic Provider v1.0") ||
         winsim::EqualsNoCase(name, u"Microsoft Strong Cryptographic Provider");
}

}  // namespace

// The container name is ignored. The first check that fails decides the error, and *provider is
// written only on success.
BOOL CryptAcquireContextW(HCRYPTPROV* provider, LPCWSTR, LPCWSTR providerName, DWORD providerType, DWORD flags) {
  if (auto e = winsim::internal::TakeFault("CryptAcquireContextW")) {
    SetLastError(*e);
    return FALSE;
  }
  if (provider == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (providerType != PROV_RSA_FULL && providerType != PROV_RSA_AES) {
    SetLastError(NTE_BAD_PROV_TYPE);
    return FALSE;
  }
  if ((flags & ~(CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET | CRYPT_SILENT)) != 0) {
    SetLastError(NTE_BAD_FLAGS);
    return FALSE;
  }
  if (!KnownProvider(providerName, providerType)) {
    SetLastError(NTE_KEYSET_NOT_DEF);
    return FALSE;
  }
  // Changed only under the lock. Ids rise by 8 and are not handed out again after a release; the
  // first is 0xC0008.
  static HCRYPTPROV next = 0xC0000;
  std::lock_guard<std::mutex> guard(ContextLock());
  next += 8;
  Contexts().insert(next);
  *provider = next;
  return TRUE;
}

BOOL CryptReleaseContext(HCRYPTPROV provider, DWORD flags) {
  if (flags != 0) {
    SetLastError(NTE_BAD_FLAGS);
    return FALSE;
  }
  std::lock_guard<std::mutex> guard(ContextLock());
  // The erase is also the validity test: a second release of the same id finds nothing and fails.
  if (Contexts().erase(provider) == 0) {
    SetLastError(NTE_BAD_UID);
    return FALSE;
  }
  return TRUE;
}

namespace winsim::test {
std::size_t OpenCryptContexts() {
  std::lock_guard<std::mutex> guard(ContextLock());
  return Contexts().size();
}
}  // namespace winsim::test
