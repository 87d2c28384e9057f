// Windows: replacing a destination file through a temporary. A live
// run's temporary is a handle that shares no delete, so no other run can
// remove it, and it is renamed into place through that very handle.
#define _CRT_RAND_S
#include <stdlib.h>

#include <algorithm>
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
// WRITE_OWNER are asked for only where there is something to set, since
// a share granting only change rights refuses both.
constexpr DWORD TEMP_ACCESS = GENERIC_WRITE | DELETE | READ_CONTROL;

// The temporaries made with rules of their own, admitting only the caller,
// which finish_temp must replace by the old file's: by handle, each entry
// set as its temporary is made, so that a handle value the system gives
// again after a close never carries an earlier temporary's entry.
std::vector<HANDLE>& private_temps() {
  static std::vector<HANDLE> temps;
  return temps;
}

void mark_private(HANDLE temp, bool made_private) {
  std::vector<HANDLE>& temps = private_temps();
  temps.erase(std::remove(temps.begin(), temps.end(), temp), temps.end());
  if (made_private) temps.push_back(temp);
}

bool made_private(HANDLE temp) {
  const std::vector<HANDLE>& temps = private_temps();
  return std::find(temps.begin(), temps.end(), temp) != temps.end();
}

// The base name of target's temporaries: target's own last name.
std::string base_of(const write_target& target) {
  size_t slash = target.name.find_last_of("\\/");
  return slash == std::string::npos ? target.name : target.name.substr(slash + 1);
}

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

// Removes path when it is one of the tool's own files and nothing else: a
// regular file, no folder, device, link or junction, that its handle
// names as path does (under Wine a Unix link opens what it leads to) and
// whose name is a temporary's of base. Checked and removed through one
// handle, so that what was checked is what goes. Best effort: whatever is
// not removed is left as it is, to a later run or to its owner.
void remove_if_own(const std::string& path, const std::string& base) {
  size_t slash = path.find_last_of("\\/");
  if (!is_temp_name(path.substr(slash == std::string::npos ? 0 : slash + 1), base)) return;
  // Without backup semantics a folder does not open at all.
  HANDLE handle = open_file(path, DELETE | FILE_READ_ATTRIBUTES, SHARE_ALL, OPEN_EXISTING,
                            FILE_FLAG_OPEN_REPARSE_POINT);
  if (handle == INVALID_HANDLE_VALUE) return;
  BY_HANDLE_FILE_INFORMATION info;
  constexpr DWORD NOT_A_PLAIN_FILE =
      FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;
  bool own = on_a_disk(handle) && identity_of(handle, &info) &&
             !(info.dwFileAttributes & NOT_A_PLAIN_FILE) && opened_as(handle, path);
  FILE_DISPOSITION_INFO gone{TRUE};
  // A removal that fails leaves the file where it was.
  if (own) WIN.set_file_information(handle, FileDispositionInfo, &gone, sizeof gone);
  // Only looked at, or removed once it closes; a close that fails loses
  // nothing the process end does not do the same.
  WIN.close_handle(handle);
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
  std::string base = base_of(target);
  std::string folder = target.name.substr(0, target.name.size() - base.size());
  WIN32_FIND_DATAW found;
  std::wstring pattern = native(temp_name(target.name, "*"));
  // Best effort: a folder that cannot be listed keeps its leftovers.
  HANDLE search =
      form_on_a_disk(pattern) ? WIN.find_first(pattern.c_str(), &found) : INVALID_HANDLE_VALUE;
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    // A live run's temporary refuses to open: its handle shares no delete.
    // One that cannot be removed now is left for a later run.
    remove_if_own(folder + to_utf8(found.cFileName), base);
  } while (WIN.find_next(search, &found));
  // Only listed: nothing is lost if closing fails.
  WIN.find_close(search);
}

namespace {

// Makes path exclusively, sharing no delete, so that no other run removes
// or renames it meanwhile. It shares reading, since it keeps this handle
// once renamed into place, until it is closed: a file sharing nothing
// would meanwhile refuse everyone reading the pair (another run's first
// look among them, which would fail). A replacement's temporary starts
// instead with rules admitting only the caller (private_rules), so that
// no one else opens it half written, which finish_temp replaces by the
// old file's; the right to set them (and an owner, where there is another
// to carry) is asked for along with it.
// Where a share refuses that right and the old file's rules are only its
// folder's, the temporary is made with what the folder gives, which are
// those rules, and *made_private is false. INVALID_HANDLE_VALUE on
// failure, the error set.
HANDLE make_temp(const std::string& path, const rules_to_carry& carry,
                 PSECURITY_DESCRIPTOR private_rules, bool* made_private) {
  SECURITY_ATTRIBUTES own{sizeof own, private_rules, FALSE};
  SECURITY_ATTRIBUTES* rules = private_rules ? &own : nullptr;
  DWORD access = TEMP_ACCESS | (rules || carry.dacl ? WRITE_DAC : 0);
  *made_private = rules != nullptr;
  HANDLE handle = INVALID_HANDLE_VALUE;
  if (carry.owner) {
    handle = open_file(path, access | WRITE_OWNER, FILE_SHARE_READ, CREATE_NEW,
                       FILE_ATTRIBUTE_NORMAL, rules);
    // The owner stays the caller's where the right to set another is refused.
    if (handle != INVALID_HANDLE_VALUE || GetLastError() != ERROR_ACCESS_DENIED) return handle;
  }
  handle = open_file(path, access, FILE_SHARE_READ, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, rules);
  bool rights_refused = handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED;
  if (!rights_refused || carry.dacl || rules == nullptr) return handle;
  *made_private = false;
  return open_file(path, TEMP_ACCESS, FILE_SHARE_READ, CREATE_NEW, FILE_ATTRIBUTE_NORMAL);
}

}  // namespace

os_file create_temp_beside(const write_target& target, os_file, std::string* temp_name_out) {
  // A new file takes what its folder gives new files from the start, as
  // any copy would; only a replacement has narrower rules to keep.
  rules_to_carry carry;
  PSECURITY_DESCRIPTOR rules = nullptr;
  if (target.existing != NO_FILE && (!what_to_carry(handle_of(target.existing), &carry) ||
                                     (rules = caller_only_rules()) == nullptr))
    return NO_FILE;
  HANDLE handle = INVALID_HANDLE_VALUE;
  bool made_private = false;
  // Room for its entry is had before the temporary is made: a run out of
  // memory after that still knows the temporary as its own, to remove.
  private_temps().reserve(private_temps().size() + 1);
  bool made = try_fresh_names(target.name, [&](const std::string& path) {
    handle = make_temp(path, carry, rules, &made_private);
    if (handle == INVALID_HANDLE_VALUE)
      return GetLastError() == ERROR_FILE_EXISTS ? name_try::taken : name_try::failed;
    *temp_name_out = path;
    return name_try::done;
  });
  LocalFree(rules);
  if (!made) return NO_FILE;
  mark_private(handle, made_private);
  return file_of(handle);
}

bool finish_temp(os_file temp, const write_target& target) {
  return target.existing == NO_FILE || carry_attributes(handle_of(target.existing), handle_of(temp),
                                                        made_private(handle_of(temp)));
}

bool sync_temp(os_file temp) { return WIN.flush_file(handle_of(temp)) != 0; }

placed move_aside(const write_target& target, std::string* aside_name) {
  // Only a name that is itself what was looked at is moved: Wine opens,
  // and renames, a Unix link as what it leads to, which would carry
  // another folder's file in here. (Windows renames a link itself, and
  // opens it so too.) Refused, nothing has changed yet.
  if (!opened_as(handle_of(target.existing), target.name)) return placed::not_moved;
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

void remove_temp(const write_target& target, const std::string& temp_name) {
  // Best effort: a temporary left here is a dead run's to the next run,
  // which removes it. What was moved aside is removed only where it is a
  // plain file: a link moved aside stays, under its temporary's name, and
  // what it leads to is never touched.
  remove_if_own(temp_name, base_of(target));
}

// Windows renames rest on the file system's own ordered log: there is no
// folder to sync.
bool sync_landing_folder(const write_target&) { return true; }
