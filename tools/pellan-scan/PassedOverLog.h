// PassedOverLog: the host program's account of what a scan did not read: entries that could not
// be read, special files (FIFOs, sockets, devices), links not followed because they lead outside
// the named paths, package members the package caps left unread or whose data could not be read
// or written out, and packages that could not be opened or broke off part-way. Each entry is
// named on standard error as it is recorded; the counts per reason give the summary lines. Safe from any thread (the library reports from its own).
#pragma once

#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "pellan3/PassedOver.h"

namespace pellan3::host {

class PassedOverLog {
 public:
  enum class Reason { kUnreadable, kSpecialFile, kLinkNotFollowed, kOverPackageCap, kPackageMemberUnreadable, kPackageUnreadable };

  explicit PassedOverLog(std::FILE* out = stderr) : out_(out) {}
  PassedOverLog(const PassedOverLog&) = delete;
  PassedOverLog& operator=(const PassedOverLog&) = delete;

  // Counts the entry and names it: "cannot read: permission denied: PATH", "special file, not
  // read: PATH", "link not followed: DETAIL: PATH", "package member not read: DETAIL:
  // PACKAGE=>MEMBER" (a cap or an unread member), "package not read whole: DETAIL: PACKAGE"
  // (an empty detail is left out). `path` and `detail` come in their printed
  // form (ShownPath.h).
  void Record(Reason reason, const std::string& path, const std::string& detail);
  // Records the library's notice of a passed-over entry (its error told in words, its paths shown
  // as ShownPath shows them).
  void RecordNotice(const PassedOverNotice& notice);

  unsigned Count(Reason reason) const;
  // The packages some part of which was not read (each counted once).
  unsigned PackagesNotReadWhole() const;
  // One line per reason that occurred, e.g. "2 entries could not be read" or "1 package not
  // read whole" (packages counted once however many of their members were left unread, and
  // whatever the reasons); none
  // when nothing was passed over.
  std::vector<std::string> SummaryLines() const;

  // The words for a Windows error of a failed read ("permission denied", ...).
  static std::string ErrorText(unsigned long error);

 private:
  std::FILE* out_;
  mutable std::mutex lock_;
  unsigned counts_[6] = {};
  std::set<std::string> partlyReadPackages_;  // printed forms
};

}  // namespace pellan3::host
