// PathAnonymizer: removes what identifies the user and the machine from a path or command line
// before it goes into a statistics record: the user's own folder under the profiles root becomes
// "%UserProfile%", the host name of a UNC path "%machinename%". The profiles root is found once per
// process (under a lock); afterwards any thread may anonymise at any time.
#pragma once

#include <string>
#include <string_view>

#include "winsim/types.h"

namespace pellan3 {

inline constexpr char16_t kUserProfileToken[] = u"%UserProfile%";
inline constexpr char16_t kMachineNameToken[] = u"%machinename%";

class PathAnonymizer {
 public:
  // ReplaceUserProfile, then ReplaceMachineName. A null text gives the empty text.
  static std::u16string Anonymize(LPCWSTR text);
  // Every "<profiles root>\<user>" whose user folder exists becomes "%UserProfile%" (the root in
  // its long or short form, any case; the user name runs to the next tab, line break, quote, ",",
  // "/", ":" or "\", or to the last space at which the folder exists). Unchanged without root.
  static std::u16string ReplaceUserProfile(std::u16string_view text);
  // Leading double quotes kept; "\\host\rest" becomes "%machinename%\rest"; any other text, and
  // "\\host" without a further "\", unchanged.
  static std::u16string ReplaceMachineName(std::u16string_view text);

  // The profiles root found at first use (long form; empty when the profile folder is unknown).
  static std::u16string ProfilesRoot();
  // Forgets the root so the next call finds it on the current machine (not while others run).
  static void ResetForTesting();
};

}  // namespace pellan3
