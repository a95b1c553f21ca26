// Memory streams over one growable block of bytes.
#include "winsim/stream.h"

#include <atomic>
#include <cstring>
#include <new>
#include <vector>

#include "fault.h"
#include "winsim/error.h"
#include "winsim/file.h"
#include "winsim/handle.h"

namespace {

// Largest size a memory stream may take: its block is addressed by 32-bit counts on Windows.
constexpr ULONGLONG kMaxStreamSize = 0xFFFFFFFFull;

// What this machine's streams share: reference counting, QueryInterface, the slots they answer
// alike (nothing to commit or revert, no region locks, no clones) and Stat, which reports the
// stream's size.
class StreamBase : public IStream {
 public:
  // Release deletes through this class, so the virtual destructor is what lets a derived stream
  // free its block or close its file handle.
  virtual ~StreamBase() = default;
  // The three ids accepted share one IStream pointer, and success adds a reference that the caller
  // must release. A refused id leaves null in *object.
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_ISequentialStream || iid == IID_IStream) {
      *object = static_cast<IStream*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  // The result of the atomic decrement is kept in a local: exactly one caller sees zero, and refs_
  // cannot be read once the object is deleted.
  ULONG Release() override {
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

  HRESULT Commit(DWORD) override { return S_OK; }
  HRESULT Revert() override { return S_OK; }
  HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
  HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }

  // A record of type STGTY_STREAM holding the stream's size and nothing else (no name is ever
  // given); the size's error when it cannot be told.
  HRESULT Stat(STATSTG* stat, DWORD flags) override {
    if (stat == nullptr) return STG_E_INVALIDPOINTER;
    // Flags are checked before the record is touched, so a refused call leaves the caller's
    // STATSTG as it was.
    if (flags != STATFLAG_DEFAULT && flags != STATFLAG_NONAME) return STG_E_INVALIDFLAG;
    std::memset(stat, 0, sizeof(*stat));
    stat->type = STGTY_STREAM;
    ULONGLONG size = 0;
    const HRESULT told = Size(&size);
    if (FAILED(told)) return told;
    stat->cbSize.QuadPart = size;
    return S_OK;
  }

  // Clears the out pointer before refusing, so a caller that tests the pointer instead of the
  // result sees null.
  HRESULT Clone(IStream** clone) override {
    if (clone != nullptr) *clone = nullptr;
    return E_NOTIMPL;
  }

 protected:
  // The stream's size in bytes.
  virtual HRESULT Size(ULONGLONG* size) = 0;

 private:
  // Starts at one: that reference belongs to whoever receives the new stream, so the creating
  // functions do not call AddRef.
  std::atomic<ULONG> refs_{1};
};

// The block is bytes_, and position_ may lie beyond its end after a Seek or a shrinking SetSize.
// Reading there yields nothing, while a write there first fills the gap with zeros.
class MemoryStream final : public StreamBase {
 public:
  HRESULT Read(void* buffer, ULONG count, ULONG* read) override {
    if (read != nullptr) *read = 0;
    if (count != 0 && buffer == nullptr) return STG_E_INVALIDPOINTER;
    // The comparison guards an unsigned subtraction that would wrap with the position past the
    // end: size 10 and position 12 give 0 available.
    ULONGLONG available = position_ < bytes_.size() ? bytes_.size() - position_ : 0;
    // A short read still succeeds, as S_FALSE: with 10 bytes, position 7 and count 5, three bytes
    // are copied and *read is 3.
    ULONG copied = available < count ? static_cast<ULONG>(available) : count;
    if (copied != 0) std::memcpy(buffer, bytes_.data() + position_, copied);
    position_ += copied;
    if (read != nullptr) *read = copied;
    return copied == count ? S_OK : S_FALSE;
  }

  HRESULT Write(const void* buffer, ULONG count, ULONG* written) override {
    if (written != nullptr) *written = 0;
    // A fault taken here fails the write before the block or the position changes, and leaves its
    // code as the last error.
    if (auto e = winsim::internal::TakeFault("IStream::Write")) {
      SetLastError(*e);
      return STG_E_MEDIUMFULL;
    }
    // Tested before the buffer, so an empty write may pass null. It does not grow the stream
    // either, even with the position past the end.
    if (count == 0) return S_OK;
    if (buffer == nullptr) return STG_E_INVALIDPOINTER;
    // The sum cannot wrap: Seek keeps position_ within the signed 64-bit range, and count adds at
    // most 32 bits.
    ULONGLONG end = position_ + count;
    if (end > kMaxStreamSize) return STG_E_MEDIUMFULL;
    // Growth zero-fills: with size 4 and position 10, writing 2 bytes makes the size 12 and leaves
    // bytes 4 to 9 zero. The block may move, so its address is taken only afterwards.
    if (end > bytes_.size() && !Resize(end)) return STG_E_MEDIUMFULL;
    std::memcpy(bytes_.data() + position_, buffer, count);
    position_ = end;
    if (written != nullptr) *written = count;
    return S_OK;
  }

  HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition) override {
    LONGLONG base = 0;
    switch (origin) {
      case STREAM_SEEK_SET: base = 0; break;
      case STREAM_SEEK_CUR: base = static_cast<LONGLONG>(position_); break;
      case STREAM_SEEK_END: base = static_cast<LONGLONG>(bytes_.size()); break;
      default: return STG_E_INVALIDFUNCTION;
    }
    LONGLONG target = 0;
    // Refuses a sum that overflows or falls before the start, with the position unchanged. From
    // the end of 10 bytes, -3 reaches 7; from position 2, -5 would give -3 and fails.
    if (__builtin_add_overflow(base, move.QuadPart, &target) || target < 0) {
      return STG_E_INVALIDFUNCTION;
    }
    position_ = static_cast<ULONGLONG>(target);
    if (newPosition != nullptr) newPosition->QuadPart = position_;
    return S_OK;
  }

  // The position stays where it is, even when the new size is below it. Added bytes are zero.
  HRESULT SetSize(ULARGE_INTEGER newSize) override {
    if (newSize.QuadPart > kMaxStreamSize || !Resize(newSize.QuadPart)) return STG_E_MEDIUMFULL;
    return S_OK;
  }

  HRESULT CopyTo(IStream* target, ULARGE_INTEGER count, ULARGE_INTEGER* read,
                 ULARGE_INTEGER* written) override {
    if (read != nullptr) read->QuadPart = 0;
    if (written != nullptr) written->QuadPart = 0;
    if (target == nullptr) return STG_E_INVALIDPOINTER;
    ULONGLONG available = position_ < bytes_.size() ? bytes_.size() - position_ : 0;
    ULONGLONG want = available < count.QuadPart ? available : count.QuadPart;
    ULONG chunk = want > kMaxStreamSize ? static_cast<ULONG>(kMaxStreamSize) : static_cast<ULONG>(want);
    // The source bytes are copied first: the target may be this very stream.
    std::vector<BYTE> copy(bytes_.begin() + static_cast<std::ptrdiff_t>(position_),
                           bytes_.begin() + static_cast<std::ptrdiff_t>(position_ + chunk));
    // Advanced before the write, which matters when the target is this stream: with 6 bytes,
    // position 2 and count 3, bytes 2 to 4 are written again at 5 and the size becomes 8.
    position_ += chunk;
    if (read != nullptr) read->QuadPart = chunk;
    ULONG done = 0;
    // The target's result is returned as it is. The position and *read count the bytes taken from
    // here, even if the target accepted fewer.
    HRESULT hr = target->Write(copy.data(), chunk, &done);
    if (written != nullptr) written->QuadPart = done;
    return hr;
  }

  // The pointer is borrowed: the stream still owns the block, and a resize that reallocates, or
  // the last Release, invalidates it.
  HGLOBAL Memory() { return bytes_.empty() ? nullptr : bytes_.data(); }

 private:
  HRESULT Size(ULONGLONG* size) override {
    *size = bytes_.size();
    return S_OK;
  }
  // Turns a failed allocation into false, so no exception crosses the COM methods. The old
  // contents survive, since a vector's resize that cannot allocate has no effect.
  bool Resize(ULONGLONG size) {
    try {
      bytes_.resize(static_cast<std::size_t>(size));
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  }

  std::vector<BYTE> bytes_;
  ULONGLONG position_ = 0;
};

}  // namespace

// Only a null memory is accepted, so the stream begins empty with a block of its own. That block
// goes with the stream, and deleteOnRelease has no influence.
HRESULT CreateStreamOnHGlobal(HGLOBAL memory, BOOL deleteOnRelease, IStream** stream) {
  if (stream != nullptr) *stream = nullptr;
  if (auto e = winsim::internal::TakeFault("CreateStreamOnHGlobal")) {
    SetLastError(*e);
    return E_OUTOFMEMORY;
  }
  if (stream == nullptr || memory != nullptr) return E_INVALIDARG;
  auto* created = new (std::nothrow) MemoryStream();
  if (created == nullptr) return E_OUTOFMEMORY;
  *stream = created;
  return S_OK;
}

// The cast recognises this file's memory streams; another kind of stream, or null, gives null and
// is refused. An empty memory stream succeeds with a null block.
HRESULT GetHGlobalFromStream(IStream* stream, HGLOBAL* memory) {
  if (memory != nullptr) *memory = nullptr;
  auto* own = dynamic_cast<MemoryStream*>(stream);
  if (memory == nullptr || own == nullptr) return E_INVALIDARG;
  *memory = own->Memory();
  return S_OK;
}

namespace {

// A read stream over an open file handle (the stream owns the handle).
class FileReadStream final : public StreamBase {
 public:
  explicit FileReadStream(HANDLE file) : file_(file) {}
  ~FileReadStream() override { CloseHandle(file_); }
  // A copy would close the same handle a second time.
  FileReadStream(const FileReadStream&) = delete;
  FileReadStream& operator=(const FileReadStream&) = delete;

  HRESULT Read(void* buffer, ULONG count, ULONG* read) override {
    if (read != nullptr) *read = 0;
    if (count != 0 && buffer == nullptr) return STG_E_INVALIDPOINTER;
    ULONG total = 0;
    // ReadFile may deliver less than asked, so the loop goes on until the count is met or a read
    // returns zero bytes, the end of the file. Asking for 100 and getting 60, then 0, reports 60
    // with S_FALSE.
    while (total < count) {
      DWORD got = 0;
      if (!ReadFile(file_, static_cast<BYTE*>(buffer) + total, count - total, &got, nullptr))
        return HRESULT_FROM_WIN32(GetLastError());
      if (got == 0) break;
      total += got;
    }
    if (read != nullptr) *read = total;
    return total == count ? S_OK : S_FALSE;
  }
  HRESULT Write(const void*, ULONG, ULONG* written) override {
    if (written != nullptr) *written = 0;
    return STG_E_ACCESSDENIED;
  }
  HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition) override {
    // The origin can be passed on unchanged because STREAM_SEEK_SET, CUR and END have the values
    // of FILE_BEGIN, FILE_CURRENT and FILE_END.
    if (origin > STREAM_SEEK_END) return STG_E_INVALIDFUNCTION;
    LARGE_INTEGER reached{};
    if (!SetFilePointerEx(file_, move, &reached, origin)) return STG_E_INVALIDFUNCTION;
    if (newPosition != nullptr) newPosition->QuadPart = static_cast<ULONGLONG>(reached.QuadPart);
    return S_OK;
  }
  HRESULT SetSize(ULARGE_INTEGER) override { return STG_E_ACCESSDENIED; }
  HRESULT CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER* read, ULARGE_INTEGER* written) override {
    if (read != nullptr) read->QuadPart = 0;
    if (written != nullptr) written->QuadPart = 0;
    return E_NOTIMPL;
  }

 private:
  // Asked of the file on each call, since the handle is opened with write sharing and the size may
  // change meanwhile.
  HRESULT Size(ULONGLONG* size) override {
    LARGE_INTEGER now{};
    if (!GetFileSizeEx(file_, &now)) return HRESULT_FROM_WIN32(GetLastError());
    *size = static_cast<ULONGLONG>(now.QuadPart);
    return S_OK;
  }

  HANDLE file_;
};

}  // namespace

HRESULT SHCreateStreamOnFileW(LPCWSTR path, DWORD mode, IStream** stream) {
  if (stream != nullptr) *stream = nullptr;
  // The mode must equal STGM_READ exactly; added sharing or creation flags are refused.
  if (path == nullptr || stream == nullptr || mode != STGM_READ) return E_INVALIDARG;
  HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return HRESULT_FROM_WIN32(GetLastError());
  auto* created = new (std::nothrow) FileReadStream(file);
  // The handle passes to the stream only on construction, so a failed allocation has to close it
  // here.
  if (created == nullptr) {
    CloseHandle(file);
    return E_OUTOFMEMORY;
  }
  *stream = created;
  return S_OK;
}
