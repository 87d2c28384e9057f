// The calls of a test build of the Windows program, never packaged: each
// is the system's own, counted per name and logged, and one of them can be
// made to fail or to end the process there.
//   ENSURE_PAIR_FAULT=NAME:N:ACTION  the N-th call of NAME fails with the
//                                    error number ACTION, or with ACTION
//                                    "kill" the process is ended there, as
//                                    by a crash or a kill (status 99); with
//                                    "pause" it waits there while the file
//                                    ENSURE_PAIR_PAUSE names, which it
//                                    makes, exists. Several plans, joined
//                                    by ';', each hold: one failure may
//                                    meet another on its way out
//   ENSURE_PAIR_FAULT_LOG=PATH       appends one line per call: its name,
//                                    its count, what it works on (a handle
//                                    opened to remove its file says
//                                    "to-remove"), and one "=" line per
//                                    answer that opening or removing a
//                                    file got
//   ENSURE_PAIR_UNSEEN=PATH          every open of PATH for reading finds
//                                    nothing there: a file another program
//                                    puts in place after each look, so
//                                    that a run writes where it finds one
//   ENSURE_PAIR_PLAY=SYSTEM          plays "windows7" (no FileIdInfo, no
//                                    newer rename), "zero-index" (a server
//                                    whose files have zero identities),
//                                    "invalid-id" (every identity all ones,
//                                    the invalid file ID) or "utf8" (the
//                                    ANSI code page is UTF-8);
//                                    also, joined by commas, "change-rights"
//                                    (a share granting Change: no WRITE_DAC
//                                    nor WRITE_OWNER) and "inherited-rules"
//                                    (every file's rules read as its
//                                    folder's, which Wine cannot store)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <map>
#include <string>
#include <vector>

#include "alloc_fault_hooks.h"
#include "windows_calls.h"

namespace {

constexpr UINT KILLED = 99;
constexpr int RENAME_INFO_EX = 22;

struct plan {
  std::string name;
  unsigned when = 0;
  DWORD error = 0;
  bool kill = false;
  bool pause = false;
};

std::string variable(const wchar_t* name) {
  wchar_t value[1024];
  DWORD size = GetEnvironmentVariableW(name, value, 1024);
  std::string text;
  for (DWORD i = 0; i < size && size < 1024; ++i) text += static_cast<char>(value[i]);
  return text;
}

plan plan_of(const std::string& text) {
  plan p;
  size_t first = text.find(':'), second = text.find(':', first + 1);
  if (first == std::string::npos || second == std::string::npos) return p;
  p.name = text.substr(0, first);
  p.when = static_cast<unsigned>(std::atoi(text.substr(first + 1).c_str()));
  std::string action = text.substr(second + 1);
  p.kill = action == "kill";
  p.pause = action == "pause";
  p.error = static_cast<DWORD>(std::atol(action.c_str()));
  return p;
}

const std::vector<plan>& faults() {
  static std::vector<plan> chosen = [] {
    std::vector<plan> plans;
    std::string text = variable(L"ENSURE_PAIR_FAULT");
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find(';', at);
      if (end == std::string::npos) end = text.size();
      plans.push_back(plan_of(text.substr(at, end - at)));
      at = end + 1;
    }
    return plans;
  }();
  return chosen;
}

// The path whose opens for reading find nothing, "" for none.
const std::wstring& unseen() {
  static std::wstring path = [] {
    std::string text = variable(L"ENSURE_PAIR_UNSEEN");
    return std::wstring(text.begin(), text.end());
  }();
  return path;
}

const std::string& play() {
  static std::string system = variable(L"ENSURE_PAIR_PLAY");
  return system;
}

bool playing(const char* part) {
  return ("," + play() + ",").find(std::string(",") + part + ",") != std::string::npos;
}

HANDLE log_file() {
  static HANDLE log = [] {
    std::string path = variable(L"ENSURE_PAIR_FAULT_LOG");
    if (path.empty()) return INVALID_HANDLE_VALUE;
    return CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  }();
  return log;
}

// What each handle was opened on, so that a call on it says so.
std::map<HANDLE, std::wstring>& opened() {
  static std::map<HANDLE, std::wstring> paths;
  return paths;
}

std::wstring on(HANDLE handle) {
  auto found = opened().find(handle);
  return found == opened().end() ? L"?" : found->second;
}

void log(const char* name, unsigned count, const std::wstring& detail) {
  if (log_file() == INVALID_HANDLE_VALUE) return;
  std::string line = std::string(name) + " " + std::to_string(count) + " ";
  for (wchar_t c : detail) line += c < 0x80 ? static_cast<char>(c) : '?';
  line += "\n";
  DWORD written = 0;
  WriteFile(log_file(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

// Counts and logs one call of name; true when it is to fail (its error
// set). The process ends here when the plan says so.
bool injected(const char* name, const std::wstring& detail) {
  static std::map<std::string, unsigned> counts;
  unsigned count = ++counts[name];
  log(name, count, detail);
  const plan* chosen = nullptr;
  for (const plan& p : faults())
    if (p.name == name && p.when == count) chosen = &p;
  if (chosen == nullptr) return false;
  const plan& p = *chosen;
  if (p.kill) TerminateProcess(GetCurrentProcess(), KILLED);
  if (!p.pause) {
    SetLastError(p.error);
    return true;
  }
  std::string marker = variable(L"ENSURE_PAIR_PAUSE");
  CloseHandle(CreateFileA(marker.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
  while (GetFileAttributesA(marker.c_str()) != INVALID_FILE_ATTRIBUTES) Sleep(10);
  return false;
}

// Fails a call as the system would, with error.
BOOL refused(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// A handle the system gave (failed if none), remembered as open on what,
// so that a call on it says so.
HANDLE remembered(HANDLE handle, HANDLE failed, const std::wstring& what) {
  if (handle != failed) opened()[handle] = what;
  return handle;
}

// A handle about to be closed, no longer open on anything.
HANDLE forgotten(HANDLE handle) {
  opened().erase(handle);
  return handle;
}

std::wstring hex(unsigned long value) {
  wchar_t text[16];
  std::swprintf(text, 16, L"%lx", value);
  return text;
}

HANDLE WINAPI create_file(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                          DWORD disposition, DWORD flags, HANDLE model) {
  const quiet_allocations quiet;  // the hooks' own books
  std::wstring detail = std::wstring(name) + L" access=" + hex(access) + L" share=" + hex(share) +
                        L" flags=" + hex(flags) + L" disposition=" + hex(disposition) +
                        (security ? L" rules" : L"");
  if (injected("CreateFileW", detail)) return INVALID_HANDLE_VALUE;
  if (playing("change-rights") && (access & (WRITE_DAC | WRITE_OWNER))) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  // Names composed on a folder's final path come in the \\?\ form.
  std::wstring plain = std::wcsncmp(name, L"\\\\?\\", 4) == 0 ? name + 4 : name;
  if (access == GENERIC_READ && !unseen().empty() && unseen() == plain) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  HANDLE handle = CreateFileW(name, access, share, security, disposition, flags, model);
  // Only the tool's removals open an existing file for deletion.
  bool to_remove = (access & DELETE) && disposition == OPEN_EXISTING;
  if (to_remove)
    log("=", 0, std::wstring(handle != INVALID_HANDLE_VALUE ? L"opened " : L"refused ") + name);
  return remembered(handle, INVALID_HANDLE_VALUE,
                    std::wstring(name) + (to_remove ? L" to-remove" : L""));
}

// Every identity all ones, as the system gives the invalid file ID.
void invalid_identity(void* id, size_t size) { std::memset(id, 0xFF, size); }

BOOL WINAPI read_file(HANDLE file, LPVOID buffer, DWORD size, LPDWORD got,
                      LPOVERLAPPED overlapped) {
  const quiet_allocations quiet;  // the hooks' own books
  if (injected("ReadFile", on(file))) return FALSE;
  return ReadFile(file, buffer, size, got, overlapped);
}

BOOL WINAPI write_file(HANDLE file, LPCVOID buffer, DWORD size, LPDWORD wrote,
                       LPOVERLAPPED overlapped) {
  const quiet_allocations quiet;  // the hooks' own books
  if (injected("WriteFile", on(file))) return FALSE;
  return WriteFile(file, buffer, size, wrote, overlapped);
}

BOOL WINAPI flush_file(HANDLE file) {
  const quiet_allocations quiet;  // the hooks' own books
  if (injected("FlushFileBuffers", on(file))) return FALSE;
  return FlushFileBuffers(file);
}

BOOL WINAPI close_handle(HANDLE handle) {
  const quiet_allocations quiet;  // the hooks' own books
  if (injected("CloseHandle", on(handle))) return FALSE;
  return CloseHandle(forgotten(handle));
}

DWORD WINAPI file_type(HANDLE file) {
  const quiet_allocations quiet;  // the hooks' own books
  if (injected("GetFileType", on(file))) return FILE_TYPE_UNKNOWN;
  return GetFileType(file);
}

BOOL WINAPI file_information(HANDLE file, LPBY_HANDLE_FILE_INFORMATION info) {
  const quiet_allocations quiet;  // the hooks' own books
  if (injected("GetFileInformationByHandle", on(file))) return FALSE;
  if (!GetFileInformationByHandle(file, info)) return FALSE;
  if (playing("zero-index")) info->nFileIndexHigh = info->nFileIndexLow = 0;
  if (playing("invalid-id")) info->nFileIndexHigh = info->nFileIndexLow = 0xFFFFFFFF;
  return TRUE;
}

BOOL WINAPI file_information_ex(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID info,
                                DWORD size) {
  const quiet_allocations quiet;  // the hooks' own books
  if (injected("GetFileInformationByHandleEx", on(file) + L" class=" + hex(kind))) return FALSE;
  if (kind == FileIdInfo && playing("windows7")) return refused(ERROR_INVALID_PARAMETER);
  if (!GetFileInformationByHandleEx(file, kind, info, size)) return FALSE;
  if (kind == FileIdInfo && playing("zero-index")) {
    FILE_ID_INFO* id = static_cast<FILE_ID_INFO*>(info);
    std::memset(&id->FileId, 0, sizeof id->FileId);
  }
  if (kind == FileIdInfo && playing("invalid-id"))
    invalid_identity(&static_cast<FILE_ID_INFO*>(info)->FileId, sizeof(FILE_ID_128));
  return TRUE;
}

BOOL WINAPI set_file_information(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID info,
                                 DWORD size) {
  const quiet_allocations quiet;  // the hooks' own books
  if (injected("SetFileInformationByHandle", on(file) + L" class=" + hex(kind))) return FALSE;
  if (kind == RENAME_INFO_EX && playing("windows7")) return refused(ERROR_INVALID_PARAMETER);
  BOOL done = SetFileInformationByHandle(file, kind, info, size);
  // What the system answered: whether it let the file go.
  if (kind == FileDispositionInfo)
    log("=", 0, std::wstring(done ? L"deleted " : L"refused ") + on(file));
  return done;
}

DWORD WINAPI final_path(HANDLE file, LPWSTR path, DWORD size, DWORD flags) {
  const quiet_allocations quiet;  // the hooks' own books
  if (injected("GetFinalPathNameByHandleW", on(file))) return 0;
  return GetFinalPathNameByHandleW(file, path, size, flags);
}

DWORD WINAPI full_path(LPCWSTR name, DWORD size, LPWSTR path, LPWSTR* file_part) {
  const quiet_allocations quiet;  // the hooks' own books
  if (injected("GetFullPathNameW", name)) return 0;
  return GetFullPathNameW(name, size, path, file_part);
}

BOOL WINAPI move_file(LPCWSTR from, LPCWSTR to, DWORD flags) {
  const quiet_allocations quiet;  // the hooks' own books
  if (injected("MoveFileExW", std::wstring(from) + L" -> " + to)) return FALSE;
  return MoveFileExW(from, to, flags);
}

HANDLE WINAPI find_first(LPCWSTR pattern, LPWIN32_FIND_DATAW found) {
  const quiet_allocations quiet;  // the hooks' own books
  if (injected("FindFirstFileW", pattern)) return INVALID_HANDLE_VALUE;
  return remembered(FindFirstFileW(pattern, found), INVALID_HANDLE_VALUE, pattern);
}

BOOL WINAPI find_next(HANDLE search, LPWIN32_FIND_DATAW found) {
  const quiet_allocations quiet;  // the hooks' own books
  if (injected("FindNextFileW", on(search))) return FALSE;
  return FindNextFileW(search, found);
}

BOOL WINAPI find_close(HANDLE search) {
  const quiet_allocations quiet;  // the hooks' own books
  if (injected("FindClose", on(search))) return FALSE;
  return FindClose(forgotten(search));
}

DWORD WINAPI get_security(HANDLE handle, SE_OBJECT_TYPE type, SECURITY_INFORMATION parts,
                          PSID* owner, PSID* group, PACL* dacl, PACL* sacl,
                          PSECURITY_DESCRIPTOR* descriptor) {
  const quiet_allocations quiet;  // the hooks' own books
  if (injected("GetSecurityInfo", on(handle))) return GetLastError();
  DWORD got = GetSecurityInfo(handle, type, parts, owner, group, dacl, sacl, descriptor);
  if (got == ERROR_SUCCESS && dacl && *dacl && playing("inherited-rules")) {
    for (DWORD i = 0; i < (*dacl)->AceCount; ++i) {
      void* entry = nullptr;
      if (GetAce(*dacl, i, &entry)) static_cast<ACE_HEADER*>(entry)->AceFlags |= INHERITED_ACE;
    }
  }
  return got;
}

DWORD WINAPI set_security(HANDLE handle, SE_OBJECT_TYPE type, SECURITY_INFORMATION parts,
                          PSID owner, PSID group, PACL dacl, PACL sacl) {
  const quiet_allocations quiet;  // the hooks' own books
  std::wstring what = on(handle) + (parts & OWNER_SECURITY_INFORMATION ? L" owner" : L" dacl");
  if (injected("SetSecurityInfo", what)) return GetLastError();
  if (playing("change-rights")) return ERROR_ACCESS_DENIED;
  return SetSecurityInfo(handle, type, parts, owner, group, dacl, sacl);
}

BOOL WINAPI make_descriptor(LPCWSTR text, DWORD revision, PSECURITY_DESCRIPTOR* descriptor,
                            PULONG size) {
  const quiet_allocations quiet;  // the hooks' own books
  if (injected("ConvertStringSecurityDescriptorToSecurityDescriptorW", text)) return FALSE;
  return ConvertStringSecurityDescriptorToSecurityDescriptorW(text, revision, descriptor, size);
}

UINT WINAPI code_page() {
  const quiet_allocations quiet;  // the hooks' own books
  return playing("utf8") ? CP_UTF8 : GetACP();
}

}  // namespace

const windows_calls WIN = {
    create_file,          read_file,       write_file,       flush_file,
    close_handle,         file_type,       file_information, file_information_ex,
    set_file_information, final_path,      full_path,        move_file,
    find_first,           find_next,       find_close,       get_security,
    set_security,         make_descriptor, code_page,
};
