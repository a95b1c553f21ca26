// Windows sockets: the address-text conversion `inet_addr` and the byte-order helpers.
// Pure functions over their arguments: safe from any thread.
#pragma once

#include "winsim/types.h"

#define INADDR_NONE 0xFFFFFFFFu
#define INADDR_ANY 0x00000000u

// Converts dotted IPv4 text to a 32-bit address in network byte order (first octet in the
// lowest-addressed byte). Accepts "a", "a.b", "a.b.c" and "a.b.c.d": the last part fills all the
// remaining low-order bytes, every earlier part one byte. Each part is decimal, octal with a
// leading "0" or hexadecimal with a leading "0x"/"0X". A space ends the text; what follows it is
// ignored. Null, empty, malformed or out-of-range text gives INADDR_NONE (which is also the
// answer for "255.255.255.255").
ULONG inet_addr(const char* text);

// 32-bit and 16-bit conversions between host and network byte order.
ULONG htonl(ULONG value);
ULONG ntohl(ULONG value);
USHORT htons(USHORT value);
USHORT ntohs(USHORT value);
