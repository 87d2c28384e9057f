// What the Windows tests do from inside Windows (under Wine):
//   hold PATH            holds PATH (a file or a folder) open sharing
//                        nothing, as a running application may, until
//                        standard input ends; says "held" once it holds it
//   attributes PATH [X]  sets PATH's attributes to hex X, then prints them
//   open-to-all PATH     gives PATH a protected DACL granting everyone all
//   resources EXE        prints EXE's version strings and its manifest
//   acp                  prints the ANSI code page
//   lock FOLDER          takes the tool's own lock on FOLDER, as a run
//                        would, until standard input ends; says "held"
//   pipe NAME            serves the named pipe NAME until standard input
//                        ends (saying "ready" once it listens), then
//                        prints "connected" if any client opened it, else
//                        "untouched"
//   short PATH           prints PATH's 8.3 name
//   run HEX              runs the command line HEX (UTF-16LE, in hex) as
//                        a C program's CreateProcessW would, standard error
//                        piped; prints "exit=N" and "stderr=HEX"
#include <windows.h>
// clang-format off
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

#include "platform.h"

namespace {

int acp() {
  std::printf("%u\n", GetACP());
  return 0;
}

int lock(const wchar_t* folder) {
  write_target target;
  for (const wchar_t* c = folder; *c; ++c) target.name += static_cast<char>(*c);  // ASCII only
  target.name += "\\x";  // a name landing in the folder itself
  folder_locks* locks = nullptr;
  if (lock_folders(target, target, &locks) != lock_outcome::held) return 1;
  std::puts("held");
  std::fflush(stdout);
  while (std::getchar() != EOF) {
  }
  unlock_folders(locks);
  return 0;
}

int pipe(const wchar_t* name) {
  HANDLE server = CreateNamedPipeW(name, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, PIPE_TYPE_BYTE,
                                   PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
  OVERLAPPED waiting{};
  waiting.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (server == INVALID_HANDLE_VALUE || waiting.hEvent == nullptr) return 1;
  bool connected = false;
  if (!ConnectNamedPipe(server, &waiting)) {
    DWORD error = GetLastError();
    connected = error == ERROR_PIPE_CONNECTED;
    if (!connected && error != ERROR_IO_PENDING) return 1;
  }
  std::puts("ready");
  std::fflush(stdout);
  while (std::getchar() != EOF) {
  }
  connected = connected || WaitForSingleObject(waiting.hEvent, 0) == WAIT_OBJECT_0;
  std::puts(connected ? "connected" : "untouched");
  return 0;
}

int short_name(const wchar_t* path) {
  wchar_t name[MAX_PATH];
  DWORD size = GetShortPathNameW(path, name, MAX_PATH);
  if (size == 0 || size >= MAX_PATH) return 1;
  std::wprintf(L"%ls\n", name);
  return 0;
}

std::wstring from_hex(const wchar_t* hex) {
  std::wstring out;
  for (size_t i = 0; hex[i] && hex[i + 1] && hex[i + 2] && hex[i + 3]; i += 4) {
    wchar_t text[5] = {hex[i + 2], hex[i + 3], hex[i], hex[i + 1], 0};  // little-endian
    out += static_cast<wchar_t>(std::wcstoul(text, nullptr, 16));
  }
  return out;
}

int run(const wchar_t* hex) {
  std::wstring line = from_hex(hex);
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE read_end, write_end;
  if (!CreatePipe(&read_end, &write_end, &inherit, 0)) return 1;
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW start{};
  start.cb = sizeof start;
  start.dwFlags = STARTF_USESTDHANDLES;
  start.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  start.hStdOutput = write_end;
  start.hStdError = write_end;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, &line[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &start,
                      &process))
    return 1;
  CloseHandle(write_end);
  std::string output;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(read_end, buffer, sizeof buffer, &got, nullptr) && got > 0)
    output.append(buffer, got);
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  std::printf("exit=%lu\nstderr=", code);
  for (unsigned char byte : output) std::printf("%02x", byte);
  std::printf("\n");
  return 0;
}

int hold(const wchar_t* path) {
  // Backup semantics let a folder open too.
  HANDLE file = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 1;
  std::puts("held");
  std::fflush(stdout);
  while (std::getchar() != EOF) {
  }
  CloseHandle(file);
  return 0;
}

int attributes(const wchar_t* path, const wchar_t* value) {
  if (value && !SetFileAttributesW(path, std::wcstoul(value, nullptr, 16))) return 1;
  DWORD now = GetFileAttributesW(path);
  if (now == INVALID_FILE_ATTRIBUTES) return 1;
  std::printf("%lx\n", now);
  return 0;
}

int open_to_all(const wchar_t* path) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;WD)", SDDL_REVISION_1,
                                                            &descriptor, nullptr))
    return 1;
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
  DWORD set = SetNamedSecurityInfoW(const_cast<wchar_t*>(path), SE_FILE_OBJECT,
                                    DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, dacl, nullptr);
  LocalFree(descriptor);
  return set == ERROR_SUCCESS ? 0 : 1;
}

void print_version_string(const std::vector<char>& info, const wchar_t* name) {
  wchar_t key[128];
  std::swprintf(key, 128, L"\\StringFileInfo\\040904B0\\%ls", name);
  wchar_t* value = nullptr;
  UINT size = 0;
  if (VerQueryValueW(info.data(), key, reinterpret_cast<void**>(&value), &size) && size)
    std::printf("%ls=%ls\n", name, value);
}

int resources(const wchar_t* exe) {
  DWORD size = GetFileVersionInfoSizeW(exe, nullptr);
  std::vector<char> info(size);
  if (size == 0 || !GetFileVersionInfoW(exe, 0, size, info.data())) return 1;
  for (const wchar_t* name :
       {L"FileVersion", L"ProductVersion", L"FileDescription", L"OriginalFilename"})
    print_version_string(info, name);
  HMODULE module = LoadLibraryExW(exe, nullptr, LOAD_LIBRARY_AS_DATAFILE);
  HRSRC found = module ? FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24)) : nullptr;
  HGLOBAL loaded = found ? LoadResource(module, found) : nullptr;
  if (!loaded) return 1;
  std::fwrite(LockResource(loaded), 1, SizeofResource(module, found), stdout);
  return 0;
}

int show_dacl(const wchar_t* path) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  PACL dacl = nullptr;
  if (GetNamedSecurityInfoW(path, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                            &dacl, nullptr, &descriptor) != ERROR_SUCCESS)
    return 1;
  wchar_t* text = nullptr;
  ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1,
                                                       DACL_SECURITY_INFORMATION, &text, nullptr);
  std::printf("%ls\n", text ? text : L"?");
  LocalFree(descriptor);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::wstring command = argc > 1 ? argv[1] : L"";
  if (command == L"acp") return acp();
  if (argc < 3) return 2;
  if (command == L"lock") return lock(argv[2]);
  if (command == L"short") return short_name(argv[2]);
  if (command == L"run") return run(argv[2]);
  if (command == L"pipe") return pipe(argv[2]);
  if (command == L"hold") return hold(argv[2]);
  if (command == L"attributes") return attributes(argv[2], argc > 3 ? argv[3] : nullptr);
  if (command == L"open-to-all") return open_to_all(argv[2]);
  if (command == L"resources") return resources(argv[2]);
  if (command == L"dacl") return show_dacl(argv[2]);
  return 2;
}
