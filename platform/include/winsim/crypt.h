// Cryptographic provider contexts of the simulated machine: acquired and released, with no
// cryptography behind them (the callers only need a provider handle to exist). Thread-safe.
#pragma once

#include <cstddef>

#include "winsim/types.h"

using HCRYPTPROV = ULONG_PTR;

#define PROV_RSA_FULL 1u
#define PROV_RSA_AES 24u
#define CRYPT_VERIFYCONTEXT 0xF0000000u
#define CRYPT_NEWKEYSET 0x00000008u
#define CRYPT_SILENT 0x00000040u

inline constexpr DWORD NTE_BAD_PROV_TYPE = 0x80090014u;
inline constexpr DWORD NTE_KEYSET_NOT_DEF = 0x80090019u;
inline constexpr DWORD NTE_BAD_FLAGS = 0x80090009u;
inline constexpr DWORD NTE_BAD_UID = 0x80090001u;

// A context of the default (null name) or a named provider of type PROV_RSA_FULL or PROV_RSA_AES.
// TRUE with *provider non-zero; FALSE with ERROR_INVALID_PARAMETER (null out pointer),
// NTE_BAD_PROV_TYPE (another type), NTE_KEYSET_NOT_DEF (an unknown provider name), NTE_BAD_FLAGS.
BOOL CryptAcquireContextW(HCRYPTPROV* provider, LPCWSTR container, LPCWSTR providerName, DWORD providerType,
                          DWORD flags);
// FALSE with NTE_BAD_UID for a context that is not open, NTE_BAD_FLAGS for flags other than 0.
BOOL CryptReleaseContext(HCRYPTPROV provider, DWORD flags);

namespace winsim::test {
// Contexts acquired and not yet released in this process.
std::size_t OpenCryptContexts();
}  // namespace winsim::test
