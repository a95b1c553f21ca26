// The base-library stand-in's exports: "CreateObject", "InitLibs" and the numbered functions.
#include <vector>

#include "StandinCodecs.h"
#include "StandinObjects.h"
#include "pellan3/BaseLibraryAbi.h"
#include "pellan3/BaseLibraryObjects.h"

namespace zorbase {
namespace {

using namespace pellan3;

HRESULT TraceWrite(const char16_t* component, const char16_t* text) {
  CountCall("Function6");
  // The call is counted even when the text is refused, but no trace line is added.
  if (text == nullptr) return E_POINTER;
  AddTraceLine(component, text);
  return S_OK;
}

// The digest algorithm of the embedded signature of the PE file behind a read stream.
HRESULT StreamDigest(void* stream, BSTR* oidText, ULONGLONG* information, std::uintptr_t) {
  CountCall("Function9");
  // Both outputs are cleared after this check, so a failed query leaves a null text and a zero
  // kind rather than the caller's old values.
  if (stream == nullptr || oidText == nullptr || information == nullptr) return E_POINTER;
  *oidText = nullptr;
  *information = 0;
  return QueryStreamSignatureAlgorithm(static_cast<IStream*>(stream), oidText, information);
}

int FileTrust(const char16_t* path, DWORD* level) {
  CountCall("Function10");
  return RateFileTrust(path, level);
}

// The pointers lose their signatures here, so a caller must cast each one back to the type that
// belongs to its index. Unassigned indexes give null.
void* FunctionAt(DWORD index) {
  switch (index) {
    case kBaseFunctionCompress: return reinterpret_cast<void*>(&Compress);
    case kBaseFunctionDecompress: return reinterpret_cast<void*>(&Uncompress);
    case kBaseFunctionDecompressStream: return reinterpret_cast<void*>(&LzmaAloneDecode);
    case kBaseFunctionTraceWrite: return reinterpret_cast<void*>(&TraceWrite);
    case kBaseFunctionStreamDigest: return reinterpret_cast<void*>(&StreamDigest);
    case kBaseFunctionFileTrust: return reinterpret_cast<void*>(&FileTrust);
    default: return nullptr;
  }
}

}  // namespace

}  // namespace zorbase

extern "C" HRESULT CreateObject(const IID* iid, void** object) {
  zorbase::CountCall("CreateObject");
  return zorbase::CreateKnownObject(iid, object, nullptr);
}

extern "C" HRESULT InitLibs(pellan3::BaseFunctionTable* table) {
  zorbase::CountCall("InitLibs");
  if (table == nullptr) return E_POINTER;
  // On entry count is the caller's room, and on return the number of slots written: the smallest
  // of that room, kBaseFunctionSlots and FunctionCount. Room for 12 with a FunctionCount of 7
  // writes at most 7.
  DWORD count = table->count < pellan3::kBaseFunctionSlots ? table->count : pellan3::kBaseFunctionSlots;
  const DWORD limit = zorbase::FunctionCount();
  if (limit < count) count = limit;
  // A slot within the count can still be null, so callers must test each one before calling it.
  // Slots beyond the count keep their former contents.
  for (DWORD i = 0; i < count; ++i)
    table->functions[i] = zorbase::FunctionNulled(i) ? nullptr : zorbase::FunctionAt(i);
  table->count = count;
  return S_OK;
}
