// Windows: the process, reading and copying files.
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
#include "platform.h"
#include "windows_calls.h"
#include "windows_rules.h"

const char SEPARATOR = '\\';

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
constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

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
                 DWORD flags) {
  if (!may_be_on_a_disk(path)) {
    SetLastError(ERROR_BAD_PATHNAME);
    return INVALID_HANDLE_VALUE;
  }
  return WIN.create_file(path.c_str(), access, share, nullptr, disposition,
                         flags | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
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

HANDLE open_file(const std::string& path, DWORD access, DWORD share, DWORD disposition,
                 DWORD flags) {
  return open_path(native(path), access, share, disposition, flags);
}

HANDLE open_entry(const std::string& path, DWORD access) {
  // Backup semantics let a folder open too, so that it can be told apart.
  return open_file(path, access, SHARE_ALL, OPEN_EXISTING,
                   FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
}

bool identity_of(HANDLE handle, BY_HANDLE_FILE_INFORMATION* info) {
  return WIN.file_information(handle, info) != 0;
}

bool on_a_disk(HANDLE handle) {
  // FILE_TYPE_UNKNOWN with an error is a failed look, and no disk either.
  return WIN.file_type(handle) == FILE_TYPE_DISK;
}

std::wstring file_identity(HANDLE handle) {
  // The 128-bit identity where the system gives it (ReFS needs all of it;
  // Windows 8 and later), else the 64-bit file index.
  FILE_ID_INFO id{};
  BY_HANDLE_FILE_INFORMATION info;
  unsigned long long volume = 0;
  const unsigned char* bytes = nullptr;
  size_t size = 0;
  if (WIN.file_information_ex(handle, FileIdInfo, &id, sizeof id)) {
    volume = id.VolumeSerialNumber;
    bytes = id.FileId.Identifier;
    size = sizeof id.FileId.Identifier;
  } else if (identity_of(handle, &info)) {
    volume = info.dwVolumeSerialNumber;
    bytes = reinterpret_cast<const unsigned char*>(&info.nFileIndexHigh);
    size = sizeof info.nFileIndexHigh + sizeof info.nFileIndexLow;
  }
  return bytes == nullptr ? L"" : to_utf16(identity_text(volume, bytes, size));
}

bool separator_doubling_changes(const char* dir) { return doubling_changes(dir); }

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
  HANDLE handle = open_file(path, GENERIC_READ, SHARE_ALL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
  if (handle == INVALID_HANDLE_VALUE) {
    *failed = !means_absent(GetLastError());
    return NO_FILE;
  }
  BY_HANDLE_FILE_INFORMATION info;
  DWORD type = WIN.file_type(handle);
  // FILE_TYPE_UNKNOWN with an error is a look that failed.
  bool type_failed = type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR;
  bool disk = type == FILE_TYPE_DISK;
  bool looked = disk && identity_of(handle, &info);
  if (!looked || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    // A disk file that could not be looked at is a look that failed.
    *failed = type_failed || (disk && !looked && !means_absent(GetLastError()));
    close_file(file_of(handle));
    return NO_FILE;
  }
  return file_of(handle);
}

void close_file(os_file file) {
  // Nothing was written through this handle that closing could lose, or
  // what was written is being thrown away.
  WIN.close_handle(handle_of(file));
}

// Every write here replaces a name by a rename, never writing through it,
// and names are not followed, so a destination name that shares a
// source's file (a hard link) loses nothing when replaced: knowing that it
// is the same file only spares a copy. An identity that is zero or cannot
// be read (Windows 7 without FileIdInfo falls back to the file index, and
// some servers give none at all) so counts as another file, and *unknown
// is never set: refusing would leave such a destination incomplete for
// ever.
bool same_file(os_file a, os_file b, bool*) {
  std::wstring first = file_identity(handle_of(a)), second = file_identity(handle_of(b));
  return !first.empty() && first == second;
}

copy_result copy_file_data(os_file src, os_file dst) {
  static char buffer[256 * 1024];
  LARGE_INTEGER size, start{};
  // A copy made again starts from the beginning.
  file_version began, now;
  if (!SetFilePointerEx(handle_of(src), start, nullptr, FILE_BEGIN) ||
      !GetFileSizeEx(handle_of(src), &size) || !version_of(src, &began))
    return copy_result::read_failed;
  // Read to the end whatever the size says; an end before it is a source
  // that shrank or lies, never a shorter copy.
  for (LONGLONG copied = 0;;) {
    DWORD got = 0;
    if (!WIN.read_file(handle_of(src), buffer, sizeof buffer, &got, nullptr))
      return copy_result::read_failed;
    if (got == 0) return copied < size.QuadPart ? copy_result::read_failed : copy_result::ok;
    copied += got;
    // Past its size, a source that keeps growing would be read until the
    // destination is full: a change met there makes the copy again.
    if (copied > size.QuadPart && (!version_of(src, &now) || now != began))
      return copy_result::read_failed;
    for (DWORD done = 0; done < got;) {
      DWORD wrote = 0;
      if (!WIN.write_file(handle_of(dst), buffer + done, got - done, &wrote, nullptr) || wrote == 0)
        return copy_result::write_failed;
      done += wrote;
    }
  }
}

bool version_of(os_file file, file_version* version) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!identity_of(handle_of(file), &info)) return false;
  version->volume = info.dwVolumeSerialNumber;
  version->id_high = info.nFileIndexHigh;
  version->id_low = info.nFileIndexLow;
  version->size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  version->modified =
      static_cast<std::int64_t>((std::uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32) |
                                info.ftLastWriteTime.dwLowDateTime);
  return true;
}

namespace {

// Redirected, the message is read back as a console program's C runtime
// writes it: in the ANSI code page (as installers and batch files read it),
// with '?' for each UTF-16 unit that code page lacks, never a look-alike
// (best fit turns a fullwidth backslash or quote into a real one, naming
// another path). Where that code page is UTF-8, which takes no default
// character, the text in UTF-8, with '?' for half a surrogate pair (a
// name may hold one), which UTF-8 has no form for.
std::string for_redirection(std::wstring wide) {
  UINT code_page = WIN.code_page();
  if (code_page == CP_UTF8) {
    for (size_t i = 0; i < wide.size(); ++i) {
      bool high = wide[i] >= 0xD800 && wide[i] < 0xDC00;
      bool low = wide[i] >= 0xDC00 && wide[i] < 0xE000;
      if (high && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 && wide[i + 1] < 0xE000)
        ++i;
      else if (high || low)
        wide[i] = L'?';
    }
    return to_utf8(wide.c_str());
  }
  int length = static_cast<int>(wide.size());
  int size = WideCharToMultiByte(code_page, WC_NO_BEST_FIT_CHARS, wide.c_str(), length, nullptr, 0,
                                 "?", nullptr);
  if (size <= 0) return "";
  std::string bytes(static_cast<size_t>(size), '\0');
  if (WideCharToMultiByte(code_page, WC_NO_BEST_FIT_CHARS, wide.c_str(), length, &bytes[0], size,
                          "?", nullptr) != size)
    return "";
  return bytes;
}

}  // namespace

void write_error(const std::string& text) {
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0, written = 0;
  std::wstring wide = to_utf16(text);
  // There is nowhere left to report a failing standard error.
  if (GetConsoleMode(err, &mode)) {
    WriteConsoleW(err, wide.c_str(), static_cast<DWORD>(wide.size()), &written, nullptr);
    return;
  }
  std::string bytes = for_redirection(wide);
  WriteFile(err, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}
