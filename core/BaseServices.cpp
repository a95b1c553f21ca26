/*
 * Wraps the base library's hash objects and numbered functions in plain calls. The digest routines
 * create an object, hash once and release it, turning the HRESULT into 1 or 0; the trace and
 * stream calls fetch a function pointer and pass its HRESULT through. No object or pointer is kept
 * between calls.
 */
#include "core/BaseServices.h"

#include <cstring>

#include "core/BaseLibrary.h"
#include "pellan3/BaseLibraryObjects.h"

namespace pellan3 {
namespace {

constexpr char16_t kTraceComponent[] = u"DEEPSCAN";

// Creates an object of `iid` as T; null when the library does not give one.
template <typename T>
T* CreateBaseObject(const IID& iid) {
  void* object = nullptr;
  if (BaseLibraryCreateObject(iid, &object) != S_OK) return nullptr;
  // The cast from void is unchecked, so T must be the very interface that `iid` names.
  return static_cast<T*>(object);
}

int HashOnce(const void* data, DWORD size, DWORD kind, BYTE* out, DWORD outSize) {
  IBaseHash* hash = CreateBaseObject<IBaseHash>(IID_BaseHash);
  if (hash == nullptr) return 0;
  const HRESULT hr = hash->HashBuffer(data, size, kind, 0, out, outSize);
  // The result is held in hr so that the object is released on success and failure alike.
  hash->Release();
  return hr == S_OK ? 1 : 0;
}

}  // namespace

int BaseDigestMd5(const void* data, DWORD size, BYTE* out) { return HashOnce(data, size, kBaseDigestMd5, out, 16); }

int BaseDigestSha1(const void* data, DWORD size, BYTE* out) { return HashOnce(data, size, kBaseDigestSha1, out, 20); }

int BaseDigestSha256(const void* data, DWORD size, BYTE* out) {
  IBaseSha256Hash* hash = CreateBaseObject<IBaseSha256Hash>(IID_BaseSha256Hash);
  if (hash == nullptr) return 0;
  int answer = 0;
  BaseHashCapability capability{};
  capability.size = sizeof(capability);
  if (hash->QueryCapability(2, &capability) == S_OK && capability.level >= kSha256CapabilityLevel) {
    // The output is cleared only after the capability is accepted; on the earlier refusals it
    // keeps its previous content.
    std::memset(out, 0, 32);
    answer = hash->HashBuffer(data, size, kBaseDigestSha256, 0, out, 32) == S_OK ? 1 : 0;
  }
  hash->Release();
  return answer;
}

int BaseDigestFileMd5(const char16_t* path, BYTE* out) {
  IBaseHash* hash = CreateBaseObject<IBaseHash>(IID_BaseHash);
  if (hash == nullptr) return 0;
  HRESULT hr = hash->HashFile(path, kBaseDigestMd5, 0, out, 16, 1);
  // The retry also follows success codes other than S_OK, and its result alone then decides the
  // answer.
  if (hr != S_OK) hr = hash->HashFile(path, kBaseDigestMd5, 0, out, 16, 0);
  hash->Release();
  return hr == S_OK ? 1 : 0;
}

HRESULT BaseTraceWrite(const char16_t* text) {
  auto write = reinterpret_cast<BaseTraceWriteFunction>(BaseLibraryGetFunction(kBaseFunctionTraceWrite));
  // The pointer is fetched on each call, so a trace written while the library is absent is simply
  // refused and a later one can succeed.
  if (write == nullptr) return E_NOTIMPL;
  return write(kTraceComponent, text);
}

HRESULT BaseFunction9(void* stream, BSTR* oidText, ULONGLONG* information, std::uintptr_t provider) {
  auto digest = reinterpret_cast<BaseStreamDigestFunction>(BaseLibraryGetFunction(kBaseFunctionStreamDigest));
  if (digest == nullptr) return E_FAIL;
  return digest(stream, oidText, information, provider);
}

}  // namespace pellan3
