// The engine library's calls into the deep-scan library "deepscan.dll" beside it: its object
// (the removal engine and registry guard of pellan3/DeepScanObjects.h), its kernel-memory read
// "DsRKM" and its "ClearTDHQD". The library is loaded through the trusted loader; each caller that
// loads keeps the module reference it took. Safe from any thread: the "DsRKM" binding is kept
// under its own lock, and the other calls keep no state.
#pragma once

#include <string>

#include "pellan3/ComPtr.h"
#include "pellan3/DeepScanObjects.h"
#include "winsim/types.h"

namespace pellan3 {

// The library's Windows path: the engine library's file name with "..\\deepscan.dll" appended and
// canonicalised; empty when the engine library's file name is not known.
std::u16string DeepScanLibraryPath();

// The library as already loaded in the process (no reference added); null when it is not loaded.
HMODULE FindLoadedDeepScanLibrary();

// Loads the library through LoadModuleTrusted (one more module reference, the caller's, also when
// it was loaded already). Null when the path is unknown or the load is refused or fails.
HMODULE LoadDeepScanLibrary();

// Makes the library's object: loads the library (LoadDeepScanLibrary; the module reference goes
// to *module, which the caller frees with FreeLibrary after releasing the object) and calls
// "CreateZorObject" (null class, IID_IEngineBase). S_OK with *engine holding one reference;
// E_INVALIDARG for null outs; 0xE08201F4 when the library cannot be loaded or lacks the export
// (*module then null); the export's failure code, or E_FAIL for a null object, when no object was
// made (*module still holds the library).
inline constexpr HRESULT kDeepScanUnavailable = static_cast<HRESULT>(0xE08201F4);
HRESULT CreateDeepScanObject(ComPtr<IDsRemovalEngine>& engine, HMODULE* module);

// Reads `count` bytes of kernel memory at `address` through "DsRKM" into `buffer` (`bufferSize`
// bytes). Binds the entry on first use through the trusted loader and keeps that module reference
// (bound afresh when another library has taken the path's place); a failed binding is tried again
// on the next read. Non-zero with *read set when the library read the range; 0 for a zero address or count,
// a null buffer or out, a missing library or entry, or a failed read.
BOOL DeepScanReadKernelMemory(ULONGLONG address, DWORD count, void* buffer, DWORD bufferSize, DWORD* read);

// Calls "ClearTDHQD" when the library is already loaded and exports it; never loads the library.
// True when the call was made.
bool CallDeepScanClear();

}  // namespace pellan3
