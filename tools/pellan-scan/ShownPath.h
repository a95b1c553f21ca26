// How the host program prints a path or an outside text: exactly, and on one line, so that each
// finding stays one line whatever its name holds.
//
// The rule: each control character (U+0001-U+001F, U+007F: a newline is \x0a, a tab \x09) and
// each byte that is not part of UTF-8 is written \xNN (two lower-case hex digits); a backslash is
// written \\ only when what is printed after it begins with a backslash or "x" (so that it cannot
// be read as the start of an escape): "C:\Windows\temp" stays as it is, "C:\xyz" is shown
// "C:\\xyz". Everything else is printed as it is. One escape form, so Windows paths, whose
// separators are backslashes, rarely need a doubled one.
#pragma once

#include <string>
#include <string_view>

namespace pellan3::host {

// Host bytes (a host path, a name given on the command line) in the printed form.
std::string LineText(std::string_view hostBytes);
// A UTF-16 text (a Windows path, a threat name) in the printed form; a lone surrogate
// U+DC80-U+DCFF, which the machine's names hold for a host byte that is not UTF-8, is that byte.
std::string LineText(std::u16string_view text);

// How a Windows path is shown: a file of a drive that shows the host's own files (Z:) by its host
// path, the path the user knows; a file of the machine's own drives by its Windows path. Both in
// the printed form.
std::string ShownPath(std::u16string_view windowsPath);

}  // namespace pellan3::host
