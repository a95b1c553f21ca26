/*
 * Replaces DNS server text in a registry value. WriteDnsSettingWithBackup opens the key, has the
 * change reported to the registry guard when guarded writes are on, saves the current text beside
 * the value and then writes the new text. The guard comes from the deep-scan library on the first
 * report that needs it and stays with its module until the destructor. Reporting and backup are
 * best effort: only the arguments, the key and the final write decide the result.
 */
#include "dnsprotect/DnsSettingWriter.h"

#include "core/Fsapi.h"
#include "core/LocalisedTexts.h"
#include "core/ModErrMgr.h"
#include "core/WideText.h"
#include "dnsprotect/DnsCfgItem.h"
#include "repair/DeepScanLibrary.h"
#include "winsim/module.h"
#include "winsim/oleaut.h"
#include "winsim/strings.h"

namespace pellan3 {
namespace {

constexpr DWORD kGuardOptionId = 3;
constexpr UINT kTextTamperedOpen = 12192;
constexpr UINT kTextTamperedClose = 12193;
constexpr UINT kTextTamperedNote = 12194;

// The root's name as a guarded report shows it.
const char16_t* RootName(HKEY root) { return root == HKEY_CURRENT_USER ? u"HKCU\\" : u"HKLM\\"; }

// The replaced addresses without duplicates (without regard to case), comma-joined and trimmed.
std::u16string JoinDistinct(const std::vector<std::u16string>& addresses) {
  std::vector<std::u16string> seen;
  std::u16string joined;
  for (const std::u16string& address : addresses) {
    bool duplicate = false;
    for (const std::u16string& earlier : seen) duplicate = duplicate || winsim::EqualsNoCase(earlier, address);
    if (duplicate) continue;
    seen.push_back(address);
    if (!joined.empty()) joined += u',';
    joined += address;
  }
  return std::u16string(TrimWide(joined));
}

}  // namespace

LSTATUS SetRegistryText(HKEY key, const std::u16string& valueName, const std::u16string& text) {
  const DWORD bytes = static_cast<DWORD>((text.size() + 1) * sizeof(char16_t));
  return FsapiRegSetValueEx(key, valueName.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()), bytes);
}

CDnsSettingWriter::~CDnsSettingWriter() {
  // The guard's code lives in the library, so it must be closed and released before the module is
  // freed.
  if (guard_) guard_->Close();
  guard_.Reset();
  if (module_ != nullptr) FreeLibrary(module_);
}

bool CDnsSettingWriter::CreateDeepScanObject() {
  // Location and option are handed over only in the call that creates the object; changing
  // guardPath or guardOption afterwards has no effect on it.
  if (guard_) return true;
  if (creationAttempted_) return false;
  creationAttempted_ = true;
  HMODULE module = nullptr;
  const HRESULT made = ::pellan3::CreateDeepScanObject(guard_, &module);
  // Kept even when creation failed, so that the destructor still unloads a module that was loaded.
  module_ = module;
  if (FAILED(made) || !guard_) return false;
  if (!guardPath.empty() && guard_->SetLocation(guardPath.c_str()) != 0) {
    // The object is kept: later reports go ahead; this one is skipped.
    CDSModErrMgr::Instance().SetThreadError(kDnsGuardPathRefused, 0);
    return false;
  }
  if (!guardOption.empty()) {
    VARIANT option;
    VariantInit(&option);
    option.vt = VT_BSTR;
    option.bstrVal = SysAllocString(guardOption.c_str());
    guard_->SetProperty(kGuardOptionId, &option);
    // Frees the string allocated above, whatever SetProperty answered.
    VariantClear(&option);
  }
  return true;
}

void CDnsSettingWriter::WriteProtectedRegistryValue(HKEY root, const std::u16string& subKey,
                                                    const std::u16string& valueName, const std::u16string& oldText,
                                                    const std::vector<std::u16string>& replaced) {
  if (!CreateDeepScanObject()) return;
  guard_->Begin();
  guard_->GuardRegistryValue(root, subKey.c_str(), valueName.c_str(), 0, 0);
  const std::u16string addresses = JoinDistinct(replaced);
  // With no replaced address to name, the whole old setting stands in the description.
  const std::u16string description = GetLangText().GetString(kTextTamperedOpen) +
                                     (addresses.empty() ? oldText : addresses) +
                                     GetLangText().GetString(kTextTamperedClose);
  const std::u16string path = std::u16string(RootName(root)) + subKey + u"\\" + valueName;
  guard_->Commit(description.c_str(), GetLangText().GetString(kTextTamperedNote).c_str(), path.c_str());
}

bool CDnsSettingWriter::WriteDnsSettingWithBackup(HKEY root, const std::u16string& subKey,
                                                  const std::u16string& valueName, const std::u16string& newText,
                                                  const std::u16string& oldText,
                                                  const std::vector<std::u16string>& replaced) {
  // An empty new text is refused too, so this method cannot be used to blank a setting.
  if (root == nullptr || subKey.empty() || valueName.empty() || newText.empty()) return false;
  HKEY key = nullptr;
  if (FsapiRegOpenKeyEx(root, subKey.c_str(), 0, KEY_READ | KEY_SET_VALUE, &key) != ERROR_SUCCESS) return false;
  // Comes after the key was opened, so a key that cannot be opened is never reported, and before
  // the value changes.
  if (guardedWrite) WriteProtectedRegistryValue(root, subKey, valueName, oldText, replaced);
  std::u16string current;
  if (QueryRegistryText(key, valueName.c_str(), &current)) {
    // The backup must be taken before the write below, or it would record the new text as the
    // current one. The cut takes from the end: 200 current characters and 100 new ones make 301,
    // and 259 keep the current text, the bar and 58 characters of the new text.
    std::u16string backup = current + u"|" + newText;
    if (backup.size() > kDnsBackupMaxChars) backup.resize(kDnsBackupMaxChars);
    SetRegistryText(key, valueName + kDnsBackupSuffix, backup);
  }
  const LSTATUS written = SetRegistryText(key, valueName, newText);
  FsapiRegCloseKey(key);
  return written == ERROR_SUCCESS;
}

}  // namespace pellan3
