// Windows: a folder argument resolved once, and the pair's files opened
// for reading in it. The folder is held open sharing no delete, so that it
// is neither renamed nor removed while held, and both names are composed
// on its final path, which names the folder itself whatever links or
// junctions the argument went through.
#include <string>

#include "platform.h"
#include "windows_calls.h"
#include "windows_files.h"
#include "windows_identity.h"
#include "windows_rules.h"
#include "windows_text.h"

namespace {

// The final path of the folder open as handle, without a trailing
// separator (a drive's root keeps none either: "\\?\C:" + "\korvane.csk").
// "" where the system gives none.
std::string final_path(HANDLE handle) {
  std::wstring path(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    DWORD size = WIN.final_path(handle, &path[0], static_cast<DWORD>(path.size()),
                                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (size == 0) return "";
    if (size < path.size()) {
      path.resize(size);
      while (!path.empty() && path.back() == L'\\') path.pop_back();
      return to_utf8(path.c_str());
    }
    path.resize(size);  // the size needed, with the terminator
  }
  return "";
}

// What a name just opened turned out to be, as far as it could be looked
// at.
struct look {
  bool type_failed = false;  // FILE_TYPE_UNKNOWN with an error: a look that failed
  bool disk = false;         // a file or folder on a disk
  bool looked = false;       // on a disk, and its attributes read
  DWORD error = NO_ERROR;    // why a disk file's attributes could not be read
  DWORD attributes = 0;
};

look look_at(HANDLE handle) {
  look seen;
  DWORD type = WIN.file_type(handle);
  seen.type_failed = type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR;
  seen.disk = type == FILE_TYPE_DISK;
  BY_HANDLE_FILE_INFORMATION info;
  seen.looked = seen.disk && identity_of(handle, &info);
  if (seen.looked)
    seen.attributes = info.dwFileAttributes;
  else if (seen.disk)
    seen.error = GetLastError();
  return seen;
}

// Opens the folder to hold it. Backup semantics let a folder open at all.
// A handle with only attribute rights takes no part in sharing, so
// another program could still move or remove the folder; traversing it
// does, and sharing no delete then keeps the folder where it is while it
// is held. Where the folder grants no traversal, or another program holds
// it sharing no reading, attribute rights alone still let it be looked at.
HANDLE hold_folder(const std::string& landing) {
  DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
  HANDLE handle = open_file(landing, FILE_TRAVERSE | FILE_READ_ATTRIBUTES, share, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS);
  DWORD error = GetLastError();
  if (handle != INVALID_HANDLE_VALUE ||
      (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION))
    return handle;
  return open_file(landing, FILE_READ_ATTRIBUTES, share, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
}

}  // namespace

bool open_pair_folder(const std::string& composed, bool, pair_folder* folder, bool* failed) {
  *failed = false;
  *folder = pair_folder{};
  std::string landing = landing_folder(composed);
  HANDLE handle = hold_folder(landing);
  if (handle == INVALID_HANDLE_VALUE) {
    *failed = !means_absent(GetLastError());
    return false;
  }
  look seen = look_at(handle);
  if (!seen.looked || !(seen.attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    // A disk folder that cannot be looked at is a look that failed.
    *failed = seen.type_failed || (seen.disk && !seen.looked);
    WIN.close_handle(handle);
    return false;
  }
  folder->handle = file_of(handle);
  // Where the system gives no final path (some network servers), the names
  // are composed on the argument as given, and a link switched meanwhile
  // could still part them.
  folder->reached = final_path(handle);
  if (folder->reached.empty()) folder->reached = landing.substr(0, landing.size() - 1);
  return true;
}

void close_pair_folder(pair_folder* folder) {
  if (folder->handle != NO_FILE) WIN.close_handle(handle_of(folder->handle));
  folder->handle = NO_FILE;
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
  look seen = look_at(handle);
  if (!seen.looked || (seen.attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    // A disk file that could not be looked at is a look that failed.
    *failed = seen.type_failed || (seen.disk && !seen.looked && !means_absent(seen.error));
    close_file(file_of(handle));
    return NO_FILE;
  }
  return file_of(handle);
}
