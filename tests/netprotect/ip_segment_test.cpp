/*
 * Turns address texts into segment objects and checks which addresses they accept. A table gives
 * each text the class it must produce, or its rejection, together with probes for Contains.
 * Further tests read the parsed fields directly and push the text conversion helpers to their
 * limits. Two byte orders meet here: probes, single addresses and networks hold network order, as
 * Net builds it, while a range gives its ends in host order, as Host builds it. A new expectation
 * has to pick the matching helper, or it compares different numbers on a little-endian machine.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "netprotect/IpAddrSegment.h"
#include "support/machine_fixture.h"
#include "winsim/codepage.h"
#include "winsim/winsock.h"

namespace pellan3 {
namespace {

// Copies the four parts into memory in written order, which is the form inet_addr returns whatever
// the machine's own byte order. On a little-endian machine Net(10, 1, 1, 1) is 0x0101010A.
ULONG Net(unsigned a, unsigned b, unsigned c, unsigned d) {
  const unsigned char bytes[4] = {static_cast<unsigned char>(a), static_cast<unsigned char>(b),
                                  static_cast<unsigned char>(c), static_cast<unsigned char>(d)};
  ULONG value;
  std::memcpy(&value, bytes, 4);
  return value;
}

// The first part lands in the highest byte, so numeric order is address order: Host(10, 0, 0, 9)
// is 0x0A000009, above Host(10, 0, 0, 1).
ULONG Host(unsigned a, unsigned b, unsigned c, unsigned d) { return (a << 24) | (b << 16) | (c << 8) | d; }

class IpSegment : public testing::MachineTest {};

enum class Kind { kNone, kSingle, kNetwork, kRange };

// Whatever is neither null, a SingleIP nor an IpNetwork counts as a range, without a cast to
// IpRange. A further segment class would be reported as kRange until it gets its own branch.
Kind KindOf(const IpAddrSegment* s) {
  if (s == nullptr) return Kind::kNone;
  if (dynamic_cast<const SingleIP*>(s)) return Kind::kSingle;
  if (dynamic_cast<const IpNetwork*>(s)) return Kind::kNetwork;
  return Kind::kRange;
}

struct Probe {
  ULONG address;
  bool inside;
};

struct Case {
  const char16_t* text;
  Kind kind;  // kNone: rejected
  Probe probes[4];
};

TEST_F(IpSegment, TextsChooseClassParseAndContain) {
  const Case cases[] = {
      {u"10.1.1.1", Kind::kSingle, {{Net(10, 1, 1, 1), true}, {Net(10, 1, 1, 2), false}}},
      {u"!10.1.1.1", Kind::kSingle,
       {{Net(10, 1, 1, 1), false}, {Net(10, 1, 1, 2), true}, {Net(0, 0, 0, 0), true}}},
      {u"255.255.255.255", Kind::kNone, {}},
      {u"10.0.0.0/8", Kind::kNetwork,
       {{Net(10, 1, 2, 3), true}, {Net(11, 0, 0, 1), false}, {Net(10, 255, 255, 255), true},
        {Net(9, 255, 255, 255), false}}},
      {u"10.0.0.0/12", Kind::kNetwork,
       {{Net(10, 15, 0, 1), true}, {Net(10, 16, 0, 1), false}, {Net(10, 0, 0, 0), true}}},
      {u"10.0.0.0/31", Kind::kNetwork,
       {{Net(10, 0, 0, 1), true}, {Net(10, 0, 0, 2), false}}},
      {u"10.0.0.0/1", Kind::kNetwork,
       {{Net(127, 255, 255, 255), true}, {Net(128, 0, 0, 0), false}}},
      {u"10.0.0.0/32", Kind::kNone, {}},
      {u"10.0.0.0/0", Kind::kNone, {}},
      {u"10.0.0.0/x", Kind::kNone, {}},
      {u"junk/8", Kind::kNone, {}},
      {u"192.168.0.0/255.255.0.0", Kind::kNetwork,
       {{Net(192, 168, 77, 1), true}, {Net(192, 169, 0, 0), false}}},
      {u"!192.168.0.0/16", Kind::kNetwork,
       {{Net(192, 168, 3, 4), false}, {Net(192, 167, 3, 4), true}}},
      {u"192.168.*.*", Kind::kNetwork,
       {{Net(192, 168, 0, 0), true}, {Net(192, 168, 255, 255), true}, {Net(192, 169, 0, 0), false},
        {Net(193, 168, 1, 1), false}}},
      {u"10.*.0.5", Kind::kNetwork,
       {{Net(10, 200, 0, 5), true}, {Net(10, 200, 1, 5), false}, {Net(10, 0, 0, 6), false}}},
      {u"192.168.1.*", Kind::kNetwork, {{Net(192, 168, 1, 9), true}, {Net(192, 168, 2, 9), false}}},
      {u"192.168.1", Kind::kSingle, {{Net(192, 168, 0, 1), true}}},  // short form of inet_addr
      {u"192.168.*", Kind::kNone, {}},
      {u"192.168.1.*.1", Kind::kNone, {}},
      {u"192.168.300.*", Kind::kNone, {}},
      {u"*.1.2.3", Kind::kNone, {}},  // a leading star is a single address, which fails
      {u"10.0.0.1-10.0.0.9", Kind::kRange,
       {{Net(10, 0, 0, 1), true}, {Net(10, 0, 0, 9), true}, {Net(10, 0, 0, 0), false},
        {Net(10, 0, 0, 10), false}}},
      {u"10.0.0.9-10.0.0.1", Kind::kRange, {{Net(10, 0, 0, 1), true}, {Net(10, 0, 0, 5), true}}},
      {u"9.255.255.255-10.0.0.1", Kind::kRange,
       {{Net(10, 0, 0, 0), true}, {Net(9, 255, 255, 254), false}}},
      {u"!10.0.0.1-10.0.0.9", Kind::kRange, {{Net(10, 0, 0, 5), false}, {Net(10, 0, 0, 10), true}}},
      {u"10.0.0.1-", Kind::kNone, {}},
      {u"10.0.0.1-x", Kind::kNone, {}},
      {u"-10.0.0.1", Kind::kNone, {}},
      {u"", Kind::kNone, {}},
      {u"!", Kind::kNone, {}},
      {u"host.example", Kind::kNone, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("case " + std::to_string(&c - cases));
    auto segment = CreateIpSegmentFromText(c.text);
    ASSERT_EQ(KindOf(segment.get()), c.kind);
    if (!segment) continue;
    for (const Probe& p : c.probes) {
      if (p.address == 0 && !p.inside) continue;  // unused table slot
      EXPECT_EQ(segment->Contains(p.address), p.inside) << std::hex << p.address;
    }
  }
  EXPECT_EQ(CreateIpSegmentFromText(nullptr), nullptr);
}

TEST_F(IpSegment, FieldsKeepTheirByteOrders) {
  IpNetwork byPrefix;
  ASSERT_TRUE(byPrefix.Parse(u"10.0.0.0/12"));
  EXPECT_EQ(byPrefix.Mask(), Net(255, 240, 0, 0));
  EXPECT_EQ(byPrefix.Address(), Net(10, 0, 0, 0));
  // The same object parses a shorter prefix, so the four extra mask bits of the earlier "/12" must
  // be gone.
  ASSERT_TRUE(byPrefix.Parse(u"10.0.0.0/8"));
  EXPECT_EQ(byPrefix.Mask(), Net(255, 0, 0, 0));

  IpNetwork byParts;
  // A star clears both the address byte and the mask byte. The part "x" below also gives address 0
  // but keeps mask 255, so it matches nothing but 0.
  ASSERT_TRUE(byParts.Parse(u"192.*.7.*"));
  EXPECT_EQ(byParts.Address(), Net(192, 0, 7, 0));
  EXPECT_EQ(byParts.Mask(), Net(255, 0, 255, 0));
  ASSERT_TRUE(byParts.Parse(u"1.x.3.4"));  // a part without digits reads as 0
  EXPECT_EQ(byParts.Address(), Net(1, 0, 3, 4));
  EXPECT_EQ(byParts.Mask(), Net(255, 255, 255, 255));

  IpRange range;
  // Reversed ends are swapped, so First is the lower address.
  ASSERT_TRUE(range.Parse(u"10.0.0.9-10.0.0.1"));
  EXPECT_EQ(range.First(), Host(10, 0, 0, 1));
  EXPECT_EQ(range.Last(), Host(10, 0, 0, 9));

  SingleIP single;
  ASSERT_TRUE(single.Parse(u"1.2.3.4"));
  EXPECT_EQ(single.Address(), Net(1, 2, 3, 4));
  EXPECT_FALSE(single.IsNegated());
  // Negation is separate from the parsed address: setting it afterwards turns the answer of
  // Contains around.
  single.SetNegated(true);
  EXPECT_TRUE(single.IsNegated());
  EXPECT_FALSE(single.Contains(Net(1, 2, 3, 4)));
}

TEST_F(IpSegment, WideToMultiByteBufConvertsOrFailsWithEmptyBuffer) {
  char buffer[8];
  // Seven characters and the terminator fill the eight bytes exactly, the longest text that fits.
  EXPECT_EQ(WideToMultiByteBuf(buffer, u"1.2.3.4", sizeof buffer, CP_THREAD_ACP), buffer);
  EXPECT_STREQ(buffer, "1.2.3.4");

  // The fill shows whether the call wrote to the buffer: a failed conversion must empty it, a null
  // text must leave it alone.
  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(WideToMultiByteBuf(buffer, u"123456789", sizeof buffer, CP_ACP), nullptr);
  EXPECT_EQ(buffer[0], '\0');

  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(WideToMultiByteBuf(buffer, nullptr, sizeof buffer, CP_ACP), nullptr);
  EXPECT_EQ(buffer[0], 'x');  // only a given text starts the conversion
  EXPECT_EQ(WideToMultiByteBuf(nullptr, u"1", 8, CP_ACP), nullptr);
}

// INADDR_NONE is the one failure answer for empty, null and overlong text alike. The last text
// needs nine bytes in UTF-8 against a limit of 2 * 3 + 2 = 8.
TEST_F(IpSegment, WideInetAddrRejectsEmptyAndOverlongText) {
  EXPECT_EQ(WideInetAddr(u"1.2.3.4"), Net(1, 2, 3, 4));
  EXPECT_EQ(WideInetAddr(u""), INADDR_NONE);
  EXPECT_EQ(WideInetAddr(nullptr), INADDR_NONE);
  // Three UTF-8 bytes per unit do not fit twice the length plus two.
  EXPECT_EQ(WideInetAddr(u"\u4e00\u4e00\u4e00"), INADDR_NONE);
}

}  // namespace
}  // namespace pellan3
