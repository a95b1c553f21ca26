// The reader of one answer of the master-file-table enumeration (FSCTL_ENUM_USN_DATA): the next
// start reference number in bytes 0..7, then USN_RECORD_V2 records. The answer is outside input
// (a volume's driver writes it): every length is checked before it is read. Pure functions: safe
// from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "winsim/file.h"
#include "winsim/types.h"

namespace pellan3 {

// The fields of one record that the fast path relies on.
struct UsnRecordView {
  ULONGLONG reference = 0;
  ULONGLONG parent = 0;
  LONGLONG usn = 0;
  DWORD attributes = 0;
  std::u16string name;  // copied from offset 60 (the record's name-offset field is not consulted)

  bool IsDirectory() const { return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }
};

// Walks the `size` bytes of `answer`: *nextStart = bytes 0..7, then `visit` for each record in
// order. True when every record was whole; false (after visiting the whole records before it)
// for an answer shorter than 8 bytes, a record length below 60 or past the answer's end, or a
// name length that is odd or reaches past its record.
bool WalkUsnAnswer(const void* answer, std::size_t size, ULONGLONG* nextStart,
                   const std::function<void(const UsnRecordView&)>& visit);

}  // namespace pellan3
