/*
 * Replaces user folders under the profiles root with %UserProfile% and the host of a leading UNC
 * path with %machinename%. The root is the parent of the current user's profile folder, looked up
 * on first use and then shared by later calls through one static object. A scan runs left to right
 * over the text, and the name after each root found is checked on disk before it is replaced. Text
 * that does not qualify is copied through as it stands.
 */
#include "report/PathAnonymiser.h"

#include <atomic>
#include <string>

#include "core/Fsapi.h"
#include "core/Locks.h"
#include "winsim/file.h"
#include "winsim/shlobj.h"
#include "winsim/strings.h"

namespace pellan3 {
namespace {

constexpr std::size_t kRootChars = 260;

// The process-wide profiles root in both forms; written once under `lock`, read freely after
// `ready` is set.
struct ProfileRoots {
  _BaseModule::CCriticalSection lock;
  std::atomic<bool> ready{false};
  std::u16string longForm;
  std::u16string shortForm;
};

ProfileRoots& Roots() {
  static ProfileRoots roots;
  return roots;
}
// Constructs the shared object during static initialisation; the lookup of the root itself still
// waits for the first EnsureInit.
[[maybe_unused]] const bool g_rootsMadeAtLoad = (Roots(), true);

// Cuts the last component off the current user's profile folder, so C:\Users\anna gives C:\Users.
// Both forms are cleared first because a reset leaves the old ones in place. Without a usable
// short form, only the long form is searched for.
void FindRoots(ProfileRoots& roots) {
  roots.longForm.clear();
  roots.shortForm.clear();
  char16_t profile[kRootChars] = {};
  if (FAILED(SHGetFolderPathW(nullptr, CSIDL_PROFILE, nullptr, SHGFP_TYPE_CURRENT, profile))) return;
  std::u16string root(profile);
  const std::size_t slash = root.find_last_of(u"\\/");
  if (slash == std::u16string::npos) return;
  root.resize(slash);
  if (root.empty()) return;
  roots.longForm = root;
  char16_t shortPath[kRootChars] = {};
  const DWORD length = GetShortPathNameW(root.c_str(), shortPath, kRootChars);
  // GetShortPathNameW returns 0 on failure and the needed size when the buffer is too small;
  // neither leaves a usable path.
  if (length == 0 || length >= kRootChars) return;
  if (winsim::EqualsNoCase(shortPath, root)) return;
  roots.shortForm = shortPath;
}

// Double-checked: the acquire load pairs with the release store, so a thread that sees `ready`
// also sees the finished strings. The second test under the lock stops a waiting thread from
// searching again.
const ProfileRoots& EnsureInit() {
  ProfileRoots& roots = Roots();
  if (roots.ready.load(std::memory_order_acquire)) return roots;
  _BaseModule::CAutoLocker hold(&roots.lock);
  if (!roots.ready.load(std::memory_order_relaxed)) {
    FindRoots(roots);
    roots.ready.store(true, std::memory_order_release);
  }
  return roots;
}

// Space is left out because a user name may contain one; ReplaceUserProfile tries spaces
// separately.
bool IsDelimiter(char16_t unit) {
  switch (unit) {
    case u'\t':
    case u'\n':
    case u'\r':
    case u'"':
    case u',':
    case u'/':
    case u':':
    case u'\\':
      return true;
    default:
      return false;
  }
}

bool IsSeparator(char16_t unit) { return unit == u'\\' || unit == u'/'; }

struct RootHit {
  std::size_t position = std::u16string_view::npos;
  std::size_t length = 0;
  bool found() const { return position != std::u16string_view::npos; }
};

// The earliest occurrence (without case) of either form at or after `from`; the long form wins a tie.
RootHit FindProfileRoot(std::u16string_view text, std::size_t from, const ProfileRoots& roots) {
  RootHit hit;
  const std::size_t longAt = winsim::FindNoCase(text, roots.longForm, from);
  if (longAt != std::u16string_view::npos) hit = {longAt, roots.longForm.size()};
  if (!roots.shortForm.empty()) {
    const std::size_t shortAt = winsim::FindNoCase(text, roots.shortForm, from);
    if (shortAt != std::u16string_view::npos && (!hit.found() || shortAt < hit.position)) {
      hit = {shortAt, roots.shortForm.size()};
    }
  }
  return hit;
}

bool IsUserFolder(const std::u16string& root, std::u16string_view name) {
  const std::u16string candidate = root + u"\\" + std::u16string(name);
  return FsapiPathIsDirectory(candidate.c_str()) != FALSE;
}

bool Exists(const std::u16string& root, std::u16string_view name) {
  const std::u16string candidate = root + u"\\" + std::u16string(name);
  return FsapiPathFileExists(candidate.c_str()) != FALSE;
}

}  // namespace

// The profile step goes first because a profiles root that is itself a UNC path can only be
// matched while its host name is still there.
std::u16string PathAnonymizer::Anonymize(LPCWSTR text) {
  if (text == nullptr) return std::u16string();
  return ReplaceMachineName(ReplaceUserProfile(text));
}

// With the root C:\Users, "C:\Users\anna\a.txt" has its hit at 0 with length 8 and its name at 9
// to 13; the token is written and the scan resumes at 13, so "\a.txt" follows.
std::u16string PathAnonymizer::ReplaceUserProfile(std::u16string_view text) {
  const ProfileRoots& roots = EnsureInit();
  if (roots.longForm.empty()) return std::u16string(text);
  const std::size_t n = text.size();
  std::u16string out;
  out.reserve(n);
  std::size_t pos = 0;
  while (pos < n) {
    const RootHit hit = FindProfileRoot(text, pos, roots);
    if (!hit.found()) break;
    out += text.substr(pos, hit.position - pos);
    const std::size_t afterRoot = hit.position + hit.length;
    if (afterRoot >= n) {
      out += text.substr(hit.position);
      pos = n;
      break;
    }
    // The root must end at a separator: in "C:\Users2\x" the match is only the start of a longer
    // name, so it is copied and the search goes on behind it.
    if (!IsSeparator(text[afterRoot])) {
      out += text.substr(hit.position, hit.length);
      pos = afterRoot;
      continue;
    }
    std::size_t nameStart = afterRoot;
    while (nameStart < n && IsSeparator(text[nameStart])) ++nameStart;
    if (nameStart == n) {
      out += text.substr(hit.position);
      pos = n;
      break;
    }
    std::size_t nameEnd = nameStart;
    while (nameEnd < n && !IsDelimiter(text[nameEnd])) ++nameEnd;
    const std::u16string_view name = text.substr(nameStart, nameEnd - nameStart);
    // The folder is looked up under the long form even when the short form matched, as both name
    // the same directory.
    if (!name.empty() && IsUserFolder(roots.longForm, name)) {
      out += kUserProfileToken;
      pos = nameEnd;
      continue;
    }
    // Something that exists but is not a directory, such as a file directly under the root, is
    // kept with its path.
    if (!name.empty() && Exists(roots.longForm, name)) {
      out += text.substr(hit.position, nameEnd - hit.position);
      pos = nameEnd;
      continue;
    }
    // The name may run on past the user folder (a command line's switches after a space): try
    // every space, and stop before the next root so that it is looked at on its own.
    const RootHit next = FindProfileRoot(text, nameStart, roots);
    std::size_t i = nameStart;
    for (;;) {
      if (i == n || IsDelimiter(text[i])) {
        out += text.substr(hit.position, i - hit.position);
        break;
      }
      if (next.found() && i == next.position) {
        if (IsUserFolder(roots.longForm, text.substr(nameStart, i - nameStart))) {
          out += kUserProfileToken;
        } else {
          out += text.substr(hit.position, i - hit.position);
        }
        break;
      }
      // Spaces are tried from left to right and the first match ends the search. In "C:\Users\anna
      // -s" the whole "anna -s" is no folder, but "anna" at the space is, which gives
      // "%UserProfile% -s".
      if (text[i] == u' ' && IsUserFolder(roots.longForm, text.substr(nameStart, i - nameStart))) {
        out += kUserProfileToken;
        break;
      }
      ++i;
    }
    // The character at `i` is not consumed; the next round or the final append copies it.
    pos = i;
  }
  if (pos < n) out += text.substr(pos);
  return out;
}

std::u16string PathAnonymizer::ReplaceMachineName(std::u16string_view text) {
  std::size_t quotes = 0;
  while (quotes < text.size() && text[quotes] == u'"') ++quotes;
  const std::u16string_view rest = text.substr(quotes);
  if (rest.size() < 2 || rest[0] != u'\\' || rest[1] != u'\\') return std::u16string(text);
  // Searching from index 2 skips the two leading backslashes. For "\\pc7\share" the hit is at 5,
  // and "\share" is kept behind the token.
  const std::size_t share = rest.find(u'\\', 2);
  if (share == std::u16string_view::npos) return std::u16string(text);
  std::u16string out(text.substr(0, quotes));
  out += kMachineNameToken;
  out += rest.substr(share);
  return out;
}

std::u16string PathAnonymizer::ProfilesRoot() { return EnsureInit().longForm; }

void PathAnonymizer::ResetForTesting() {
  ProfileRoots& roots = Roots();
  _BaseModule::CAutoLocker hold(&roots.lock);
  roots.ready.store(false, std::memory_order_release);
}

}  // namespace pellan3
