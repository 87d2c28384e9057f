// Windows: wide-character API throughout, so folder names outside the
// system code page work; the tool's own strings stay UTF-8.
#define _CRT_RAND_S
// windows.h must come before every other Windows header.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on
#include <stdlib.h>

#include <string>
#include <vector>

#include "pair_state.h"
#include "platform.h"
#include "temp_name.h"

const char CSK_SUFFIX[] = "\\korvane.csk";
const char DB_SUFFIX[] = "\\korvane.db";

namespace {

constexpr size_t SHORT_PATH_LIMIT = 240;  // below MAX_PATH, with room for a name
constexpr DWORD MOVE_ATTEMPTS = 50;
constexpr DWORD MOVE_PAUSE_MS = 20;

HANDLE handle_of(os_file file) { return reinterpret_cast<HANDLE>(file); }
os_file file_of(HANDLE handle) { return reinterpret_cast<os_file>(handle); }

// UTF-16 to UTF-8; an unpaired surrogate, which Windows allows in a name,
// is kept as its own three-byte form so the name survives the round trip.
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

// The inverse of to_utf8; every text here came from it or from the
// tool's own ASCII, so the input is well formed.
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

// Long paths only open in the \\?\ form, which must be absolute.
std::wstring native(const std::string& path) {
  std::wstring wide = to_utf16(path);
  if (wide.size() < SHORT_PATH_LIMIT) return wide;
  DWORD size = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (size == 0) return wide;
  std::wstring full(size, L'\0');
  size = GetFullPathNameW(wide.c_str(), size, &full[0], nullptr);
  full.resize(size);
  if (full.compare(0, 4, L"\\\\?\\") == 0) return full;
  if (full.compare(0, 2, L"\\\\") == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

DWORD attributes_of(const std::string& path) { return GetFileAttributesW(native(path).c_str()); }

bool identity_of(HANDLE handle, BY_HANDLE_FILE_INFORMATION* info) {
  return GetFileInformationByHandle(handle, info) != 0;
}

// A name another process holds open for a moment (a concurrent run
// testing it, a virus scanner) refuses the rename; it frees soon.
bool renamed_in_time(HANDLE handle, FILE_RENAME_INFO* info, DWORD size) {
  for (DWORD attempt = 0;; ++attempt) {
    if (SetFileInformationByHandle(handle, FileRenameInfo, info, size)) return true;
    DWORD error = GetLastError();
    bool busy = error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION ||
                error == ERROR_LOCK_VIOLATION;
    if (!busy || attempt == MOVE_ATTEMPTS) return false;
    Sleep(MOVE_PAUSE_MS);
  }
}

std::string random_hex() {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (int word = 0; word < 2; ++word) {
    unsigned int value = 0;
    if (rand_s(&value) != 0) return "";
    for (int nibble = 0; nibble < 8; ++nibble, value >>= 4) hex += digits[value & 15];
  }
  return hex;
}

}  // namespace

char** platform_arguments(int* argc, char** argv) {
  static std::vector<std::string> texts;
  static std::vector<char*> pointers;
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return argv;  // keep the runtime's own list
  for (int i = 0; i < count; ++i) texts.push_back(to_utf8(wide[i]));
  LocalFree(wide);
  for (std::string& text : texts) pointers.push_back(&text[0]);
  pointers.push_back(nullptr);
  *argc = count;
  return pointers.data();
}

os_file open_regular_file(const std::string& path) {
  // Without FILE_FLAG_BACKUP_SEMANTICS a folder does not open at all.
  HANDLE handle = CreateFileW(native(path).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return NO_FILE;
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

bool resolve_write_target(const std::string& path, std::string* target, bool* exists) {
  // Links are rare on Windows and need privileges to make; the name is
  // replaced as it stands.
  *target = path;
  *exists = attributes_of(path) != INVALID_FILE_ATTRIBUTES;
  return true;
}

bool may_replace(const std::string& target) {
  DWORD attributes = attributes_of(target);
  if (attributes == INVALID_FILE_ATTRIBUTES ||
      (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)))
    return false;
  // Asks the file's access rules without changing the file.
  HANDLE handle = CreateFileW(native(target).c_str(), GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  // A file busy in another process (a concurrent run finishing its move)
  // is in use, not forbidden.
  if (handle == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_SHARING_VIOLATION;
  close_file(file_of(handle));
  return true;
}

bool is_same_file(os_file file, const std::string& target) {
  HANDLE other = CreateFileW(native(target).c_str(), FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (other == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION a, b;
  bool same = identity_of(handle_of(file), &a) && identity_of(other, &b) &&
              a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
              a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
  close_file(file_of(other));
  return same;
}

void remove_stale_temps(const std::string& target) {
  size_t slash = target.find_last_of("\\/");
  std::string folder = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  std::string base = target.substr(folder.size());
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(native(temp_name(target, "*")).c_str(), &found);
  // Best effort: a folder that cannot be listed keeps its leftovers.
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    std::string name = to_utf8(found.cFileName);
    // A live run's temporary refuses deletion: its handle shares no delete.
    if (is_temp_name(name, base)) DeleteFileW(native(folder + name).c_str());
  } while (FindNextFileW(search, &found));
  FindClose(search);
}

os_file create_temp_beside(const std::string& target, std::string* temp_path) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string hex = random_hex();
    if (hex.empty()) return NO_FILE;
    std::string path = temp_name(target, hex);
    // DELETE access lets this handle rename the file into place; sharing no
    // delete keeps every other run from removing or renaming it meanwhile.
    HANDLE handle = CreateFileW(native(path).c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ,
                                nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
      *temp_path = path;
      return file_of(handle);
    }
    if (GetLastError() != ERROR_FILE_EXISTS) return NO_FILE;
  }
  return NO_FILE;
}

bool finish_temp(os_file temp, const std::string&) {
  return FlushFileBuffers(handle_of(temp)) != 0;
}

bool move_into_place(os_file temp, const std::string&, const std::string& target) {
  // Renaming through the open handle keeps the temporary held until it
  // has its final name; closing it first would let a cleaner take it.
  std::wstring name = native(target);
  std::vector<char> buffer(sizeof(FILE_RENAME_INFO) + name.size() * sizeof(wchar_t));
  FILE_RENAME_INFO* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->ReplaceIfExists = TRUE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
  name.copy(info->FileName, name.size());
  HANDLE handle = handle_of(temp);
  bool moved = renamed_in_time(handle, info, static_cast<DWORD>(buffer.size())) &&
               FlushFileBuffers(handle) != 0;
  return CloseHandle(handle) != 0 && moved;
}

void remove_temp(const std::string& temp) {
  // Best effort: the run is already failing with its one message.
  DeleteFileW(native(temp).c_str());
}

void write_error(const std::string& text) {
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0, written = 0;
  // There is nowhere left to report a failing standard error.
  if (GetConsoleMode(err, &mode)) {
    std::wstring wide = to_utf16(text);
    WriteConsoleW(err, wide.c_str(), static_cast<DWORD>(wide.size()), &written, nullptr);
  } else {
    WriteFile(err, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  }
}
