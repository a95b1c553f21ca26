// CFsapiFindFile: a find-file cursor over the low-level access layer (the access library's search
// when it is bound, the system's otherwise), keeping the searched folder so that each entry's full
// path can be given. One cursor belongs to one thread.
#pragma once

#include <string>

#include "winsim/file.h"
#include "winsim/types.h"

namespace pellan3 {

class CFsapiFindFile {
 public:
  CFsapiFindFile() = default;
  ~CFsapiFindFile();
  CFsapiFindFile(const CFsapiFindFile&) = delete;
  CFsapiFindFile& operator=(const CFsapiFindFile&) = delete;

  // Closes a previous search and starts one for `pattern` ("*.*" when null); the root becomes the
  // text before the pattern's last '\\' or '/'. True when a first entry was found; false when
  // nothing matches or the search cannot start (the system's last error tells why).
  bool FindFile(LPCWSTR pattern);
  // Moves to the next entry: true when there is one; false at the end (the search stays open
  // until Close or the next FindFile).
  bool FindNextFile();
  // The current entry's name; the empty text when nothing is found.
  std::u16string GetFileName() const;
  // Root, '\\' (unless the root ends with '\\' or '/') and the current name.
  std::u16string GetFilePath() const;
  // The current entry is a directory named "." or "..".
  bool IsDots() const;
  bool IsDirectory() const;
  DWORD Attributes() const { return found_ ? data_.dwFileAttributes : 0; }
  const WIN32_FIND_DATAW& Data() const { return data_; }
  // Ends the search and empties the root; nothing happens when none is open.
  void Close();

 private:
  WIN32_FIND_DATAW data_{};
  std::u16string root_;
  HANDLE find_ = INVALID_HANDLE_VALUE;
  bool found_ = false;
};

}  // namespace pellan3
