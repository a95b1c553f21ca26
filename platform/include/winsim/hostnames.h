// The one mapping between host file names (bytes, usually UTF-8) and Windows names (UTF-16), used
// in both directions by every file call of the simulated machine, so that any host name can be
// listed, opened and named again, and two host names never meet in one Windows name.
//
// Host to Windows: UTF-8 is decoded; a character Windows forbids in a name (control characters
// 1-31, " * : < > ? \ |) and a trailing dot or space become the private-use character U+F000 plus
// their code, as other POSIX-on-Windows layers write them; a byte that is not part of valid UTF-8
// becomes the lone surrogate U+DC00 plus its value (U+DC80-U+DCFF). A host name that itself holds
// one of those private-use characters keeps it as bytes (each byte mapped to its surrogate), so
// the mapping stays one-to-one.
// Windows to host is its inverse. Pure functions: safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace winsim {

// The Windows name of one host name component (no '/' inside).
std::u16string HostNameToWindows(std::string_view hostName);

// The host name of one Windows name component: the inverse of HostNameToWindows for every name it
// gives. A lone surrogate outside U+DC80-U+DCFF becomes U+FFFD.
std::string WindowsNameToHost(std::u16string_view windowsName);

// A host path ('/'-separated) with each of its names mapped and '\\' between them: "/a/b*" gives
// "\\a\\b\uF02A" (the text after the drive, for a path on drive Z:).
std::u16string HostPathToWindows(std::string_view hostPath);

}  // namespace winsim
