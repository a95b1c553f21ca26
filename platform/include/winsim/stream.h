// COM streams: a byte stream over one growable memory block (CreateStreamOnHGlobal), with
// Read/Write/Seek/SetSize/Stat and access to the block (GetHGlobalFromStream); and read streams
// over an existing file of the machine (SHCreateStreamOnFileW).
// Reference counting is thread-safe; the stream's data and position belong to one thread at a time.
#pragma once

#include "winsim/unknown.h"

// The memory block behind a stream: the address of its first byte. Valid until the stream next
// grows or is released.
using HGLOBAL = void*;

// IStream::Seek origins.
inline constexpr DWORD STREAM_SEEK_SET = 0;
inline constexpr DWORD STREAM_SEEK_CUR = 1;
inline constexpr DWORD STREAM_SEEK_END = 2;

// IStream::Stat flags and STATSTG.type.
inline constexpr DWORD STATFLAG_DEFAULT = 0;
inline constexpr DWORD STATFLAG_NONAME = 1;
inline constexpr DWORD STGTY_STREAM = 2;

// Storage result codes.
inline constexpr HRESULT STG_E_INVALIDFUNCTION = MakeHresult(0x80030001u);
inline constexpr HRESULT STG_E_INVALIDPOINTER = MakeHresult(0x80030009u);
inline constexpr HRESULT STG_E_INSUFFICIENTMEMORY = MakeHresult(0x80030008u);
inline constexpr HRESULT STG_E_INVALIDFLAG = MakeHresult(0x800300FFu);
inline constexpr HRESULT STG_E_MEDIUMFULL = MakeHresult(0x80030070u);

struct STATSTG {
  LPOLESTR pwcsName;  // always null: memory streams have no name
  DWORD type;         // STGTY_STREAM
  ULARGE_INTEGER cbSize;
  FILETIME mtime;
  FILETIME ctime;
  FILETIME atime;
  DWORD grfMode;
  DWORD grfLocksSupported;
  CLSID clsid;
  DWORD grfStateBits;
  DWORD reserved;
};

// Slots after IUnknown's: 3 Read, 4 Write.
struct ISequentialStream : IUnknown {
  // Copies up to `count` bytes from the current position into `buffer` and advances the
  // position; *read (when given) receives the number copied. S_OK when all were copied, S_FALSE
  // when the end came first (also for 0 bytes at the end); STG_E_INVALIDPOINTER for a null
  // buffer with a non-zero count.
  virtual HRESULT Read(void* buffer, ULONG count, ULONG* read) = 0;
  // Writes `count` bytes at the current position, growing the stream as needed, and advances
  // the position; *written receives the number written. S_OK; STG_E_INVALIDPOINTER for a null
  // buffer with a non-zero count; STG_E_MEDIUMFULL (nothing written) when memory runs out.
  virtual HRESULT Write(const void* buffer, ULONG count, ULONG* written) = 0;
};

// Slots after ISequentialStream's: 5 Seek, 6 SetSize, 7 CopyTo, 8 Commit, 9 Revert,
// 10 LockRegion, 11 UnlockRegion, 12 Stat, 13 Clone.
struct IStream : ISequentialStream {
  // Moves the position by `move` from the origin (STREAM_SEEK_*); *newPosition (when given)
  // receives it. Positions beyond the end are allowed (a later write fills the gap with zeros).
  // S_OK; STG_E_INVALIDFUNCTION for a bad origin or a position before the start (nothing moves).
  virtual HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition) = 0;
  // Sets the size (growing with zeros); the position stays. S_OK; STG_E_MEDIUMFULL when the
  // memory cannot be had.
  virtual HRESULT SetSize(ULARGE_INTEGER newSize) = 0;
  // Copies up to `count` bytes from this stream's position to `target`'s. S_OK;
  // STG_E_INVALIDPOINTER for a null target; the target's write error when it fails.
  virtual HRESULT CopyTo(IStream* target, ULARGE_INTEGER count, ULARGE_INTEGER* read,
                         ULARGE_INTEGER* written) = 0;
  // Memory streams are never transacted: both answer S_OK and change nothing.
  virtual HRESULT Commit(DWORD flags) = 0;
  virtual HRESULT Revert() = 0;
  // Region locks are not supported: STG_E_INVALIDFUNCTION.
  virtual HRESULT LockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER count, DWORD lockType) = 0;
  virtual HRESULT UnlockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER count, DWORD lockType) = 0;
  // Fills *stat (type STGTY_STREAM, cbSize the size, no name, other fields zero). S_OK;
  // STG_E_INVALIDPOINTER for a null output; STG_E_INVALIDFLAG for a flag other than
  // STATFLAG_DEFAULT / STATFLAG_NONAME.
  virtual HRESULT Stat(STATSTG* stat, DWORD flags) = 0;
  // Not offered by this machine's memory streams: E_NOTIMPL with *clone null.
  virtual HRESULT Clone(IStream** clone) = 0;
};

inline constexpr IID IID_ISequentialStream = {0x0C733A30, 0x2A1C, 0x11CE,
                                              {0xAD, 0xE5, 0x00, 0xAA, 0x00, 0x44, 0x77, 0x3D}};
inline constexpr IID IID_IStream = {0x0000000C, 0x0000, 0x0000,
                                    {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// A new empty stream with one reference in *stream, over its own memory block (the block is
// freed with the stream's last reference whatever `deleteOnRelease` says, since this machine has
// no global memory handles). S_OK; E_INVALIDARG for a null output or a non-null `memory` (*stream
// null); E_OUTOFMEMORY when memory runs out.
HRESULT CreateStreamOnHGlobal(HGLOBAL memory, BOOL deleteOnRelease, IStream** stream);
// The stream's memory block in *memory (null while the stream has never held a byte). S_OK;
// E_INVALIDARG for a null output or a stream that CreateStreamOnHGlobal did not make.
HRESULT GetHGlobalFromStream(IStream* stream, HGLOBAL* memory);

// STGM_READ: the only mode of SHCreateStreamOnFileW here.
inline constexpr DWORD STGM_READ = 0;

// A read-only stream over the existing regular file `path` (opened for reading, sharing reads and
// writes; never created), with one reference in *stream. Read, Seek and Stat (cbSize the file's
// size) work on the file; Write and SetSize answer STG_E_ACCESSDENIED. S_OK; E_INVALIDARG for a
// null path or output or a mode other than STGM_READ; HRESULT_FROM_WIN32 of the open error (2, 3,
// 5, ...) with *stream null.
inline constexpr HRESULT STG_E_ACCESSDENIED = MakeHresult(0x80030005u);
HRESULT SHCreateStreamOnFileW(LPCWSTR path, DWORD mode, IStream** stream);
