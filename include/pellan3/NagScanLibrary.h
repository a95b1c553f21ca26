// What passes between the engine and the pop-up software engine "nagscan.dll" (beside the engine
// library): its factory export, the remover object's class and slots, and the 2,088-byte remove
// record. The library is the suite's own; the engine relies only on what is written here. An
// object is used by one thread from creation to release.
#pragma once

#include <cstddef>

#include "pellan3/DsUnknown.h"
#include "winsim/guid.h"
#include "winsim/types.h"

namespace pellan3 {

inline constexpr char16_t kNagScanLibraryRelativePath[] = u"..\\nagscan.dll";
inline constexpr char kNagScanCreateObject[] = "CreateZorObject";
inline constexpr CLSID CLSID_NagScanRemover = winsim::MakeGuid("{93E4B447-3C85-4F22-9D3E-CF8DF4E3AD40}");

// CreateZorObject(reserved 0, class, out object): S_OK with one reference; a failure code.
using NagScanCreateObjectFn = HRESULT (*)(ULONG_PTR reserved, REFCLSID classId, void** object);

inline constexpr DWORD kNagRemovePathChars = 1040;

// The remove record: size 2088, a zero word, the file's path (terminated within the field); the
// rest zero. Byte-exact.
struct NagRemoveRecord {
  DWORD size;                                // 0: sizeof(NagRemoveRecord)
  DWORD reserved;                            // 4: 0
  char16_t path[kNagRemovePathChars];        // 8
};
static_assert(sizeof(NagRemoveRecord) == 2088, "the remove record is 2,088 bytes");
static_assert(offsetof(NagRemoveRecord, path) == 8);

// Option of SetOption: 1 lets the remover act on the file named in the record.
inline constexpr DWORD kNagOptionRemove = 0;

// The remover object. Slots count from 0 with QueryInterface first.
struct INagScanRemover : IDsUnknown {
  // 3, 4: SetProperty, GetProperty (the remover's own).
  // 5: prepares the remover: S_OK; a failure code (negative) when it cannot work.
  virtual HRESULT Init() = 0;
  // 6: ends what Init prepared. S_OK.
  virtual HRESULT Uninit() = 0;
  // 7: the remover's own.
  virtual HRESULT Reserved7() = 0;
  // 8: removes the pop-up software the record names: S_OK; a failure code.
  virtual HRESULT Remove(const NagRemoveRecord* record) = 0;
  // 9: the remover's own.
  virtual HRESULT Reserved9() = 0;
  // 10: sets option `id` from the 32-bit value at `value`: S_OK; E_INVALIDARG for null.
  virtual HRESULT SetOption(DWORD id, const DWORD* value) = 0;
};

}  // namespace pellan3
