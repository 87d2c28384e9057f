// Windows: replacing a destination file through a temporary. A live
// run's temporary is a handle that shares no delete, so no other run can
// remove it, and it is renamed into place through that very handle.
#define _CRT_RAND_S
#include <stdlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform.h"
#include "temp_name.h"
#include "windows_attributes.h"
#include "windows_calls.h"
#include "windows_files.h"
#include "windows_identity.h"
#include "windows_rules.h"
#include "windows_text.h"

namespace {

constexpr DWORD MOVE_ATTEMPTS = 50;
constexpr DWORD MOVE_PAUSE_MS = 20;
// DELETE lets the handle rename the file into place; READ_CONTROL lets a
// replacement compare its access rules with the old file's. WRITE_DAC and
// WRITE_OWNER are asked for only where there is something to carry, since
// a share granting only change rights refuses both.
constexpr DWORD TEMP_ACCESS = GENERIC_WRITE | DELETE | READ_CONTROL;

// The rename that replaces a file even while a program holds it open with
// delete sharing (Windows 10 and later); where it is refused, the rename
// of every version.
constexpr FILE_INFO_BY_HANDLE_CLASS RENAME_INFO_EX = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD RENAME_REPLACE_IF_EXISTS = 0x1;
constexpr DWORD RENAME_POSIX_SEMANTICS = 0x2;

bool busy(DWORD error) {
  return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION ||
         error == ERROR_LOCK_VIOLATION;
}

bool renamed(HANDLE handle, FILE_RENAME_INFO* info, DWORD size) {
  // Flags share the first word with ReplaceIfExists in the newer layout.
  DWORD flags = RENAME_REPLACE_IF_EXISTS | RENAME_POSIX_SEMANTICS;
  memcpy(info, &flags, sizeof flags);
  if (WIN.set_file_information(handle, RENAME_INFO_EX, info, size)) return true;
  DWORD error = GetLastError();
  if (error != ERROR_INVALID_PARAMETER && error != ERROR_NOT_SUPPORTED &&
      error != ERROR_INVALID_FUNCTION && error != ERROR_CALL_NOT_IMPLEMENTED)
    return false;
  flags = 0;
  memcpy(info, &flags, sizeof flags);
  info->ReplaceIfExists = TRUE;
  return WIN.set_file_information(handle, FileRenameInfo, info, size) != 0;
}

// A name another process holds open for a moment (a concurrent run
// testing it, a virus scanner) refuses the rename; it frees soon.
bool renamed_in_time(HANDLE handle, FILE_RENAME_INFO* info, DWORD size) {
  for (DWORD attempt = 0;; ++attempt) {
    if (renamed(handle, info, size)) return true;
    if (!busy(GetLastError()) || attempt == MOVE_ATTEMPTS) return false;
    Sleep(MOVE_PAUSE_MS);
  }
}

// MoveFileExW, riding out a file busy for a moment as the rename into
// place does.
bool moved_in_time(const std::string& from, const std::string& to) {
  for (DWORD attempt = 0;; ++attempt) {
    if (WIN.move_file(native(from).c_str(), native(to).c_str(), MOVEFILE_WRITE_THROUGH))
      return true;
    if (!busy(GetLastError()) || attempt == MOVE_ATTEMPTS) return false;
    Sleep(MOVE_PAUSE_MS);
  }
}

// An existing file may be replaced when it is a plain disk file without the
// read-only attribute that its access rules let this caller write.
bool may_replace(HANDLE existing, const std::string& path) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!on_a_disk(existing) || !identity_of(existing, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)))
    return false;
  HANDLE probe = open_entry(path, GENERIC_WRITE);
  // A file busy in another process for a moment is in use, not forbidden.
  if (probe == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_SHARING_VIOLATION;
  close_file(file_of(probe));
  return true;
}

}  // namespace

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

bool resolve_write_target(const pair_folder& folder, const char* suffix, write_target* target) {
  // Links are rare on Windows and need privileges to make; the name is
  // replaced as it stands, in the folder lock_folder found on a disk.
  if (folder.handle == NO_FILE) return false;
  std::string path = folder.reached + suffix;
  HANDLE existing = open_entry(path, FILE_READ_ATTRIBUTES | READ_CONTROL);
  if (existing == INVALID_HANDLE_VALUE) {
    if (GetLastError() != ERROR_FILE_NOT_FOUND) return false;
  } else if (!may_replace(existing, path)) {
    close_file(file_of(existing));
    return false;
  } else {
    target->existing = file_of(existing);
  }
  target->name = path;
  return true;
}

bool same_target(const write_target& a, const write_target& b, bool* unknown) {
  // Names are not followed here, so two missing names are two files.
  return a.existing != NO_FILE && b.existing != NO_FILE &&
         same_file(a.existing, b.existing, unknown);
}

bool same_folder(const write_target& a, const write_target& b) {
  // Both names are composed on the one folder the run holds open, and
  // followed nowhere.
  return landing_folder(a.name) == landing_folder(b.name);
}

void release_target(write_target* target) {
  if (target->existing != NO_FILE) close_file(target->existing);
  target->existing = NO_FILE;
}

void remove_stale_temps(const write_target& target) {
  size_t slash = target.name.find_last_of("\\/");
  std::string folder = slash == std::string::npos ? "" : target.name.substr(0, slash + 1);
  std::string base = target.name.substr(folder.size());
  WIN32_FIND_DATAW found;
  std::wstring pattern = native(temp_name(target.name, "*"));
  // Best effort: a folder that cannot be listed keeps its leftovers.
  HANDLE search =
      may_be_on_a_disk(pattern) ? WIN.find_first(pattern.c_str(), &found) : INVALID_HANDLE_VALUE;
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    std::string name = to_utf8(found.cFileName);
    // A live run's temporary refuses deletion: its handle shares no delete.
    // One that cannot be removed now is left for a later run.
    if (is_temp_name(name, base)) WIN.delete_file(native(folder + name).c_str());
  } while (WIN.find_next(search, &found));
  // Only listed: nothing is lost if closing fails.
  WIN.find_close(search);
}

os_file create_temp_beside(const write_target& target, os_file, std::string* temp_name_out) {
  rules_to_carry carry;
  if (target.existing != NO_FILE && !what_to_carry(handle_of(target.existing), &carry))
    return NO_FILE;
  // Sharing no delete keeps every other run from removing or renaming it
  // meanwhile. The right to set an owner is asked for only where there is
  // another owner to carry, and done without where it is refused.
  DWORD access = TEMP_ACCESS | (carry.dacl ? WRITE_DAC : 0);
  HANDLE handle = INVALID_HANDLE_VALUE;
  bool made = try_fresh_names(target.name, [&](const std::string& path) {
    if (carry.owner)
      handle =
          open_file(path, access | WRITE_OWNER, FILE_SHARE_READ, CREATE_NEW, FILE_ATTRIBUTE_NORMAL);
    if (!carry.owner || (handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED))
      handle = open_file(path, access, FILE_SHARE_READ, CREATE_NEW, FILE_ATTRIBUTE_NORMAL);
    if (handle == INVALID_HANDLE_VALUE)
      return GetLastError() == ERROR_FILE_EXISTS ? name_try::taken : name_try::failed;
    *temp_name_out = path;
    return name_try::done;
  });
  return made ? file_of(handle) : NO_FILE;
}

bool finish_temp(os_file temp, const write_target& target) {
  // A new file takes what its folder gives new files, as any copy would.
  return target.existing == NO_FILE ||
         carry_attributes(handle_of(target.existing), handle_of(temp));
}

bool sync_temp(os_file temp) { return WIN.flush_file(handle_of(temp)) != 0; }

placed move_aside(const write_target& target, std::string* aside_name) {
  // Written through: once moved, the rename is durable.
  bool moved = try_fresh_names(target.name, [&](const std::string& path) {
    if (moved_in_time(target.name, path)) {
      *aside_name = path;
      return name_try::done;
    }
    DWORD error = GetLastError();
    return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS ? name_try::taken
                                                                       : name_try::failed;
  });
  return moved ? placed::done : placed::not_moved;
}

void move_back(const write_target& target, const std::string& aside_name) {
  // Best effort: the run is already failing with its one message, and a
  // file left aside only leaves the pair incomplete for the next run.
  WIN.move_file(native(aside_name).c_str(), native(target.name).c_str(), MOVEFILE_WRITE_THROUGH);
}

// Windows has no folder flush: the rename rests on the file system's own
// ordered log, so the flag changes nothing here.
placed move_into_place(os_file temp, const std::string&, const write_target& target, bool) {
  // Renaming through the open handle keeps the temporary held until it
  // has its final name; closing it first would let a cleaner take it.
  std::wstring name = native(target.name);
  std::vector<char> buffer(sizeof(FILE_RENAME_INFO) + name.size() * sizeof(wchar_t));
  FILE_RENAME_INFO* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
  name.copy(info->FileName, name.size());
  HANDLE handle = handle_of(temp);
  bool moved = renamed_in_time(handle, info, static_cast<DWORD>(buffer.size()));
  bool flushed = moved && WIN.flush_file(handle) != 0;
  bool closed = WIN.close_handle(handle) != 0;
  if (!moved) return placed::not_moved;
  return flushed && closed ? placed::done : placed::moved;
}

void remove_temp(const write_target&, const std::string& temp_name) {
  // Best effort: a temporary left here is a dead run's to the next run,
  // which removes it.
  WIN.delete_file(native(temp_name).c_str());
}

// Windows renames rest on the file system's own ordered log: there is no
// folder to sync.
bool sync_landing_folder(const write_target&) { return true; }
