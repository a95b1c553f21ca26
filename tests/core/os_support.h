// Shared by the operating-system fact tests: a kernel image with a version resource, and a
// refresh of the process-wide facts after the machine changed.
#pragma once

#include <cstdint>
#include <string>

#include "core/OsVersion.h"
#include "core/SystemFolders.h"
#include "core/Wow64Helper.h"
#include "pebuilder/PeBuilder.h"
#include "winsim/versionres.h"

namespace pellan3::testing {

// A PE file whose version resource carries product version major.minor.build.
inline std::string KernelImage(std::uint16_t major, std::uint16_t minor, std::uint16_t build) {
  winsim::VersionFacts facts;
  facts.productVersionMS = static_cast<DWORD>(major) << 16 | minor;
  facts.productVersionLS = static_cast<DWORD>(build) << 16;
  facts.fileVersionMS = facts.productVersionMS;
  facts.fileVersionLS = facts.productVersionLS;
  pe::PeBuilder builder;
  builder.AddSection(".text", pe::Bytes(16, 0));
  builder.AddResource(pe::ResourceName::Id(16), pe::ResourceName::Id(1), 0x0409, winsim::BuildVersionResource(facts));
  const pe::Bytes image = builder.Build();
  return std::string(image.begin(), image.end());
}

// Asks every cached operating-system fact again.
inline void RefreshOsFacts() {
  CWow64Helper::Instance().Refresh();
  COSVersionCheck::Instance().Reload();
  ResetSystemFolderCaches();
}

}  // namespace pellan3::testing
