// Redirection guards over the extended binding's "FSTurnOffRedirection".
#include "core/FsRedirection.h"

#include "core/Fsapi.h"
#include "core/FsapiBinding.h"
#include "core/SystemPaths.h"

namespace pellan3 {
namespace {

FsTurnOffRedirectionFunction Switch() { return CFSAPIHelperExtend::Instance().TurnOffRedirection(); }

}  // namespace

DWORD FsRedirectionDisable(DWORD* guard) {
  // A guard that is already armed is left alone, so repeated calls on it still need only one
  // revert.
  if (!IsWow64ProcessCached() || *guard != 0) return 1;
  const FsTurnOffRedirectionFunction turnOff = Switch();
  if (turnOff == nullptr) return 0;
  BYTE wasOff = 0;
  const BOOL result = turnOff(TRUE, &wasOff);
  // Redirection was off before this call, so the guard stays 0 and the later revert does not turn
  // it on under an outer scope that still wants it off.
  if (wasOff != 0) return 0;
  *guard = static_cast<DWORD>(result);
  return static_cast<DWORD>(result);
}

void FsRedirectionRevert(DWORD* guard) {
  if (!IsWow64ProcessCached() || *guard == 0) return;
  *guard = 0;
  // The guard is already 0 by now, so a second revert does nothing.
  if (const FsTurnOffRedirectionFunction turnOff = Switch()) turnOff(FALSE, nullptr);
}

void Wow64RedirectionOn::Init(DWORD* guard) { *guard = 0; }

void Wow64RedirectionOn::Begin(DWORD* guard) {
  if (!IsWow64ProcessCached()) return;
  const FsTurnOffRedirectionFunction turnOff = Switch();
  if (turnOff == nullptr) return;
  // Starts at 1, so an entry that succeeds without writing the old state still arms the guard.
  BYTE wasOff = 1;
  const BOOL result = turnOff(FALSE, &wasOff);
  *guard = wasOff != 0 && result ? 1 : 0;
}

void Wow64RedirectionOn::End(DWORD* guard) {
  // Needs no WOW64 test of its own, since Begin leaves an initialised guard at 0 in other
  // processes.
  if (*guard == 0) return;
  *guard = 0;
  if (const FsTurnOffRedirectionFunction turnOff = Switch()) turnOff(TRUE, nullptr);
}

bool PathFileExistsNoRedirect(LPCWSTR path) {
  if (path == nullptr) return false;
  DWORD guard = 0;
  FsRedirectionDisable(&guard);
  const bool exists = FsapiPathFileExists(path) != FALSE;
  FsRedirectionRevert(&guard);
  return exists;
}

bool PathFileExistsRedirected(LPCWSTR path) {
  if (path == nullptr) return false;
  DWORD guard = 0;
  Wow64RedirectionOn::Init(&guard);
  Wow64RedirectionOn::Begin(&guard);
  const bool exists = FsapiPathFileExists(path) != FALSE;
  Wow64RedirectionOn::End(&guard);
  return exists;
}

}  // namespace pellan3
