/*
 * Counts and prints what a scan left unread, then condenses it into summary lines. Library notices
 * enter through RecordNotice, which puts paths and errors into words and hands them to Record; the
 * host may also call Record directly. Package notices additionally put the package's path in a
 * set, so the summary takes packages from the set and the other reasons from their counters. One
 * mutex guards the counters, the set and the output, and a method holding it must not call another
 * that takes it.
 */
#include "PassedOverLog.h"

#include "ShownPath.h"
#include "pellan3/PackageEnumerator.h"
#include "winsim/error.h"

namespace pellan3::host {
namespace {

// Two reasons share a prefix; the detail printed after it tells a cap from a read failure.
const char* Prefix(PassedOverLog::Reason reason) {
  switch (reason) {
    case PassedOverLog::Reason::kUnreadable:
      return "cannot read";
    case PassedOverLog::Reason::kSpecialFile:
      return "special file, not read";
    case PassedOverLog::Reason::kLinkNotFollowed:
      return "link not followed";
    case PassedOverLog::Reason::kOverPackageCap:
    case PassedOverLog::Reason::kPackageMemberUnreadable:
      return "package member not read";
    case PassedOverLog::Reason::kPackageUnreadable:
      return "package not read whole";
  }
  return "passed over";
}

std::string Plural(unsigned count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

std::string Shown(const char16_t* path) { return path != nullptr ? ShownPath(path) : std::string(); }

// Which cap left a package member unread, from the notice's error.
std::string CapText(unsigned long error) {
  // The shifts turn byte limits into whole MiB and GiB, rounding down: a limit of 1.5 GiB would
  // read as 1.
  switch (error) {
    case 223:
      return "over the " + std::to_string(kPackageMemberLimit >> 20) + " MiB member cap";
    case 234:
      return "over the " + std::to_string(kPackageMemberCountLimit) + "-entry cap, as is every entry after it";
    case 39:
      return "over the " + std::to_string(kPackageExtractLimit >> 30) + " GiB extraction cap, as is every member after it";
    default:
      return "over a package cap (error " + std::to_string(error) + ")";
  }
}

constexpr unsigned long kDamagedError = 1392;  // ERROR_FILE_CORRUPT: the content breaks its format

// Why a package member's data was not read, from the notice's error.
std::string UnreadMemberText(unsigned long error) {
  // Tested before ErrorText, which has no words for this code and would give only "error 1392".
  if (error == kDamagedError) return "its data is damaged";
  return "it could not be read or written out: " + PassedOverLog::ErrorText(error);
}

// Why a package was not read to its end, from the notice's error.
std::string UnreadPackageText(unsigned long error) {
  if (error == kDamagedError) return "it is damaged, no member after the damage was read";
  return "it could not be read: " + PassedOverLog::ErrorText(error);
}

}  // namespace

void PassedOverLog::Record(Reason reason, const std::string& path, const std::string& detail) {
  std::lock_guard<std::mutex> hold(lock_);
  // The enum value is the index, so counts_ needs a slot for each Reason. Counting, printing and
  // flushing under one lock keeps lines from several threads whole.
  ++counts_[static_cast<int>(reason)];
  if (detail.empty())
    std::fprintf(out_, "%s: %s\n", Prefix(reason), path.c_str());
  else
    std::fprintf(out_, "%s: %s: %s\n", Prefix(reason), detail.c_str(), path.c_str());
  std::fflush(out_);
}

void PassedOverLog::RecordNotice(const PassedOverNotice& notice) {
  // Drops, uncounted, a notice smaller than the structure known here before any other field is
  // read; a larger one is accepted.
  if (notice.size < sizeof(PassedOverNotice)) return;
  const std::string path = Shown(notice.path);
  switch (notice.reason) {
    case PassedOverReason::kUnreadable:
      Record(Reason::kUnreadable, path, ErrorText(notice.error));
      break;
    case PassedOverReason::kSpecialFile:
      Record(Reason::kSpecialFile, path, "");
      break;
    case PassedOverReason::kLinkNotFollowed:
      Record(Reason::kLinkNotFollowed, path, "it leads outside the named paths, to " + Shown(notice.target));
      break;
    case PassedOverReason::kOverPackageCap:
    case PassedOverReason::kPackageMemberUnreadable: {
      // The package by the path the user knows, the member by its name inside it.
      const std::u16string member = notice.member != nullptr ? notice.member : u"";
      const bool capped = notice.reason == PassedOverReason::kOverPackageCap;
      Record(capped ? Reason::kOverPackageCap : Reason::kPackageMemberUnreadable, path + "=>" + LineText(member),
             capped ? CapText(notice.error) : UnreadMemberText(notice.error));
      // Taken only now because Record locks the same non-recursive mutex; holding it across that
      // call would deadlock.
      std::lock_guard<std::mutex> hold(lock_);
      // Keyed by the printed package path: three unread members of one package add three to the
      // counters but one entry here.
      partlyReadPackages_.insert(path);
      break;
    }
    case PassedOverReason::kPackageUnreadable: {
      Record(Reason::kPackageUnreadable, path, UnreadPackageText(notice.error));
      std::lock_guard<std::mutex> hold(lock_);
      partlyReadPackages_.insert(path);
      break;
    }
  }
}

// For the two package member reasons this is a number of members, not of packages.
unsigned PassedOverLog::Count(Reason reason) const {
  std::lock_guard<std::mutex> hold(lock_);
  return counts_[static_cast<int>(reason)];
}

unsigned PassedOverLog::PackagesNotReadWhole() const {
  std::lock_guard<std::mutex> hold(lock_);
  return static_cast<unsigned>(partlyReadPackages_.size());
}

// Reads the set directly, as calling PackagesNotReadWhole would take the held lock again. One
// unreadable file and three unread members of one package give "1 entry could not be read" and "1
// package not read whole"; a zero count gives no line.
std::vector<std::string> PassedOverLog::SummaryLines() const {
  std::lock_guard<std::mutex> hold(lock_);
  std::vector<std::string> lines;
  if (unsigned n = counts_[static_cast<int>(Reason::kUnreadable)])
    lines.push_back(Plural(n, "entry", "entries") + " could not be read");
  if (unsigned n = counts_[static_cast<int>(Reason::kSpecialFile)])
    lines.push_back(Plural(n, "special file", "special files") + " passed over");
  if (unsigned n = counts_[static_cast<int>(Reason::kLinkNotFollowed)])
    lines.push_back(Plural(n, "link", "links") + " not followed");
  if (!partlyReadPackages_.empty())
    lines.push_back(Plural(static_cast<unsigned>(partlyReadPackages_.size()), "package", "packages") + " not read whole");
  return lines;
}

std::string PassedOverLog::ErrorText(unsigned long error) {
  switch (error) {
    case ERROR_ACCESS_DENIED:
      return "permission denied";
    case ERROR_SHARING_VIOLATION:
      return "in use by another process";
    case ERROR_FILENAME_EXCED_RANGE:
      return "name too long";
    case ERROR_INVALID_FUNCTION:
      return "not a regular file";
    default:
      return "error " + std::to_string(error);
  }
}

}  // namespace pellan3::host
