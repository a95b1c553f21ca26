/*
 * Creates the base library's statistics object once, from a fixed-layout product block, and passes
 * formatted records to it. StatReporterSend and StatReporterFlush do nothing until
 * StatReporterEnsure has stored an object, and StatReporterReset goes back to the state before the
 * first attempt. They share one StatReporter, whose object pointer is changed under the lock and
 * read outside it through acquire loads.
 */
#include "core/StatReporter.h"

#include <cstdarg>
#include <cstring>
#include <new>

#include "core/BaseLibrary.h"
#include "core/FormatBounded.h"
#include "core/UserExperience.h"
#include "pellan3/BaseLibraryObjects.h"

namespace pellan3 {
namespace {

// BuildProductBlock uses the same offsets in both blocks, so their sizes have to match.
static_assert(kHostOptionBlockSize == kStatProductBlockSize);

constexpr unsigned kRecordUnits = 520;
constexpr unsigned kLongRecordBytes = 8192;
// 4,095 characters and a terminator fill the 4,096 units that 8,192 bytes hold.
constexpr unsigned kLongRecordChars = 4095;

struct BlockText {
  std::size_t offset;
  std::size_t units;
};
// The fields lie back to back: 4 + 256 * 2 = 516 and 516 + 256 * 2 = 1028. The third ends at 1028
// + 260 * 2 = 1548, and the bytes after it stay zero.
constexpr BlockText kProductTexts[] = {{4, 256}, {516, 256}, {1028, 260}};

// The product block: size word, then the three texts of the host block, each cut and terminated.
void BuildProductBlock(const BYTE* host, BYTE* block) {
  std::memset(block, 0, kStatProductBlockSize);
  const DWORD size = kStatProductBlockSize;
  std::memcpy(block, &size, sizeof(size));
  if (host == nullptr) return;
  for (const BlockText& text : kProductTexts) {
    // Stops one unit short of the field, so the zeros from the memset terminate even a text that
    // fills it: 256 units take at most 255 characters.
    for (std::size_t i = 0; i + 1 < text.units; ++i) {
      char16_t unit;
      std::memcpy(&unit, host + text.offset + 2 * i, 2);
      if (unit == 0) break;
      std::memcpy(block + text.offset + 2 * i, &unit, 2);
    }
  }
}

int SendText(IBaseStatReporter* object, const char16_t* text) { return object->Record(text) == S_OK ? 1 : 0; }

IBaseStatReporter* CurrentObject() { return __atomic_load_n(&GetStatReporter().object, __ATOMIC_ACQUIRE); }

}  // namespace

StatReporter& GetStatReporter() {
  // Held by pointer and never deleted, so the lock outlives the destruction of other statics at
  // exit.
  static StatReporter* const reporter = [] {
    auto* created = new StatReporter;
    InitializeCriticalSection(&created->lock);
    return created;
  }();
  return *reporter;
}

int StatReporterEnsure(const BYTE* hostOptionBlock) {
  StatReporter& r = GetStatReporter();
  // Exchanging 0 for 0 changes nothing; it is an atomic read of the flag.
  if (InterlockedCompareExchange(&r.attempted, 0, 0) != 0) return CurrentObject() != nullptr ? 1 : 0;
  if (IsUserExperienceEnabled() == 0) return 1;
  EnterCriticalSection(&r.lock);
  // Another thread may have made the attempt while this one waited for the lock.
  if (r.attempted == 0) {
    BYTE block[kStatProductBlockSize];
    BuildProductBlock(hostOptionBlock, block);
    void* created = nullptr;
    if (BaseLibraryCreateObject(IID_BaseStatReporter, &created) == S_OK && created != nullptr) {
      auto* object = static_cast<IBaseStatReporter*>(created);
      if (object->Init(block) == S_OK) {
        __atomic_store_n(&r.object, object, __ATOMIC_RELEASE);
      } else {
        object->Release();
      }
    }
    // Set after the object is stored, so a thread that sees the flag also finds the object. A
    // failed attempt sets it too, which rules out a retry until StatReporterReset.
    InterlockedExchange(&r.attempted, 1);
  }
  const int answer = r.object != nullptr ? 1 : 0;
  LeaveCriticalSection(&r.lock);
  return answer;
}

int StatReporterSend(const char16_t* format, ...) {
  IBaseStatReporter* object = CurrentObject();
  if (object == nullptr || format == nullptr) return 0;
  char16_t record[kRecordUnits];
  va_list args;
  va_start(args, format);
  HRESULT hr = FormatBounded(record, kRecordUnits, format, args);
  va_end(args);
  if (hr == S_OK) return SendText(object, record);
  if (hr != STRSAFE_E_INSUFFICIENT_BUFFER) return 0;

  char16_t* longRecord = new (std::nothrow) char16_t[kLongRecordBytes / sizeof(char16_t)];
  if (longRecord == nullptr) return 0;
  // The first formatting pass used up the argument list, so it has to be started again.
  va_start(args, format);
  FormatBounded(longRecord, kLongRecordChars + 1, format, args);
  va_end(args);
  longRecord[kLongRecordChars] = 0;
  const int answer = SendText(object, longRecord);
  delete[] longRecord;
  return answer;
}

void StatReporterFlush() {
  IBaseStatReporter* object = CurrentObject();
  if (object != nullptr) object->Flush();
}

void StatReporterReset() {
  StatReporter& r = GetStatReporter();
  EnterCriticalSection(&r.lock);
  IBaseStatReporter* object = __atomic_exchange_n(&r.object, nullptr, __ATOMIC_ACQ_REL);
  if (object != nullptr) object->Release();
  InterlockedExchange(&r.attempted, 0);
  LeaveCriticalSection(&r.lock);
}

}  // namespace pellan3
