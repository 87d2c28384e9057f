// Windows: which file an open handle is.
#pragma once

// windows.h must come before every other Windows header.
#include <windows.h>

#include "windows_rules.h"

// What the system tells of handle's file (attributes, size, times, the
// older 64-bit file index); false when it cannot be looked at.
bool identity_of(HANDLE handle, BY_HANDLE_FILE_INFORMATION* info);

// The volume and identity of handle's file; NO_FILE_ID where the system
// gives none (or a zero one, as some network servers do).
file_id file_identity(HANDLE handle);
