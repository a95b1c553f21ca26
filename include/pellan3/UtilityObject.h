// The utility object of the suite's utility library ("Zorutil.dll", export "CreateObject" with
// IID_UtilityObject): loads whole files into memory it owns. Slots count from 0 with the three
// IUnknown operations first; each operation notes its slot. One object is used by one thread at a
// time; its reference count may be touched from any thread.
#pragma once

#include "winsim/guid.h"
#include "winsim/types.h"
#include "winsim/unknown.h"

namespace pellan3 {

inline constexpr IID IID_UtilityObject = {0x35EE32C4, 0x4A8A, 0x4966,
                                          {0x9F, 0x87, 0xBD, 0xFD, 0xE5, 0xB0, 0x80, 0x40}};

struct IUtilityObject : IUnknown {
  // 3: reads the whole file `path` into a block the object allocates: S_OK with *data and *size
  // (an empty file gives a non-null block of size 0); HRESULT_FROM_WIN32 of the system error when
  // the file cannot be opened or read (2, 3, 5, ...); E_OUTOFMEMORY for a file too large to hold;
  // E_POINTER for a null argument. *data is null and *size 0 on failure. Free the block with slot 4.
  virtual HRESULT LoadFileToMemory(LPCWSTR path, BYTE** data, DWORD* size) = 0;
  // 4: frees a block slot 3 handed out: S_OK (also for a null block); E_INVALIDARG for a block
  // this object's library did not hand out.
  virtual HRESULT FreeFileMemory(BYTE* data) = 0;
};

// "CreateObject": a new object of interface `iid` (one reference) into *object. 0 (S_OK) on
// success; any other answer means no object (*object null): E_NOINTERFACE for an interface the
// library does not offer, E_POINTER for null arguments.
using UtilityCreateObjectFunction = HRESULT (*)(const IID* iid, void** object);
inline constexpr char kUtilityCreateObjectEntry[] = "CreateObject";

}  // namespace pellan3
