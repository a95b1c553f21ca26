/*
 * Drives an in-memory IStream through writing, seeking, reading, resizing, copying and failing.
 * SetUp gives each test its own empty stream at position 0, and TearDown releases it. Position and
 * size are separate state: the Seek helper moves and reports the first, while Size asks Stat for
 * the second. Several tests fill output variables with a marker beforehand, to tell a value the
 * call wrote from one it left alone.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/machine_fixture.h"
#include "winsim/stream.h"
#include "winsim/testctl.h"

namespace {

class StreamTest : public pellan3::testing::MachineTest {
 protected:
  // The base class sets up first and tears down last, so the stream lives wholly within the
  // machine's lifetime. If creation fails, the test body is skipped but TearDown still runs, hence
  // its null check.
  void SetUp() override {
    MachineTest::SetUp();
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &stream_), S_OK);
  }
  void TearDown() override {
    if (stream_ != nullptr) stream_->Release();
    MachineTest::TearDown();
  }
  ULONGLONG Seek(LONGLONG move, DWORD origin, HRESULT expected = S_OK) {
    LARGE_INTEGER at{};
    at.QuadPart = move;
    ULARGE_INTEGER position{};
    // The marker shows whether a failed seek leaves the output alone; ErrorsTable expects 0xDEAD
    // back.
    position.QuadPart = 0xDEAD;
    EXPECT_EQ(stream_->Seek(at, origin, &position), expected);
    return position.QuadPart;
  }
  ULONGLONG Size() {
    STATSTG stat{};
    // Without a name in the result there is no string for the caller to free.
    EXPECT_EQ(stream_->Stat(&stat, STATFLAG_NONAME), S_OK);
    EXPECT_EQ(stat.type, STGTY_STREAM);
    EXPECT_EQ(stat.pwcsName, nullptr);
    return stat.cbSize.QuadPart;
  }
  IStream* stream_ = nullptr;
};

TEST_F(StreamTest, WriteSeekReadAndStat) {
  // Starting from a non-null value proves that the call itself stores null: a stream with no data
  // has no memory yet.
  HGLOBAL memory = reinterpret_cast<HGLOBAL>(1);
  ASSERT_EQ(GetHGlobalFromStream(stream_, &memory), S_OK);
  EXPECT_EQ(memory, nullptr);
  EXPECT_EQ(Size(), 0u);

  ULONG written = 0;
  ASSERT_EQ(stream_->Write("hello world", 11, &written), S_OK);
  EXPECT_EQ(written, 11u);
  EXPECT_EQ(Size(), 11u);
  // Moving by 0 from the current place reads the position without changing it.
  EXPECT_EQ(Seek(0, STREAM_SEEK_CUR), 11u);

  EXPECT_EQ(Seek(6, STREAM_SEEK_SET), 6u);
  char buffer[16] = {};
  ULONG read = 0;
  EXPECT_EQ(stream_->Read(buffer, 5, &read), S_OK);
  EXPECT_EQ(std::string(buffer, read), "world");
  // At the end: S_FALSE with nothing read.
  EXPECT_EQ(stream_->Read(buffer, 4, &read), S_FALSE);
  EXPECT_EQ(read, 0u);
  // A read across the end copies what there is.
  EXPECT_EQ(Seek(-3, STREAM_SEEK_END), 8u);
  // The end is 11, so -3 led to 8 and only 3 of the 10 bytes asked for remain.
  EXPECT_EQ(stream_->Read(buffer, 10, &read), S_FALSE);
  EXPECT_EQ(std::string(buffer, read), "rld");

  ASSERT_EQ(GetHGlobalFromStream(stream_, &memory), S_OK);
  ASSERT_NE(memory, nullptr);
  // The handle is used directly as the address of the bytes, with no lock call.
  EXPECT_EQ(std::memcmp(memory, "hello world", 11), 0);
}

TEST_F(StreamTest, WritingBeyondTheEndFillsWithZeros) {
  // Seeking past the end is allowed. Two bytes written at 4 then make the size 6, with bytes 0 to
  // 3 as the gap.
  EXPECT_EQ(Seek(4, STREAM_SEEK_SET), 4u);
  ULONG written = 0;
  ASSERT_EQ(stream_->Write("ab", 2, &written), S_OK);
  EXPECT_EQ(Size(), 6u);
  Seek(0, STREAM_SEEK_SET);
  char buffer[6];
  ULONG read = 0;
  ASSERT_EQ(stream_->Read(buffer, 6, &read), S_OK);
  // The length is given because the text starts with zeros and would otherwise end at the first
  // one.
  EXPECT_EQ(std::string(buffer, 6), std::string("\0\0\0\0ab", 6));

  ULARGE_INTEGER size{};
  size.QuadPart = 2;
  ASSERT_EQ(stream_->SetSize(size), S_OK);
  EXPECT_EQ(Size(), 2u);
  EXPECT_EQ(Seek(0, STREAM_SEEK_CUR), 6u);  // the position stays
}

TEST_F(StreamTest, ErrorsTable) {
  EXPECT_EQ(Seek(-1, STREAM_SEEK_SET, STG_E_INVALIDFUNCTION), 0xDEADu);
  // 7 is none of the three origins.
  EXPECT_EQ(Seek(0, 7, STG_E_INVALIDFUNCTION), 0xDEADu);
  EXPECT_EQ(stream_->Read(nullptr, 1, nullptr), STG_E_INVALIDPOINTER);
  EXPECT_EQ(stream_->Write(nullptr, 1, nullptr), STG_E_INVALIDPOINTER);
  EXPECT_EQ(stream_->Stat(nullptr, STATFLAG_NONAME), STG_E_INVALIDPOINTER);
  STATSTG stat{};
  EXPECT_EQ(stream_->Stat(&stat, 5), STG_E_INVALIDFLAG);
  // A borrowed non-null pointer, with no reference added, shows that the failing call clears its
  // output.
  IStream* clone = stream_;
  EXPECT_EQ(stream_->Clone(&clone), E_NOTIMPL);
  EXPECT_EQ(clone, nullptr);

  IStream* other = stream_;
  EXPECT_EQ(CreateStreamOnHGlobal(reinterpret_cast<HGLOBAL>(16), TRUE, &other), E_INVALIDARG);
  EXPECT_EQ(other, nullptr);
  EXPECT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, nullptr), E_INVALIDARG);
  HGLOBAL memory = nullptr;
  EXPECT_EQ(GetHGlobalFromStream(nullptr, &memory), E_INVALIDARG);
  EXPECT_EQ(GetHGlobalFromStream(stream_, nullptr), E_INVALIDARG);
}

TEST_F(StreamTest, InjectedFaults) {
  // The fault serves one call only: the first Write fails, clears the count from 9 to 0 and stores
  // nothing, and the same Write then succeeds.
  winsim::test::InjectFault("IStream::Write", ERROR_NOT_ENOUGH_MEMORY);
  ULONG written = 9;
  EXPECT_EQ(stream_->Write("x", 1, &written), STG_E_MEDIUMFULL);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(Size(), 0u);
  EXPECT_EQ(stream_->Write("x", 1, &written), S_OK);

  winsim::test::InjectFault("CreateStreamOnHGlobal", ERROR_NOT_ENOUGH_MEMORY);
  IStream* other = nullptr;
  EXPECT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &other), E_OUTOFMEMORY);
  EXPECT_EQ(other, nullptr);
}

TEST_F(StreamTest, QueryInterfaceAndCopyTo) {
  void* object = nullptr;
  ASSERT_EQ(stream_->QueryInterface(IID_ISequentialStream, &object), S_OK);
  EXPECT_EQ(object, static_cast<void*>(stream_));
  // Gives back the reference QueryInterface added, so that the one from SetUp is left for
  // TearDown.
  stream_->Release();
  GUID other = IID_IStream;
  other.Data1 ^= 1;
  EXPECT_EQ(stream_->QueryInterface(other, &object), E_NOINTERFACE);
  EXPECT_EQ(object, nullptr);

  ULONG written = 0;
  ASSERT_EQ(stream_->Write("copy me", 7, &written), S_OK);
  Seek(5, STREAM_SEEK_SET);
  IStream* target = nullptr;
  ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &target), S_OK);
  ULARGE_INTEGER count{};
  // 100 is only an upper limit. Copying starts at position 5 of 7, so 2 bytes move, and running
  // out early is still S_OK, unlike in Read.
  count.QuadPart = 100;
  ULARGE_INTEGER read{};
  ULARGE_INTEGER done{};
  EXPECT_EQ(stream_->CopyTo(target, count, &read, &done), S_OK);
  EXPECT_EQ(read.QuadPart, 2u);
  EXPECT_EQ(done.QuadPart, 2u);
  HGLOBAL memory = nullptr;
  ASSERT_EQ(GetHGlobalFromStream(target, &memory), S_OK);
  EXPECT_EQ(std::memcmp(memory, "me", 2), 0);
  target->Release();
}

}  // namespace
