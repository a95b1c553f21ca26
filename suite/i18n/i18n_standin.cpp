// The localisation library stand-in: one object kind, answers steered by machine settings, and a
// record of calls.
#include "i18n_control.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <string>

#include "pellan3/LocalisationObject.h"
#include "winsim/machine.h"
#include "common/StandinRecord.h"
#include "winsim/module.h"
#include "winsim/sysinfo.h"
#include "winsim/utf.h"

namespace {

// The inherited lock also guards both fields. They describe state and not calls, so resetting the
// counts leaves them alone.
struct CallRecord : standin::CallCounts {
  unsigned liveObjects = 0;
  std::u16string lastFolder;
};
standin::LazyRecord<CallRecord> g_record;
CallRecord& Record() { return g_record.Get(); }
void Log(const char* name) { Record().Log(name); }

// A key that is not set counts as on, and so does any value other than 0.
bool Switch(const char* key) { return winsim::MachineSettingInt("i18n", key, 1) != 0; }

// Copies `text` with a terminator when it fits in `size` characters.
BOOL CopyOut(const std::u16string& text, LPWSTR buffer, DWORD size) {
  // All or nothing: "i18n.dll" has 8 characters and needs a size of 9; with 8 the answer is FALSE
  // and the buffer stays untouched.
  if (buffer == nullptr || size == 0 || text.size() >= size) return FALSE;
  std::copy(text.begin(), text.end(), buffer);
  buffer[text.size()] = 0;
  return TRUE;
}

// Reference-counted and destroyed only by its last Release; the private destructor keeps others
// from deleting it or placing it on the stack.
class Localisation final : public pellan3::ILocalisation {
 public:
  Localisation() {
    CallRecord& r = Record();
    std::lock_guard<std::mutex> guard(r.lock);
    ++r.liveObjects;
  }
  Localisation(const Localisation&) = delete;
  Localisation& operator=(const Localisation&) = delete;

  void Release() override {
    Log("Release");
    if (--references_ > 0) return;
    {
      // The inner block lets go of the lock before the object is deleted.
      CallRecord& r = Record();
      std::lock_guard<std::mutex> guard(r.lock);
      --r.liveObjects;
    }
    delete this;
  }
  ULONG AddRef() override { return ++references_; }
  ULONG References() override { return references_; }
  BOOL GetLibraryName(LPWSTR buffer, DWORD size) override { return CopyOut(u"i18n.dll", buffer, size); }

  DWORD GetCurrentLanguage() override {
    Log("GetCurrentLanguage");
    // Answers 0 until an Initialize has succeeded.
    if (folder_.empty()) return 0;
    return static_cast<DWORD>(winsim::MachineSettingInt("i18n", "language", GetUserDefaultUILanguage()));
  }
  DWORD GetDefaultLanguage() override { return 2052; }
  DWORD GetLanguageCount() override { return 1; }
  // Goes through GetCurrentLanguage, so index 0 also adds to that operation's call count.
  DWORD GetLanguageAt(DWORD index) override { return index == 0 ? GetCurrentLanguage() : 0; }

  BOOL Initialize(LPCWSTR folder) override {
    Log("Initialize");
    const std::u16string given = folder != nullptr ? std::u16string(folder) : std::u16string();
    {
      CallRecord& r = Record();
      std::lock_guard<std::mutex> guard(r.lock);
      // Recorded before the checks, so a refused folder shows up too. folder_ changes only on
      // success and keeps an earlier good folder.
      r.lastFolder = given;
    }
    if (given.empty() || !Switch("init")) return FALSE;
    folder_ = given;
    return TRUE;
  }
  BOOL IsLanguageInstalled(DWORD language) override { return language != 0 && language == GetCurrentLanguage(); }

  BOOL GetLanguageFolder(DWORD language, LPWSTR buffer, DWORD size) override {
    Log("GetLanguageFolder");
    if (folder_.empty() || language == 0 || !Switch("folder")) return FALSE;
    if (auto fixed = winsim::MachineSetting("i18n", "folderpath")) {
      return CopyOut(winsim::Utf8ToUtf16(*fixed), buffer, size);
    }
    std::u16string path = folder_;
    // back() needs a non-empty string, which the check above ensures. Folder "C:\suite" and
    // language 2052 give "C:\suite\i18n\2052", with or without a trailing backslash on the folder.
    if (path.back() != u'\\') path.push_back(u'\\');
    path += u"i18n\\" + winsim::Utf8ToUtf16(std::to_string(language));
    return CopyOut(path, buffer, size);
  }

 private:
  ~Localisation() = default;

  ULONG references_ = 1;
  std::u16string folder_;
};

}  // namespace

extern "C" {

BOOL CreateI18N(pellan3::ILocalisation** object) {
  Log("CreateI18N");
  if (object == nullptr) return FALSE;
  *object = nullptr;
  // The caller's pointer is already null here, so a refusal never leaves a stale object in it.
  if (!Switch("create")) return FALSE;
  *object = new Localisation;
  return TRUE;
}

unsigned I18nStandinCallCount(const char* name) { return Record().Count(name); }
void I18nStandinResetCalls() { Record().ResetCounts(); }
unsigned I18nStandinLiveObjects() {
  CallRecord& r = Record();
  std::lock_guard<std::mutex> guard(r.lock);
  return r.liveObjects;
}
DWORD I18nStandinLastFolder(LPWSTR buffer, DWORD size) {
  CallRecord& r = Record();
  std::lock_guard<std::mutex> guard(r.lock);
  if (buffer != nullptr && size > 0) {
    // Unlike CopyOut this cuts the text: "C:\suite" with size 4 copies "C:\" and still answers 8.
    const std::size_t n = std::min<std::size_t>(r.lastFolder.size(), size - 1);
    std::copy_n(r.lastFolder.begin(), n, buffer);
    buffer[n] = 0;
  }
  return static_cast<DWORD>(r.lastFolder.size());
}

BOOL DllMain(HMODULE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_DETACH) {
    g_record.Free();
  }
  return TRUE;
}

}  // extern "C"
