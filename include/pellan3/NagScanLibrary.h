// What passes between the engine and the pop-up software engine "nagscan.dll" (beside the engine
// library): its factory export, the remover object's class and slots, the 2,088-byte remove
// record and the 2,092-byte query record. The library is the suite's own; the engine relies only on what is written here. An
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

// The query record: size 2092, the file's path (terminated within the field), a zero word and the
// verdict the engine writes (non-zero: pop-up software). Byte-exact.
struct NagQueryRecord {
  DWORD size;                          // 0: sizeof(NagQueryRecord)
  char16_t path[kNagRemovePathChars];  // 4
  DWORD field;                         // 2084: 0 on the way in
  LONG verdict;                        // 2088: 0 on the way in
};
static_assert(sizeof(NagQueryRecord) == 2092, "the query record is 2,092 bytes");
static_assert(offsetof(NagQueryRecord, field) == 2084);
static_assert(offsetof(NagQueryRecord, verdict) == 2088);

// Option 0 of SetOption, set right after Init; what its value means is the library's. The RHO
// scanner's removal after a repair sets 1; the smart-decision engine's query and removal set 2.
inline constexpr DWORD kNagOptionRemove = 0;
inline constexpr DWORD kNagOptionValueRhoRemoval = 1;
inline constexpr DWORD kNagOptionValueDecisionEngine = 2;

// The remover object. Slots count from 0 with QueryInterface first.
struct INagScanRemover : IDsUnknown {
  // 3, 4: SetProperty, GetProperty (the remover's own).
  // 5: prepares the remover: S_OK; a failure code (negative) when it cannot work.
  virtual HRESULT Init() = 0;
  // 6: ends what Init prepared. S_OK.
  virtual HRESULT Uninit() = 0;
  // 7: writes the engine's verdict for the file the record names into its verdict field: S_OK; a
  //    failure code (the verdict is then not written).
  virtual HRESULT Query(NagQueryRecord* record) = 0;
  // 8: removes the pop-up software the record names: S_OK; a failure code.
  virtual HRESULT Remove(const NagRemoveRecord* record) = 0;
  // 9: the remover's own.
  virtual HRESULT Reserved9() = 0;
  // 10: sets option `id` from the 32-bit value at `value`: S_OK; E_INVALIDARG for null.
  virtual HRESULT SetOption(DWORD id, const DWORD* value) = 0;
};

}  // namespace pellan3
