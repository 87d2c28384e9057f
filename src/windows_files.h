// Windows: handles, the names given to the system, and opening by name.
// Every open of a path goes through open_file.
#pragma once

// windows.h must come before every other Windows header.
#include <windows.h>

#include <string>

#include "platform.h"

constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

inline HANDLE handle_of(os_file file) { return reinterpret_cast<HANDLE>(file); }
inline os_file file_of(HANDLE handle) { return reinterpret_cast<os_file>(handle); }

// The name to give the system for path: long paths in the \\?\ form, and
// in that form (which Windows takes literally) no doubled separators.
std::wstring native(const std::string& path);

// Opens path as CreateFileW would, but never a path whose form names no
// file on a disk, and so that a pipe's server may only identify the caller.
// A file it makes gets security's rules, where given.
HANDLE open_file(const std::string& path, DWORD access, DWORD share, DWORD disposition, DWORD flags,
                 SECURITY_ATTRIBUTES* security = nullptr);

// Opens path's own entry, without following a reparse point, for looking
// at it; others may rename or delete it meanwhile.
HANDLE open_entry(const std::string& path, DWORD access);

// True when path's form, resolved against the current folder where it is
// relative, may name a file on a disk (may_be_on_a_disk); false also where
// a relative path's current folder cannot be had.
bool form_on_a_disk(const std::wstring& path);

// True when handle is open on the very name path gives, rather than on
// what a link or junction at that name leads to: its final path is path's
// full path, or, where the system gives no final path (some servers),
// its own name is path's last one. Compared as the system compares names,
// without regard to case.
bool opened_as(HANDLE handle, const std::string& path);

// The folder a composed name lands in: all of it up to and with its last
// separator, so that "C:" composed as "C:\korvane.csk" is "C:\".
std::string landing_folder(const std::string& name);

// True when handle is open on a file or folder on a disk.
bool on_a_disk(HANDLE handle);

// Removes path when it is one of the tool's own files (a regular file, no
// link, junction, folder or device, named as a temporary of base), checked
// and removed through one handle; best effort.
void remove_if_own(const std::string& path, const std::string& base);
