// Symbolic-link objects of the object manager ("\GLOBAL??\C:", "\??\PhysicalDrive0", ...):
// ZwOpenSymbolicLinkObject and ZwQuerySymbolicLinkObject, also entries of the "ntdll" system
// module. The links a machine has are set by tests (names compared without regard to case when
// the attributes ask for it, else exactly). Thread-safe.
#pragma once

#include <string>

#include "winsim/ntfile.h"
#include "winsim/types.h"

#define SYMBOLIC_LINK_QUERY 0x0001u

// Opens the link attributes->ObjectName. STATUS_SUCCESS with *handle (closed by NtClose or
// CloseHandle); STATUS_INVALID_PARAMETER for null arguments or a name-less attribute block;
// STATUS_OBJECT_NAME_NOT_FOUND when there is no such link.
NTSTATUS ZwOpenSymbolicLinkObject(HANDLE* handle, DWORD access, OBJECT_ATTRIBUTES* attributes);

// Copies the link's target into target->Buffer (without terminator) and sets target->Length.
// STATUS_SUCCESS; STATUS_BUFFER_TOO_SMALL (target untouched, *returnedLength = the bytes needed)
// when MaximumLength is smaller than the target; STATUS_INVALID_PARAMETER for a null target or
// buffer; STATUS_INVALID_HANDLE for a handle that is no symbolic link.
NTSTATUS ZwQuerySymbolicLinkObject(HANDLE link, UNICODE_STRING* target, ULONG* returnedLength);

namespace winsim::test {
// Makes the link `name` lead to `target` (replacing an earlier one of the same name).
void SetSymbolicLink(const std::u16string& name, const std::u16string& target);
// Forgets every link.
void ClearSymbolicLinks();
}  // namespace winsim::test
