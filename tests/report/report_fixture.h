// A fresh machine for the reporting tests, with helpers that lay out folders and files (sizes and
// creation times chosen by the test) and a clean configuration object per test. One thread.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "config/BlackWhiteRuleTypes.h"
#include "report/FolderSnapshot.h"
#include "report/PathAnonymiser.h"
#include "support/machine_fixture.h"
#include "winsim/error.h"
#include "winsim/file.h"
#include "winsim/filectl.h"
#include "winsim/handle.h"
#include "winsim/time.h"

namespace pellan3::testing {

class ReportTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    ForgetProcessState();
  }
  void TearDown() override {
    ForgetProcessState();
    MachineTest::TearDown();
  }
  static void ForgetProcessState() {
    CBlackWhiteRuleTypes::ResetForTesting();
    FolderSnapshot::ResetSystemFolderListForTesting();
    PathAnonymizer::ResetForTesting();
  }
  static CBlackWhiteRuleTypes& Config() { return CBlackWhiteRuleTypes::Instance(); }

  // A FILETIME of a UTC date.
  static FILETIME Utc(WORD year, WORD month, WORD day, WORD hour = 0, WORD minute = 0, WORD second = 0) {
    SYSTEMTIME parts{};
    parts.wYear = year;
    parts.wMonth = month;
    parts.wDay = day;
    parts.wHour = hour;
    parts.wMinute = minute;
    parts.wSecond = second;
    FILETIME time{};
    EXPECT_TRUE(SystemTimeToFileTime(&parts, &time));
    return time;
  }
  static void MakeFolder(const std::u16string& path) {
    ASSERT_TRUE(CreateDirectoryW(path.c_str(), nullptr)) << GetLastError();
  }
  static void MakeFolder(const std::u16string& path, const FILETIME& created) {
    MakeFolder(path);
    ASSERT_TRUE(winsim::test::SetStoredCreationTime(path, created));
  }
  // A file of `size` bytes.
  static void MakeFile(const std::u16string& path, DWORD size = 0) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
    const std::string bytes(size, 'x');
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(file, bytes.data(), size, &written, nullptr));
    CloseHandle(file);
  }
  static void MakeFile(const std::u16string& path, DWORD size, const FILETIME& created) {
    MakeFile(path, size);
    ASSERT_TRUE(winsim::test::SetStoredCreationTime(path, created));
  }
};

}  // namespace pellan3::testing
