/*
 * Keeps one locked, sorted set of paths for the whole process and joins it into a single text.
 */
#include "strongmode/RecordedPaths.h"

#include <algorithm>

namespace pellan3 {

CRecordedPaths::CRecordedPaths() { InitializeCriticalSection(&lock_); }

CRecordedPaths::~CRecordedPaths() { DeleteCriticalSection(&lock_); }

CRecordedPaths& CRecordedPaths::Instance() {
  static CRecordedPaths paths;
  return paths;
}

void CRecordedPaths::Add(std::u16string_view path) {
  EnterCriticalSection(&lock_);
  paths_.emplace(path);
  LeaveCriticalSection(&lock_);
}

void CRecordedPaths::Clear() {
  EnterCriticalSection(&lock_);
  paths_.clear();
  LeaveCriticalSection(&lock_);
}

DWORD CRecordedPaths::Join(LPWSTR buffer, DWORD capacity) const {
  std::u16string joined;
  EnterCriticalSection(&lock_);
  for (const std::u16string& path : paths_) {
    joined += path;
    joined += u';';
  }
  // One place is held back for the terminator: 10 joined characters with capacity 8 copy 7 and end
  // at buffer[7]. The answer is still 11, so a caller can size a second call.
  if (buffer != nullptr && capacity != 0) {
    const std::size_t copied = std::min<std::size_t>(joined.size(), capacity - 1);
    joined.copy(buffer, copied);
    buffer[copied] = 0;
  }
  LeaveCriticalSection(&lock_);
  return static_cast<DWORD>(joined.size() + 1);
}

}  // namespace pellan3
