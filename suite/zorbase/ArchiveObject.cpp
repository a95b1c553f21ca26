// The archive reader over libzip: ZIP archives opened from memory, members read whole by exact
// name (libzip checks each member's CRC once it has been read to its end). One object serves one
// thread at a time.
#include <zip.h>

#include <vector>

#include "StandinObjects.h"
#include "pellan3/ArchiveReader.h"

namespace zorbase {
namespace {

using namespace pellan3;

class ArchiveObject final : public Object<IArchiveReader> {
 public:
  ArchiveObject() : Object<IArchiveReader>(IID_ArchiveReader) {}
  ~ArchiveObject() override { Close(); }

  HRESULT OpenFromMemory(const void* data, ULONG size, DWORD, DWORD copy) override {
    CountCall("ArchiveOpen");
    Close();
    if (data == nullptr) return E_POINTER;
    const void* bytes = data;
    if (copy == kArchiveCopyBytes) {
      try {
        copy_.assign(static_cast<const BYTE*>(data), static_cast<const BYTE*>(data) + size);
      } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
      }
      bytes = copy_.data();
    }
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(bytes, size, 0, &error);
    if (source == nullptr) {
      zip_error_fini(&error);
      return E_OUTOFMEMORY;
    }
    archive_ = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
    zip_error_fini(&error);
    if (archive_ == nullptr) {
      zip_source_free(source);  // still ours when the open failed
      copy_.clear();
      return E_FAIL;
    }
    return S_OK;
  }

  HRESULT OpenMember(const char* name, ULONG* size) override {
    CountCall("ArchiveOpenMember");
    if (name == nullptr || size == nullptr) return E_POINTER;
    *size = 0;
    selected_ = -1;
    if (archive_ == nullptr) return E_UNEXPECTED;
    const zip_int64_t index = zip_name_locate(archive_, name, ZIP_FL_ENC_RAW);
    if (index < 0) return E_FAIL;
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive_, static_cast<zip_uint64_t>(index), 0, &stat) != 0 ||
        (stat.valid & ZIP_STAT_SIZE) == 0)
      return E_FAIL;
    if (stat.size > kArchiveMemberLimit) return E_OUTOFMEMORY;
    selected_ = index;
    selectedSize_ = static_cast<ULONG>(stat.size);
    *size = selectedSize_;
    return S_OK;
  }

  HRESULT ReadMember(void* buffer, ULONG capacity, ULONG* read) override {
    CountCall("ArchiveReadMember");
    if (buffer == nullptr || read == nullptr) return E_POINTER;
    *read = 0;
    if (archive_ == nullptr || selected_ < 0) return E_UNEXPECTED;
    if (capacity < selectedSize_) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
    zip_file_t* file = zip_fopen_index(archive_, static_cast<zip_uint64_t>(selected_), 0);
    if (file == nullptr) return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
    BYTE* out = static_cast<BYTE*>(buffer);
    zip_uint64_t total = 0;
    bool failed = false;
    while (total < selectedSize_) {
      const zip_int64_t got = zip_fread(file, out + total, selectedSize_ - total);
      if (got < 0) failed = true;
      if (got <= 0) break;
      total += static_cast<zip_uint64_t>(got);
    }
    // One more read reaches the stream's end, where libzip compares the CRC; it also shows a
    // member that inflates to more than its stated size.
    BYTE probe = 0;
    if (!failed && total == selectedSize_ && zip_fread(file, &probe, 1) != 0) failed = true;
    zip_fclose(file);
    if (failed || total != selectedSize_) return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
    *read = static_cast<ULONG>(total);
    return S_OK;
  }

  HRESULT Close() override {
    if (archive_ != nullptr) zip_discard(archive_);
    archive_ = nullptr;
    selected_ = -1;
    selectedSize_ = 0;
    copy_.clear();
    return S_OK;
  }

 private:
  zip_t* archive_ = nullptr;
  zip_int64_t selected_ = -1;
  ULONG selectedSize_ = 0;
  std::vector<BYTE> copy_;
};

}  // namespace

IUnknown* NewArchiveReader() { return new ArchiveObject; }

}  // namespace zorbase
