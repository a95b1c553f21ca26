// The zoravyx.dll stand-in: the feature table and a record of calls.
#include "zoravyx_control.h"

#include <string>

#include "common/StandinRecord.h"
#include "pellan3/TarnLibrary.h"
#include "winsim/machine.h"
#include "winsim/module.h"
#include "winsim/utf.h"

namespace {

using pellan3::TarnHandle;

standin::LazyRecord<standin::CallCounts> g_record;
standin::CallCounts& Record() { return g_record.Get(); }

long long Setting(const char* key, long long fallback) { return winsim::MachineSettingInt("zoravyx", key, fallback); }

// The feature bytes handed out last (the library keeps them until the next extract).
thread_local std::string t_features;

// The handle is only a non-zero marker: nothing is allocated behind it, and so Destroy has nothing
// to release.
TarnHandle Create() {
  Record().Log("Create");
  return Setting("create", 1) != 0 ? 0x5A01 : 0;
}
void Destroy(TarnHandle) {}
DWORD Number(TarnHandle) {
  Record().Log("Number");
  return static_cast<DWORD>(Setting("number", 3));
}
LONG Extract(TarnHandle handle, void* input, ULONG_PTR, BYTE** data, DWORD* length, ULONG_PTR) {
  Record().Log("Extract");
  // A refusal leaves data and length unwritten, so a caller must check the answer before using
  // them.
  if (handle == 0 || input == nullptr || data == nullptr || length == nullptr || Setting("extract", 1) == 0) return -1;
  // No text length is passed in, so the input must end with a zero unit. The caller receives a
  // pointer into this thread's buffer, which must not be freed and which the next successful
  // Extract on the same thread overwrites.
  t_features = "features of " + winsim::Utf16ToUtf8(static_cast<const char16_t*>(input));
  *data = reinterpret_cast<BYTE*>(t_features.data());
  *length = static_cast<DWORD>(t_features.size());
  return 0;
}

}  // namespace

extern "C" {

LONG TarnFeaturesInitialize(pellan3::TarnFeatureTable* table) {
  // Logged ahead of the checks, so refused calls count too.
  Record().Log("TarnFeaturesInitialize");
  // The caller must set size beforehand; a smaller table is refused before any entry is written.
  if (table == nullptr || table->size < pellan3::kTarnFeatureTableSize || Setting("init", 1) == 0) return -1;
  table->create = &Create;
  table->destroy = Setting("destroy", 1) != 0 ? &Destroy : nullptr;
  table->number = &Number;
  table->extract = &Extract;
  return 0;
}

unsigned ZoravyxStandinCallCount(const char* name) { return Record().Count(name); }

BOOL DllMain(HMODULE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_DETACH) g_record.Free();
  return TRUE;
}

}  // extern "C"
