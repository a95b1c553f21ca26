/*
 * Tests how the target of a link is read, in two ways. The first group makes symlinks on the host
 * side of the simulated machine and queries them by their Windows paths. The second registers a
 * device that answers the reparse control with bytes built from a table row, so offsets, lengths
 * and tags can take values a real link would hardly give.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/ReparsePoint.h"
#include "support/machine_fixture.h"
#include "winsim/device.h"
#include "winsim/file.h"
#include "winsim/filectl.h"
#include "winsim/utf.h"

namespace {

using pellan3::GetReparsePointTarget;

class ReparsePoint : public pellan3::testing::MachineTest {
 protected:
  // Both paths are relative to the fixture's host folder. create_symlink takes the target first
  // and the link second, the reverse of this helper.
  void MakeLink(const std::string& link, const std::string& target) {
    std::filesystem::create_symlink(HostPath(target), HostPath(link));
  }
};

TEST_F(ReparsePoint, SymbolicLinkGivesItsTarget) {
  WriteHostFile("drive_c/Data/Target/file.txt", "x");
  MakeLink("drive_c/Data/Link", "drive_c/Data/Target");
  std::u16string target;
  bool isLink = false;
  ASSERT_TRUE(GetReparsePointTarget(u"C:\\Data\\Link", target, &isLink));
  EXPECT_TRUE(isLink);
  const std::string text = winsim::Utf16ToUtf8(target);
  EXPECT_NE(text.find("C:\\Data\\Target"), std::string::npos) << text;
}

TEST_F(ReparsePoint, MountPointIsALinkToo) {
  WriteHostFile("drive_c/Data/Target/file.txt", "x");
  MakeLink("drive_c/Data/Junction", "drive_c/Data/Target");
  winsim::test::SetMountPoint(u"C:\\Data\\Junction");
  std::u16string target;
  bool isLink = false;
  ASSERT_TRUE(GetReparsePointTarget(u"C:\\Data\\Junction", target, &isLink));
  EXPECT_TRUE(isLink);
  EXPECT_NE(winsim::Utf16ToUtf8(target).find("C:\\Data\\Target"), std::string::npos);
}

TEST_F(ReparsePoint, PlainFilesAndMissingPathsAreNoReparsePoints) {
  WriteHostFile("drive_c/Data/plain.txt", "x");
  // Both outputs start with the value a failed call must not confuse: the flag has to be cleared,
  // while the target text has to stay as it was.
  std::u16string target = u"kept";
  bool isLink = true;
  EXPECT_FALSE(GetReparsePointTarget(u"C:\\Data\\plain.txt", target, &isLink));
  EXPECT_FALSE(isLink);
  EXPECT_FALSE(GetReparsePointTarget(u"C:\\Data\\missing", target, &isLink));
  EXPECT_FALSE(GetReparsePointTarget(nullptr, target, &isLink));
  EXPECT_EQ(target, u"kept");
}

// A device that answers the reparse control with canned bytes, to feed crafted answers.
struct CannedAnswer {
  const char* what;
  std::uint32_t tag;
  std::uint16_t substituteOffset;
  std::uint16_t substituteLength;  // bytes
  std::size_t returned;            // bytes the control reports
  bool ok;
  const char16_t* target;  // expected when ok; null means the path itself
};

class CraftedReparseData : public pellan3::testing::MachineTest,
                           public ::testing::WithParamInterface<CannedAnswer> {};

TEST_P(CraftedReparseData, SubstituteNameIsReadOnlyWithinTheAnswer) {
  const CannedAnswer& c = GetParam();
  const std::u16string name = u"\\??\\C:\\Linked";
  // Room for 64 bytes plus the name's 26, so the name fits at either buffer offset before the
  // answer is cut to its reported size.
  std::vector<BYTE> answer(64 + name.size() * 2, 0);
  auto put16 = [&](std::size_t at, std::uint16_t v) {
    answer[at] = static_cast<BYTE>(v);
    answer[at + 1] = static_cast<BYTE>(v >> 8);
  };
  put16(0, static_cast<std::uint16_t>(c.tag));
  put16(2, static_cast<std::uint16_t>(c.tag >> 16));
  // Offsets 8 and 10 hold the substitute name's offset and length, both in bytes. The data length
  // at offset 4 stays zero, so an accepted row cannot depend on that field.
  put16(8, c.substituteOffset);
  put16(10, c.substituteLength);
  // A symbolic link has four bytes of flags before its path buffer and a mount point has none,
  // hence 20 against 16.
  const std::size_t pathBuffer = c.tag == IO_REPARSE_TAG_MOUNT_POINT ? 16 : 20;
  for (std::size_t i = 0; i < name.size(); ++i) put16(pathBuffer + 2 * i, name[i]);
  // The answer ends exactly where the row says, so a name can be cut: 20 + 26 = 46 bytes just
  // holds it, and 45 loses its last byte.
  answer.resize(c.returned);

  winsim::DeviceHandler handler;
  // The handler captures its own copy of the answer and does not depend on the local vector.
  handler.control = [answer](DWORD code, const void*, DWORD, void* out, DWORD outSize,
                             DWORD* returned) -> DWORD {
    if (code != FSCTL_GET_REPARSE_POINT || outSize < answer.size()) return ERROR_INVALID_FUNCTION;
    std::memcpy(out, answer.data(), answer.size());
    *returned = static_cast<DWORD>(answer.size());
    return 0;
  };
  winsim::RegisterDevice(u"CannedReparse", handler);
  std::u16string target;
  bool isLink = false;
  EXPECT_EQ(GetReparsePointTarget(u"\\\\.\\CannedReparse", target, &isLink), c.ok);
  if (c.ok) {
    EXPECT_EQ(target, c.target ? std::u16string(c.target) : u"\\\\.\\CannedReparse");
  }
  winsim::UnregisterDevice(u"CannedReparse");
}

INSTANTIATE_TEST_SUITE_P(
    Table, CraftedReparseData,
    ::testing::Values(  // the substitute name is 13 units (26 bytes)
        CannedAnswer{"link", IO_REPARSE_TAG_SYMLINK, 0, 26, 64, true, u"\\??\\C:\\Linked"},
        CannedAnswer{"link name ends the answer", IO_REPARSE_TAG_SYMLINK, 0, 26, 46, true,
                     u"\\??\\C:\\Linked"},
        CannedAnswer{"mount point", IO_REPARSE_TAG_MOUNT_POINT, 0, 26, 64, true, u"\\??\\C:\\Linked"},
        CannedAnswer{"part of the name", IO_REPARSE_TAG_SYMLINK, 8, 12, 64, true, u"C:\\Lin"},
        CannedAnswer{"name past the answer", IO_REPARSE_TAG_SYMLINK, 0, 26, 45, false, nullptr},
        CannedAnswer{"offset past the answer", IO_REPARSE_TAG_SYMLINK, 0xFFF0, 26, 64, false, nullptr},
        CannedAnswer{"huge length", IO_REPARSE_TAG_SYMLINK, 0, 0xFFFE, 64, false, nullptr},
        CannedAnswer{"odd length", IO_REPARSE_TAG_SYMLINK, 0, 25, 64, false, nullptr},
        CannedAnswer{"answer shorter than the name words", IO_REPARSE_TAG_SYMLINK, 0, 0, 10, false, nullptr},
        CannedAnswer{"other surrogate tag", 0xA0000019u, 0, 26, 64, false, nullptr},
        CannedAnswer{"tag without the surrogate bit", 0x80000013u, 0, 0, 64, true, nullptr}),
    [](const ::testing::TestParamInfo<CannedAnswer>& info) {
      // Test names may hold letters, digits and underscores, so spaces and other characters become
      // underscores. The row texts must stay distinct after that change.
      std::string name;
      for (const char* p = info.param.what; *p; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return name;
    });

}  // namespace
