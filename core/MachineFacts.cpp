#include "core/MachineFacts.h"

#include "core/FsapiBinding.h"
#include "core/OsVersion.h"
#include "core/SystemFolders.h"
#include "core/Wow64Helper.h"

namespace pellan3::testing {

void ForgetMachineFacts() {
  // The version's kernel-file path depends on the WOW64 fact: that goes first.
  CWow64Helper::Instance().Refresh();
  COSVersionCheck::Instance().Forget();
  ResetSystemFolderCaches();
  ResetAccessLayer();
}

}  // namespace pellan3::testing
