// The suite's folder layout on a machine and the copying of built files into it, shared by the
// host program and the tests: the engine library lives in "<suite>\\deepscan", the siblings it
// names "..\\x" beside it and the ones it names "..\\..\\x" in the suite folder. Uses the selected
// machine; safe from any thread (each call works on its own files).
//
// Another process may have an installed file mapped or open while a second installation runs on
// the same machine, so an installed file is never rewritten in place: it is left alone when its
// content is already the wanted one, and otherwise replaced by a new file renamed over it.
#pragma once

#include <string>
#include <string_view>

namespace pellan3::suite {

inline constexpr char16_t kSuiteFolder[] = u"C:\\Program Files (x86)\\ZorSuite";
inline constexpr char16_t kDeepscanFolder[] = u"C:\\Program Files (x86)\\ZorSuite\\deepscan";

// Creates every missing folder of the Windows path `folder`, as the suite's installer would.
void CreateWindowsFolders(std::u16string_view folder);

// Gives the host file `hostPath` the bytes `content`: nothing is written when it holds them
// already; otherwise they go to a new file in the same folder, which is renamed over the old one.
// False when the file cannot be read, written or renamed (a new file left half-made is removed).
bool ReplaceHostFile(const std::string& hostPath, std::string_view content);

// Copies the host file `hostFile` into the Windows folder (created as needed) under `targetName`,
// or under its own file name when that is empty, through ReplaceHostFile. The Windows path of the
// copy; empty when the folder has no host path, the source cannot be read or the copy fails.
std::u16string InstallHostFile(const std::string& hostFile, std::u16string_view windowsFolder,
                               std::u16string_view targetName = {});

}  // namespace pellan3::suite
