// The process-wide list of the eleven cloud service URLs, filled once on first use from the
// localised "dsurls.dat" (read through the suite's utility library) or from this build's defaults,
// and the user-interface language the suite's localisation library reports. Every call is safe
// from any thread: the one load runs under the object's lock, afterwards the list is only read.
#pragma once

#include <string>

#include "winsim/sync.h"
#include "winsim/types.h"

namespace pellan3 {

inline constexpr unsigned kServerUrlCount = 11;

// The URLs by index, as their users ask for them.
enum ServerUrlIndex : unsigned {
  kUrlApkConf1 = 0,
  kUrlApkConf2 = 1,
  kUrlApkQuery = 2,
  kUrlVyxConf1 = 3,
  kUrlVyxConf2 = 4,
  kUrlVyxQuery = 5,
  kUrlConf1 = 6,
  kUrlCloudQuery = 7,
  kUrlJolConf1 = 8,
  kUrlJolConf2 = 9,
  kUrlJolQuery = 10,
};

// Each URL's element name in "dsurls.dat" (the element "//URLs/deepscan/<name>").
inline constexpr const char16_t* kServerUrlNames[kServerUrlCount] = {
    u"apkconf1", u"apkconf2", u"apkquery", u"vyxconf1", u"vyxconf2", u"vyxquery",
    u"conf1",    u"cloudquery", u"jolconf1", u"jolconf2", u"jolquery",
};

// The built-in URLs, used when the suite has no localisation library or no utility object. They
// name this build's own endpoints under the reserved ".example" domain, so a development or test
// build never reaches a real service; a build for an installation replaces them here.
inline constexpr const char16_t* kDefaultServerUrls[kServerUrlCount] = {
    u"http://apkconf1.pellan3.example/getconf.php",
    u"http://apkconf2.pellan3.example/getconf.php",
    u"http://apkquery.pellan3.example/mobileq_ext_deepscan",
    u"http://vyxconf1.pellan3.example/getconf.php",
    u"http://vyxconf2.pellan3.example/getconf.php",
    u"http://vyxquery.pellan3.example/msvquery",
    u"http://conf1.pellan3.example/getconf.php",
    u"http://cloudquery.pellan3.example/cloudquery.php",
    u"",
    u"",
    u"",
};

// The language id before the localisation library reports one.
inline constexpr DWORD kUnknownLanguageId = 0xFFFFFFFF;

class CServerUrls {
 public:
  // The process-wide object, made on first call (its URLs are not loaded yet).
  static CServerUrls& Instance();
  // Forgets the process-wide object, so the next Instance makes a fresh one. Tests only: no
  // other thread may use the object meanwhile.
  static void ResetForTesting();

  ~CServerUrls();
  CServerUrls(const CServerUrls&) = delete;
  CServerUrls& operator=(const CServerUrls&) = delete;

  // Loads the list when needed, then copies URL `index` (0..10) into *out; an index above 10
  // gives the empty text. Nothing happens for a null `out`.
  void GetUrl(std::u16string* out, unsigned index);
  // Loads the list when needed; 1 when the localisation library was found loaded or could be
  // loaded, else 0.
  int GetFlag();
  // Loads the list when needed; the language id the localisation library reported
  // (kUnknownLanguageId without one) and the same as decimal text.
  DWORD GetLanguageId();
  std::u16string GetLanguageIdText();
  // Loads the list when needed; the localised data folder (the language's folder followed by
  // "\\deepscan"), empty when the localisation library did not tell one.
  std::u16string GetLocalisedDataFolder();

  // Runs the load once (LoadI18n, the language text, then LoadFromFile or SetDefaults); later
  // calls and concurrent callers return when that one load is done. Never retried.
  void EnsureLoaded();
  // Binds the localisation library ("i18n.dll" when already loaded in the process, else the
  // parent folder's "i18n.dll" through the trusted loader) and asks its object for the language
  // id and folder. Sets the flag when the library was there; every failure after that leaves the
  // language and the folder as they were.
  void LoadI18n();
  // Reads "<localised data folder>\\dsurls.dat" through the parent folder's "Zorutil.dll". 1 when
  // the file was read and parsed (every URL replaced, absent ones by empty texts); 0 when the
  // library, its object, the file or the parse failed. A library without a working "CreateObject"
  // also sets the utility-object failure flag.
  int LoadFromFile();
  // Parses `size` bytes of "dsurls.dat" (UTF-8, or UTF-16 with a byte-order mark) and replaces
  // every URL by the text at "//URLs/deepscan/<name>" (empty when absent). 1, or 0 when the bytes
  // do not parse or the XML object cannot be made (the URLs then keep their values).
  int ReadUrls(const void* data, DWORD size);
  // URLs 0..7 from kDefaultServerUrls, 8..10 empty.
  void SetDefaults();

  // 1 when the utility library's object could not be created.
  int UtilityObjectFailed() const { return utilityFailed_; }

 private:
  CServerUrls();

  CRITICAL_SECTION lock_;
  int localised_ = 0;
  volatile LONG loaded_ = 0;
  DWORD languageId_ = kUnknownLanguageId;
  std::u16string languageText_;
  std::u16string urls_[kServerUrlCount];
  std::u16string dataFolder_;
  int utilityFailed_ = 0;
};

}  // namespace pellan3
