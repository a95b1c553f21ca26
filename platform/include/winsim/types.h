// Basic types, result codes and error numbers of the simulated Windows machine.
//
// Everything above platform/ sees the machine only through the winsim headers. The names follow the
// Windows calls the engine was written against; the values are the documented Windows values.
// Plain data, no state: safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using LONG = std::int32_t;
using ULONG = std::uint32_t;
using UINT = std::uint32_t;
using INT = std::int32_t;
using BOOL = std::int32_t;
using SHORT = std::int16_t;
using USHORT = std::uint16_t;
using LONGLONG = std::int64_t;
using ULONGLONG = std::uint64_t;
using DWORD64 = std::uint64_t;
using ULONG_PTR = std::uintptr_t;
using LONG_PTR = std::intptr_t;
using DWORD_PTR = std::uintptr_t;
using SIZE_T = std::size_t;
using HRESULT = std::int32_t;
using LSTATUS = std::int32_t;
using NTSTATUS = std::int32_t;
using LANGID = std::uint16_t;
using LCID = std::uint32_t;
using WCHAR = char16_t;
using CHAR = char;
using LPWSTR = char16_t*;
using LPCWSTR = const char16_t*;
using LPSTR = char*;
using LPCSTR = const char*;
using LPVOID = void*;
using LPCVOID = const void*;
using VARIANT_BOOL = std::int16_t;

using HANDLE = void*;
// Declared but never defined here, like HKEY__ below, so the pointers are opaque. Separate tag
// types make the compiler reject a module passed as a registry key, whereas HANDLE is void* and
// accepts either without a cast.
struct HINSTANCE__;
using HMODULE = HINSTANCE__*;
using HINSTANCE = HINSTANCE__*;
struct HKEY__;
using HKEY = HKEY__*;
using FARPROC = void (*)();

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
// FALSE and TRUE are plain integers and BOOL is a 32-bit int, so test a result against FALSE
// rather than for equality with TRUE: any nonzero value counts as true.
#define FALSE 0
#endif

// All 16 bits set, so it is not equal to TRUE (1). Convert explicitly between BOOL and
// VARIANT_BOOL instead of assigning one to the other.
#define VARIANT_TRUE (static_cast<VARIANT_BOOL>(-1))
#define VARIANT_FALSE (static_cast<VARIANT_BOOL>(0))

// Widened through intptr_t so that every bit is set at pointer width. It is not null, so a null
// check alone does not catch it.
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1)))
#define INVALID_FILE_ATTRIBUTES (static_cast<DWORD>(0xFFFFFFFF))
// Also a possible low half of a real 64-bit size, as is the case for INVALID_SET_FILE_POINTER with
// positions. By Windows convention the last error tells the two apart.
#define INVALID_FILE_SIZE (static_cast<DWORD>(0xFFFFFFFF))
#define INVALID_SET_FILE_POINTER (static_cast<DWORD>(0xFFFFFFFF))
// Counts the terminator: 259 units of text plus the zero.
#define MAX_PATH 260
#define INFINITE 0xFFFFFFFFu

// Predefined registry roots.
#define HKEY_CLASSES_ROOT (reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000000u)))
// The roots are fixed numbers dressed as pointers, so they must be compared by value and never
// dereferenced.
#define HKEY_CURRENT_USER (reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000001u)))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000002u)))
#define HKEY_USERS (reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000003u)))
#define HKEY_PERFORMANCE_DATA (reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000004u)))
#define HKEY_CURRENT_CONFIG (reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000005u)))

// Standard and generic access rights, shared by files, registry keys, processes and objects.
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define GENERIC_EXECUTE 0x20000000u
#define GENERIC_ALL 0x10000000u
#define MAXIMUM_ALLOWED 0x02000000u
// A macro with a common word for its name: any later identifier spelled DELETE, such as an
// enumerator, is replaced by the number. The rights from here to SYNCHRONIZE take bits 16 to 20,
// leaving the low 16 bits to rights specific to an object type.
#define DELETE 0x00010000u
#define READ_CONTROL 0x00020000u
#define WRITE_DAC 0x00040000u
#define WRITE_OWNER 0x00080000u
#define SYNCHRONIZE 0x00100000u

// Win32 error codes (GetLastError).
enum : DWORD {
  ERROR_SUCCESS = 0,
  // Same value as ERROR_SUCCESS, so a switch cannot have a case for both.
  NO_ERROR = 0,
  ERROR_INVALID_FUNCTION = 1,
  ERROR_FILE_NOT_FOUND = 2,
  ERROR_PATH_NOT_FOUND = 3,
  ERROR_TOO_MANY_OPEN_FILES = 4,
  ERROR_ACCESS_DENIED = 5,
  ERROR_INVALID_HANDLE = 6,
  ERROR_NOT_ENOUGH_MEMORY = 8,
  ERROR_BAD_FORMAT = 11,
  ERROR_INVALID_ACCESS = 12,
  ERROR_INVALID_DATA = 13,
  ERROR_OUTOFMEMORY = 14,
  ERROR_INVALID_DRIVE = 15,
  ERROR_NO_MORE_FILES = 18,
  ERROR_NOT_READY = 21,
  ERROR_BAD_LENGTH = 24,
  ERROR_SEEK = 25,
  ERROR_WRITE_FAULT = 29,
  ERROR_READ_FAULT = 30,
  ERROR_GEN_FAILURE = 31,
  ERROR_SHARING_VIOLATION = 32,
  ERROR_LOCK_VIOLATION = 33,
  ERROR_HANDLE_EOF = 38,
  ERROR_HANDLE_DISK_FULL = 39,
  ERROR_NOT_SUPPORTED = 50,
  ERROR_BAD_NETPATH = 53,
  ERROR_FILE_EXISTS = 80,
  ERROR_INVALID_PARAMETER = 87,
  ERROR_BROKEN_PIPE = 109,
  ERROR_DISK_FULL = 112,
  ERROR_CALL_NOT_IMPLEMENTED = 120,
  ERROR_INSUFFICIENT_BUFFER = 122,
  ERROR_INVALID_NAME = 123,
  ERROR_MOD_NOT_FOUND = 126,
  ERROR_PROC_NOT_FOUND = 127,
  ERROR_NEGATIVE_SEEK = 131,
  ERROR_DIR_NOT_EMPTY = 145,
  ERROR_BAD_ARGUMENTS = 160,
  ERROR_BAD_PATHNAME = 161,
  ERROR_BUSY = 170,
  ERROR_ALREADY_EXISTS = 183,
  ERROR_BAD_EXE_FORMAT = 193,
  ERROR_ENVVAR_NOT_FOUND = 203,
  ERROR_FILENAME_EXCED_RANGE = 206,
  ERROR_MORE_DATA = 234,
  WAIT_TIMEOUT = 258,
  ERROR_NO_MORE_ITEMS = 259,
  ERROR_DIRECTORY = 267,
  ERROR_NOT_OWNER = 288,
  ERROR_PARTIAL_COPY = 299,
  ERROR_INVALID_ADDRESS = 487,
  ERROR_ARITHMETIC_OVERFLOW = 534,
  ERROR_IO_PENDING = 997,
  ERROR_NOACCESS = 998,
  ERROR_CANTOPEN = 1011,
  ERROR_CANTREAD = 1012,
  ERROR_CANTWRITE = 1013,
  ERROR_BADDB = 1009,
  ERROR_BADKEY = 1010,
  ERROR_REGISTRY_IO_FAILED = 1016,
  ERROR_KEY_DELETED = 1018,
  ERROR_DEPENDENT_SERVICES_RUNNING = 1051,
  ERROR_SERVICE_REQUEST_TIMEOUT = 1053,
  ERROR_SERVICE_ALREADY_RUNNING = 1056,
  ERROR_SERVICE_DISABLED = 1058,
  ERROR_SERVICE_DOES_NOT_EXIST = 1060,
  ERROR_SERVICE_NOT_ACTIVE = 1062,
  ERROR_SERVICE_MARKED_FOR_DELETE = 1072,
  ERROR_SERVICE_EXISTS = 1073,
  ERROR_NO_UNICODE_TRANSLATION = 1113,
  ERROR_DLL_INIT_FAILED = 1114,
  ERROR_INVALID_FLAGS = 1004,
  ERROR_NOT_FOUND = 1168,
  ERROR_RESOURCE_DATA_NOT_FOUND = 1812,
  ERROR_RESOURCE_TYPE_NOT_FOUND = 1813,
  ERROR_RESOURCE_NAME_NOT_FOUND = 1814,
  ERROR_RESOURCE_LANG_NOT_FOUND = 1815,
  ERROR_TIMEOUT = 1460,
  ERROR_INVALID_DATATYPE = 1804,
  ERROR_NOT_A_REPARSE_POINT = 4390,
};

// HRESULT helpers and common codes.
constexpr HRESULT MakeHresult(std::uint32_t value) { return static_cast<HRESULT>(value); }
// Tests the sign bit only. S_FALSE (1) therefore succeeds, and comparing with S_OK instead would
// treat it as a failure.
constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }
// Zero is kept apart because the formula would turn it into 0x80070000, a failure. Other codes
// keep their low 16 bits: 5 gives 0x80070005 (E_ACCESSDENIED) and 87 (0x57) gives 0x80070057
// (E_INVALIDARG). Higher bits are lost, so 0x10005 gives the same result as 5.
constexpr HRESULT HRESULT_FROM_WIN32(DWORD error) {
  return error == 0 ? 0 : static_cast<HRESULT>((error & 0xFFFFu) | 0x80070000u);
}

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = MakeHresult(0x80004001u);
inline constexpr HRESULT E_NOINTERFACE = MakeHresult(0x80004002u);
inline constexpr HRESULT E_POINTER = MakeHresult(0x80004003u);
inline constexpr HRESULT E_ABORT = MakeHresult(0x80004004u);
inline constexpr HRESULT E_FAIL = MakeHresult(0x80004005u);
inline constexpr HRESULT E_UNEXPECTED = MakeHresult(0x8000FFFFu);
inline constexpr HRESULT E_ACCESSDENIED = MakeHresult(0x80070005u);
inline constexpr HRESULT E_HANDLE = MakeHresult(0x80070006u);
// Matches ERROR_OUTOFMEMORY (14), not ERROR_NOT_ENOUGH_MEMORY (8), which converts to 0x80070008
// and does not compare equal to this.
inline constexpr HRESULT E_OUTOFMEMORY = MakeHresult(0x8007000Eu);
inline constexpr HRESULT E_INVALIDARG = MakeHresult(0x80070057u);
// The value HRESULT_FROM_WIN32 yields for ERROR_INSUFFICIENT_BUFFER (122 = 0x7A).
inline constexpr HRESULT STRSAFE_E_INSUFFICIENT_BUFFER = MakeHresult(0x8007007Au);
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = MakeHresult(0x80040111u);
inline constexpr HRESULT DISP_E_TYPEMISMATCH = MakeHresult(0x80020005u);
inline constexpr HRESULT DISP_E_OVERFLOW = MakeHresult(0x8002000Au);
inline constexpr HRESULT CO_E_CLASSSTRING = MakeHresult(0x800401F3u);

// NTSTATUS values used by native calls.
inline constexpr NTSTATUS STATUS_SUCCESS = 0;
inline constexpr NTSTATUS STATUS_UNSUCCESSFUL = static_cast<NTSTATUS>(0xC0000001u);
inline constexpr NTSTATUS STATUS_NOT_IMPLEMENTED = static_cast<NTSTATUS>(0xC0000002u);
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER = static_cast<NTSTATUS>(0xC000000Du);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = static_cast<NTSTATUS>(0xC0000034u);
inline constexpr NTSTATUS STATUS_ACCESS_DENIED = static_cast<NTSTATUS>(0xC0000022u);
inline constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = static_cast<NTSTATUS>(0xC0000023u);
// The 0xC... codes above are negative once cast to the signed NTSTATUS, so a sign test separates
// them from success.
constexpr bool NT_SUCCESS(NTSTATUS status) { return status >= 0; }

// 64-bit integers split in two halves, as the file calls pass them.
union LARGE_INTEGER {
  // The low half comes first, which matches QuadPart on a little-endian host. Only the high half
  // is signed: QuadPart -1 reads as LowPart 0xFFFFFFFF and HighPart -1.
  struct {
    DWORD LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
};
union ULARGE_INTEGER {
  struct {
    DWORD LowPart;
    DWORD HighPart;
  } u;
  ULONGLONG QuadPart;
};

// 100-nanosecond intervals since 1601-01-01 UTC.
struct FILETIME {
  // Two DWORDs need only 4-byte alignment, so go through FileTimeToU64 rather than casting a
  // pointer to ULONGLONG*.
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};

struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  // Sits between month and day, so a positional initializer must supply it. Sunday is 0, while
  // wMonth and wDay start at 1.
  WORD wDayOfWeek;
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};

struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
};

struct OVERLAPPED {
  ULONG_PTR Internal;
  ULONG_PTR InternalHigh;
  // Low half of the 64-bit file position, with OffsetHigh above it: position 0x100000010 is Offset
  // 0x10 and OffsetHigh 1.
  DWORD Offset;
  DWORD OffsetHigh;
  HANDLE hEvent;
};

// Wide-text helpers that the call declarations need; the full string toolkit is strings.h.
namespace winsim {
// 134,774 days of 86,400 seconds, times 10,000,000 intervals per second. Subtract it from a file
// time before dividing down to Unix seconds.
inline constexpr std::uint64_t kFileTimeUnixEpoch = 116444736000000000ull;  // 1970-01-01 as FILETIME
inline ULONGLONG FileTimeToU64(const FILETIME& ft) {
  // The cast must precede the shift: shifting a 32-bit value by 32 is undefined.
  return (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}
inline FILETIME U64ToFileTime(ULONGLONG v) {
  // Braces follow the field order, low half first, and reject implicit narrowing, hence both
  // casts. The result converts back unchanged through FileTimeToU64.
  return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)};
}
}  // namespace winsim

// ---- Error codes of the registry, module and system-information calls. ----
enum : DWORD {
  // GetComputerNameW reports a short buffer with this code, GetUserNameW with
  // ERROR_INSUFFICIENT_BUFFER, so a shared retry loop has to accept both.
  ERROR_BUFFER_OVERFLOW = 111,
  ERROR_DATATYPE_MISMATCH = 1629,
  ERROR_UNSUPPORTED_TYPE = 1630,
};
