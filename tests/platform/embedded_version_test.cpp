// The embedded version record of ELF images: found by its section name in a well-formed image,
// read through GetFileVersionInfoW of a file that is not loaded, and never read past a damaged or
// cut image.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/machine_fixture.h"
#include "winsim/module.h"
#include "winsim/resource.h"
#include "winsim/versionres.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

template <typename T>
void Put(Bytes& image, std::size_t at, T value) {
  std::memcpy(image.data() + at, &value, sizeof value);
}

// A small ELF64 image: header, the section-name table, the version record and the section header
// table (a null section, ".shstrtab", `sectionName` holding the record).
Bytes ElfWithVersion(const char* sectionName, DWORD ms, DWORD ls) {
  const std::string names = std::string("\0.shstrtab\0", 11) + sectionName + std::string(1, '\0');
  const std::size_t namesAt = 0x40, recordAt = 0x80, tableAt = 0xC0;
  Bytes image(tableAt + 3 * 64, 0);
  const std::uint8_t ident[] = {0x7F, 'E', 'L', 'F', 2, 1, 1};
  std::memcpy(image.data(), ident, sizeof ident);
  Put<std::uint64_t>(image, 0x28, tableAt);
  Put<std::uint16_t>(image, 0x3A, 64);
  Put<std::uint16_t>(image, 0x3C, 3);
  Put<std::uint16_t>(image, 0x3E, 1);
  std::memcpy(image.data() + namesAt, names.data(), names.size());
  winsim::EmbeddedVersion record{};
  std::memcpy(record.magic, winsim::kEmbeddedVersionMagic, sizeof record.magic);
  record.fileVersionMS = record.productVersionMS = ms;
  record.fileVersionLS = record.productVersionLS = ls;
  std::memcpy(image.data() + recordAt, &record, sizeof record);
  const std::size_t strtab = tableAt + 64, version = tableAt + 128;
  Put<std::uint32_t>(image, strtab, 1);
  Put<std::uint64_t>(image, strtab + 0x18, namesAt);
  Put<std::uint64_t>(image, strtab + 0x20, names.size());
  Put<std::uint32_t>(image, version, 11);
  Put<std::uint64_t>(image, version + 0x18, recordAt);
  Put<std::uint64_t>(image, version + 0x20, sizeof record);
  return image;
}

TEST(EmbeddedVersionTest, FoundByItsSectionName) {
  const Bytes image = ElfWithVersion(".winsim.version", 0x00040001, 0x00020C92);
  winsim::EmbeddedVersion read{};
  ASSERT_TRUE(winsim::ReadEmbeddedVersion(image.data(), image.size(), &read));
  EXPECT_EQ(read.fileVersionMS, 0x00040001u);
  EXPECT_EQ(read.fileVersionLS, 0x00020C92u);
  const Bytes other = ElfWithVersion(".winsim.versio", 1, 2);
  EXPECT_FALSE(winsim::ReadEmbeddedVersion(other.data(), other.size(), &read));
  Bytes notElf = image;
  notElf[1] = 'X';
  EXPECT_FALSE(winsim::ReadEmbeddedVersion(notElf.data(), notElf.size(), &read));
  EXPECT_FALSE(winsim::ReadEmbeddedVersion(nullptr, 0, &read));
}

TEST(EmbeddedVersionTest, CutOrDamagedImagesNeverReadPastTheirEnd) {
  const Bytes image = ElfWithVersion(".winsim.version", 3, 4);
  winsim::EmbeddedVersion read{};
  for (std::size_t cut = 0; cut < image.size(); ++cut) {
    // A copy of exactly `cut` bytes, so a read past it is a fault the sanitiser sees.
    const Bytes prefix(image.begin(), image.begin() + static_cast<long>(cut));
    EXPECT_FALSE(winsim::ReadEmbeddedVersion(prefix.data(), prefix.size(), &read)) << cut;
  }
  for (std::size_t at = 0x28; at < image.size(); ++at) {
    Bytes damaged = image;
    damaged[at] ^= 0xFF;
    winsim::ReadEmbeddedVersion(damaged.data(), damaged.size(), &read);  // any answer, within bounds
  }
}

class EmbeddedVersionFileTest : public pellan3::testing::MachineTest {};

TEST_F(EmbeddedVersionFileTest, VersionOfAFileThatIsNotLoaded) {
  const Bytes image = ElfWithVersion(".winsim.version", 0x00070002, 0x00030004);
  WriteHostFile("drive_c/lib/plain.dll", std::string(image.begin(), image.end()));
  const DWORD size = GetFileVersionInfoSizeW(u"C:\\lib\\plain.dll", nullptr);
  ASSERT_GT(size, 0u);
  std::vector<BYTE> block(size);
  ASSERT_TRUE(GetFileVersionInfoW(u"C:\\lib\\plain.dll", 0, size, block.data()));
  LPVOID value = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(block.data(), u"\\", &value, &length));
  const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
  EXPECT_EQ(fixed->dwFileVersionMS, 0x00070002u);
  EXPECT_EQ(fixed->dwFileVersionLS, 0x00030004u);
  EXPECT_EQ(GetModuleHandleW(u"C:\\lib\\plain.dll"), nullptr) << "read as data, not loaded";
}

}  // namespace
