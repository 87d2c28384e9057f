// The calls the program makes: the system's own.
#include "windows_calls.h"

// Entries fill the struct's members by position, so keep its order: FlushFileBuffers, CloseHandle
// and FindClose share one signature, and swapping them would still compile. The header's extern
// gives this const external linkage.
const windows_calls WIN = {
    CreateFileW,
    ReadFile,
    WriteFile,
    FlushFileBuffers,
    CloseHandle,
    GetFileType,
    GetFileInformationByHandle,
    GetFileInformationByHandleEx,
    SetFileInformationByHandle,
    GetFinalPathNameByHandleW,
    GetFullPathNameW,
    MoveFileExW,
    FindFirstFileW,
    FindNextFileW,
    FindClose,
    GetSecurityInfo,
    SetSecurityInfo,
    ConvertStringSecurityDescriptorToSecurityDescriptorW,
    GetACP,
};
