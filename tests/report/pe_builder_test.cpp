// The PE builder and its layout reader: headers of both formats, sections, the resource directory
// (ids and names), the certificate table and the checksum helper.
#include <gtest/gtest.h>

#include <stdexcept>

#include "pebuilder/PeBuilder.h"
#include "pebuilder/PeLayout.h"

namespace pellan3::pe {
namespace {

// Builds the same image in both formats and reads it back through ReadPeLayout, so builder and
// reader are tested against each other and against offsets fixed by the PE format.
TEST(PeBuilderTest, HeadersOfBothFormats) {
  struct {
    PeBuilder::Format format;
    bool plus;
    // The directories start at 96 in PE32 and at 112 in PE32+, and each entry takes 8 bytes, so
    // entry 4 is 32 bytes further on.
    std::size_t certDir;  // offset of data-directory entry 4 from the optional header
  } cases[] = {{PeBuilder::Format::kPe32, false, 128}, {PeBuilder::Format::kPe32Plus, true, 144}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plus);
    Bytes image = PeBuilder(c.format)
                      .SetHeaderOffset(0xC0)
                      .SetSubsystem(kSubsystemConsole)
                      .SetCheckSum(0x12345678)
                      .AddSection(".text", Bytes(10, 0xCC))
                      .AddInitSection()
                      .Build();
    auto layout = ReadPeLayout(image);
    ASSERT_TRUE(layout);
    EXPECT_EQ(Load16(image, 0), 0x5A4D);
    EXPECT_EQ(layout->headerOffset, 0xC0u);
    EXPECT_EQ(layout->pe32plus, c.plus);
    EXPECT_EQ(layout->subsystem, kSubsystemConsole);
    // The 24 bytes are the 4-byte signature and the 20-byte file header. The checksum sits 64
    // bytes into the optional header in both formats, so this line needs no value from the table.
    EXPECT_EQ(layout->checksumOffset, 0xC0u + 24 + 64);
    EXPECT_EQ(layout->certDirOffset, 0xC0u + 24 + c.certDir);
    EXPECT_EQ(Load32(image, layout->checksumOffset), 0x12345678u);
    ASSERT_EQ(layout->sections.size(), 2u);
    EXPECT_EQ(layout->sections[0].name, ".text");
    EXPECT_TRUE(layout->HasSection("INIT"));
    EXPECT_EQ(layout->sections[0].rawOffset % 0x200, 0u);
    EXPECT_EQ(image[layout->sections[0].rawOffset], 0xCC);
    EXPECT_EQ(layout->certTableSize, 0u);
    EXPECT_FALSE(layout->hasMarker);
  }
}

TEST(PeBuilderTest, MarkerNeedsRoomBeforeTheHeader) {
  // 0x118 is 280, past the 272 that the reader asks for before it looks for the marker.
  Bytes image = PeBuilder().SetHeaderOffset(0x118).SetMarker().Build();
  EXPECT_EQ(Load32(image, kMarkerOffset), kMarkerValue);
  EXPECT_TRUE(ReadPeLayout(image)->hasMarker);
  // Below offset 272 the layout reader does not count it, as the verifier does not look.
  EXPECT_FALSE(ReadPeLayout(PeBuilder().SetHeaderOffset(0x100).SetMarker().Build())->hasMarker);
  // The marker sits at offset 128, which is 0x80, so here it would fall on the PE header itself.
  EXPECT_THROW(PeBuilder().SetHeaderOffset(0x80).SetMarker().Build(), std::logic_error);
  // A header at 32 would lie inside the 64-byte DOS header, over the field at 0x3C that has to
  // point to it.
  EXPECT_THROW(PeBuilder().SetHeaderOffset(0x20).Build(), std::logic_error);
}

TEST(PeBuilderTest, ResourcesAreFoundByIdAndByName) {
  PeBuilder b;
  b.AddSection(".text", Bytes(4, 1));
  // Language 2052 is added before 1033, and name 721 before 5, so the lookups also show that the
  // order of adding does not matter. Each resource has its own size and fill byte, which tells a
  // wrong hit apart.
  b.AddResource(ResourceName::Id(10), ResourceName::Id(721), 2052, Bytes(128, 0xA1));
  b.AddResource(ResourceName::Id(10), ResourceName::Id(721), 1033, Bytes(64, 0xA2));
  b.AddResource(ResourceName::Id(10), ResourceName::Id(5), 0, Bytes(3, 0xA3));
  b.AddResource(ResourceName::Id(16), ResourceName::Id(1), 1033, Bytes(100, 0xA4));
  b.AddResource(ResourceName::Named(u"FEATURE"), ResourceName::Named(u"LIST"), 0, Bytes(9, 0xA5));
  Bytes image = b.Build();
  auto layout = ReadPeLayout(image);
  ASSERT_TRUE(layout);
  EXPECT_TRUE(layout->HasSection(".rsrc"));
  struct {
    ResourceName type, name;
    std::uint32_t size;
    std::uint8_t fill;
  } cases[] = {
      // Languages are ordered by id, so 1033 is the first language of 10/721.
      {ResourceName::Id(10), ResourceName::Id(721), 64, 0xA2},
      {ResourceName::Id(10), ResourceName::Id(5), 3, 0xA3},
      {ResourceName::Id(16), ResourceName::Id(1), 100, 0xA4},
      {ResourceName::Named(u"FEATURE"), ResourceName::Named(u"LIST"), 9, 0xA5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    auto found = FindResource(image, *layout, c.type, c.name);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size, c.size);
    EXPECT_EQ(found->offset % 8, 0u);
    EXPECT_EQ(image[found->offset], c.fill);
    // Testing the last byte as well as the first shows that the size and the offset belong to the
    // same data.
    EXPECT_EQ(image[found->offset + c.size - 1], c.fill);
  }
  EXPECT_FALSE(FindResource(image, *layout, ResourceName::Id(10), ResourceName::Id(722)));
  // A name that is only the beginning of a stored one must not match.
  EXPECT_FALSE(FindResource(image, *layout, ResourceName::Named(u"FEATUR"), ResourceName::Named(u"LIST")));
}

// The 13 trailing bytes leave the file off an 8-byte boundary, so the builder has to pad before
// the table. The first entry takes 8 + 5 = 13 bytes, padded to 16. The raw one supplies 10 bytes
// but claims 16 and is filled up to that.
TEST(PeBuilderTest, CertificateTableEndsTheFileOnEightByteBoundaries) {
  Bytes image = PeBuilder()
                    .AddSection(".text", Bytes(4, 1))
                    .SetTrailingData(Bytes(13, 0x99))
                    .AddCertificate(kCertificateRevision2, kCertificateTypePkcs, Bytes(5, 0x42))
                    .AddRawCertificate(Bytes{0x10, 0, 0, 0, 0, 1, 0, 0xF0, 1, 2})
                    .Build();
  auto layout = ReadPeLayout(image);
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->certTableOffset % 8, 0u);
  EXPECT_EQ(layout->certTableOffset + layout->certTableSize, image.size());
  EXPECT_EQ(layout->certTableSize, 16u + 16u);
  std::size_t first = layout->certTableOffset;
  // The length field keeps the unpadded 13, so a reader has to round up to 8 to reach the next
  // entry at 16.
  EXPECT_EQ(Load32(image, first), 13u);
  EXPECT_EQ(Load16(image, first + 4), kCertificateRevision2);
  EXPECT_EQ(Load16(image, first + 6), kCertificateTypePkcs);
  EXPECT_EQ(image[first + 13], 0);  // padding
  EXPECT_EQ(Load16(image, first + 16 + 6), 0xF000);
  // The trailing data lies right after the last section.
  EXPECT_EQ(image[layout->sections[0].rawOffset + 0x200], 0x99);
}

TEST(PeBuilderTest, ChecksumHelperIgnoresTheStoredValue) {
  Bytes image = PeBuilder().AddSection(".text", Bytes(333, 7)).Build();
  auto layout = ReadPeLayout(image);
  std::uint32_t sum = ComputePeChecksum(image, layout->checksumOffset);
  // The field is overwritten with a value unlike the sum, so the next line would fail if the
  // stored checksum were counted.
  Store32(image, layout->checksumOffset, 0xFFFFFFFFu);
  EXPECT_EQ(ComputePeChecksum(image, layout->checksumOffset), sum);
  ASSERT_TRUE(UpdatePeChecksum(image));
  EXPECT_EQ(Load32(image, layout->checksumOffset), sum);
  // A byte changes it; the file size counts.
  image[0x250] ^= 1;
  EXPECT_NE(ComputePeChecksum(image, layout->checksumOffset), sum);
  Bytes notPe(10, 0);
  EXPECT_FALSE(UpdatePeChecksum(notPe));
}

TEST(PeBuilderTest, LayoutReaderRefusesCutAndForeignImages) {
  Bytes image = PeBuilder().AddSection(".text", Bytes(4, 1)).Build();
  // The certificate directory entry would start at 0x80 + 24 + 128 = 0x118, past the cut at 0x100.
  EXPECT_FALSE(ReadPeLayout(Bytes(image.begin(), image.begin() + 0x100)));
  Bytes noPe = image;
  // The default header starts at 0x80, so this replaces the first letter of the PE signature.
  noPe[0x80] = 'X';
  EXPECT_FALSE(ReadPeLayout(noPe));
  Bytes badMagic = image;
  // The optional header's magic must be 0x10B for PE32 or 0x20B for PE32+, and this value is
  // neither.
  Store16(badMagic, 0x80 + 24, 0x107);
  EXPECT_FALSE(ReadPeLayout(badMagic));
  EXPECT_FALSE(ReadPeLayout(Bytes(3, 'M')));
}

}  // namespace
}  // namespace pellan3::pe
