// CProcessTree: the running processes (image path and loaded modules of each) as the loader
// library reports them, built once per process; and the process-file step of the "key_path"
// target, which collects the image files and modules of the running processes without the
// system files the mis-kill functions know and the modules loaded into every process.
// The tree is built only while the real-time monitor answers, or up to the speed-up loader's
// process; otherwise it stays empty.
// Thread-safety: Build and Clear hold the tree's lock; GetEntries reads without it (the tree no
// longer changes once built). The collection runs on the enumerator's thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/Locks.h"
#include "core/WideText.h"
#include "scan/MisKillBinding.h"
#include "scan/ProcessLibrary.h"
#include "winsim/types.h"

namespace pellan3 {

class CPublicLoadDll;

struct ProcessEntry {
  std::u16string imagePath;
  NoCaseStringSet modules;
};

class CProcessTree {
 public:
  CProcessTree() = default;
  virtual ~CProcessTree();
  CProcessTree(const CProcessTree&) = delete;
  CProcessTree& operator=(const CProcessTree&) = delete;

  static CProcessTree& Instance();

  // 1 when the tree may be used, else 0; runs once (later calls answer the stored outcome).
  DWORD Build();
  void Clear();
  // Appends the entries in the library's order (owned by the tree): their number.
  std::size_t GetEntries(std::vector<const ProcessEntry*>& out) const;

 private:
  void Enumerate(bool monitorAnswers, bool* loaderFound);

  std::vector<std::unique_ptr<ProcessEntry>> entries_;
  CPslApiHelper library_;
  _BaseModule::CCriticalSection lock_;
  bool built_ = false;
  DWORD outcome_ = 0;
};

// Whether the real-time monitor's window ("ZorShieldMonClass") answers message 0x3CFA (0, 0x1A1)
// with exactly 1 within a second.
bool QueryMonitorWindow();
// Whether `path` is the speed-up loader: "AppDepot\\zorspeedld.exe" beside the folder of the
// program that "App Paths\\zorsafe.exe" names (without regard to case); false when unknown.
bool IsSpeedLoaderPath(const std::u16string& path);

// The step's binding of the mis-kill functions (EnumProcessFilesBegin loads nothing yet;
// EnumProcessFilesEnd closes it).
std::unique_ptr<MisKillBinding> EnumProcessFilesBegin();
void EnumProcessFilesEnd(std::unique_ptr<MisKillBinding> binding);

// The image files and modules of the running processes into `out` (ordered without case, no
// duplicates): 1 when at least one was collected, else 0. Nothing on a WOW64 process, without the
// mis-kill functions or when they fail their probe, or when the tree may not be used. `tree` and
// `common` default to the process-wide ones.
DWORD CollectRunningProcessFiles(MisKillBinding& binding, std::vector<std::u16string>& out);
DWORD CollectRunningProcessFiles(MisKillBinding& binding, CProcessTree& tree, CPublicLoadDll& common,
                                 std::vector<std::u16string>& out);

}  // namespace pellan3
