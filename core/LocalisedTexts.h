// Localised texts: the engine's own string table (language 2052) or, when the installation
// provides one, the localised resource library "DsRes.dll" found through "i18n.dll", and the
// process-wide texts loaded once from them. GetString may be called from any thread; the
// process-wide texts are written only by LoadGlobalTexts (run once, under the caller's lock) and
// only read afterwards.
#pragma once

#include <atomic>
#include <string>

#include "winsim/types.h"

namespace pellan3 {

class CMLangTxt {
 public:
  CMLangTxt() = default;
  // Frees the resource library when one was loaded.
  virtual ~CMLangTxt();
  CMLangTxt(const CMLangTxt&) = delete;
  CMLangTxt& operator=(const CMLangTxt&) = delete;

  // The text of `id`: from the resource library when one is loaded (and only from it), else from
  // the engine module's own string table. A text of 259 characters or more is loaded again into
  // a 4,096-character buffer (longer texts are cut to 4,095). Empty when the table lacks the id.
  void GetString(std::u16string& out, UINT id) const;
  std::u16string GetString(UINT id) const;

  // Chooses the resource library (GetLocalizedFilePath of "DsRes.dll", loaded through
  // LoadModuleTrusted; none when either fails) and fills every process-wide text. Run once per
  // process by the first engine initialisation; a later call frees the library chosen before and
  // chooses again. An allocation failure while storing a text propagates as std::bad_alloc (the
  // out-of-memory error).
  void LoadGlobalTexts();

  // The resource library in use; null while the engine's own table is used.
  HMODULE ResourceLibrary() const { return resourceLibrary_.load(); }

 private:
  void FreeResourceLibrary();

  // Written by LoadGlobalTexts and read by GetString from any thread.
  std::atomic<HMODULE> resourceLibrary_{nullptr};
};

// The process-wide text object.
CMLangTxt& GetLangText();

// The path of the localised file `name`: "i18n.dll" in the parent of the engine's folder, loaded
// through LoadModuleTrusted, tells the current language's folder; the path is that folder +
// "\\deepscan\\" + name. Copies at most 259 characters and a terminator into `out` (260
// characters). True when the whole path fitted; false when the library, its "CreateI18N" entry or
// any of the object's answers fails (out then holds an empty text), and when the path was cut
// (out then holds its first 259 characters).
bool GetLocalizedFilePath(LPWSTR out, LPCWSTR name);

// Registers the engine's own string table (language 2052) as resources of `module`, so that
// LoadStringW finds the texts there; the engine module does this when it is attached to a
// process. False when `module` is not a loaded module.
bool RegisterOwnStringTable(HMODULE module);

// The process-wide texts; empty until LoadGlobalTexts has run. "\n" is a line feed; "%s" is
// filled by the reader.
extern std::u16string LangTextCategory1;   // 12071
extern std::u16string LangTextCategory2;   // 12061
extern std::u16string LangTextCategory3;   // 12148
extern std::u16string LangTextCategory4;   // 12067
extern std::u16string LangTextCategory5;   // 12031, also for categories without a text
extern std::u16string LangTextCategory6;   // 12050
extern std::u16string LangTextCategory7;   // 12102
extern std::u16string LangTextCategory8;   // 12179
extern std::u16string LangTextCategory9;   // 12057
extern std::u16string LangTextCategory10;  // 12068
extern std::u16string LangTextCategory11;  // 12081
extern std::u16string LangTextCategory12;  // 12037
extern std::u16string LangTextCategory13;  // 12104
extern std::u16string LangTextCategory16;  // 12208
extern std::u16string LangTextCategory17;  // 12209
extern std::u16string LangTextCategory18;  // 12210
extern std::u16string LangTextCategory19;  // 12211
extern std::u16string LangTextRestoreAutorun;     // 12055
extern std::u16string LangTextRestoreFile;        // 12054
extern std::u16string LangTextGameCheat;          // 12043
extern std::u16string LangTextNotOriginalFile;    // 12159
extern std::u16string LangTextKeyFileMissing;     // 12160
extern std::u16string LangTextExtraFile;          // 12161
extern std::u16string LangTextAndroidMalware;     // 12188
extern std::u16string LangTextAndroidMalwareDesc; // 12186
extern std::u16string LangTextInfectedProcess;    // 12195
extern std::u16string LangTextDangerousProcess;   // 12196
extern std::u16string LangTextInjectedProcess;    // 12197
extern std::u16string LangTextProcessId;          // 12200
extern std::u16string LangTextBadArchive;         // 12201
extern std::u16string LangTextBadArchiveAdvice;   // 12202

}  // namespace pellan3
