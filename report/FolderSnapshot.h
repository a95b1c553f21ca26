// FolderSnapshot: a short picture of the folder a reported file lies in (how many neighbouring
// files and folders, the names, sizes and creation times of the most telling ones, the folder's
// own creation time), written as tags for a rule-log line or as fields for a query text. Well-known
// system folders are never pictured. A snapshot object belongs to one call; the process-wide
// system folder list is built once under its own lock and only read afterwards.
#pragma once

#include <string>
#include <vector>

#include "winsim/types.h"

namespace pellan3 {

// Output styles of FolderSnapshot::Build.
inline constexpr DWORD kSnapshotTagged = 0;  // "<dsfc=%d><dsdc=%d>..."
inline constexpr DWORD kSnapshotFields = 1;  // "dsfc:%d||dsdc:%d||..."

// One collected directory entry.
struct FolderEntry {
  std::u16string name;
  ULONGLONG size = 0;  // 0 for folders
  FILETIME created{};  // zero when the find data gave none
  LONG order = 0;      // 0 unless the extension is known
};

// The creation time as local time "%04d%02d%02d%02d%02d%02d"; the empty text when a conversion fails.
std::u16string FormatFileTimeCompact(const FILETIME& time);

class FolderSnapshot {
 public:
  // Counts 0, list limits 5, entry limit 20, lists empty.
  FolderSnapshot();
  ~FolderSnapshot();
  FolderSnapshot(const FolderSnapshot&) = delete;
  FolderSnapshot& operator=(const FolderSnapshot&) = delete;

  // Writes the snapshot of the folder of `filePath` into *out (replacing it) in `style`. Leaves
  // *out untouched (answer false) when the configured entry limit is 0, the path holds no "\" or
  // "/", or the folder is a system folder; true when it wrote. File and folder names are cleaned
  // like other free text ("<", ">", "|" and ":" become spaces; "#" too, which ends an entry).
  bool Build(LPCWSTR filePath, std::u16string* out, DWORD style);

  // 1 for a null path or a folder of the system folder list (short names expanded, "/" and "\\\\"
  // normalised, case ignored; the folder ends in its separator); else 0.
  static int IsSystemFolder(LPCWSTR folderPath);
  // Builds the process-wide system folder list once (later calls do nothing).
  static void BuildSystemFolderList();
  // The built list (tests and diagnostics).
  static std::vector<std::u16string> SystemFolders();
  // Forgets the list so the next test builds it from the current machine (not while others read).
  static void ResetSystemFolderListForTesting();

  // Sets the entry's order value from the extension after the last "." of its name: the
  // configured extension order when it lists the extension, else the built-in table (".exe" 100
  // down to ".vbe" 93). 1 when a value was found, else 0 (order 0).
  static int ClassifyByExtension(FolderEntry* entry);
  // The short form of a name ("#" already replaced by the caller or not): a folder name of 64 or
  // more characters becomes its first 62 and "~1"; a file name of 68 or more becomes the first 62
  // of its base, "~1" and the extension with its dot when the base is longer than 62, or its first
  // 62 and "~1" when it has no "."; other names stay whole. "#" becomes a space in every case.
  static std::u16string ShortenName(std::u16string_view name, bool isFile);

  // What the last Build collected.
  DWORD FileCount() const { return fileCount_; }
  DWORD FolderCount() const { return folderCount_; }

 private:
  DWORD entryLimit_ = 20;
  DWORD folderCount_ = 0;
  DWORD fileCount_ = 0;
  DWORD fileListLimit_ = 5;
  DWORD folderListLimit_ = 5;
  std::vector<FolderEntry> files_;
  std::vector<FolderEntry> folders_;
};

}  // namespace pellan3
