// The shell's special folders of the simulated machine (SHGetFolderPathW and
// SHGetSpecialFolderPathW by CSIDL). Folders follow the machine's facts ([machine] windir and
// username) like the environment's profile variables; [shellfolders] overrides one folder by its
// shell name ("Cache", "AppData", "Local AppData", ...). Safe from any thread.
#pragma once

#include "winsim/types.h"

struct HWND__;
using HWND = HWND__*;

#define CSIDL_DESKTOPDIRECTORY 0x0010
#define CSIDL_APPDATA 0x001A
#define CSIDL_LOCAL_APPDATA 0x001C
#define CSIDL_INTERNET_CACHE 0x0020
#define CSIDL_COMMON_APPDATA 0x0023
#define CSIDL_WINDOWS 0x0024
#define CSIDL_SYSTEM 0x0025
#define CSIDL_PROGRAM_FILES 0x0026
#define CSIDL_PROFILE 0x0028
#define CSIDL_SYSTEMX86 0x0029
#define CSIDL_PROGRAM_FILESX86 0x002A
#define CSIDL_FLAG_CREATE 0x8000
#define CSIDL_FLAG_MASK 0xFF00

#define SHGFP_TYPE_CURRENT 0
#define SHGFP_TYPE_DEFAULT 1

// Writes the folder of `csidl` (flag bits masked off) into `path` (room for MAX_PATH characters).
// With CSIDL_FLAG_CREATE the folder is created when missing. The folder is answered whether it
// exists or not. S_OK on success; E_INVALIDARG (0x80070057) for a CSIDL the machine does not know,
// a null path, or a token other than null; HRESULT_FROM_WIN32 of the error when creation fails.
HRESULT SHGetFolderPathW(HWND owner, int csidl, HANDLE token, DWORD flags, LPWSTR path);

// The same folder; TRUE on success, FALSE on failure (last error set).
BOOL SHGetSpecialFolderPathW(HWND owner, LPWSTR path, int csidl, BOOL create);
