// What the Windows implementation files share: handles, text and names.
#pragma once

// windows.h must come before every other Windows header.
#include <windows.h>

#include <string>

#include "platform.h"

inline HANDLE handle_of(os_file file) { return reinterpret_cast<HANDLE>(file); }
inline os_file file_of(HANDLE handle) { return reinterpret_cast<os_file>(handle); }

// UTF-16 to UTF-8; an unpaired surrogate, which Windows allows in a name,
// is kept as its own three-byte form so the name survives the round trip.
std::string to_utf8(const wchar_t* text);

// The inverse of to_utf8.
std::wstring to_utf16(const std::string& text);

// The name to give the system for path: long paths in the \\?\ form, and
// in that form (which Windows takes literally) no doubled separators.
std::wstring native(const std::string& path);

// Opens path as CreateFileW would, but never a path whose form names no
// file on a disk, and so that a pipe's server may only identify the caller.
HANDLE open_file(const std::string& path, DWORD access, DWORD share, DWORD disposition,
                 DWORD flags);

// Opens path's own entry, without following a reparse point, for looking
// at it; others may rename or delete it meanwhile.
HANDLE open_entry(const std::string& path, DWORD access);

bool identity_of(HANDLE handle, BY_HANDLE_FILE_INFORMATION* info);

// True when handle is open on a file or folder on a disk.
bool on_a_disk(HANDLE handle);

// Volume and file identity as text, "" where the system gives none (or a
// zero one, as some network servers do).
std::wstring file_identity(HANDLE handle);
