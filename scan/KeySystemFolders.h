// CKeyPaths: the ordered list of key system folders that the file-path enumerator walks for the
// target "key_path". The list is built afresh for every use from the machine's Windows and system
// folders and the WOW64 fact. One object belongs to one thread at a time; distinct objects may be
// used from any threads.
#pragma once

#include <string>
#include <vector>

namespace pellan3 {

class CKeyPaths {
 public:
  CKeyPaths() = default;
  virtual ~CKeyPaths() = default;
  CKeyPaths(const CKeyPaths&) = delete;
  CKeyPaths& operator=(const CKeyPaths&) = delete;

  // Empties the list and fills it with the key folders in their fixed order (full paths without a
  // trailing backslash; no folder is tested for existence). `realSysNative` (the enumerator's
  // "generic.scan_real_sysnative") matters only in a WOW64 process: off, the 64-bit folders are
  // reached through the SysNative alias; on, by their plain System32 paths as well. A 32-bit
  // Windows gives 11 folders, a 64-bit one 15 (switch off) or 17 (switch on).
  void Build(bool realSysNative);

  // True with `out` holding entry `index`; false (out untouched) for a negative index or one not
  // below the number of entries.
  bool Next(int index, std::u16string& out) const;

  // The number of entries of the last Build (0 before any).
  std::size_t Count() const { return folders_.size(); }

 private:
  std::vector<std::u16string> folders_;
};

}  // namespace pellan3
