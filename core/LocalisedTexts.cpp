// Localised texts: looking texts up in the resource library or the engine's own table, finding
// the localised resource library through the localisation library, and the process-wide texts.
#include "core/LocalisedTexts.h"

#include <algorithm>
#include <memory>
#include <new>
#include <utility>

#include "core/SelfModule.h"
#include "core/StringTable2052.h"
#include "core/TrustedLoad.h"
#include "pellan3/LocalisationObject.h"
#include "winsim/module.h"
#include "winsim/resource.h"
#include "winsim/strings.h"

namespace pellan3 {

// Each of these texts has its row in kGlobalTexts. A text added here without a row would stay
// empty, because LoadGlobalTexts fills only what the table lists.
std::u16string LangTextCategory1;
std::u16string LangTextCategory2;
std::u16string LangTextCategory3;
std::u16string LangTextCategory4;
std::u16string LangTextCategory5;
std::u16string LangTextCategory6;
std::u16string LangTextCategory7;
std::u16string LangTextCategory8;
std::u16string LangTextCategory9;
std::u16string LangTextCategory10;
std::u16string LangTextCategory11;
std::u16string LangTextCategory12;
std::u16string LangTextCategory13;
std::u16string LangTextCategory16;
std::u16string LangTextCategory17;
std::u16string LangTextCategory18;
std::u16string LangTextCategory19;
std::u16string LangTextRestoreAutorun;
std::u16string LangTextRestoreFile;
std::u16string LangTextGameCheat;
std::u16string LangTextNotOriginalFile;
std::u16string LangTextKeyFileMissing;
std::u16string LangTextExtraFile;
std::u16string LangTextAndroidMalware;
std::u16string LangTextAndroidMalwareDesc;
std::u16string LangTextInfectedProcess;
std::u16string LangTextDangerousProcess;
std::u16string LangTextInjectedProcess;
std::u16string LangTextProcessId;
std::u16string LangTextBadArchive;
std::u16string LangTextBadArchiveAdvice;

namespace {

// The first load uses a path-sized buffer; a text that fills it to 259 characters may have been
// cut, so it is loaded again into the large one.
constexpr int kSmallTextBuffer = MAX_PATH;
// LoadStringW returns the length without the terminator, so a 260-character buffer gives at most
// 259. A result of 259 may be an exact fit or a cut text; 258 (260 - 2) is the longest length that
// proves the text whole.
constexpr int kLongestUncutText = kSmallTextBuffer - 2;
constexpr int kLargeTextBuffer = 4096;

struct GlobalText {
  std::u16string* text;
  UINT id;
};
// LoadGlobalTexts walks this table and writes through the pointers, so the order of the rows does
// not matter.
const GlobalText kGlobalTexts[] = {
    {&LangTextCategory1, 12071},        {&LangTextCategory2, 12061},
    {&LangTextCategory3, 12148},        {&LangTextCategory4, 12067},
    {&LangTextCategory5, 12031},        {&LangTextCategory6, 12050},
    {&LangTextCategory7, 12102},        {&LangTextCategory8, 12179},
    {&LangTextCategory9, 12057},        {&LangTextCategory10, 12068},
    {&LangTextCategory11, 12081},       {&LangTextCategory12, 12037},
    {&LangTextCategory13, 12104},       {&LangTextCategory16, 12208},
    {&LangTextCategory17, 12209},       {&LangTextCategory18, 12210},
    {&LangTextCategory19, 12211},       {&LangTextRestoreAutorun, 12055},
    {&LangTextRestoreFile, 12054},      {&LangTextGameCheat, 12043},
    {&LangTextNotOriginalFile, 12159},  {&LangTextKeyFileMissing, 12160},
    {&LangTextExtraFile, 12161},        {&LangTextAndroidMalware, 12188},
    {&LangTextAndroidMalwareDesc, 12186},
    {&LangTextInfectedProcess, 12195},  {&LangTextDangerousProcess, 12196},
    {&LangTextInjectedProcess, 12197},  {&LangTextProcessId, 12200},
    {&LangTextBadArchive, 12201},       {&LangTextBadArchiveAdvice, 12202},
};

CMLangTxt g_langText;

// Puts exactly one backslash between the two when the folder lacks it: "C:\a" and "b" give
// "C:\a\b", and so do "C:\a\" and "b". An empty folder gives the part alone.
std::u16string JoinPath(std::u16string folder, std::u16string_view part) {
  if (!folder.empty() && folder.back() != u'\\') folder.push_back(u'\\');
  folder.append(part);
  return folder;
}

// Releases the localisation object and frees its library on every way out.
class LocalisationSession {
 public:
  // Takes over the caller's load of the library; the caller must not free it as well.
  explicit LocalisationSession(HMODULE library) : library_(library) {}
  // The object goes first: its code lies in the library, so releasing it after FreeLibrary would
  // call into unloaded code.
  ~LocalisationSession() {
    if (object_ != nullptr) object_->Release();
    FreeLibrary(library_);
  }
  LocalisationSession(const LocalisationSession&) = delete;
  LocalisationSession& operator=(const LocalisationSession&) = delete;
  // A reference to the pointer itself, so that the create function can store the object through
  // its address and the destructor then finds it.
  ILocalisation*& object() { return object_; }

 private:
  HMODULE library_;
  ILocalisation* object_ = nullptr;
};

// The current language's folder as the localisation library tells it; empty on any failure.
std::u16string CurrentLanguageFolder() {
  const std::u16string libraryPath = SelfModuleRelativePath(u"..\\..\\i18n.dll");
  if (libraryPath.empty()) return {};
  HMODULE library = LoadModuleTrusted(libraryPath.c_str());
  if (library == nullptr) return {};
  // From here on every return releases the object and frees the library, so whatever is needed
  // from them must be copied out before the function ends.
  LocalisationSession session(library);
  auto create = reinterpret_cast<CreateI18NFunction>(GetProcAddress(library, kCreateI18NEntry));
  if (create == nullptr || create(&session.object()) == 0 || session.object() == nullptr) return {};
  // Going up from the library's own file path takes off just the file name: "C:\suite\i18n.dll"
  // gives "C:\suite".
  const std::u16string suiteFolder = AppendRelativeAndCanonicalize(libraryPath, u"..");
  if (suiteFolder.empty() || session.object()->Initialize(suiteFolder.c_str()) == 0) return {};
  const DWORD language = session.object()->GetCurrentLanguage();
  if (language == 0) return {};
  char16_t folder[MAX_PATH] = {};
  if (session.object()->GetLanguageFolder(language, folder, MAX_PATH) == 0) return {};
  // Ends the text even if the library filled all 260 characters without a terminator.
  folder[MAX_PATH - 1] = 0;
  return std::u16string(folder);
}

}  // namespace

CMLangTxt::~CMLangTxt() { FreeResourceLibrary(); }

void CMLangTxt::FreeResourceLibrary() {
  // Taking the handle and clearing it in one step means that it is freed once, even if this runs
  // again, as it does when the destructor follows LoadGlobalTexts.
  HMODULE library = resourceLibrary_.exchange(nullptr);
  if (library != nullptr) FreeLibrary(library);
}

void CMLangTxt::GetString(std::u16string& out, UINT id) const {
  out.clear();
  // Read once, so that the short and the long load of one text use the same module even if the
  // member changes in between.
  HMODULE library = resourceLibrary_.load();
  // The second round runs only when the large buffer could not be allocated while the resource
  // library was in use; the other paths return in the first.
  for (int attempt = 0; attempt < 2; ++attempt) {
    HMODULE module = library != nullptr ? library : SelfModule();
    char16_t small[kSmallTextBuffer] = {};
    const int length = LoadStringW(module, id, small, kSmallTextBuffer);
    // A missing id gives length 0 and also ends here, with the text left empty: the own table is
    // not asked for an id that the resource library lacks.
    if (length <= kLongestUncutText) {
      if (length > 0) out.assign(small, static_cast<std::size_t>(length));
      return;
    }
    std::unique_ptr<char16_t[]> large(new (std::nothrow) char16_t[kLargeTextBuffer]);
    if (large != nullptr) {
      large[0] = 0;
      const int longLength = LoadStringW(module, id, large.get(), kLargeTextBuffer);
      if (longLength > 0) out.assign(large.get(), static_cast<std::size_t>(longLength));
      return;
    }
    // Without memory for the long text, the own table's version is the fall-back; with the own
    // table already in use there is nothing else to try.
    if (library == nullptr) return;
    // Makes the next round pick SelfModule(); the member itself is unchanged, so other texts still
    // come from the resource library.
    library = nullptr;
  }
}

std::u16string CMLangTxt::GetString(UINT id) const {
  std::u16string text;
  GetString(text, id);
  return text;
}

void CMLangTxt::LoadGlobalTexts() {
  // Clearing the old choice first means that a failed lookup below leaves the handle null, which
  // selects the own table.
  FreeResourceLibrary();
  char16_t path[MAX_PATH] = {};
  if (GetLocalizedFilePath(path, u"DsRes.dll")) {
    resourceLibrary_.store(LoadModuleTrusted(path));
  }
  // Runs after the library is stored, since GetString decides by that handle where each text comes
  // from.
  for (const GlobalText& entry : kGlobalTexts) GetString(*entry.text, entry.id);
}

CMLangTxt& GetLangText() { return g_langText; }

bool GetLocalizedFilePath(LPWSTR out, LPCWSTR name) {
  if (out == nullptr) return false;
  // Emptied before the remaining checks, so that each later failure leaves a valid empty text
  // behind.
  out[0] = 0;
  if (name == nullptr) return false;
  const std::u16string folder = CurrentLanguageFolder();
  if (folder.empty()) return false;
  const std::u16string path = JoinPath(JoinPath(folder, u"deepscan"), name);
  // Keeps one place for the terminator: a path of 300 characters is cut to 259, and the comparison
  // of lengths at the end then answers false.
  const std::size_t copied = std::min<std::size_t>(path.size(), MAX_PATH - 1);
  path.copy(out, copied);
  out[copied] = 0;
  return copied == path.size();
}

bool RegisterOwnStringTable(HMODULE module) {
  return winsim::RegisterModuleStrings(module, kOwnStringTableLanguage, OwnStringTable());
}

}  // namespace pellan3
