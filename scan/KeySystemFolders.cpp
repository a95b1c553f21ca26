#include "scan/KeySystemFolders.h"

#include <utility>

#include "core/SystemFolders.h"
#include "core/Wow64Helper.h"
#include "winsim/shlwapi.h"
#include "winsim/sysdir.h"

namespace pellan3 {
namespace {

// A directory query's answer as text; the empty text when it fails or does not fit, so the list
// is still built (from the empty base) as the callers expect.
template <typename Query>
std::u16string DirectoryText(Query query) {
  char16_t buffer[MAX_PATH] = {};
  const UINT length = query(buffer, MAX_PATH);
  return length != 0 && length < MAX_PATH ? std::u16string(buffer, length) : std::u16string();
}

// `base` joined with `more` as the shell joins paths (".\\x" loses its "." component). A join
// that would not fit a path buffer keeps the base.
std::u16string Join(const std::u16string& base, const char16_t* more) {
  char16_t buffer[MAX_PATH] = {};
  base.copy(buffer, MAX_PATH - 1);
  if (!PathAppendW(buffer, more)) return base;
  return buffer;
}

// The base folder of an entry: the Windows folder, the system folder, or the 64-bit system folder
// through the SysNative alias.
enum class Base { kWindows, kSystem, kSysNative };
// When an entry is listed: always, on 32-bit Windows, on 64-bit Windows, on 64-bit Windows with
// the real-SysNative switch off, or with it on.
enum class When { kAlways, k32Bit, k64Bit, k64BitSwitchOff, k64BitSwitchOn };

struct KeyFolderRow {
  Base base;
  const char16_t* first;   // joined to the base; null for the base itself
  const char16_t* second;  // joined after `first`; may be null
  When when;
};

// The list in its fixed order.
constexpr KeyFolderRow kKeyFolderRows[] = {
    {Base::kWindows, nullptr, nullptr, When::kAlways},
    {Base::kSystem, nullptr, nullptr, When::k32Bit},
    {Base::kSystem, u".\\wbem", nullptr, When::k32Bit},
    {Base::kWindows, u"syswow64", nullptr, When::k64Bit},
    {Base::kWindows, u"syswow64", u".\\wbem", When::k64Bit},
    {Base::kSysNative, nullptr, nullptr, When::k64Bit},
    {Base::kSysNative, u".\\wbem", nullptr, When::k64BitSwitchOff},
    {Base::kSystem, nullptr, nullptr, When::k64BitSwitchOn},
    {Base::kSystem, u".\\wbem", nullptr, When::k64BitSwitchOn},
    {Base::kWindows, u"system", nullptr, When::kAlways},
    {Base::kWindows, u"fonts", nullptr, When::kAlways},
    {Base::kWindows, u"system32\\drivers", nullptr, When::k32Bit},
    {Base::kWindows, u"syswow64\\drivers", nullptr, When::k64Bit},
    {Base::kSysNative, u"drivers", nullptr, When::k64BitSwitchOff},
    {Base::kSystem, u".\\drivers", nullptr, When::k64BitSwitchOn},
    {Base::kWindows, u"temp", nullptr, When::kAlways},
    {Base::kWindows, u"tasks", nullptr, When::kAlways},
    {Base::kWindows, u"intel", nullptr, When::kAlways},
    {Base::kWindows, u"system32\\com", nullptr, When::k32Bit},
    {Base::kWindows, u"syswow64\\com", nullptr, When::k64Bit},
    {Base::kSysNative, u"com", nullptr, When::k64BitSwitchOff},
    {Base::kWindows, u".\\system32\\com", nullptr, When::k64BitSwitchOn},
    {Base::kWindows, u"inf", nullptr, When::kAlways},
    {Base::kWindows, u"lastgood\\system32", nullptr, When::k64BitSwitchOn},
};

bool Listed(When when, bool wow64, bool realSysNative) {
  switch (when) {
    case When::kAlways: return true;
    case When::k32Bit: return !wow64;
    case When::k64Bit: return wow64;
    case When::k64BitSwitchOff: return wow64 && !realSysNative;
    case When::k64BitSwitchOn: return wow64 && realSysNative;
  }
  return false;
}

}  // namespace

void CKeyPaths::Build(bool realSysNative) {
  folders_.clear();
  const std::u16string windows = DirectoryText(GetSystemWindowsDirectoryW);
  const std::u16string system = DirectoryText(GetSystemDirectoryW);
  std::u16string sysNative;
  BuildSystemDirPath(sysNative, nullptr, true);
  const bool wow64 = CWow64Helper::Instance().isWow64 != FALSE;
  for (const KeyFolderRow& row : kKeyFolderRows) {
    if (!Listed(row.when, wow64, realSysNative)) continue;
    std::u16string folder = row.base == Base::kWindows ? windows : row.base == Base::kSystem ? system : sysNative;
    if (row.first != nullptr) folder = Join(folder, row.first);
    if (row.second != nullptr) folder = Join(folder, row.second);
    folders_.push_back(std::move(folder));
  }
}

bool CKeyPaths::Next(int index, std::u16string& out) const {
  if (index < 0 || static_cast<std::size_t>(index) >= folders_.size()) return false;
  out = folders_[static_cast<std::size_t>(index)];
  return true;
}

}  // namespace pellan3
