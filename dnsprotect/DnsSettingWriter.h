// Writes a new DNS setting into the registry with a backup of the value it replaces and, when
// guarded writes are on, a prior report through the deep-scan library's registry guard. One
// object per DNS-protection object, used under its owner's lock.
#pragma once

#include <string>
#include <vector>

#include "pellan3/ComPtr.h"
#include "pellan3/DeepScanObjects.h"
#include "winsim/registry.h"
#include "winsim/types.h"

namespace pellan3 {

// The backup value's name suffix and its length cap (characters).
inline constexpr char16_t kDnsBackupSuffix[] = u"_bak";
inline constexpr std::size_t kDnsBackupMaxChars = 259;
// The module error recorded when the guard refuses its location text.
inline constexpr DWORD kDnsGuardPathRefused = 0xE0810003;

class CDnsSettingWriter {
 public:
  CDnsSettingWriter() = default;
  // Tells the registry guard to close and unloads the deep-scan library.
  ~CDnsSettingWriter();
  CDnsSettingWriter(const CDnsSettingWriter&) = delete;
  CDnsSettingWriter& operator=(const CDnsSettingWriter&) = delete;

  bool guardedWrite = false;   // property 3
  std::u16string guardPath;    // property 4
  std::u16string guardOption;  // property 5

  // Writes `newText` to `valueName` as REG_SZ, first keeping "<value>_bak" = "current|new" (cut
  // to 259 characters) when the current value can be read. With guarded writes the guarded
  // report comes first (its outcome does not stop the write). True when the value was written;
  // false for a missing argument or a key that cannot be opened.
  bool WriteDnsSettingWithBackup(HKEY root, const std::u16string& subKey, const std::u16string& valueName,
                                 const std::u16string& newText, const std::u16string& oldText,
                                 const std::vector<std::u16string>& replaced);

  // The guarded report made before a write (only when the guard object exists or can be made).
  void WriteProtectedRegistryValue(HKEY root, const std::u16string& subKey, const std::u16string& valueName,
                                   const std::u16string& oldText, const std::vector<std::u16string>& replaced);

  // Makes sure the deep-scan library's registry guard exists (one attempt per object).
  bool CreateDeepScanObject();

 private:
  bool creationAttempted_ = false;
  ComPtr<IDsRemovalEngine> guard_;
  HMODULE module_ = nullptr;
};

// REG_SZ data of `text`: its characters and the terminating null, (length + 1) x 2 bytes.
LSTATUS SetRegistryText(HKEY key, const std::u16string& valueName, const std::u16string& text);

}  // namespace pellan3
