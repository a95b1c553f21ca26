// The access library stand-in: entries forwarding to the platform, a record of calls, and the
// device registered while the module is attached.
#include "fsapi_control.h"

#include <map>
#include <mutex>
#include <string>

#include "winsim/codepage.h"
#include "winsim/device.h"
#include "winsim/error.h"
#include "winsim/file.h"
#include "winsim/handle.h"
#include "winsim/machine.h"
#include "common/StandinRecord.h"
#include "winsim/module.h"
#include "winsim/registry.h"
#include "winsim/shlwapi.h"
#include "winsim/sysdir.h"

namespace {

// The inherited lock guards workingMode as well as the counts, so code that reads or writes the
// mode must hold it. A reset goes through the base's ResetCounts, which leaves the mode as it is.
struct CallRecord : standin::CallCounts {
  int workingMode = -1;
};
// Shared by all entries and threads of the module. DllMain gives it up on process detach, so
// nothing may keep a reference from Get() beyond that point.
standin::LazyRecord<CallRecord> g_record;
CallRecord& Record() { return g_record.Get(); }
void Log(const char* name) { Record().Log(name); }

// The fallback of 1 makes a step succeed when its key is not set. The setting is looked up again
// on each call, so a test can change an answer while the module stays loaded.
int Answer(const char* key) { return static_cast<int>(winsim::MachineSettingInt("fsapi", key, 1)); }

// A narrow path in the ANSI code page as UTF-16; empty for null.
std::u16string Wide(LPCSTR text) {
  if (text == nullptr) return {};
  // With length -1 the terminator is converted and counted too. "C:\a" gives units = 5, the second
  // call fills all 5, and the resize to 4 drops the terminator from the string's length. An empty
  // text gives 1 and ends as an empty string; 0 means the conversion failed.
  const int units = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
  if (units <= 0) return {};
  std::u16string wide(static_cast<std::size_t>(units), u'\0');
  MultiByteToWideChar(CP_ACP, 0, text, -1, wide.data(), units);
  wide.resize(static_cast<std::size_t>(units - 1));
  return wide;
}
// Keeps a null path null, so the platform call sees the same null its caller passed and not an
// empty path. The result points into `wide`, which must outlive its use.
const char16_t* WidePtr(LPCSTR text, const std::u16string& wide) { return text == nullptr ? nullptr : wide.c_str(); }

// The caller passes the value that means failure for its own return type, such as
// INVALID_HANDLE_VALUE for a find handle or 0 for a length. Result is deduced from it.
template <typename Result>
Result NotImplemented(Result failure) {
  SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return failure;
}

// What the thread's redirection was before FSTurnOffRedirection(1) turned it off.
thread_local bool t_saved = false;
// Holds a value only while t_saved is true. It is opaque, so the flag and not a null test tells
// whether there is something to revert to. Both are per thread because redirection itself is a
// per-thread state.
thread_local PVOID t_savedValue = nullptr;

}  // namespace

// Turns the entry's own name into the key that FsapiStandinCallCount looks up, so the two must be
// spelled alike. It stands first in each entry: logging after the platform call could overwrite
// the last error that the caller wants to read.
#define ENTRY(name) Log(#name)
// The temporary string made by Wide lives until the end of the full expression, which covers the
// platform call it is an argument of. Do not store the pointer in a variable: it would dangle on
// the next statement. `x` is evaluated twice, so pass a plain parameter.
#define A(x) WidePtr(x, Wide(x))

extern "C" {

// Binding entries.
int InitEngine() { ENTRY(InitEngine); return Answer("initengine"); }
int UninitEngine() { ENTRY(UninitEngine); return 1; }
int InitRegEngine() { ENTRY(InitRegEngine); return Answer("initregengine"); }
int UninitRegEngine() { ENTRY(UninitRegEngine); return 1; }
int SetupInstall() { ENTRY(SetupInstall); return 1; }
// The argument is ignored, so each value gets the answer of the "install" switch.
int Install(int) { ENTRY(Install); return Answer("install"); }
int Uninstall() { ENTRY(Uninstall); return 1; }
int JudgeVersion() { ENTRY(JudgeVersion); return Answer("judgeversion"); }

int SetFsapiWorkingMode(int mode) {
  // Logged before the lock is taken: r.lock is a std::mutex, which one thread must not lock twice,
  // so keep calls on the record's counts out of the guarded part.
  ENTRY(SetFsapiWorkingMode);
  CallRecord& r = Record();
  std::lock_guard<std::mutex> guard(r.lock);
  r.workingMode = mode;
  return 1;
}

// (1, byte): turns redirection off for the thread; (0, byte): turns it back on. The byte, when
// given, receives whether redirection was off before the call.
BOOL FSTurnOffRedirection(BOOL turnOff, BYTE* wasOff) {
  ENTRY(FSTurnOffRedirection);
  // Read before anything changes, because both branches below alter the state. The byte is
  // therefore written even when the call then fails.
  const bool offBefore = !winsim::IsFsRedirectionActive();
  if (wasOff != nullptr) *wasOff = offBefore ? 1 : 0;
  if (turnOff) {
    PVOID old = nullptr;
    if (!Wow64DisableWow64FsRedirection(&old)) return FALSE;
    // Only the first of several turn-offs saves its value. For the calls (1), (1), (0), the first
    // saves the original state, the second leaves it alone, and the third goes straight back to
    // it. Saving again would replace the original with "already off". Turn-offs are thus not
    // counted: one (0) undoes them all.
    if (!t_saved) {
      t_saved = true;
      t_savedValue = old;
    }
    return TRUE;
  }
  if (t_saved) {
    // Cleared before reverting, so a saved value is used once at most, and a further (0) takes the
    // path below.
    t_saved = false;
    return Wow64RevertWow64FsRedirection(t_savedValue);
  }
  // Nothing was saved on this thread, so there is no earlier state to go back to and redirection
  // is simply enabled.
  return Wow64EnableWow64FsRedirection(TRUE);
}

// Files.
HANDLE FSCreateFile(LPCSTR path, DWORD access, DWORD share, SECURITY_ATTRIBUTES* security, DWORD disposition,
                    DWORD flags, HANDLE templateFile) {
  ENTRY(FSCreateFile);
  // The handle is the platform's own, not wrapped, so it works with the platform's calls as well
  // as with the other entries here.
  return CreateFileW(A(path), access, share, security, disposition, flags, templateFile);
}
HANDLE FSCreateFileW(LPCWSTR path, DWORD access, DWORD share, SECURITY_ATTRIBUTES* security, DWORD disposition,
                     DWORD flags, HANDLE templateFile) {
  ENTRY(FSCreateFileW);
  return CreateFileW(path, access, share, security, disposition, flags, templateFile);
}
BOOL FSReadFile(HANDLE file, LPVOID buffer, DWORD toRead, DWORD* read, OVERLAPPED* overlapped) {
  ENTRY(FSReadFile);
  return ReadFile(file, buffer, toRead, read, overlapped);
}
BOOL FSWriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, DWORD* written, OVERLAPPED* overlapped) {
  ENTRY(FSWriteFile);
  return WriteFile(file, buffer, toWrite, written, overlapped);
}
BOOL FSSetFileAttributes(LPCSTR path, DWORD attributes) { ENTRY(FSSetFileAttributes); return SetFileAttributesW(A(path), attributes); }
BOOL FSSetFileAttributesW(LPCWSTR path, DWORD attributes) { ENTRY(FSSetFileAttributesW); return SetFileAttributesW(path, attributes); }
DWORD FSGetFileAttributes(LPCSTR path) { ENTRY(FSGetFileAttributes); return GetFileAttributesW(A(path)); }
DWORD FSGetFileAttributesW(LPCWSTR path) { ENTRY(FSGetFileAttributesW); return GetFileAttributesW(path); }
DWORD FSSetFilePointer(HANDLE file, LONG low, LONG* high, DWORD method) {
  ENTRY(FSSetFilePointer);
  // The platform's failure value can also be a valid low half of a position, so callers may need
  // the last error to tell them apart. Return the result directly, with no call in between.
  return SetFilePointer(file, low, high, method);
}
BOOL FSSetFilePointerEx(HANDLE file, LARGE_INTEGER distance, LARGE_INTEGER* position, DWORD method) {
  ENTRY(FSSetFilePointerEx);
  return SetFilePointerEx(file, distance, position, method);
}
DWORD FSGetFileSize(HANDLE file, DWORD* high) { ENTRY(FSGetFileSize); return GetFileSize(file, high); }
BOOL FSDeleteFile(LPCSTR path) { ENTRY(FSDeleteFile); return DeleteFileW(A(path)); }
BOOL FSDeleteFileW(LPCWSTR path) { ENTRY(FSDeleteFileW); return DeleteFileW(path); }
BOOL FSRemoveDirectory(LPCSTR path) { ENTRY(FSRemoveDirectory); return RemoveDirectoryW(A(path)); }
BOOL FSRemoveDirectoryW(LPCWSTR path) { ENTRY(FSRemoveDirectoryW); return RemoveDirectoryW(path); }
BOOL FSCloseHandle(HANDLE handle) { ENTRY(FSCloseHandle); return CloseHandle(handle); }
// Fails without touching the caller's data: the narrow find structure holds file names in ANSI, so
// the wide call could not fill it.
HANDLE FSFindFirstFile(LPCSTR, void*) { ENTRY(FSFindFirstFile); return NotImplemented(INVALID_HANDLE_VALUE); }
HANDLE FSFindFirstFileW(LPCWSTR pattern, WIN32_FIND_DATAW* data) { ENTRY(FSFindFirstFileW); return FindFirstFileW(pattern, data); }
BOOL FSFindNextFile(HANDLE, void*) { ENTRY(FSFindNextFile); return NotImplemented(FALSE); }
BOOL FSFindNextFileW(HANDLE find, WIN32_FIND_DATAW* data) { ENTRY(FSFindNextFileW); return FindNextFileW(find, data); }
BOOL FSFindClose(HANDLE find) { ENTRY(FSFindClose); return FindClose(find); }
BOOL FSGetFileAttributesEx(LPCSTR path, GET_FILEEX_INFO_LEVELS level, LPVOID data) {
  ENTRY(FSGetFileAttributesEx);
  // Can forward although it fills a structure, because the attribute data holds no text and has
  // one layout for both ANSI and wide callers.
  return GetFileAttributesExW(A(path), level, data);
}
BOOL FSGetFileAttributesExW(LPCWSTR path, GET_FILEEX_INFO_LEVELS level, LPVOID data) {
  ENTRY(FSGetFileAttributesExW);
  return GetFileAttributesExW(path, level, data);
}
BOOL FSPathIsDirectory(LPCSTR path) { ENTRY(FSPathIsDirectory); return PathIsDirectoryW(A(path)); }
BOOL FSPathIsDirectoryW(LPCWSTR path) { ENTRY(FSPathIsDirectoryW); return PathIsDirectoryW(path); }
BOOL FSPathFileExists(LPCSTR path) { ENTRY(FSPathFileExists); return PathFileExistsW(A(path)); }
BOOL FSPathFileExistsW(LPCWSTR path) { ENTRY(FSPathFileExistsW); return PathFileExistsW(path); }
// Answers 0, the platform's failure value for this call, and leaves the output buffer unwritten.
DWORD FSGetLongPathName(LPCSTR, LPSTR, DWORD) { ENTRY(FSGetLongPathName); return NotImplemented(DWORD{0}); }
DWORD FSGetLongPathNameW(LPCWSTR path, LPWSTR buffer, DWORD size) {
  ENTRY(FSGetLongPathNameW);
  return GetLongPathNameW(path, buffer, size);
}
DWORD FSGetShortPathName(LPCSTR, LPSTR, DWORD) { ENTRY(FSGetShortPathName); return NotImplemented(DWORD{0}); }
DWORD FSGetShortPathNameW(LPCWSTR path, LPWSTR buffer, DWORD size) {
  ENTRY(FSGetShortPathNameW);
  return GetShortPathNameW(path, buffer, size);
}
DWORD FSSearchPath(LPCSTR, LPCSTR, LPCSTR, DWORD, LPSTR, LPSTR*) { ENTRY(FSSearchPath); return NotImplemented(DWORD{0}); }
DWORD FSSearchPathW(LPCWSTR path, LPCWSTR name, LPCWSTR extension, DWORD size, LPWSTR buffer, LPWSTR* filePart) {
  ENTRY(FSSearchPathW);
  return SearchPathW(path, name, extension, size, buffer, filePart);
}
BOOL FSGetFileSizeEx(HANDLE file, LARGE_INTEGER* size) { ENTRY(FSGetFileSizeEx); return GetFileSizeEx(file, size); }
// Each A() makes its own temporary, and both last until CopyFileW returns, so the two paths do not
// disturb each other.
BOOL FSCopyFile(LPCSTR from, LPCSTR to, BOOL failIfExists) { ENTRY(FSCopyFile); return CopyFileW(A(from), A(to), failIfExists); }
BOOL FSCopyFileW(LPCWSTR from, LPCWSTR to, BOOL failIfExists) { ENTRY(FSCopyFileW); return CopyFileW(from, to, failIfExists); }
BOOL FSMoveFileA(LPCSTR from, LPCSTR to) { ENTRY(FSMoveFileA); return MoveFileW(A(from), A(to)); }
BOOL FSMoveFileW(LPCWSTR from, LPCWSTR to) { ENTRY(FSMoveFileW); return MoveFileW(from, to); }
BOOL FSMoveFileExA(LPCSTR from, LPCSTR to, DWORD flags) { ENTRY(FSMoveFileExA); return MoveFileExW(A(from), A(to), flags); }
BOOL FSMoveFileExW(LPCWSTR from, LPCWSTR to, DWORD flags) { ENTRY(FSMoveFileExW); return MoveFileExW(from, to, flags); }
int FSUnlockAll() { ENTRY(FSUnlockAll); return 1; }

// Registry: the wide entries forward, the narrow ones are not provided by this stand-in.
LSTATUS BRegOpenKey(HKEY, LPCSTR, HKEY*) { ENTRY(BRegOpenKey); return ERROR_CALL_NOT_IMPLEMENTED; }
LSTATUS BRegOpenKeyW(HKEY key, LPCWSTR subKey, HKEY* result) { ENTRY(BRegOpenKeyW); return RegOpenKeyW(key, subKey, result); }
// Registry calls report errors through their return value, so the narrow entries answer the code
// directly and do not go through NotImplemented. The last error and the caller's output parameters
// stay as they were.
LSTATUS BRegOpenKeyEx(HKEY, LPCSTR, DWORD, REGSAM, HKEY*) { ENTRY(BRegOpenKeyEx); return ERROR_CALL_NOT_IMPLEMENTED; }
LSTATUS BRegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM access, HKEY* result) {
  ENTRY(BRegOpenKeyExW);
  return RegOpenKeyExW(key, subKey, options, access, result);
}
LSTATUS BRegCreateKey(HKEY, LPCSTR, HKEY*) { ENTRY(BRegCreateKey); return ERROR_CALL_NOT_IMPLEMENTED; }
LSTATUS BRegCreateKeyW(HKEY key, LPCWSTR subKey, HKEY* result) { ENTRY(BRegCreateKeyW); return RegCreateKeyW(key, subKey, result); }
LSTATUS BRegCreateKeyEx(HKEY, LPCSTR, DWORD, LPSTR, DWORD, REGSAM, const SECURITY_ATTRIBUTES*, HKEY*, DWORD*) {
  ENTRY(BRegCreateKeyEx);
  return ERROR_CALL_NOT_IMPLEMENTED;
}
LSTATUS BRegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR keyClass, DWORD options, REGSAM access,
                         const SECURITY_ATTRIBUTES* security, HKEY* result, DWORD* disposition) {
  ENTRY(BRegCreateKeyExW);
  return RegCreateKeyExW(key, subKey, reserved, keyClass, options, access, security, result, disposition);
}
LSTATUS BRegDeleteKey(HKEY, LPCSTR) { ENTRY(BRegDeleteKey); return ERROR_CALL_NOT_IMPLEMENTED; }
LSTATUS BRegDeleteKeyW(HKEY key, LPCWSTR subKey) { ENTRY(BRegDeleteKeyW); return RegDeleteKeyW(key, subKey); }
LSTATUS BRegDeleteValue(HKEY, LPCSTR) { ENTRY(BRegDeleteValue); return ERROR_CALL_NOT_IMPLEMENTED; }
LSTATUS BRegDeleteValueW(HKEY key, LPCWSTR name) { ENTRY(BRegDeleteValueW); return RegDeleteValueW(key, name); }
LSTATUS BRegEnumKey(HKEY, DWORD, LPSTR, DWORD) { ENTRY(BRegEnumKey); return ERROR_CALL_NOT_IMPLEMENTED; }
LSTATUS BRegEnumKeyW(HKEY key, DWORD index, LPWSTR name, DWORD size) { ENTRY(BRegEnumKeyW); return RegEnumKeyW(key, index, name, size); }
LSTATUS BRegEnumKeyEx(HKEY, DWORD, LPSTR, DWORD*, DWORD*, LPSTR, DWORD*, FILETIME*) {
  ENTRY(BRegEnumKeyEx);
  return ERROR_CALL_NOT_IMPLEMENTED;
}
LSTATUS BRegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, DWORD* size, DWORD* reserved, LPWSTR keyClass,
                       DWORD* classSize, FILETIME* lastWrite) {
  ENTRY(BRegEnumKeyExW);
  return RegEnumKeyExW(key, index, name, size, reserved, keyClass, classSize, lastWrite);
}
LSTATUS BRegEnumValue(HKEY, DWORD, LPSTR, DWORD*, DWORD*, DWORD*, BYTE*, DWORD*) {
  ENTRY(BRegEnumValue);
  return ERROR_CALL_NOT_IMPLEMENTED;
}
LSTATUS BRegEnumValueW(HKEY key, DWORD index, LPWSTR name, DWORD* size, DWORD* reserved, DWORD* type, BYTE* data,
                       DWORD* dataSize) {
  ENTRY(BRegEnumValueW);
  return RegEnumValueW(key, index, name, size, reserved, type, data, dataSize);
}
LSTATUS BRegQueryValueEx(HKEY, LPCSTR, DWORD*, DWORD*, BYTE*, DWORD*) { ENTRY(BRegQueryValueEx); return ERROR_CALL_NOT_IMPLEMENTED; }
LSTATUS BRegQueryValueExW(HKEY key, LPCWSTR name, DWORD* reserved, DWORD* type, BYTE* data, DWORD* size) {
  ENTRY(BRegQueryValueExW);
  // `size` is both input and output, so the caller's own pointer is passed on and the platform's
  // answer reaches it unchanged.
  return RegQueryValueExW(key, name, reserved, type, data, size);
}
LSTATUS BRegSetValueEx(HKEY, LPCSTR, DWORD, DWORD, const BYTE*, DWORD) { ENTRY(BRegSetValueEx); return ERROR_CALL_NOT_IMPLEMENTED; }
LSTATUS BRegSetValueExW(HKEY key, LPCWSTR name, DWORD reserved, DWORD type, const BYTE* data, DWORD size) {
  ENTRY(BRegSetValueExW);
  return RegSetValueExW(key, name, reserved, type, data, size);
}
LSTATUS BRegCloseKey(HKEY key) { ENTRY(BRegCloseKey); return RegCloseKey(key); }
LSTATUS BRegDeleteKeyEx(HKEY, LPCSTR, REGSAM, DWORD) { ENTRY(BRegDeleteKeyEx); return ERROR_CALL_NOT_IMPLEMENTED; }
LSTATUS BRegDeleteKeyExW(HKEY key, LPCWSTR subKey, REGSAM access, DWORD reserved) {
  ENTRY(BRegDeleteKeyExW);
  return RegDeleteKeyExW(key, subKey, access, reserved);
}

// Lock and process operations of the real library's driver; nothing to forward to here.
int FsForceKill(DWORD) { ENTRY(FsForceKill); return NotImplemented(0); }
// The path is not looked at: the answer is 0 with the last error set, whether or not the file
// exists.
int DsFileUnlock(LPCWSTR) { ENTRY(DsFileUnlock); return NotImplemented(0); }
int DsGetFileLockType(LPCWSTR) { ENTRY(DsGetFileLockType); return NotImplemented(0); }
int DsSetTargetAccess(LPCWSTR, DWORD) { ENTRY(DsSetTargetAccess); return NotImplemented(0); }
int QueryFileLock(LPCWSTR) { ENTRY(QueryFileLock); return NotImplemented(0); }
int QueryFileLockEx(LPCWSTR, void*, DWORD) { ENTRY(QueryFileLockEx); return NotImplemented(0); }

// The record of calls.
unsigned FsapiStandinCallCount(const char* name) { return Record().Count(name); }
void FsapiStandinResetCalls() { Record().ResetCounts(); }
int FsapiStandinWorkingMode() {
  CallRecord& r = Record();
  std::lock_guard<std::mutex> guard(r.lock);
  return r.workingMode;
}

// The device lives while the module is attached.
BOOL DllMain(HMODULE, DWORD reason, LPVOID) {
  // Only process attach and detach matter; thread notifications fall through to TRUE.
  if (reason == DLL_PROCESS_ATTACH) {
    winsim::DeviceHandler handler;
    // The handler answers an error code, where 0 lets the open succeed. The switch is read at each
    // open, not at registration, so a test can turn the device off later.
    handler.open = [](DWORD, DWORD) -> DWORD { return Answer("device") != 0 ? DWORD{0} : DWORD{ERROR_FILE_NOT_FOUND}; };
    winsim::RegisterDevice(u"FSAPI", std::move(handler));
  } else if (reason == DLL_PROCESS_DETACH) {
    // Must happen before the module goes away, since the handler's code lies in this module and a
    // later open would call into unloaded memory. The name has to match the one registered.
    winsim::UnregisterDevice(u"FSAPI");
    g_record.Free();
  }
  return TRUE;
}

}  // extern "C"
