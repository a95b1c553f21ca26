/*
 * Tests four small helpers: bounded formatting into a fixed UTF-16 buffer, an owner of a handle, a
 * heap buffer that records its size, and a process-wide callback slot. The ownership tests hand an
 * event to the holder and then call CloseHandle on the raw value, because a failed close shows
 * that the holder had already closed it. Each test builds its own objects, apart from the callback
 * slot, which outlives the test that sets it.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/FormatBounded.h"
#include "core/HandleHolder.h"
#include "core/PathMatchCallback.h"
#include "core/SizedHeapBuffer.h"
#include "winsim/error.h"
#include "winsim/handle.h"
#include "winsim/sync.h"

namespace {

using pellan3::FormatBoundedF;

TEST(FormatBounded, FitsOrIsCutAndTerminated) {
  char16_t buffer[5];
  // Five units hold four of text and the terminating zero, so "0123456789" is cut to "0123".
  // Below, "12-a" fits exactly and 12345 loses its last digit.
  EXPECT_EQ(FormatBoundedF(buffer, 5, u"%s", u"0123456789"), STRSAFE_E_INSUFFICIENT_BUFFER);
  EXPECT_EQ(std::u16string(buffer), u"0123");
  EXPECT_EQ(FormatBoundedF(buffer, 5, u"%d-%s", 12, u"a"), S_OK);
  EXPECT_EQ(std::u16string(buffer), u"12-a");
  EXPECT_EQ(FormatBoundedF(buffer, 5, u"%u", 12345u), STRSAFE_E_INSUFFICIENT_BUFFER);
  EXPECT_EQ(std::u16string(buffer), u"1234");
}

TEST(FormatBounded, RefusesZeroAndHugeCounts) {
  char16_t buffer[4] = {u'x', u'y', 0, 0};
  // A count of zero leaves no room even for the terminator, so the first unit must keep its 'x'.
  EXPECT_EQ(FormatBoundedF(buffer, 0, u"abc"), E_INVALIDARG);
  EXPECT_EQ(buffer[0], u'x');
  EXPECT_EQ(FormatBoundedF(buffer, 0x80000000u, u"abc"), E_INVALIDARG);
  EXPECT_EQ(FormatBoundedF(nullptr, 4, u"abc"), E_INVALIDARG);
}

TEST(FormatBounded, TraceLinePrefix) {
  char16_t buffer[520];
  // 0xE0210005 has its top bit set: %u prints 3760259077, where a signed conversion would print a
  // negative number.
  ASSERT_EQ(FormatBoundedF(buffer, 520, u"[md=%u][op=%u][e=%u]", 8u, 1u, 0xE0210005u), S_OK);
  EXPECT_EQ(std::u16string(buffer), u"[md=8][op=1][e=3760259077]");
}

TEST(HandleHolder, CloseClosesOnceAndEmpties) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  pellan3::HandleHolder holder(event);
  EXPECT_EQ(holder.Close(), TRUE);
  EXPECT_EQ(holder.get(), nullptr);
  EXPECT_EQ(holder.Close(), FALSE);  // nothing held
  EXPECT_FALSE(CloseHandle(event));  // already closed
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(HandleHolder, DestructorClosesAndReleaseGivesUp) {
  HANDLE first = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE second = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  { pellan3::HandleHolder holder(first); }
  EXPECT_FALSE(CloseHandle(first));
  HANDLE kept = nullptr;
  {
    pellan3::HandleHolder holder(second);
    kept = holder.Release();
  }
  EXPECT_EQ(kept, second);
  // This close succeeds because Release made the holder's destructor leave the event alone; it
  // also frees the event.
  EXPECT_TRUE(CloseHandle(second));
}

TEST(HandleHolder, ResetClosesThePrevious) {
  HANDLE first = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE second = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  pellan3::HandleHolder holder(first);
  holder.Reset(second);
  EXPECT_FALSE(CloseHandle(first));
  EXPECT_EQ(holder.get(), second);
}

TEST(SizedHeapBuffer, AllocateRecordsTheSizeAndFreeZeroes) {
  pellan3::SizedHeapBuffer buffer;
  EXPECT_EQ(buffer.data(), nullptr);
  void* block = buffer.Allocate(100);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(buffer.data(), block);
  EXPECT_EQ(buffer.size(), 100u);
  static_cast<unsigned char*>(block)[99] = 1;  // the whole size is usable
  ASSERT_NE(buffer.Allocate(8), nullptr);
  EXPECT_EQ(buffer.size(), 8u);
  buffer.Free();
  EXPECT_EQ(buffer.data(), nullptr);
  EXPECT_EQ(buffer.size(), 0u);
}

BOOL MatchEverything(LPCWSTR, LPCWSTR) { return TRUE; }

TEST(PathMatchCallback, OneProcessWideSlot) {
  auto* slot = pellan3::GetPathMatchCallbackSlot();
  ASSERT_EQ(slot, pellan3::GetPathMatchCallbackSlot());
  // Expects an empty slot, which is why the test stores null again at its end.
  EXPECT_EQ(slot->load(), nullptr);
  slot->store(&MatchEverything);
  EXPECT_EQ(pellan3::GetPathMatchCallbackSlot()->load()(u"a", u"b"), TRUE);
  slot->store(nullptr);
}

}  // namespace
