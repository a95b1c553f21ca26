// Path variables of the settings file ("%systemroot%", "%appdata%", ... replaced by the running
// system's folders) and the small text helpers they need. The variable table is built once per
// process on the first expansion and never rebuilt; building it is serialised, so expansion is
// safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pellan3 {

// ExpandEnvironmentStringsW of `text` into at most 260 characters, then GetLongPathNameW of the
// result into at most 260 characters; the expanded text when the long form cannot be had (the
// text itself when it cannot be expanded either). Empty for a null text.
std::u16string ExpandAndLongPath(const char16_t* text);

// The lower-cased text with every variable of the table replaced by its folder, in table order:
// %systemroot%, %allusersprofile%, %appdata%, %userprofile%, %user_alluser% (the "All Users"
// folder beside the user's profile), %temp%, %commonprogramfiles% (the 64-bit folder in a 32-bit
// process on 64-bit Windows). Folders are lower case with single backslashes, so variables match
// in any letter case and the whole answer is lower case.
std::u16string ExpandPathVariables(std::u16string_view text);

// Replaces every entry of `list` by ExpandPathVariables of it.
void ExpandPathVariablesInList(std::vector<std::u16string>* list);

// Replaces every occurrence of `from` (not empty; compared exactly) in *text by `to`, scanning
// left to right past each replacement.
void ReplaceAllInText(std::u16string* text, std::u16string_view from, std::u16string_view to);

// Tests only: forgets the table, so the next expansion builds it from the current machine.
void ResetPathVariablesForTesting();

}  // namespace pellan3
