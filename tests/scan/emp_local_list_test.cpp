// The local emp list: its content (format byte, scrambled 36-byte records), the package it comes
// in, and loading on the first question (again after a package that did not verify).
#include <gtest/gtest.h>

#include "core/DataFileKeys.h"
#include "pkgsign/EmpListWriter.h"
#include "scan/EmpLocalList.h"
#include "scan/fix_check_support.h"

namespace pellan3::testing {
namespace {

// The list holds pairs of MD5 and SHA-1, and a file counts as listed when both match one pair. The
// content test hands bytes straight to ReadContent; the others write a signed libemp.dat and
// question the shared list, which loads itself inside Contains. That list outlives a test, so the
// fixture resets it on both sides. Pair makes distinct digests from a seed: Pair(9) has an MD5
// starting 9, 10, 11 and a SHA-1 starting 27, 28, 29.
pkgsign::EmpListPair Pair(std::uint8_t seed) {
  pkgsign::EmpListPair pair;
  for (std::size_t i = 0; i < pair.md5.size(); ++i) pair.md5[i] = static_cast<std::uint8_t>(seed + i);
  for (std::size_t i = 0; i < pair.sha1.size(); ++i) pair.sha1[i] = static_cast<std::uint8_t>(seed * 3 + i);
  return pair;
}

TEST(EmpLocalListContentTest, WholeRecordsAreReadAndATailIsIgnored) {
  pkgsign::Bytes content = pkgsign::BuildEmpListContent({Pair(1), Pair(2), Pair(3)});
  // One format byte, then 16 bytes of MD5 and 20 of SHA-1 for each pair: 109 bytes for three.
  ASSERT_EQ(content.size(), 1u + 36 * 3);
  // Scrambled: the stored MD5 of the first record is not the plain one.
  EXPECT_NE(content[1], Pair(1).md5[0]);
  // The key starts with the first record byte and not with the format byte, which stays plain.
  EXPECT_EQ(content[1], static_cast<std::uint8_t>(Pair(1).md5[0] ^ kEmpListDescrambleKey[0]));
  // Ten bytes are less than a record, so they must not become a fourth entry.
  content.insert(content.end(), 10, 0x55);
  CEmpLocalList list;
  list.ReadContent(content.data(), content.size());
  EXPECT_EQ(list.Count(), 3u);

  pkgsign::Bytes otherFormat = content;
  otherFormat[0] = 2;
  list.ReadContent(otherFormat.data(), otherFormat.size());
  // The list held three entries before this call, so an unknown format empties it and does not
  // leave the old content in place.
  EXPECT_EQ(list.Count(), 0u);
}

class EmpLocalListTest : public FixCheckFixture {
 protected:
  void SetUp() override {
    FixCheckFixture::SetUp();
    if (HasFatalFailure()) return;
    std::string error;
    key_ = pkgsign::LoadBuildPackageKey(&error);
    // Without a key no package can be built, so these tests are skipped and not failed. TearDown
    // still runs after a skip.
    if (!key_) GTEST_SKIP() << error;
    GetEmpLocalList().ResetForTesting();
  }
  void TearDown() override {
    GetEmpLocalList().ResetForTesting();
    FixCheckFixture::TearDown();
  }
  void WriteList(const std::vector<pkgsign::EmpListPair>& pairs) {
    pkgsign::Bytes image;
    std::string error;
    ASSERT_TRUE(pkgsign::BuildEmpListPackage(pairs, *key_, &image, &error)) << error;
    WritePlainFile(kDeepscanFolder, u"libemp.dat", std::string(image.begin(), image.end()));
  }
  std::unique_ptr<modsign::SigningKey> key_;
};

TEST_F(EmpLocalListTest, ContainsNeedsBothDigests) {
  ASSERT_NO_FATAL_FAILURE(WriteList({Pair(1), Pair(9)}));
  CEmpLocalList& list = GetEmpLocalList();
  const pkgsign::EmpListPair nine = Pair(9);
  EXPECT_EQ(list.Contains(nine.md5.data(), nine.sha1.data()), 1u);
  EXPECT_TRUE(list.Loaded());
  pkgsign::EmpListPair half = nine;
  // A single changed bit in the last SHA-1 byte is enough for a miss, though the MD5 still
  // matches.
  half.sha1[19] ^= 1;
  EXPECT_EQ(list.Contains(half.md5.data(), half.sha1.data()), 0u);
  // A null digest is answered with 0, although the list is loaded and holds the other half.
  EXPECT_EQ(list.Contains(nullptr, nine.sha1.data()), 0u);
  EXPECT_EQ(list.Contains(nine.md5.data(), nullptr), 0u);
}

TEST_F(EmpLocalListTest, AListThatDoesNotVerifyIsTriedAgainLater) {
  WritePlainFile(kDeepscanFolder, u"libemp.dat", "not a package");
  const pkgsign::EmpListPair one = Pair(1);
  CEmpLocalList& list = GetEmpLocalList();
  EXPECT_EQ(list.Contains(one.md5.data(), one.sha1.data()), 0u);
  // The failed load leaves the list unloaded, which is why the next question reads the file again
  // and finds the good package.
  EXPECT_FALSE(list.Loaded());
  ASSERT_NO_FATAL_FAILURE(WriteList({one}));
  EXPECT_EQ(list.Contains(one.md5.data(), one.sha1.data()), 1u);
}

TEST_F(EmpLocalListTest, APackageWithAnotherInnerNameIsNotLoaded) {
  pkgsign::Bytes image;
  std::string error;
  pkgsign::PackageOptions options;
  // The content and the key are the valid ones, so the inner name is the one thing that can make
  // the load fail.
  options.innerName = u"other.sign";
  ASSERT_TRUE(pkgsign::BuildPackage(pkgsign::BuildEmpListContent({Pair(1)}), options, *key_, &image, &error)) << error;
  WritePlainFile(kDeepscanFolder, u"libemp.dat", std::string(image.begin(), image.end()));
  const pkgsign::EmpListPair one = Pair(1);
  EXPECT_EQ(GetEmpLocalList().Contains(one.md5.data(), one.sha1.data()), 0u);
  EXPECT_FALSE(GetEmpLocalList().Loaded());
}

}  // namespace
}  // namespace pellan3::testing
