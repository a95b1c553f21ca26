// Windows sockets: the address-text conversions (`inet_addr`, `inet_ntoa`), the byte-order helpers
// and host-name look-up (`gethostbyname`), which the machine's scriptable resolver answers (see
// winsim/resolverctl.h); nothing ever reaches the network. Safe from any thread: the texts and
// host entries handed back live in buffers of the calling thread, valid until its next call.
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

#define AF_UNSPEC 0
#define AF_INET 2
#define AF_INET6 23

// Windows sockets error codes (WSAGetLastError).
#define WSAEFAULT 10014
#define WSAEINVAL 10022
#define WSAHOST_NOT_FOUND 11001
#define WSATRY_AGAIN 11002
#define WSANO_RECOVERY 11003
#define WSANO_DATA 11004

// An IPv4 address in network byte order, with the Windows views of its bytes and words.
struct in_addr {
  union {
    struct {
      BYTE s_b1, s_b2, s_b3, s_b4;
    } S_un_b;
    struct {
      USHORT s_w1, s_w2;
    } S_un_w;
    ULONG S_addr;
  } S_un;
};
#define s_addr S_un.S_addr
static_assert(sizeof(in_addr) == 4);

// A host entry in the Windows field order. h_aliases and h_addr_list end with a null pointer; each
// address is h_length bytes in network byte order.
struct hostent {
  char* h_name;
  char** h_aliases;
  SHORT h_addrtype;
  SHORT h_length;
  char** h_addr_list;
};
#define h_addr h_addr_list[0]

// Dotted text ("a.b.c.d") of an address, in a buffer of the calling thread that the thread's next
// inet_ntoa call overwrites. Never null.
char* inet_ntoa(in_addr address);

// Looks up a host name (8-bit text; compared without case). Dotted IPv4 text answers that address
// at once; null asks for the local host (the computer name, 127.0.0.1). Other names are answered
// by the resolver's script after the scripted delay. Success: the host entry, in a buffer of the
// calling thread valid until its next gethostbyname call. Failure: null with the error
// (WSAGetLastError): WSAHOST_NOT_FOUND for a name the script does not know (or that was
// forgotten while the look-up waited), or the scripted error.
hostent* gethostbyname(const char* name);

// The calling thread's last error (the same value GetLastError answers).
int WSAGetLastError();
void WSASetLastError(int error);
