// This library's own module: its handle (handed over when the module is attached to a process)
// and the paths built from its file name. Every sibling file is found by appending a relative
// path to the library's own file name and canonicalising it: "..\\x" is a file beside the library,
// "..\\..\\x" one in its parent folder. Thread-safe; the handle is set once before use.
#pragma once

#include <string>
#include <string_view>

#include "winsim/types.h"

namespace pellan3 {

void SetSelfModule(HMODULE module);
HMODULE SelfModule();

// The library's Windows file name; empty when no module was set or its name cannot be read.
std::u16string SelfModuleFileName();

// The library's file name with `relative` appended and the result canonicalised
// (SelfModuleRelativePath(u"..\\fsapi.dll") is fsapi.dll beside the library); empty when the
// file name is not known.
std::u16string SelfModuleRelativePath(std::u16string_view relative);

// The same rule on any file name: `fileName` + `relative`, canonicalised.
std::u16string AppendRelativeAndCanonicalize(std::u16string_view fileName, std::u16string_view relative);

}  // namespace pellan3
