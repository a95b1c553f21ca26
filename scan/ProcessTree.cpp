/*
 * Lists the running processes with their modules and picks out the files that are not system
 * files. Build walks the loader library's records once, under lock_, and stores the outcome for
 * later calls; the entries are kept only if a monitor window answers or a particular program is
 * among the processes. CollectRunningProcessFiles needs the binding loaded and the tree built,
 * then filters the entries through the binding and the common-module list.
 */
#include "scan/ProcessTree.h"

#include <cstring>

#include "core/Wow64Helper.h"
#include "scan/PublicLoadDll.h"
#include "winsim/registry.h"
#include "winsim/shlwapi.h"
#include "winsim/window.h"

namespace pellan3 {
namespace {

using _BaseModule::CAutoLocker;

constexpr UINT kMonitorQuery = 0x3CFA;
constexpr LPARAM kMonitorQueryCode = 0x1A1;
constexpr UINT kMonitorTimeoutMs = 1000;
constexpr DWORD kAppPathValueBytes = 1038;
constexpr char16_t kProbePath[] = u"c:\\a.dat";

// The image path of a process record: UTF-16 from offset 8, up to its terminator or 1040 bytes.
std::u16string ImagePathOf(const BYTE* record) {
  char16_t units[kProcessImagePathBytes / 2] = {};
  // Reads up to byte 8 + 1040 = 1048 of the record, which the smallest buffer of 2092 bytes
  // covers.
  std::memcpy(units, record + kProcessImagePathAt, sizeof units);
  std::size_t length = 0;
  while (length < std::size(units) && units[length] != 0) ++length;
  return std::u16string(units, length);
}

}  // namespace

// Waits at most one second for the window, so a hung one cannot stall the scan for long. A timeout
// counts as no, as does any answer but 1.
bool QueryMonitorWindow() {
  HWND window = FindWindowW(u"ZorShieldMonClass", nullptr);
  if (window == nullptr) return false;
  DWORD_PTR answer = 0;
  return SendMessageTimeoutW(window, kMonitorQuery, 0, kMonitorQueryCode, SMTO_BLOCK, kMonitorTimeoutMs, &answer) !=
             0 &&
         answer == 1;
}

bool IsSpeedLoaderPath(const std::u16string& path) {
  char16_t program[kAppPathValueBytes / 2 + 1] = {};  // room for the value and PathAppendW's answer
  DWORD size = kAppPathValueBytes;
  if (SHGetValueW(HKEY_LOCAL_MACHINE, u"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\zorsafe.exe",
                  nullptr, nullptr, program, &size) != ERROR_SUCCESS)
    return false;
  program[std::size(program) - 1] = 0;
  // The .. drops the program's file name: C:\Dir\zorsafe.exe becomes
  // C:\Dir\AppDepot\zorspeedld.exe.
  if (!PathAppendW(program, u"..\\AppDepot\\zorspeedld.exe")) return false;
  return EqualsNoCase(path, program);
}

CProcessTree::~CProcessTree() { Clear(); }

CProcessTree& CProcessTree::Instance() {
  // Never deleted, so the reference stays valid while other statics are destroyed at exit.
  static auto* tree = new CProcessTree();
  return *tree;
}

void CProcessTree::Clear() {
  // Build calls this with lock_ already held, so the lock must let its owning thread in again.
  CAutoLocker hold(&lock_);
  entries_.clear();
}

std::size_t CProcessTree::GetEntries(std::vector<const ProcessEntry*>& out) const {
  // Appends without clearing out; the entries stay owned by the tree, and the pointers dangle
  // after Clear.
  for (const auto& entry : entries_) out.push_back(entry.get());
  return entries_.size();
}

DWORD CProcessTree::Build() {
  if (built_) return outcome_;
  CAutoLocker hold(&lock_);
  if (built_) return outcome_;
  outcome_ = 0;
  if (library_.Load()) {
    Clear();
    const bool monitorAnswers = QueryMonitorWindow();
    bool loaderFound = false;
    Enumerate(monitorAnswers, &loaderFound);
    outcome_ = monitorAnswers || loaderFound ? 1 : 0;
    if (outcome_ == 0) Clear();
  }
  // Set even when the library did not load, so a failure is not retried.
  built_ = true;
  return outcome_;
}

void CProcessTree::Enumerate(bool monitorAnswers, bool* loaderFound) {
  BYTE first[kProcessRecordDefaultSize] = {};
  BYTE* heap = nullptr;
  DWORD size = kProcessRecordDefaultSize;
  const PslHandle handle = PslFindFirstProcessGrow(library_, first, &heap, &size);
  if (handle == kPslInvalidHandle) return;
  const BYTE* record = heap != nullptr ? heap : first;
  if (heap == nullptr) size = kProcessRecordDefaultSize;
  char16_t section[kSectionBufferBytes / 2] = {};
  while (true) {
    const std::u16string image = ImagePathOf(record);
    // Finding the loader settles the outcome, so the walk stops; the loader and the processes
    // after it are not listed.
    if (!monitorAnswers && IsSpeedLoaderPath(image)) {
      *loaderFound = true;
      break;
    }
    auto entry = std::make_unique<ProcessEntry>();
    entry->imagePath = image;
    for (BOOL more = library_.FindFirstSection(handle, section); more;
         more = library_.FindNextSection(handle, section)) {
      section[std::size(section) - 1] = 0;
      entry->modules.emplace(section);
    }
    entries_.push_back(std::move(entry));
    BYTE* grown = nullptr;
    DWORD grownSize = 0;
    if (!PslFindNextProcessGrow(library_, handle, const_cast<BYTE*>(record), size, &grown, &grownSize)) break;
    if (grown != nullptr) {
      // heap is null at the first growth, which delete[] accepts; first lives on the stack and
      // must not be passed here.
      FreeProcessRecord(heap);
      heap = grown;
      record = grown;
      size = grownSize;
    }
  }
  FreeProcessRecord(heap);
  library_.FindClose(handle);
}

std::unique_ptr<MisKillBinding> EnumProcessFilesBegin() { return std::make_unique<MisKillBinding>(); }

void EnumProcessFilesEnd(std::unique_ptr<MisKillBinding> binding) {
  if (binding) binding->Close();
}

DWORD CollectRunningProcessFiles(MisKillBinding& binding, std::vector<std::u16string>& out) {
  return CollectRunningProcessFiles(binding, CProcessTree::Instance(), CPublicLoadDll::Instance(), out);
}

DWORD CollectRunningProcessFiles(MisKillBinding& binding, CProcessTree& tree, CPublicLoadDll& common,
                                 std::vector<std::u16string>& out) {
  // Emptied first, so each early return leaves no stale paths.
  out.clear();
  if (!binding.Load()) return 0;
  if (CWow64Helper::Instance().isWow64) return 0;
  if (tree.Build() == 0) return 0;
  common.Collect();
  if (binding.IsNotSystemFile(kProbePath) == E_FAIL) return 0;
  std::vector<const ProcessEntry*> entries;
  if (tree.GetEntries(entries) == 0) return 0;
  NoCaseStringSet files;
  for (const ProcessEntry* entry : entries) {
    // Both 0 and E_FAIL skip the process together with its modules; a module it shares with an
    // accepted process can still come in through that one.
    if (binding.IsNotSystemFile(entry->imagePath.c_str()) != 1) continue;
    files.insert(entry->imagePath);
    for (const std::u16string& module : entry->modules) {
      // The set lookup comes first to spare a library query for a module already taken from
      // another process.
      if (files.count(module) == 0 && binding.IsNotSystemFile(module.c_str()) == 1 && !common.Contains(module.c_str()))
        files.insert(module);
    }
  }
  out.assign(files.begin(), files.end());
  return out.empty() ? 0 : 1;
}

}  // namespace pellan3
