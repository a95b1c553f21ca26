/*
 * Builds mutexes shared between processes from fcntl byte locks on one small file per name. Attach
 * turns a key into a file name, decides under a folder-wide guard whether the name is alive, and
 * returns an object that keeps the descriptor and a shared lock for its whole life. TryTake and
 * Give then work on that descriptor alone: a lock on one byte decides who owns, and a stored state
 * character tells the next owner how the last one ended. Closing the descriptor in the destructor
 * gives up the name.
 */
#include "named_objects.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "machine_state.h"
#include "winsim/machine.h"
#include "winsim/utf.h"

namespace winsim::internal {
namespace {

// Bytes 0 and 1 serve only as lock ranges and their contents are never read; bytes 2 and 3 hold
// real data. Every process sharing a machine folder must agree on this layout.
constexpr off_t kExistsByte = 0;
constexpr off_t kOwnerByte = 1;
constexpr off_t kStateByte = 2;
constexpr off_t kAllowedByte = 3;
constexpr char kOwned = 'O';
constexpr char kFree = 'F';

constexpr std::u16string_view kLocalPrefix = u"Local\\";
constexpr std::u16string_view kGlobalPrefix = u"Global\\";

// Locks or unlocks a single byte. A call interrupted by a signal is retried; without `wait`, false
// covers both a byte held elsewhere and any other failure.
bool Lock(int fd, short type, off_t start, bool wait) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = 1;
  for (;;) {
    if (fcntl(fd, wait ? F_SETLKW : F_SETLK, &lock) == 0) return true;
    if (errno != EINTR) return false;
  }
}

// Whether another process holds a lock on the byte that conflicts with an exclusive one.
bool OtherProcessHolds(int fd, off_t start) {
  // F_GETLK takes nothing: it overwrites the struct with a conflicting lock, or sets l_type to
  // F_UNLCK when there is none. Locks of the calling process are not reported.
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = 1;
  if (fcntl(fd, F_GETLK, &lock) != 0) return false;
  return lock.l_type != F_UNLCK;
}

// A file too short to have a state byte reads as free, so a new file never looks abandoned.
char ReadState(int fd) {
  char state = kFree;
  if (pread(fd, &state, 1, kStateByte) != 1) return kFree;
  return state;
}

void WriteState(int fd, char state) { (void)!pwrite(fd, &state, 1, kStateByte); }

// A file name for the key: its UTF-8 bytes in hexadecimal, or a hash of them when that would be
// too long for one file name.
std::string FileNameOf(const std::u16string& key) {
  // The prefix picks the family and is left out of the encoded part: "Global\A" gives "mutex-g-41"
  // and plain "A" gives "mutex-s-41".
  const bool global = key.compare(0, kGlobalPrefix.size(), kGlobalPrefix) == 0;
  const std::string bytes = Utf16ToUtf8(global ? key.substr(kGlobalPrefix.size()) : key);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name = global ? "mutex-g-" : "mutex-s-";
  // 100 bytes become 200 digits, which with the 8-character prefix stays below the usual 255-byte
  // limit for a file name.
  if (bytes.size() <= 100) {
    for (unsigned char c : bytes) {
      name += kHex[c >> 4];
      name += kHex[c & 15];
    }
    return name;
  }
  std::uint64_t hash = 1469598103934665603ull;
  for (unsigned char c : bytes) hash = (hash ^ c) * 1099511628211ull;
  // "h" is no hexadecimal digit, so a hashed name cannot equal a spelled-out one.
  name += "h";
  for (int shift = 60; shift >= 0; shift -= 4) name += kHex[(hash >> shift) & 15];
  return name + "-" + std::to_string(bytes.size());
}

// Serialises creating and opening names between processes; the in-process name table lock is
// held around it, so threads of one process never meet here.
class NamesGuard {
 public:
  // A failed open or lock leaves fd_ at -1, which ok() reports.
  explicit NamesGuard(const std::string& folder) {
    fd_ = open((folder + "/.names").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ >= 0 && !Lock(fd_, F_WRLCK, 0, true)) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~NamesGuard() {
    if (fd_ >= 0) close(fd_);  // closing drops the lock
  }
  NamesGuard(const NamesGuard&) = delete;
  NamesGuard& operator=(const NamesGuard&) = delete;
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace

std::u16string ObjectNameKey(const std::u16string& name) {
  if (name.compare(0, kLocalPrefix.size(), kLocalPrefix) == 0) return name.substr(kLocalPrefix.size());
  return name;
}

std::unique_ptr<MachineMutex> MachineMutex::Attach(const std::u16string& key, bool create, bool* existed,
                                                   DWORD* error) {
  *existed = false;
  *error = ERROR_SUCCESS;
  EnsureMachine();
  const std::string root = MachineRoot();
  if (root.empty()) return nullptr;
  const std::string folder = root + "/objects";
  mkdir(folder.c_str(), 0777);
  NamesGuard guard(folder);
  if (!guard.ok()) {
    *error = ERROR_ACCESS_DENIED;
    return nullptr;
  }
  const std::string path = folder + "/" + FileNameOf(key);
  // Opened without truncation, because the state and identity bytes of a live mutex must survive
  // another process joining.
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0666);
  if (fd < 0) {
    *error = errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
    return nullptr;
  }
  *existed = OtherProcessHolds(fd, kExistsByte);
  // Files stay on disk after their users end, so a successful open proves nothing; only a lock
  // held by another process makes the name exist.
  if (!*existed && !create) {
    close(fd);
    *error = ERROR_FILE_NOT_FOUND;
    return nullptr;
  }
  // Nobody has it open: whatever an ended process left in the file is forgotten.
  if (!*existed) {
    WriteState(fd, kFree);
    const char all = static_cast<char>('@' + 0xF);
    (void)!pwrite(fd, &all, 1, kAllowedByte);
  }
  // Taken before the guard is released, so no other process can test the name between the check
  // above and this lock and take it for unused.
  if (!Lock(fd, F_RDLCK, kExistsByte, false)) {
    close(fd);
    *error = ERROR_ACCESS_DENIED;
    return nullptr;
  }
  return std::unique_ptr<MachineMutex>(new MachineMutex(fd));
}

void MachineMutex::SetAllowedIdentities(unsigned mask) {
  // The mask is stored as a printable character: 0x5 becomes 'E', 0xF becomes 'O'.
  const char value = static_cast<char>('@' + (mask & 0xF));
  (void)!pwrite(fd_, &value, 1, kAllowedByte);
}

unsigned MachineMutex::AllowedIdentities() const {
  char value = 0;
  // A missing byte or one outside '@' to 'O' admits all four identity bits.
  if (pread(fd_, &value, 1, kAllowedByte) != 1 || value < '@' || value > '@' + 0xF) return 0xF;
  return static_cast<unsigned>(value - '@');
}

MachineMutex::~MachineMutex() {
  if (held_) Give(false);
  close(fd_);
}

bool MachineMutex::TryTake(bool* abandoned) {
  *abandoned = false;
  // Ownership is not counted here: taking again while held succeeds, and a single Give releases
  // it.
  if (held_) return true;
  if (!Lock(fd_, F_WRLCK, kOwnerByte, false)) return false;
  *abandoned = ReadState(fd_) == kOwned;
  // Written only after the old state was read, and left in place while owning, so a process that
  // dies here leaves 'O' behind for the next owner to find.
  WriteState(fd_, kOwned);
  held_ = true;
  return true;
}

void MachineMutex::Give(bool abandoned) {
  if (!held_) return;
  // The state must be written before the unlock; afterwards a new owner may already have stored
  // its own 'O', which this write would erase.
  if (!abandoned) WriteState(fd_, kFree);
  Lock(fd_, F_UNLCK, kOwnerByte, false);
  held_ = false;
}

}  // namespace winsim::internal
