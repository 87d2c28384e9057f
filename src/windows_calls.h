// The Windows layer's file-system and security calls, made through
// one table so that a test build can fail or stop each of them in turn
// (tests/win_fault_hooks.cpp). The program's own table (windows_calls.cpp)
// holds the system's functions themselves.
#pragma once

// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
// clang-format on

struct windows_calls {
  decltype(&CreateFileW) create_file;
  decltype(&ReadFile) read_file;
  decltype(&WriteFile) write_file;
  decltype(&FlushFileBuffers) flush_file;
  decltype(&CloseHandle) close_handle;
  decltype(&GetFileType) file_type;
  decltype(&GetFileInformationByHandle) file_information;
  decltype(&GetFileInformationByHandleEx) file_information_ex;
  decltype(&SetFileInformationByHandle) set_file_information;
  decltype(&GetFinalPathNameByHandleW) final_path;
  decltype(&GetFullPathNameW) full_path;
  decltype(&MoveFileExW) move_file;
  decltype(&FindFirstFileW) find_first;
  decltype(&FindNextFileW) find_next;
  decltype(&FindClose) find_close;
  decltype(&GetSecurityInfo) get_security;
  decltype(&SetSecurityInfo) set_security;
  decltype(&ConvertStringSecurityDescriptorToSecurityDescriptorW) make_descriptor;
  decltype(&GetACP) code_page;
};

extern const windows_calls WIN;
