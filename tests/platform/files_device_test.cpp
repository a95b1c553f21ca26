// The device namespace: registration, opens by Win32 and NT names, control codes.
#include <cstring>
#include <vector>

#include "files_test_util.h"
#include "winsim/device.h"

namespace {

using pellan3::testing::FilesTest;
using pellan3::testing::Narrow;

// Puts a scripted device in the namespace for each test, which then reaches it through
// CreateFileW, DeviceIoControl and the winsim functions. The open callback logs the requested
// access and answers with refuseWith_, so a test decides beforehand how the next open ends.
class Devices : public FilesTest {
 protected:
  void SetUp() override {
    FilesTest::SetUp();
    winsim::DeviceHandler handler;
    // Capturing this means refuseWith_ is read at each open, not at registration. It also ties the
    // handler to the fixture's lifetime, so the device has to be unregistered before the fixture
    // is destroyed.
    handler.open = [this](DWORD access, DWORD) {
      opens_.push_back(access);
      return refuseWith_;
    };
    // Code 1 echoes the input reversed; code 2 answers one DWORD; anything else is unknown.
    handler.control = [](DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize, DWORD* returned) -> DWORD {
      if (code == 1) {
        // Refuses before writing a byte, and leaves *returned alone.
        if (outSize < inSize) return ERROR_INSUFFICIENT_BUFFER;
        const BYTE* src = static_cast<const BYTE*>(in);
        BYTE* dst = static_cast<BYTE*>(out);
        // With "abc" and inSize 3, dst[0] takes src[2], dst[1] takes src[1] and dst[2] takes
        // src[0], giving "cba".
        for (DWORD i = 0; i < inSize; ++i) dst[i] = src[inSize - 1 - i];
        *returned = inSize;
        return 0;
      }
      if (code == 2) {
        const DWORD answer = 0x12345678;
        if (outSize < 4) return ERROR_MORE_DATA;
        std::memcpy(out, &answer, 4);
        *returned = 4;
        return 0;
      }
      return ERROR_INVALID_FUNCTION;
    };
    winsim::RegisterDevice(u"TestDev", handler);
  }
  void TearDown() override {
    // The result is ignored because RefusalAndRemoval has already removed the device by this
    // point.
    winsim::UnregisterDevice(u"TestDev");
    FilesTest::TearDown();
  }

  std::vector<DWORD> opens_;
  // Zero accepts an open; a Win32 error code refuses it and becomes the caller's last error.
  DWORD refuseWith_ = 0;
};

TEST_F(Devices, OpenByAnyNameAndControl) {
  // The lower-case name must find the device registered as TestDev.
  HANDLE h = CreateFileW(u"\\\\.\\testdev", GENERIC_READ | GENERIC_WRITE, 7, nullptr, OPEN_EXISTING, 0x80, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ASSERT_EQ(opens_.size(), 1u);
  EXPECT_EQ(opens_[0], GENERIC_READ | GENERIC_WRITE);

  char in[] = {'a', 'b', 'c'}, out[8] = {};
  DWORD returned = 99;
  ASSERT_TRUE(DeviceIoControl(h, 1, in, 3, out, sizeof out, &returned, nullptr));
  EXPECT_EQ(returned, 3u);
  EXPECT_EQ(std::string(out, 3), "cba");
  EXPECT_FALSE(DeviceIoControl(h, 1, in, 3, out, 2, &returned, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  // returned still held 3 from the call before and the handler does not touch it on refusal, so
  // the zero has to come from DeviceIoControl.
  EXPECT_EQ(returned, 0u);
  EXPECT_FALSE(DeviceIoControl(h, 99, nullptr, 0, nullptr, 0, &returned, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
  // Devices have no file data.
  DWORD n = 0;
  EXPECT_FALSE(ReadFile(h, out, 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
  CloseHandle(h);

  EXPECT_NE(winsim::FindDevice(u"\\Device\\TESTDEV"), nullptr);
  EXPECT_NE(winsim::FindDevice(u"\\??\\TestDev"), nullptr);
  DWORD error = 0;
  HANDLE nt = winsim::OpenDeviceHandle(u"\\Device\\TestDev", 0xC0000000u, 7, &error);
  ASSERT_NE(nt, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(DeviceIoControl(nt, 2, nullptr, 0, out, 4, &returned, nullptr));
  DWORD answer = 0;
  std::memcpy(&answer, out, 4);
  EXPECT_EQ(answer, 0x12345678u);
  CloseHandle(nt);
}

TEST_F(Devices, RefusalAndRemoval) {
  refuseWith_ = ERROR_ACCESS_DENIED;
  EXPECT_EQ(CreateFileW(u"\\\\.\\TestDev", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  refuseWith_ = 0;
  HANDLE h = CreateFileW(u"\\\\.\\TestDev", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // Removal takes the prefixed form in another case; the second attempt fails because the name is
  // already gone.
  EXPECT_TRUE(winsim::UnregisterDevice(u"\\\\.\\TESTDEV"));
  EXPECT_FALSE(winsim::UnregisterDevice(u"TestDev"));
  char out[4];
  DWORD returned = 0;
  EXPECT_TRUE(DeviceIoControl(h, 2, nullptr, 0, out, 4, &returned, nullptr));  // open handles keep working
  CloseHandle(h);
  EXPECT_EQ(CreateFileW(u"\\\\.\\TestDev", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(winsim::FindDevice(u"TestDev"), nullptr);
}

}  // namespace
