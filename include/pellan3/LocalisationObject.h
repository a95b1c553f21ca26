// The localisation object handed out by the suite's localisation library ("i18n.dll", entry
// "CreateI18N"): it knows the installation's current language and each language's folder.
// Slots count from 0 in declaration order; the engine uses slots 0, 4, 8 and 10, the others are
// the library's own. One object is used by one thread at a time.
#pragma once

#include "winsim/types.h"

namespace pellan3 {

struct ILocalisation {
  // 0: frees the object; it is not to be used afterwards.
  virtual void Release() = 0;
  // 1-3: the library's own bookkeeping (reference count and a name query).
  virtual ULONG AddRef() = 0;
  virtual ULONG References() = 0;
  virtual BOOL GetLibraryName(LPWSTR buffer, DWORD size) = 0;
  // 4: the installation's current language id; 0 when the object is not initialised or the
  // language cannot be told.
  virtual DWORD GetCurrentLanguage() = 0;
  // 5-7: the library's own language queries.
  virtual DWORD GetDefaultLanguage() = 0;
  virtual DWORD GetLanguageCount() = 0;
  virtual DWORD GetLanguageAt(DWORD index) = 0;
  // 8: initialises the object for the suite folder `folder`; non-zero on success, 0 for a null
  // or empty folder or when the library cannot work there.
  virtual BOOL Initialize(LPCWSTR folder) = 0;
  // 9: the library's own: non-zero when `language` is installed.
  virtual BOOL IsLanguageInstalled(DWORD language) = 0;
  // 10: the folder of `language` into `buffer` (`size` characters, terminated); non-zero on
  // success, 0 when not initialised, for an unknown language, or when the folder does not fit.
  virtual BOOL GetLanguageFolder(DWORD language, LPWSTR buffer, DWORD size) = 0;
};

// "CreateI18N": stores a new object in *object; non-zero on success, 0 (and *object null) when
// no object can be made.
using CreateI18NFunction = BOOL (*)(ILocalisation** object);
inline constexpr char kCreateI18NEntry[] = "CreateI18N";

}  // namespace pellan3
