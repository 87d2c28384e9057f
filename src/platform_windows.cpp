// Windows: the process, and reading and copying files.
// The wide-character API throughout, so folder names outside the system
// code page work; the tool's own strings stay UTF-8.
// windows.h (through windows_text.h) must come before every other Windows
// header.
// clang-format off
#include "windows_text.h"
// clang-format on

#include <cwchar>
#include <string>
#include <vector>

#include "command_line.h"
#include "pair_state.h"
#include "platform.h"

const char CSK_SUFFIX[] = "\\korvane.csk";
const char DB_SUFFIX[] = "\\korvane.db";

namespace {

constexpr size_t SHORT_PATH_LIMIT = 240;  // below MAX_PATH, with room for a name
constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

}  // namespace

// The errors that say the file is not there for this caller, rather than
// that looking failed. Not there: no such file, folder, drive, medium
// (an empty card reader or DVD drive), server or share; no access; a name
// the system cannot take. Failed: a file another program holds (sharing
// or lock violation), a cloud file that cannot be fetched, an I/O error,
// and anything else.
bool means_absent(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_NOT_READY:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_ACCESS_DENIED:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_DIRECTORY:
      return true;
    default:
      return false;
  }
}

namespace {

// In the \\?\ form every separator is taken literally, so a folder given
// with a trailing separator would compose a name that does not exist.
std::wstring without_doubled_separators(const std::wstring& path) {
  std::wstring out = path.substr(0, 4);
  for (size_t i = 4; i < path.size(); ++i)
    if (path[i] != L'\\' || out.back() != L'\\') out += path[i];
  return out;
}

}  // namespace

std::string to_utf8(const wchar_t* text) {
  std::string out;
  for (; *text; ++text) {
    unsigned code = static_cast<unsigned>(*text);
    if (code >= 0xD800 && code < 0xDC00 && text[1] >= 0xDC00 && text[1] < 0xE000) {
      code = 0x10000 + ((code - 0xD800) << 10) + (static_cast<unsigned>(text[1]) - 0xDC00);
      ++text;
    }
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }
  return out;
}

std::wstring to_utf16(const std::string& text) {
  std::wstring out;
  for (size_t i = 0; i < text.size();) {
    unsigned char lead = static_cast<unsigned char>(text[i]);
    int extra = lead < 0x80 ? 0 : lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : 3;
    unsigned code = extra == 0 ? lead : lead & (0x3F >> extra);
    for (int k = 1; k <= extra && i + k < text.size(); ++k)
      code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += static_cast<size_t>(extra) + 1;
    if (code >= 0x10000) {
      out += static_cast<wchar_t>(0xD800 + ((code - 0x10000) >> 10));
      out += static_cast<wchar_t>(0xDC00 + ((code - 0x10000) & 0x3FF));
    } else {
      out += static_cast<wchar_t>(code);
    }
  }
  return out;
}

std::wstring native(const std::string& path) {
  std::wstring wide = to_utf16(path);
  if (wide.compare(0, 4, L"\\\\?\\") == 0) return without_doubled_separators(wide);
  // A device path is taken as given at any length: \\?\ would not name it.
  if (wide.compare(0, 4, L"\\\\.\\") == 0) return wide;
  if (wide.size() < SHORT_PATH_LIMIT) return wide;
  DWORD size = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (size == 0) return wide;
  std::wstring full(size, L'\0');
  size = GetFullPathNameW(wide.c_str(), size, &full[0], nullptr);
  full.resize(size);
  if (full.compare(0, 2, L"\\\\") == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

HANDLE open_entry(const std::string& path, DWORD access) {
  // Backup semantics let a folder open too, so that it can be told apart.
  return CreateFileW(native(path).c_str(), access, SHARE_ALL, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

bool identity_of(HANDLE handle, BY_HANDLE_FILE_INFORMATION* info) {
  return GetFileInformationByHandle(handle, info) != 0;
}

std::wstring file_identity(HANDLE handle) {
  // The 128-bit identity where the system gives it (ReFS needs all of it;
  // Windows 8 and later), else the 64-bit file index.
  FILE_ID_INFO id{};
  BY_HANDLE_FILE_INFORMATION info;
  unsigned long long volume = 0;
  const unsigned char* bytes = nullptr;
  size_t size = 0;
  if (GetFileInformationByHandleEx(handle, FileIdInfo, &id, sizeof id)) {
    volume = id.VolumeSerialNumber;
    bytes = id.FileId.Identifier;
    size = sizeof id.FileId.Identifier;
  } else if (identity_of(handle, &info)) {
    volume = info.dwVolumeSerialNumber;
    bytes = reinterpret_cast<const unsigned char*>(&info.nFileIndexHigh);
    size = sizeof info.nFileIndexHigh + sizeof info.nFileIndexLow;
  }
  bool known = false;
  for (size_t i = 0; i < size; ++i) known = known || bytes[i] != 0;
  if (!known) return L"";  // some network servers give no identity at all
  wchar_t text[80];
  int at = swprintf(text, 80, L"%016llx-", volume);
  for (size_t i = size; i-- > 0 && at < 78;) at += swprintf(text + at, 80 - at, L"%02x", bytes[i]);
  return text;
}

char** platform_start(int* argc, char** argv) {
  static std::vector<std::string> texts;
  static std::vector<char*> pointers;
  // The runtime's own split takes \" for a quote, so "C:\My App\" (what
  // a batch file's "%~dp0" gives) would merge with the next argument.
  for (const std::wstring& wide : split_command_line(GetCommandLineW()))
    texts.push_back(to_utf8(wide.c_str()));
  if (texts.empty()) return argv;  // keep the runtime's own list
  for (std::string& text : texts) pointers.push_back(&text[0]);
  pointers.push_back(nullptr);
  *argc = static_cast<int>(texts.size());
  return pointers.data();
}

os_file open_regular_file(const pair_folder& folder, const char* suffix, bool* failed) {
  *failed = false;
  if (folder.handle == NO_FILE) return NO_FILE;
  std::string path = folder.reached + suffix;
  // Without FILE_FLAG_BACKUP_SEMANTICS a folder does not open at all.
  HANDLE handle = CreateFileW(native(path).c_str(), GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    *failed = !means_absent(GetLastError());
    return NO_FILE;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileType(handle) != FILE_TYPE_DISK || !identity_of(handle, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    close_file(file_of(handle));
    return NO_FILE;
  }
  return file_of(handle);
}

void close_file(os_file file) {
  // Nothing was written through this handle that closing could lose, or
  // what was written is being thrown away.
  CloseHandle(handle_of(file));
}

bool same_file(os_file a, os_file b, bool* unknown) {
  std::wstring first = file_identity(handle_of(a)), second = file_identity(handle_of(b));
  // An identity that is zero or cannot be read never makes two files one.
  if (first.empty() || second.empty()) {
    if (unknown) *unknown = true;
    return false;
  }
  return first == second;
}

copy_result copy_file_data(os_file src, os_file dst) {
  static char buffer[256 * 1024];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(handle_of(src), buffer, sizeof buffer, &got, nullptr))
      return copy_result::read_failed;
    if (got == 0) return copy_result::ok;
    for (DWORD done = 0; done < got;) {
      DWORD wrote = 0;
      if (!WriteFile(handle_of(dst), buffer + done, got - done, &wrote, nullptr) || wrote == 0)
        return copy_result::write_failed;
      done += wrote;
    }
  }
}

void write_error(const std::string& text) {
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0, written = 0;
  std::wstring wide = to_utf16(text);
  // There is nowhere left to report a failing standard error.
  if (GetConsoleMode(err, &mode)) {
    WriteConsoleW(err, wide.c_str(), static_cast<DWORD>(wide.size()), &written, nullptr);
    return;
  }
  // Redirected, it is read back as a console program's C runtime writes: in
  // the ANSI code page (as installers and batch files read it), with '?'
  // for what that code page cannot show.
  int size = WideCharToMultiByte(CP_ACP, 0, wide.c_str(), static_cast<int>(wide.size()), nullptr, 0,
                                 "?", nullptr);
  std::string bytes(static_cast<size_t>(size > 0 ? size : 0), '\0');
  if (size > 0)
    WideCharToMultiByte(CP_ACP, 0, wide.c_str(), static_cast<int>(wide.size()), &bytes[0], size,
                        "?", nullptr);
  WriteFile(err, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}
