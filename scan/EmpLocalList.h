// The local emp list "libemp.dat" beside the library: a signed data package of (MD5, SHA-1)
// pairs whose files the emp scan judges black without the cloud. One process-wide list, loaded
// on the first question: loading is serialised by its lock with a second look at the loaded
// flag; after loading the records no longer change and are read without the lock.
#pragma once

#include <array>
#include <atomic>
#include <mutex>
#include <vector>

#include "winsim/types.h"

namespace pellan3 {

inline constexpr char16_t kEmpListRelative[] = u"..\\libemp.dat";
inline constexpr std::size_t kEmpLocalRecordSize = 36;  // 16-byte MD5, 20-byte SHA-1 (scrambled)
inline constexpr BYTE kEmpListFormat = 1;

struct EmpLocalRecord {
  std::array<BYTE, 16> md5{};
  std::array<BYTE, 20> sha1{};
  bool operator==(const EmpLocalRecord&) const = default;
};

class CEmpLocalList {
 public:
  CEmpLocalList() = default;
  CEmpLocalList(const CEmpLocalList&) = delete;
  CEmpLocalList& operator=(const CEmpLocalList&) = delete;

  // Loads the package when it is not loaded: a package that does not verify loads nothing (a
  // later call tries again); a verified one sets the loaded flag, with records only when its
  // format byte is 1.
  void Load();
  // 1 when a record has exactly these 16 and 20 bytes (after loading); 0 otherwise and for null.
  DWORD Contains(const BYTE* md5, const BYTE* sha1);

  // Reads verified package content: the format byte, then whole 36-byte records (a shorter tail
  // is ignored). Replaces the records.
  void ReadContent(const BYTE* data, std::size_t size);

  bool Loaded() const { return loaded_.load(); }
  std::size_t Count() const { return records_.size(); }
  // Test control: back to not loaded, no records (a test's new machine).
  void ResetForTesting();

 private:
  std::vector<EmpLocalRecord> records_;
  BYTE format_ = 0;
  std::atomic<bool> loaded_{false};
  DWORD nonEmpty_ = 0;
  std::mutex lock_;
};

// The process-wide list (made on the first call).
CEmpLocalList& GetEmpLocalList();

}  // namespace pellan3
