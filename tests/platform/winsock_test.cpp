/*
 * Checks how winsock's inet_addr turns text into an IPv4 address, and how the byte-order helpers
 * swap values. Expected addresses are built byte by byte with Net, so they do not depend on the
 * byte order of the host.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "winsim/testctl.h"
#include "winsim/winsock.h"

namespace {

// The address a.b.c.d laid out in memory in text order, as the network sees it.
ULONG Net(unsigned a, unsigned b, unsigned c, unsigned d) {
  const unsigned char bytes[4] = {static_cast<unsigned char>(a), static_cast<unsigned char>(b),
                                  static_cast<unsigned char>(c), static_cast<unsigned char>(d)};
  ULONG value;
  std::memcpy(&value, bytes, 4);
  return value;
}

struct Case {
  const char* text;
  ULONG expected;
};

// With fewer than four parts the last one spreads over several bytes: in 1.258, 258 is 0x0102 and
// gives 0, 1, 2. The all-ones address has the same value as INADDR_NONE, so the result cannot tell
// it from a failure.
TEST(InetAddr, ConvertsEveryForm) {
  const Case cases[] = {
      {"1.2.3.4", Net(1, 2, 3, 4)},
      {"192.168.0.1", Net(192, 168, 0, 1)},
      {"0.0.0.0", Net(0, 0, 0, 0)},
      {"255.255.255.254", Net(255, 255, 255, 254)},
      {"255.255.255.255", INADDR_NONE},
      // Short forms: the last part fills the remaining low bytes.
      {"1.2.3", Net(1, 2, 0, 3)},
      {"1.2.65535", Net(1, 2, 255, 255)},
      {"1.16777215", Net(1, 255, 255, 255)},
      {"1.258", Net(1, 0, 1, 2)},
      {"16909060", Net(1, 2, 3, 4)},
      {"4294967294", Net(255, 255, 255, 254)},
      // Octal and hexadecimal parts.
      {"0x7f.1", Net(127, 0, 0, 1)},
      {"0X0A.0.0.0xff", Net(10, 0, 0, 255)},
      {"010.0.0.01", Net(8, 0, 0, 1)},
      {"0", Net(0, 0, 0, 0)},
      // A space ends the text.
      {"1.2.3.4 ", Net(1, 2, 3, 4)},
      {"1.2.3.4 junk", Net(1, 2, 3, 4)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(inet_addr(c.text), c.expected) << c.text;
  }
}

TEST(InetAddr, RejectsMalformedText) {
  // Several entries sit one past a limit: 65536 for two bytes, 16777216 for three, 4294967296 for
  // four. 08 fails as octal, and a tab does not end the text as a space does.
  const char* bad[] = {"",        "1.2.3.4.5", "256.1.1.1", "1.2.3.256", "1.2.65536", "1.16777216",
                       "4294967296", "1..2.3", "1.2.3.",  ".1.2.3",    "a.b.c.d",   "1.2.3.4x",
                       "08.1.1.1", "0x.1.1.1", "0xg",     "-1.2.3.4",  " 1.2.3.4",  "1.2.3.4\t",
                       "99999999999999999999"};
  for (const char* text : bad) {
    EXPECT_EQ(inet_addr(text), INADDR_NONE) << text;
  }
  EXPECT_EQ(inet_addr(nullptr), INADDR_NONE);
}

TEST(InetAddr, ByteOrderHelpersSwapToTextOrder) {
  EXPECT_EQ(htonl(0x01020304u), Net(1, 2, 3, 4));
  EXPECT_EQ(ntohl(Net(1, 2, 3, 4)), 0x01020304u);
  const USHORT port = htons(0x1234);
  unsigned char bytes[2];
  // Looks at the bytes in memory, where the high byte must come first.
  std::memcpy(bytes, &port, 2);
  EXPECT_EQ(bytes[0], 0x12);
  EXPECT_EQ(bytes[1], 0x34);
  EXPECT_EQ(ntohs(port), 0x1234);
}

}  // namespace
