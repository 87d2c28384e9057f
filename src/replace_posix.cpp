// POSIX: replacing a destination file through a temporary. Everything
// after the first look works on folder descriptors, so a name swapped or a
// descriptor limit reached later cannot redirect or break the commit.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>

#include "platform.h"
#include "posix_files.h"
#include "temp_name.h"

namespace {

constexpr int MAX_LINK_HOPS = 40;  // the kernel's own limit for a path
constexpr int NAME_ATTEMPTS = 8;

int open_folder_at(int at, const std::string& path) {
  return openat(at, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// In a folder that is sticky and writable by others, a link is followed
// only when the caller or the folder's owner owns it: the rule the kernel
// applies under fs.protected_symlinks, whatever the machine sets.
bool may_follow(int folder, const struct stat& link) {
  struct stat info;
  if (fstat(folder, &info) != 0) return false;
  bool shared = (info.st_mode & S_ISVTX) && (info.st_mode & S_IWOTH);
  return !shared || link.st_uid == geteuid() || link.st_uid == info.st_uid;
}

// One hop along the link *name in *folder: both then name its target.
bool follow(int* folder, std::string* name) {
  char text[PATH_MAX];
  ssize_t size = readlinkat(*folder, name->c_str(), text, sizeof text);
  if (size <= 0 || static_cast<size_t>(size) >= sizeof text) return false;
  std::string link(text, static_cast<size_t>(size));
  std::string last = last_part(link);
  // A link ending in a folder's name never leads to a file to replace.
  if (last.empty() || last == "." || last == "..") return false;
  if (last.size() < link.size()) {
    int next = open_folder_at(*folder, folder_part(link));
    if (next < 0) return false;
    close(*folder);
    *folder = next;
  }
  *name = last;
  return true;
}

// Keeps what the final name holds, once: everything taken over from the
// old file later comes from this very descriptor.
bool keep_existing(int folder, const std::string& name, write_target* target) {
  int file = openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  struct stat info;
  if (file < 0 || fstat(file, &info) != 0 || !S_ISREG(info.st_mode) ||
      faccessat(folder, name.c_str(), W_OK, AT_EACCESS) != 0) {
    if (file >= 0) close(file);
    return false;
  }
  target->existing = file;
  return true;
}

// Whether name in folder still is the file open as fd.
bool still_named(int fd, int folder, const std::string& name) {
  struct stat opened, named;
  return fstat(fd, &opened) == 0 &&
         fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         same_inode(opened, named);
}

std::string random_hex() {
  unsigned char bytes[8];
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return "";
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char byte : bytes) {
    hex += digits[byte >> 4];
    hex += digits[byte & 15];
  }
  return hex;
}

bool sync_folder(int folder) {
  // Some file systems cannot sync a folder at all (EINVAL); their renames
  // are as durable as they will ever be.
  return fsync(folder) == 0 || errno == EINVAL;
}

constexpr char ACL_ATTRIBUTE[] = "system.posix_acl_access";

// Reads the access ACL of the file kept as target.existing: its size, 0
// when it has none (or its file system has no ACLs), -1 on failure.
ssize_t read_acl(const write_target& target, char* value, size_t size) {
  // An O_PATH descriptor reads no attributes itself; its /proc name does.
  ssize_t got = getxattr(proc_path(fd_of(target.existing)).c_str(), ACL_ATTRIBUTE, value, size);
  if (got < 0 && errno == ENOENT) {
    // No /proc: read it through the name, as long as that is the same file.
    int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = openat(fd_of(target.folder), target.name.c_str(), flags);
    if (fd < 0) return -1;
    bool same = same_file(fd, target.existing);
    got = same ? fgetxattr(fd, ACL_ATTRIBUTE, value, size) : -1;
    int error = same ? errno : ESTALE;  // the name moved on since the look
    close(fd);
    errno = error;
  }
  if (got < 0 && (errno == ENODATA || errno == ENOTSUP)) return 0;
  return got;
}

// Gives temp the access ACL the replaced file has. It comes after fchmod,
// which would otherwise rewrite the ACL's mask.
bool carry_acl(const write_target& target, int temp) {
  char value[4096];
  ssize_t size = read_acl(target, value, sizeof value);
  return size == 0 ||
         (size > 0 && fsetxattr(temp, ACL_ATTRIBUTE, value, static_cast<size_t>(size), 0) == 0);
}

mode_t current_umask() {
  mode_t mask = umask(0);
  umask(mask);
  return mask;
}

// A temporary whose own run is gone may be unreadable (a file moved aside
// because it could not be read); opening it to write changes nothing.
int open_to_lock(int folder, const char* name) {
  int flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int fd = openat(folder, name, O_RDONLY | flags);
  return fd >= 0 || errno != EACCES ? fd : openat(folder, name, O_WRONLY | flags);
}

}  // namespace

bool resolve_write_target(const std::string& path, write_target* target) {
  int folder = open_folder_at(AT_FDCWD, folder_part(path));
  std::string name = last_part(path);
  for (int hop = 0; folder >= 0; ++hop) {
    struct stat info;
    bool found = fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
    if (!found && errno != ENOENT) break;
    if (!found || !S_ISLNK(info.st_mode)) {
      if (found && !keep_existing(folder, name, target)) break;
      target->folder = folder;
      target->name = name;
      return true;
    }
    if (hop == MAX_LINK_HOPS || !may_follow(folder, info) || !follow(&folder, &name)) break;
  }
  if (folder >= 0) close(folder);
  return false;
}

bool same_target(const write_target& a, const write_target& b) {
  if (a.existing != NO_FILE || b.existing != NO_FILE)
    return a.existing != NO_FILE && b.existing != NO_FILE && same_file(a.existing, b.existing);
  return a.name == b.name && same_file(a.folder, b.folder);
}

void release_target(write_target* target) {
  if (target->existing != NO_FILE) close_file(target->existing);
  if (target->folder != NO_FILE) close_file(target->folder);
  target->existing = target->folder = NO_FILE;
}

void remove_stale_temps(const write_target& target) {
  int folder = fd_of(target.folder);
  int listed = open_folder_at(folder, ".");
  DIR* listing = listed < 0 ? nullptr : fdopendir(listed);
  // Best effort: a folder that cannot be listed keeps its leftovers.
  if (listing == nullptr) {
    if (listed >= 0) close(listed);
    return;
  }
  while (dirent* entry = readdir(listing)) {
    if (!is_temp_name(entry->d_name, target.name)) continue;
    int fd = open_to_lock(folder, entry->d_name);
    if (fd < 0) continue;
    // A lock that can be taken belongs to a run that has ended.
    if (flock(fd, LOCK_EX | LOCK_NB) == 0 && still_named(fd, folder, entry->d_name))
      unlinkat(folder, entry->d_name, 0);
    close_file(fd);
  }
  closedir(listing);
}

os_file create_temp_beside(const write_target& target, std::string* temp_name_out) {
  int folder = fd_of(target.folder);
  for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
    std::string hex = random_hex();
    if (hex.empty()) return NO_FILE;
    std::string name = temp_name(target.name, hex);
    int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW;
    int fd = openat(folder, name.c_str(), flags, 0600);
    if (fd < 0 && errno != EEXIST) return NO_FILE;
    if (fd < 0) continue;
    // Another run's cleaner may have caught the file before it was locked;
    // then it is gone or going, and a fresh name is needed. Where locks are
    // not supported, no cleaner can take the file either.
    bool caught = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    if (!caught && still_named(fd, folder, name)) {
      *temp_name_out = name;
      return fd;
    }
    // The name is unpredictable, so whatever it still names is this run's.
    if (!caught) unlinkat(folder, name.c_str(), 0);
    close_file(fd);
  }
  return NO_FILE;
}

bool finish_temp(os_file temp, const write_target& target, os_file source) {
  int fd = fd_of(temp);
  bool replacing = target.existing != NO_FILE;
  struct stat from;
  if (fstat(fd_of(replacing ? target.existing : source), &from) != 0) return false;
  if (replacing && (from.st_uid != geteuid() || from.st_gid != getegid())) {
    // Only a privileged caller may hand the file back to its owner; anyone
    // else keeps the file as their own, as rewriting it would.
    (void)!fchown(fd, from.st_uid, from.st_gid);
  }
  // Set-user-ID, set-group-ID and sticky bits mean nothing on a data file
  // and would only serve someone who planted the old one.
  mode_t mode = from.st_mode & 0777;
  if (!replacing) mode &= ~current_umask();
  // Who may use the file must not widen or narrow behind the caller's back:
  // an ACL that cannot be carried over fails the run.
  return fchmod(fd, mode) == 0 && (!replacing || carry_acl(target, fd)) && fsync(fd) == 0;
}

bool move_aside(const write_target& target, std::string* aside_name) {
  int folder = fd_of(target.folder);
  for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
    std::string hex = random_hex();
    if (hex.empty()) return false;
    std::string name = temp_name(target.name, hex);
    int moved = renameat2(folder, target.name.c_str(), folder, name.c_str(), RENAME_NOREPLACE);
    if (moved != 0 && errno == EINVAL) {
      // No RENAME_NOREPLACE here; the name is unpredictable, so it is free.
      moved = renameat(folder, target.name.c_str(), folder, name.c_str());
    }
    if (moved != 0 && errno == EEXIST) continue;
    if (moved != 0) return false;
    *aside_name = name;
    return sync_folder(folder);
  }
  return false;
}

void move_back(const write_target& target, const std::string& aside_name) {
  int folder = fd_of(target.folder);
  // Best effort: the run is already failing with its one message, and a
  // file left aside only leaves the pair incomplete for the next run.
  if (renameat(folder, aside_name.c_str(), folder, target.name.c_str()) == 0)
    (void)sync_folder(folder);
}

bool move_into_place(os_file temp, std::string* temp_name, const write_target& target) {
  int folder = fd_of(target.folder);
  bool moved = renameat(folder, temp_name->c_str(), folder, target.name.c_str()) == 0;
  if (moved) temp_name->clear();
  moved = moved && sync_folder(folder);
  // Closing last keeps the lock until the name is gone; the data was
  // synced already, but a failing close is still reported.
  return close(fd_of(temp)) == 0 && moved;
}

void remove_temp(const write_target& target, const std::string& temp_name) {
  // Best effort: a temporary left here is a dead run's to the next run,
  // which removes it.
  unlinkat(fd_of(target.folder), temp_name.c_str(), 0);
}
