// Windows: the names given to the system and opening by name.
#include "windows_files.h"

#include <string>

#include "windows_calls.h"
#include "windows_rules.h"
#include "windows_text.h"

static_assert(windows_error::FILE_NOT_FOUND == ERROR_FILE_NOT_FOUND &&
                  windows_error::PATH_NOT_FOUND == ERROR_PATH_NOT_FOUND &&
                  windows_error::ACCESS_DENIED == ERROR_ACCESS_DENIED &&
                  windows_error::INVALID_DRIVE == ERROR_INVALID_DRIVE &&
                  windows_error::NOT_READY == ERROR_NOT_READY &&
                  windows_error::SHARING_VIOLATION == ERROR_SHARING_VIOLATION &&
                  windows_error::LOCK_VIOLATION == ERROR_LOCK_VIOLATION &&
                  windows_error::BAD_NETPATH == ERROR_BAD_NETPATH &&
                  windows_error::NETNAME_DELETED == ERROR_NETNAME_DELETED &&
                  windows_error::BAD_NET_NAME == ERROR_BAD_NET_NAME &&
                  windows_error::INVALID_PARAMETER == ERROR_INVALID_PARAMETER &&
                  windows_error::DISK_FULL == ERROR_DISK_FULL &&
                  windows_error::INVALID_NAME == ERROR_INVALID_NAME &&
                  windows_error::BAD_PATHNAME == ERROR_BAD_PATHNAME &&
                  windows_error::FILENAME_EXCED_RANGE == ERROR_FILENAME_EXCED_RANGE &&
                  windows_error::DIRECTORY == ERROR_DIRECTORY &&
                  windows_error::IO_DEVICE == ERROR_IO_DEVICE,
              "the error numbers are the system's");

namespace {

constexpr size_t SHORT_PATH_LIMIT = 240;  // below MAX_PATH, with room for a name

// In the \\?\ form every separator is taken literally, so a folder given
// with a trailing separator would compose a name that does not exist.
std::wstring without_doubled_separators(const std::wstring& path) {
  std::wstring out = path.substr(0, 4);
  for (size_t i = 4; i < path.size(); ++i)
    if (path[i] != L'\\' || out.back() != L'\\') out += path[i];
  return out;
}

// Every open goes through here: a path whose form names no file on a disk
// (a pipe, a mailslot, a device) is never opened, and the server of a pipe
// reached all the same may only identify the caller, never act as it.
HANDLE open_path(const std::wstring& path, DWORD access, DWORD share, DWORD disposition,
                 DWORD flags, SECURITY_ATTRIBUTES* made) {
  if (!may_be_on_a_disk(path)) {
    SetLastError(ERROR_BAD_PATHNAME);
    return INVALID_HANDLE_VALUE;
  }
  return WIN.create_file(path.c_str(), access, share, made, disposition,
                         flags | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
}

}  // namespace

std::wstring native(const std::string& path) {
  std::wstring wide = to_utf16(path);
  if (wide.compare(0, 4, L"\\\\?\\") == 0) return without_doubled_separators(wide);
  // A device path is taken as given at any length: \\?\ would not name it.
  if (wide.compare(0, 4, L"\\\\.\\") == 0) return wide;
  if (wide.size() < SHORT_PATH_LIMIT) return wide;
  // Where the full path cannot be had, the name goes as given, and the
  // system refuses it as too long.
  DWORD size = WIN.full_path(wide.c_str(), 0, nullptr, nullptr);
  if (size == 0) return wide;
  std::wstring full(size, L'\0');
  DWORD got = WIN.full_path(wide.c_str(), size, &full[0], nullptr);
  if (got == 0 || got >= size) return wide;
  full.resize(got);
  if (full.compare(0, 2, L"\\\\") == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

HANDLE open_file(const std::string& path, DWORD access, DWORD share, DWORD disposition, DWORD flags,
                 SECURITY_ATTRIBUTES* made) {
  return open_path(native(path), access, share, disposition, flags, made);
}

HANDLE open_entry(const std::string& path, DWORD access) {
  // Backup semantics let a folder open too, so that it can be told apart.
  return open_file(path, access, SHARE_ALL, OPEN_EXISTING,
                   FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
}

std::string landing_folder(const std::string& name) {
  size_t separator = name.find_last_of("\\/");
  return separator == std::string::npos ? "." : name.substr(0, separator + 1);
}

bool on_a_disk(HANDLE handle) {
  // FILE_TYPE_UNKNOWN with an error is a failed look, and no disk either.
  return WIN.file_type(handle) == FILE_TYPE_DISK;
}
