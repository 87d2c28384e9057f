// Windows: the folder lock. It is a file in the folder, under one name,
// that only a caller who may add files to the folder can create, held open
// sharing nothing, and deleted when its handle closes, however the run
// ends. A named mutex would not do: anyone may create a name in the
// system's namespace before any run does, with access rules of their own,
// and hold it; and a mutex keeps apart only the runs of one machine.
// windows.h (through windows_text.h) must come before every other Windows
// header.
#include <string>

#include "platform.h"
#include "windows_text.h"

namespace {

constexpr char LOCK_NAME[] = ".ensure-pair.lock";
// Windows cannot wait for another process to close a file: a run ahead is
// looked for again this often.
constexpr DWORD LOCK_PAUSE_MS = 50;

enum class taken { lock, busy, failed };

HANDLE open_lock(const std::string& path, DWORD how) {
  return CreateFileW(native(path).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, how,
                     FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
}

// One attempt at the lock file at path: made anew, or, where one is
// there that nobody holds (a power cut left it), taken over.
taken try_lock(const std::string& path, HANDLE* lock) {
  *lock = open_lock(path, CREATE_NEW);
  if (*lock != INVALID_HANDLE_VALUE) return taken::lock;
  DWORD error = GetLastError();
  // Refused: a folder this caller may not add to, unless the refusal is
  // that of a lock file on its way out (delete pending), which is there.
  if (error == ERROR_ACCESS_DENIED)
    return GetFileAttributesW(native(path).c_str()) == INVALID_FILE_ATTRIBUTES &&
                   GetLastError() == ERROR_FILE_NOT_FOUND
               ? taken::failed
               : taken::busy;
  if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return taken::failed;
  *lock = open_lock(path, OPEN_EXISTING);
  if (*lock != INVALID_HANDLE_VALUE) return taken::lock;
  error = GetLastError();
  // Held by a run ahead, or gone since: either way, another try.
  bool busy = error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED ||
              error == ERROR_FILE_NOT_FOUND;
  return busy ? taken::busy : taken::failed;
}

}  // namespace

bool lock_folders(const write_target& a, const write_target&, folder_locks* locks) {
  *locks = folder_locks{};
  // Names are not followed here, so both land in the one folder.
  locks->one_folder = true;
  std::string folder = landing_folder(a.name);
  HANDLE entry = CreateFileW(native(folder).c_str(), FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (entry == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  bool is_folder = GetFileType(entry) == FILE_TYPE_DISK && identity_of(entry, &info) &&
                   (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  CloseHandle(entry);
  if (!is_folder) return false;
  // No time-out: a run ahead takes as long as its copy does.
  for (;;) {
    HANDLE lock = INVALID_HANDLE_VALUE;
    taken result = try_lock(folder + LOCK_NAME, &lock);
    if (result == taken::failed) return false;
    if (result == taken::lock) {
      locks->held[0] = file_of(lock);
      return true;
    }
    Sleep(LOCK_PAUSE_MS);
  }
}

void remove_dead_lock(const pair_folder& folder) {
  // One a run holds refuses (it shares nothing); one a power cut left goes.
  if (folder.handle != NO_FILE) DeleteFileW(native(folder.reached + "\\" + LOCK_NAME).c_str());
}

// Both names land in the folder lock_folders locked.
bool holds_lock_for(const folder_locks&, const write_target&, bool*) { return true; }

void unlock_folders(folder_locks* locks) {
  // Closing removes the file; a close that fails leaves it to the end of
  // the process, which closes it.
  if (locks->held[0] != NO_FILE) CloseHandle(handle_of(locks->held[0]));
  locks->held[0] = NO_FILE;
}
