// The host program's account of packages not read whole: one line per notice naming the package,
// the member and which cap or failure left it unread, and a summary line counting each package
// once.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "PassedOverLog.h"
#include "support/machine_fixture.h"

namespace {

using pellan3::PassedOverNotice;
using pellan3::PassedOverReason;
using pellan3::host::PassedOverLog;

// Gives each test one temporary host stream, which the test hands to its logs and reads back
// through Written(). The stream lasts for the whole test, so lines from earlier logs stay in it
// while a later log writes.
class PassedOverLogTest : public pellan3::testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    // tmpfile opens the stream for both writing and reading, and closing it removes the file.
    out_ = std::tmpfile();
    // A failed assertion here skips the test body, but TearDown still runs, which is why it checks
    // for null before closing.
    ASSERT_NE(out_, nullptr);
  }
  void TearDown() override {
    if (out_ != nullptr) std::fclose(out_);
    MachineTest::TearDown();
  }
  // Builds a notice by hand. The default reason suits the cap tests, where only the error number
  // varies; a notice about a package as a whole passes a null member.
  static PassedOverNotice CapNotice(const char16_t* package, const char16_t* member, DWORD error,
                                    PassedOverReason reason = PassedOverReason::kOverPackageCap) {
    PassedOverNotice notice;
    notice.reason = reason;
    notice.path = package;
    notice.member = member;
    notice.error = error;
    return notice;
  }
  // What the log wrote, line by line.
  std::vector<std::string> Written() {
    // A stream that was just written must be flushed or repositioned before it is read. Rewinding
    // starts at the first line, and reading on to the end of file leaves the position there, so a
    // later notice is appended and not written over old lines.
    std::fflush(out_);
    std::rewind(out_);
    std::vector<std::string> lines;
    std::string line;
    for (int c = std::fgetc(out_); c != EOF; c = std::fgetc(out_)) {
      if (c == '\n') {
        // A line counts only once its newline is seen; text after the last newline would not be
        // returned.
        lines.push_back(line);
        line.clear();
      } else {
        line += static_cast<char>(c);
      }
    }
    return lines;
  }

  std::FILE* out_ = nullptr;
};

// The reason is the same in all cases, so the error number alone selects the wording: 223 for the
// member cap, 234 for the entry cap and 39 for the extraction cap.
TEST_F(PassedOverLogTest, EachCapIsNamedWithThePackageAndTheMember) {
  struct Case {
    DWORD error;
    const char16_t* member;
    std::string line;
  } cases[] = {
      {223, u"big.bin", "package member not read: over the 256 MiB member cap: C:\\pkg\\t.zip=>big.bin"},
      {234, u"d\\late.com",
       "package member not read: over the 10000-entry cap, as is every entry after it: C:\\pkg\\t.zip=>d\\late.com"},
      {39, u"fifth.bin",
       "package member not read: over the 1 GiB extraction cap, as is every member after it: C:\\pkg\\t.zip=>fifth.bin"},
      // A member's name is printed on one line like any outside text.
      {223, u"two\nlines", "package member not read: over the 256 MiB member cap: C:\\pkg\\t.zip=>two\\x0alines"},
  };
  for (const Case& c : cases) {
    // A new log per case starts its counts at zero, though the stream still holds the lines of the
    // cases before.
    PassedOverLog log(out_);
    log.RecordNotice(CapNotice(u"C:\\pkg\\t.zip", c.member, c.error));
    // Only the last line belongs to this case; by the third case Written() returns three lines.
    EXPECT_EQ(Written().back(), c.line);
    EXPECT_EQ(log.Count(PassedOverLog::Reason::kOverPackageCap), 1u);
    EXPECT_EQ(log.Count(PassedOverLog::Reason::kUnreadable), 0u);
  }
}

// Here the reason and the error work together: 1392 is worded as damage, while 5 and 32 give a
// general failure followed by its cause. Notices for a whole package end at the package path,
// without "=>" and a member.
TEST_F(PassedOverLogTest, AnUnreadPackageOrMemberIsNamedWithWhatFailed) {
  struct Case {
    PassedOverReason reason;
    const char16_t* member;
    DWORD error;
    PassedOverLog::Reason counted;
    std::string line;
  } cases[] = {
      {PassedOverReason::kPackageMemberUnreadable, u"x.txt", 1392, PassedOverLog::Reason::kPackageMemberUnreadable,
       "package member not read: its data is damaged: C:\\pkg\\t.zip=>x.txt"},
      {PassedOverReason::kPackageMemberUnreadable, u"x.txt", 5, PassedOverLog::Reason::kPackageMemberUnreadable,
       "package member not read: it could not be read or written out: permission denied: C:\\pkg\\t.zip=>x.txt"},
      {PassedOverReason::kPackageUnreadable, nullptr, 1392, PassedOverLog::Reason::kPackageUnreadable,
       "package not read whole: it is damaged, no member after the damage was read: C:\\pkg\\t.zip"},
      {PassedOverReason::kPackageUnreadable, nullptr, 32, PassedOverLog::Reason::kPackageUnreadable,
       "package not read whole: it could not be read: in use by another process: C:\\pkg\\t.zip"},
  };
  for (const Case& c : cases) {
    PassedOverLog log(out_);
    log.RecordNotice(CapNotice(u"C:\\pkg\\t.zip", c.member, c.error, c.reason));
    EXPECT_EQ(Written().back(), c.line);
    EXPECT_EQ(log.Count(c.counted), 1u);
    // The member and package reasons have their own counters and must not spill into the general
    // unreadable one.
    EXPECT_EQ(log.Count(PassedOverLog::Reason::kUnreadable), 0u);
    EXPECT_EQ(log.PackagesNotReadWhole(), 1u);
    EXPECT_EQ(log.SummaryLines(), std::vector<std::string>{"1 package not read whole"});
  }
}

TEST_F(PassedOverLogTest, TheSummaryCountsEachPackageOnce) {
  PassedOverLog log(out_);
  // With no notice recorded there is no summary line at all, not one that counts zero.
  EXPECT_TRUE(log.SummaryLines().empty());
  log.RecordNotice(CapNotice(u"C:\\pkg\\a.zip", u"one.bin", 223));
  EXPECT_EQ(log.SummaryLines(), std::vector<std::string>{"1 package not read whole"});
  log.RecordNotice(CapNotice(u"C:\\pkg\\a.zip", u"two.bin", 223));
  log.RecordNotice(CapNotice(u"C:\\pkg\\a.zip", u"later.txt", 234));
  log.RecordNotice(CapNotice(u"C:\\pkg\\b.7z", u"x", 39));
  EXPECT_EQ(log.SummaryLines(), std::vector<std::string>{"2 packages not read whole"});
  // Count() goes by notice and the summary by package: three notices for a.zip and one for b.7z
  // make 4 here but 2 packages above.
  EXPECT_EQ(log.Count(PassedOverLog::Reason::kOverPackageCap), 4u);
  // Whatever left a part of them unread, a package already named is not counted again.
  log.RecordNotice(CapNotice(u"C:\\pkg\\a.zip", u"bad.txt", 1392, PassedOverReason::kPackageMemberUnreadable));
  log.RecordNotice(CapNotice(u"C:\\pkg\\b.7z", nullptr, 1392, PassedOverReason::kPackageUnreadable));
  EXPECT_EQ(log.SummaryLines(), std::vector<std::string>{"2 packages not read whole"});
  log.RecordNotice(CapNotice(u"C:\\pkg\\c.zip", nullptr, 5, PassedOverReason::kPackageUnreadable));
  EXPECT_EQ(log.SummaryLines(), std::vector<std::string>{"3 packages not read whole"});
  EXPECT_EQ(log.PackagesNotReadWhole(), 3u);
  // Seven notices were recorded, so seven lines are expected; asking for the summary in between
  // adds none to the stream.
  EXPECT_EQ(Written().size(), 7u);
}

}  // namespace
