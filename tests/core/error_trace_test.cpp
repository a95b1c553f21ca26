/*
 * Tests the per-thread error records that the modules of one process share through a single
 * reference-counted store. A marker on the process heap leads each module to the store, which
 * holds a named mutex, a TLS index and a ring of thread records. The fixture acquires the store
 * before a test and releases it afterwards; recording an error links a record for the calling
 * thread into the ring and puts it in that thread's slot, and a thread's first look-up frees the
 * records of threads that have ended. Several tests inject faults or count heap blocks to show
 * that failed steps leave nothing behind.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "core/ErrorTrace.h"
#include "support/machine_fixture.h"
#include "support/suite_install.h"
#include "winsim/debug.h"
#include "winsim/error.h"
#include "winsim/handle.h"
#include "winsim/heap.h"
#include "winsim/module.h"
#include "winsim/sync.h"
#include "winsim/testctl.h"
#include "winsim/thread.h"

namespace {

using namespace pellan3;
using namespace pellan3::ErrorTrace;

// The body is shared byte for byte with the other modules of the suite.
static_assert(offsetof(ErrorRecordBody, code) == 4);
static_assert(offsetof(ErrorRecordBody, kind) == 8);
static_assert(offsetof(ErrorRecordBody, text1) == 12);
// text1 and text2 each leave 64 bytes before the next field, which is 32 UTF-16 units; text3
// leaves 512 bytes, from 144 up to 656.
static_assert(offsetof(ErrorRecordBody, text2) == 76);
static_assert(offsetof(ErrorRecordBody, value140) == 140);
static_assert(offsetof(ErrorRecordBody, text3) == 144);
static_assert(offsetof(ErrorRecordBody, tail) == 656);
static_assert(offsetof(ThreadRecord, body) == 8);
// next directly follows the body, so the size of the body must stay a multiple of the pointer
// alignment or padding would move the link.
static_assert(offsetof(ThreadRecord, next) == 8 + sizeof(ErrorRecordBody));
static_assert(offsetof(HeapMarker, size) == 8);

// Appends a space and the decimal process id to the base name, so process 4242 gives the base name
// followed by " 4242". The digits are ASCII, which makes the widening cast exact.
std::u16string MutexName() {
  std::u16string name = kMutexBaseName;
  name += u' ';
  for (char c : std::to_string(GetCurrentProcessId())) name += static_cast<char16_t>(c);
  return name;
}

// Walks the ring from the head back to the head, which is a sentinel and is left out, so an empty
// ring gives an empty list. No lock is taken here: call it while no other thread can be adding or
// freeing records.
std::vector<DWORD> RingThreads(const SharedStore* store) {
  std::vector<DWORD> ids;
  for (const ThreadRecord* r = store->head.next; r != &store->head; r = r->next) ids.push_back(r->threadId);
  return ids;
}

bool Contains(const std::vector<DWORD>& ids, DWORD id) {
  for (DWORD x : ids)
    if (x == id) return true;
  return false;
}

// Runs fn on a thread started by CreateThread and waits until it has ended; answers its id.
template <class Fn>
DWORD RunOnThread(Fn fn) {
  DWORD id = 0;
  // The thread receives the address of fn, which lives in this call's frame, so the wait below has
  // to see the thread end before this function returns. Captures by reference in the callers rely
  // on the same wait.
  HANDLE thread = CreateThread(
      nullptr, 0, [](LPVOID p) -> DWORD { (*static_cast<Fn*>(p))(); return 0; }, &fn, 0, &id);
  EXPECT_NE(thread, nullptr);
  EXPECT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
  CloseHandle(thread);
  return id;
}

// This test program is one module of the process: it joins the store for each test and leaves
// it afterwards, so each test starts with a store of its own.
class ErrorTraceTest : public pellan3::testing::MachineTest {
 protected:
  // A store that this module still holds is given back first, so the acquire below begins with a
  // user count of 1 and an empty ring.
  void SetUp() override {
    MachineTest::SetUp();
    if (ModuleStore() != nullptr) ReleaseSharedStore();
    store_ = AcquireSharedStore();
    ASSERT_NE(store_, nullptr);
  }
  // Injected faults are cleared before the release so that they cannot disturb it, and the store
  // is given back while the simulated machine still exists. A test that releases the store itself
  // acquires one again before it ends, which keeps this release balanced.
  void TearDown() override {
    winsim::test::ClearFaults();
    ReleaseSharedStore();
    MachineTest::TearDown();
  }
  // Borrowed from the module's acquire. It dangles once a test has released the store, so such
  // tests use the pointer from their own later acquire.
  SharedStore* store_ = nullptr;
};

// Checks a store in its first state: one user, a valid TLS index, and a ring whose head points to
// itself both ways with the cursor resting on it.
TEST_F(ErrorTraceTest, AcquireLaysOutStoreAndMarker) {
  HeapMarker* marker = FindHeapMarker();
  ASSERT_NE(marker, nullptr);
  EXPECT_EQ(marker->magic1, kMarkerMagic1);
  EXPECT_EQ(marker->magic2, kMarkerMagic2);
  EXPECT_EQ(marker->size, sizeof(HeapMarker));
  EXPECT_EQ(marker->store, store_);
  EXPECT_EQ(HeapSize(GetProcessHeap(), 0, store_), sizeof(SharedStore));
  EXPECT_EQ(store_->userCount, 1u);
  // 0xFFFFFFFF is TLS_OUT_OF_INDEXES, the answer of a TlsAlloc that failed.
  EXPECT_NE(store_->tlsIndex, 0xFFFFFFFFu);
  EXPECT_NE(store_->mutex, nullptr);
  EXPECT_EQ(store_->head.threadId, 0u);
  EXPECT_EQ(store_->head.next, &store_->head);
  EXPECT_EQ(store_->head.previous, &store_->head);
  EXPECT_EQ(store_->cursor, &store_->head);
  HANDLE named = OpenMutexW(SYNCHRONIZE, FALSE, MutexName().c_str());
  EXPECT_NE(named, nullptr);  // the store's mutex is the process's named one
  CloseHandle(named);
}

TEST_F(ErrorTraceTest, LibraryErrorIsRecordedWithoutTouchingLastError) {
  SetLastError(1234);
  EXPECT_EQ(SetLibraryError(17), kThreadErrorLibrary);
  // In Win32 a successful TlsGetValue sets the last error to 0, so 1234 survives a look-up in the
  // thread's slot only if the value is put back afterwards. The same check follows CurrentRecord
  // below.
  EXPECT_EQ(GetLastError(), 1234u);
  ErrorRecordBody* body = CurrentRecord();
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(body->kind, static_cast<DWORD>(kThreadErrorLibrary));
  EXPECT_EQ(body->code, 17u);
  EXPECT_EQ(GetLastError(), 1234u);
  // The third argument becomes the code, and the record already made for this thread is reused:
  // the pointer taken above still matches the slot below.
  EXPECT_EQ(ReportLibraryError(9, 9, 21), kThreadErrorLibrary);
  EXPECT_EQ(CurrentRecord()->code, 21u);
  // The record of this thread is linked after the head and sits in the thread's slot.
  const ThreadRecord* record = static_cast<const ThreadRecord*>(TlsGetValue(store_->tlsIndex));
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(&record->body, body);
  EXPECT_EQ(record->threadId, GetCurrentThreadId());
  EXPECT_EQ(store_->head.next, record);
}

TEST_F(ErrorTraceTest, ResetClearsOnlyItsOwnFields) {
  ErrorRecordBody* body = CurrentRecord();
  ASSERT_NE(body, nullptr);
  // The fill pattern tells bytes that the reset clears from bytes that it leaves alone.
  std::memset(body, 0x5A, sizeof *body);
  SetLibraryError(3);
  const auto* bytes = reinterpret_cast<const BYTE*>(body);
  // Copies the word out because offsets 662 and 666 are not multiples of four, so reading through
  // a DWORD pointer would be misaligned.
  auto word = [&](std::size_t offset) {
    DWORD v;
    std::memcpy(&v, bytes + offset, sizeof v);
    return v;
  };
  // The last two words cover bytes 662 to 669, so byte 670, checked below, lies just past the
  // cleared range.
  for (std::size_t offset : {0u, 140u, 656u, 662u, 666u}) EXPECT_EQ(word(offset), 0u) << offset;
  EXPECT_EQ(body->text1[0], 0);
  EXPECT_EQ(body->text2[0], 0);
  EXPECT_EQ(body->text3[0], 0);
  EXPECT_EQ(body->text1[1], 0x5A5A);  // only the first character of a text is cleared
  EXPECT_EQ(bytes[670], 0x5A);         // the other modules' bytes are kept
  EXPECT_EQ(bytes[1439], 0x5A);
}

TEST_F(ErrorTraceTest, RecordErrorTakesErrnoOnlyForTheRuntimeTag) {
  struct Case {
    const char* tag;
    std::int32_t kind;
  };
  // The tag must match exactly: other letter case or a trailing space gives the system kind, and
  // so does a null tag.
  const Case cases[] = {{"__crt", kThreadErrorRuntime}, {"", kThreadErrorSystem},     {nullptr, kThreadErrorSystem},
                        {"__CRT", kThreadErrorSystem},  {"__crt ", kThreadErrorSystem}, {"CreateFileW", kThreadErrorSystem}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag == nullptr ? "(null)" : c.tag);
    // The last error and errno hold different values, so the recorded code shows which of the two
    // was taken. Both must still be in place after the recording.
    SetLastError(ERROR_ACCESS_DENIED);
    errno = ENOSPC;
    EXPECT_EQ(RecordError(c.tag), c.kind);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    const ErrorRecordBody* body = CurrentRecord();
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(body->kind, static_cast<DWORD>(c.kind));
    EXPECT_EQ(body->code, c.kind == kThreadErrorRuntime ? static_cast<DWORD>(ENOSPC) : static_cast<DWORD>(ERROR_ACCESS_DENIED));
  }
  SetLastError(ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(ReportError(0, 0, "", 0), kThreadErrorSystem);
  EXPECT_EQ(CurrentRecord()->code, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(ErrorTraceTest, RestoreErrorPutsBackWhatWasRecorded) {
  ErrorRecordBody body{};
  body.kind = kThreadErrorSystem;
  body.code = 31;
  RestoreError(&body);
  EXPECT_EQ(GetLastError(), 31u);
  body.kind = kThreadErrorRuntime;
  body.code = EPIPE;
  RestoreError(&body);
  EXPECT_EQ(errno, EPIPE);
  // A library error belongs to neither errno nor the last error, so restoring it changes nothing,
  // and neither does a null body. The values 31 and EPIPE from the two earlier restores must
  // therefore still stand.
  body.kind = kThreadErrorLibrary;
  body.code = 99;
  RestoreError(&body);
  RestoreError(nullptr);
  EXPECT_EQ(GetLastError(), 31u);
  EXPECT_EQ(errno, EPIPE);
}

TEST_F(ErrorTraceTest, ThrowsTheRecordedKind) {
  SetLastError(ERROR_INVALID_PARAMETER);
  // The exception carries the kind alone; the code has to be read from the thread's record
  // afterwards.
  try {
    ThrowRecordedError(0, 0, "x");
    ADD_FAILURE() << "no exception";
  } catch (THREADERRORTYPE kind) {
    EXPECT_EQ(kind, kThreadErrorSystem);
  }
  EXPECT_EQ(CurrentRecord()->code, static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  try {
    // The last error is still a different one here, so ThrowOutOfMemory must set
    // ERROR_NOT_ENOUGH_MEMORY itself for both checks below to hold.
    ThrowOutOfMemory();
    ADD_FAILURE() << "no exception";
  } catch (THREADERRORTYPE kind) {
    EXPECT_EQ(kind, kThreadErrorSystem);
  }
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
  EXPECT_EQ(CurrentRecord()->code, static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
}

TEST_F(ErrorTraceTest, EachThreadHasItsOwnRecord) {
  SetLibraryError(1);
  const DWORD other = RunOnThread([] {
    EXPECT_EQ(SetLibraryError(2), kThreadErrorLibrary);
    EXPECT_EQ(CurrentRecord()->code, 2u);
  });
  EXPECT_EQ(CurrentRecord()->code, 1u);
  const std::vector<DWORD> ids = RingThreads(store_);
  EXPECT_TRUE(Contains(ids, GetCurrentThreadId()));
  EXPECT_TRUE(Contains(ids, other));  // kept until another thread's first look-up
}

TEST_F(ErrorTraceTest, AnEndedThreadsRecordIsFreedByTheNextThreadsFirstLookUp) {
  winsim::test::ClearDebugOutput();
  const DWORD first = RunOnThread([] { SetLibraryError(5); });
  ASSERT_TRUE(Contains(RingThreads(store_), first));
  // Counted while the first thread's record is still linked. The second thread frees that record
  // and makes its own, so the count must come out the same.
  const SIZE_T blocksBefore = winsim::test::HeapBlockCount();
  DWORD second = 0;
  second = RunOnThread([&] { SetLibraryError(6); });
  const std::vector<DWORD> ids = RingThreads(store_);
  EXPECT_FALSE(Contains(ids, first));
  EXPECT_TRUE(Contains(ids, second));
  EXPECT_EQ(winsim::test::HeapBlockCount(), blocksBefore);  // one record freed, one made
  // Finding an ended thread is the expected case and is not reported, unlike the failure in the
  // next test.
  EXPECT_TRUE(winsim::test::DebugOutput().empty());
  EXPECT_EQ(store_->cursor, &store_->head);
}

TEST_F(ErrorTraceTest, AnUnexpectedOpenFailureKeepsTheRecordAndSaysSo) {
  winsim::test::ClearDebugOutput();
  const DWORD first = RunOnThread([] { SetLibraryError(5); });
  // Access denied does not show that the thread has ended. Freeing its record could take it away
  // from a running thread, so the record has to stay.
  winsim::test::InjectFault("OpenThread", ERROR_ACCESS_DENIED, 100);
  RunOnThread([] { SetLibraryError(6); });
  winsim::test::ClearFaults();
  EXPECT_TRUE(Contains(RingThreads(store_), first));
  EXPECT_NE(winsim::test::DebugOutput().find(u"****** 其它错误 ******\n"), std::u16string::npos);
}

TEST_F(ErrorTraceTest, ARecordThatCannotBeAllocatedIsRaised) {
  std::int32_t raised = 0;
  RunOnThread([&] {
    // Set on the new thread right before its first look-up, so that the allocation that fails is
    // the one for its record.
    winsim::test::InjectFault("HeapAlloc", ERROR_NOT_ENOUGH_MEMORY);
    try {
      SetLibraryError(1);
    } catch (std::int32_t e) {
      raised = e;
    }
  });
  EXPECT_EQ(raised, kStoreNoMemory);
}

TEST_F(ErrorTraceTest, TheLastUserRemovesTheMarkerAndALaterAcquireMakesANewStore) {
  SetLibraryError(4);
  const SIZE_T blocksWithStore = winsim::test::HeapBlockCount();
  ReleaseSharedStore();
  EXPECT_EQ(ModuleStore(), nullptr);
  EXPECT_EQ(FindHeapMarker(), nullptr);
  EXPECT_EQ(winsim::test::HeapBlockCount(), blocksWithStore - 3);  // marker, store, one record
  EXPECT_EQ(SetLibraryError(4), kThreadErrorNoRecord);  // a released module records nothing
  EXPECT_EQ(CurrentRecord(), nullptr);

  // The module can join again after its release. This acquire also gives TearDown a store to
  // release.
  SharedStore* again = AcquireSharedStore();
  ASSERT_NE(again, nullptr);
  ASSERT_NE(FindHeapMarker(), nullptr);
  EXPECT_EQ(FindHeapMarker()->store, again);
  EXPECT_EQ(again->userCount, 1u);
  EXPECT_EQ(again->head.next, &again->head);  // nothing carried over
  ASSERT_NE(CurrentRecord(), nullptr);
  EXPECT_EQ(CurrentRecord()->kind, 0u);
}

TEST_F(ErrorTraceTest, SetUpFailuresLeaveTheModuleWithoutAStore) {
  // The fixture's store has to go first, so that each acquire below really builds a new one and
  // the block count is that of a process without a store.
  ReleaseSharedStore();
  const SIZE_T blocks = winsim::test::HeapBlockCount();
  struct Case {
    const char* call;
    int skip;
  };
  // The cases fail the mutex, the first heap block, the TLS index and the second heap block. Skip
  // 1 lets the first HeapAlloc succeed, so the last case must undo everything made before it.
  const Case cases[] = {{"CreateMutexW", 0}, {"HeapAlloc", 0}, {"TlsAlloc", 0}, {"HeapAlloc", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.call) + " skip " + std::to_string(c.skip));
    winsim::test::InjectFault(c.call, ERROR_NOT_ENOUGH_MEMORY, 1, c.skip);
    EXPECT_EQ(AcquireSharedStore(), nullptr);
    winsim::test::ClearFaults();
    EXPECT_EQ(ModuleStore(), nullptr);
    EXPECT_EQ(FindHeapMarker(), nullptr);
    EXPECT_EQ(winsim::test::HeapBlockCount(), blocks);
    EXPECT_EQ(SetLibraryError(1), kThreadErrorNoRecord);
    EXPECT_EQ(RecordError("__crt"), kThreadErrorNoRecord);
    EXPECT_EQ(CurrentRecord(), nullptr);
    EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, MutexName().c_str()), nullptr);  // handle closed
  }
  // A failed set-up does not stick: with the faults gone the next acquire works, and TearDown has
  // a store to release.
  ASSERT_NE(AcquireSharedStore(), nullptr);
}

TEST_F(ErrorTraceTest, TwoModulesShareOneStore) {
  const std::u16string path = pellan3::testing::InstallSuiteFile("errtrace_peer.dll", pellan3::testing::kSuiteFolder);
  ASSERT_FALSE(path.empty());
  HMODULE peer = LoadLibraryW(path.c_str());
  ASSERT_NE(peer, nullptr);
  using StoreFn = void* (*)();
  using SetFn = std::int32_t (*)(DWORD);
  using ReadFn = BOOL (*)(DWORD*, DWORD*);
  auto peerStore = reinterpret_cast<StoreFn>(GetProcAddress(peer, "PeerModuleStore"));
  auto peerSet = reinterpret_cast<SetFn>(GetProcAddress(peer, "PeerSetLibraryError"));
  auto peerRead = reinterpret_cast<ReadFn>(GetProcAddress(peer, "PeerReadRecord"));
  ASSERT_TRUE(peerStore && peerSet && peerRead);

  // Loading the peer was enough for it to find the existing store through the marker and raise the
  // user count to 2.
  EXPECT_EQ(peerStore(), store_);
  EXPECT_EQ(store_->userCount, 2u);
  // The peer records on this very thread, so its error must show up in the record that this module
  // reads, and the other way round further down.
  EXPECT_EQ(peerSet(0xE0810003u), kThreadErrorLibrary);
  ErrorRecordBody* body = CurrentRecord();
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(body->kind, static_cast<DWORD>(kThreadErrorLibrary));
  EXPECT_EQ(body->code, 0xE0810003u);
  SetLibraryError(42);
  DWORD kind = 0, code = 0;
  ASSERT_TRUE(peerRead(&kind, &code));
  EXPECT_EQ(kind, static_cast<DWORD>(kThreadErrorLibrary));
  EXPECT_EQ(code, 42u);

  ASSERT_TRUE(FreeLibrary(peer));
  EXPECT_EQ(store_->userCount, 1u);  // the store stays with its creator
  EXPECT_EQ(FindHeapMarker()->store, store_);
  EXPECT_EQ(CurrentRecord()->code, 42u);
}

TEST_F(ErrorTraceTest, ConcurrentThreadsKeepTheirOwnRecordsAndEndedOnesArePruned) {
  struct Worker {
    DWORD base;
    int mismatches = 0;
  };
  // Sized once and not grown afterwards, so the addresses handed to the threads stay valid. Each
  // worker writes its own element, and the elements are read after the waits.
  std::vector<Worker> workers(8);
  std::vector<HANDLE> threads;
  for (DWORD t = 0; t < workers.size(); ++t) {
    // The code ranges do not overlap: the first worker records 1000 to 1199, the second 2000 to
    // 2199. A code written by another thread therefore shows up as a mismatch.
    workers[t].base = (t + 1) * 1000;
    threads.push_back(CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
          auto* w = static_cast<Worker*>(p);
          for (DWORD i = 0; i < 200; ++i) {
            SetLibraryError(w->base + i);
            const ErrorRecordBody* body = CurrentRecord();
            if (body == nullptr || body->code != w->base + i) ++w->mismatches;
          }
          return 0;
        },
        &workers[t], 0, nullptr));
  }
  for (HANDLE h : threads) {
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(WaitForSingleObject(h, 10000), WAIT_OBJECT_0);
    CloseHandle(h);
  }
  for (const Worker& w : workers) EXPECT_EQ(w.mismatches, 0) << w.base;
  // Threads that started late may already have pruned the ones that ended before them.
  EXPECT_GE(RingThreads(store_).size(), 1u);
  // Each worker adds one record and this thread has made none in this test, so eight is the upper
  // bound.
  EXPECT_LE(RingThreads(store_).size(), workers.size());
  const DWORD last = RunOnThread([] { SetLibraryError(1); });
  // All workers have ended by now, so the first look-up of one more thread clears their records
  // and leaves its own alone in the ring.
  EXPECT_EQ(RingThreads(store_), std::vector<DWORD>{last});
}

}  // namespace
