// Path variables of the settings file and the driver configuration node of the settings document.
#include "config/PathVariables.h"

#include <mutex>
#include <utility>

#include "config/BlackWhiteRuleTypes.h"
#include "config/SettingsXml.h"
#include "core/FileFacts.h"
#include "core/OsVersion.h"
#include "core/SelfModule.h"
#include "core/Wow64Helper.h"
#include "winsim/environment.h"
#include "winsim/file.h"
#include "winsim/strings.h"
#include "winsim/sysdir.h"

namespace pellan3 {

namespace {

constexpr DWORD kExpandUnits = 260;

// `lock` guards both `built` and `rows`. It is not recursive, so nothing BuildRows calls may come
// back to ExpandPathVariables.
struct PathVariableTable {
  std::mutex lock;
  bool built = false;
  std::vector<std::pair<std::u16string, std::u16string>> rows;  // (variable, folder)
};

PathVariableTable& Table() {
  static PathVariableTable table;
  return table;
}

bool IsWow64Process32() { return CWow64Helper::Instance().isWow64 != FALSE; }

// Variable names must be written in lower case, because ExpandPathVariables lowers its text before
// a case-sensitive search.
void BuildRows(std::vector<std::pair<std::u16string, std::u16string>>* rows) {
  rows->clear();
  rows->emplace_back(u"%systemroot%", ExpandAndLongPath(u"%systemroot%"));
  rows->emplace_back(u"%allusersprofile%", ExpandAndLongPath(u"%allusersprofile%"));
  rows->emplace_back(u"%appdata%", ExpandAndLongPath(u"%appdata%"));
  const std::u16string profile = ExpandAndLongPath(u"%userprofile%");
  rows->emplace_back(u"%userprofile%", profile);
  // The "All Users" folder beside the user's own profile folder.
  rows->emplace_back(u"%user_alluser%",
                     AppendRelativeAndCanonicalize(std::u16string_view(profile).substr(0, 259), u"..\\All Users"));
  rows->emplace_back(u"%temp%", ExpandAndLongPath(u"%temp%"));
  std::u16string common = ExpandAndLongPath(u"%commonprogramfiles%");
  // A 32-bit process on 64-bit Windows sees the 32-bit folder; the patterns mean the native one.
  if (IsWow64Process32()) ReplaceAllInText(&common, u" (x86)", u"");
  rows->emplace_back(u"%commonprogramfiles%", std::move(common));
  for (auto& row : *rows) {
    ReplaceAllInText(&row.second, u"\\\\", u"\\");
    row.second = winsim::ToLower(row.second);
  }
}

}  // namespace

// Case-sensitive and in place. The search resumes behind the inserted text, so a replacement that
// contains `from` cannot loop, as when an undefined variable expands to itself. Inserted text is
// therefore not searched again: three backslashes become two, not one.
void ReplaceAllInText(std::u16string* text, std::u16string_view from, std::u16string_view to) {
  if (text == nullptr || from.empty()) return;
  for (std::size_t at = text->find(from); at != std::u16string::npos; at = text->find(from, at + to.size())) {
    text->replace(at, from.size(), to);
  }
}

// Falls back in steps: the given text when expansion fails or needs more than 260 units, then the
// expanded text when the long form does not fit or GetLongPathNameW fails, as for a path that does
// not exist.
std::u16string ExpandAndLongPath(const char16_t* text) {
  if (text == nullptr) return {};
  char16_t expanded[kExpandUnits] = {};
  const DWORD needed = ExpandEnvironmentStringsW(text, expanded, kExpandUnits);
  if (needed == 0 || needed > kExpandUnits) return std::u16string(text);
  char16_t longPath[kExpandUnits] = {};
  const DWORD length = GetLongPathNameW(expanded, longPath, kExpandUnits);
  if (length == 0 || length >= kExpandUnits) return std::u16string(expanded);
  return std::u16string(longPath);
}

std::u16string ExpandPathVariables(std::u16string_view text) {
  PathVariableTable& table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  // The rows are built on first use and then kept, so later changes to environment variables have
  // no effect on them.
  if (!table.built) {
    BuildRows(&table.rows);
    table.built = true;
  }
  // The result is lower case even when no variable occurs. With the folder c:\windows,
  // "%SystemRoot%\Fonts" becomes "c:\windows\fonts".
  std::u16string copy = winsim::ToLower(text);
  for (const auto& [variable, folder] : table.rows) ReplaceAllInText(&copy, variable, folder);
  return copy;
}

void ExpandPathVariablesInList(std::vector<std::u16string>* list) {
  if (list == nullptr) return;
  for (std::u16string& entry : *list) entry = ExpandPathVariables(entry);
}

void ResetPathVariablesForTesting() {
  PathVariableTable& table = Table();
  std::lock_guard<std::mutex> guard(table.lock);
  table.built = false;
  table.rows.clear();
}

// Answers 1 when one of the component's configitem nodes fits the version of the kernel file, and
// 0 otherwise, also when the Windows folder or the file version cannot be read.
int CBlackWhiteRuleTypes::LoadDriverConfig(IXmlNode* document, const char16_t* component) {
  if (component == nullptr) return 0;
  char16_t windows[MAX_PATH] = {};
  const UINT length = GetWindowsDirectoryW(windows, MAX_PATH);
  // GetWindowsDirectoryW returns the size it needs when the buffer is too small, so a length of
  // MAX_PATH or more means there is no usable text.
  if (length == 0 || length >= MAX_PATH) return 0;

  // A 32-bit process on 64-bit Windows reaches the native kernel file through "sysnative"
  // (which exists from Vista on); everything else reads its own "system32".
  const bool wow64 = IsWow64Process32();
  std::u16string kernel(windows);
  kernel += (wow64 && IsOsVistaOrLater()) ? u"\\sysnative\\ntoskrnl.exe" : u"\\system32\\ntoskrnl.exe";
  DWORD versionMS = 0;
  DWORD versionLS = 0;
  if (!GetFileVersion(kernel.c_str(), &versionMS, &versionLS)) return 0;
  // Each half of the version packs two 16-bit numbers: versionMS 0x000A0000 gives major 10 and
  // minor 0.
  const DWORD major = versionMS >> 16;
  const DWORD minor = versionMS & 0xFFFF;
  const DWORD build = versionLS >> 16;
  const DWORD revision = versionLS & 0xFFFF;

  std::u16string path = u"/dsconfig/driverconfig/";
  path += component;
  path += wow64 ? u"/x64os" : u"/x86os";
  path += u"/configitem";
  for (const ComPtr<IXmlNode>& item : SelectXmlNodes(document, path.c_str())) {
    const auto number = [&item](const char16_t* name) {
      return static_cast<DWORD>(SettingsTextToInt(GetChildText(item.Get(), name).c_str()));
    };
    // Major, minor and build must be equal, while the revision is only capped: with a
    // maxntrevision of 500, revision 500 fits and 501 does not.
    if (number(u"ntmainver") == major && number(u"ntsubver") == minor && number(u"ntbuildnumber") == build &&
        revision <= number(u"maxntrevision")) {
      return 1;
    }
  }
  return 0;
}

}  // namespace pellan3
