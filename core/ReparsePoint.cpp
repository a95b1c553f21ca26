/*
 * Reads the raw reparse data of a path and turns it into a target text. The tag at the start of
 * the data decides the route: the path itself, the stored substitute name, or failure. A name
 * found this way is then expanded to its long form where the file system can do so.
 */
#include "core/ReparsePoint.h"

#include <cstddef>
#include <vector>

#include "core/Fsapi.h"
#include "winsim/file.h"

namespace pellan3 {
namespace {

constexpr DWORD kLongPathCapacity = 66560;

// Where the four name words (substitute offset, substitute length, print offset, print length;
// bytes relative to the path buffer) and the path buffers lie in the control's answer.
constexpr std::size_t kNameWordsOffset = REPARSE_DATA_BUFFER_HEADER_SIZE;
constexpr std::size_t kMountPointPathBuffer =
    offsetof(REPARSE_DATA_BUFFER, MountPointReparseBuffer.PathBuffer);
constexpr std::size_t kSymbolicLinkPathBuffer =
    offsetof(REPARSE_DATA_BUFFER, SymbolicLinkReparseBuffer.PathBuffer);
// Eight header bytes and four 16-bit name words make 16; a symbolic link has a 32-bit flags field
// after the words, which makes 20.
static_assert(kMountPointPathBuffer == 16 && kSymbolicLinkPathBuffer == 20);

std::uint32_t ReadU32(const BYTE* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::uint16_t ReadU16(const BYTE* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

// The substitute name of a symbolic link or mount point, read only within the `returned` bytes.
bool SubstituteName(const BYTE* data, std::size_t returned, std::size_t pathBuffer, std::u16string& name) {
  // Also covers the two name words read next, since they lie in front of the path buffer.
  if (returned < pathBuffer) return false;
  const std::size_t offset = ReadU16(data + kNameWordsOffset);
  const std::size_t length = ReadU16(data + kNameWordsOffset + 2);
  if (offset % 2 != 0 || length % 2 != 0) return false;
  // For a mount point with offset 0 and length 40, at least 16 + 0 + 40 = 56 returned bytes are
  // needed. Both words are at most 65535, so the sum cannot wrap.
  if (pathBuffer + offset + length > returned) return false;
  const BYTE* text = data + pathBuffer + offset;
  name.resize(length / 2);
  for (std::size_t i = 0; i < name.size(); ++i) name[i] = static_cast<char16_t>(ReadU16(text + 2 * i));
  return true;
}

}  // namespace

bool GetReparsePointTarget(LPCWSTR path, std::u16string& target, bool* isLink) {
  if (isLink != nullptr) *isLink = false;
  if (path == nullptr) return false;
  // FILE_FLAG_BACKUP_SEMANTICS is what lets a directory be opened, and a mount point is one.
  FsapiHandleHolder file(FsapiCreateFile(path, FILE_READ_EA, 0, nullptr, OPEN_EXISTING,
                                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) return false;

  std::vector<BYTE> data(MAXIMUM_REPARSE_DATA_BUFFER_SIZE, 0);
  DWORD returned = 0;
  if (!DeviceIoControl(file.get(), FSCTL_GET_REPARSE_POINT, nullptr, 0, data.data(),
                       static_cast<DWORD>(data.size()), &returned, nullptr)) {
    return false;
  }
  // The tag takes the first four bytes; the name fields get their own length check in
  // SubstituteName.
  if (returned > data.size() || returned < 4) return false;
  const DWORD tag = ReadU32(data.data());

  std::u16string answer;
  if (!IsReparseTagNameSurrogate(tag)) {
    answer = path;
  } else if (tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT) {
    const std::size_t pathBuffer =
        tag == IO_REPARSE_TAG_SYMLINK ? kSymbolicLinkPathBuffer : kMountPointPathBuffer;
    if (!SubstituteName(data.data(), returned, pathBuffer, answer)) return false;
    if (isLink != nullptr) *isLink = true;
  } else {
    return false;
  }

  std::vector<char16_t> longPath(kLongPathCapacity);
  const DWORD length = GetLongPathNameW(answer.c_str(), longPath.data(), kLongPathCapacity);
  // The call gives 0 on failure and the needed size when the buffer is too small; in both cases
  // the answer stays as it was read.
  if (length >= 1 && length < kLongPathCapacity) answer.assign(longPath.data(), length);
  // Assigned only here, so a false result leaves the caller's text unchanged.
  target = std::move(answer);
  return true;
}

}  // namespace pellan3
