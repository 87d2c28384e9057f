// POSIX: replacing a destination file through a temporary. Everything
// after the first look works on folder descriptors, so a name swapped or a
// descriptor limit reached later cannot redirect or break the commit.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform.h"
#include "posix_files.h"
#include "temp_name.h"

namespace {

constexpr int NAME_ATTEMPTS = 8;
// An attribute that keeps growing between asking its size and reading it
// is being rewritten by someone else; past this many tries it fails.
constexpr int SIZE_ATTEMPTS = 8;

// A file that is append-only or immutable, or mounted over the name, would
// refuse only the final rename, after every byte was copied.
bool fixed_in_place(int file, int folder) {
  struct statx info;
  struct stat in;
  if (statx(file, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &info) != 0 || fstat(folder, &in) != 0)
    return true;
  uint64_t fixed = STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE | STATX_ATTR_MOUNT_ROOT;
  bool elsewhere = makedev(info.stx_dev_major, info.stx_dev_minor) != in.st_dev;
  return (info.stx_attributes & info.stx_attributes_mask & fixed) != 0 || elsewhere;
}

// Keeps what the final name holds, once: everything taken over from the
// old file later comes from this very descriptor. A file gone since the
// walk leaves a name yet to be made.
bool keep_existing(int folder, const std::string& name, write_target* target) {
  int file = openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (file < 0) return errno == ENOENT;
  struct stat info;
  if (fstat(file, &info) != 0 || !S_ISREG(info.st_mode) ||
      faccessat(folder, name.c_str(), W_OK, AT_EACCESS) != 0 || fixed_in_place(file, folder)) {
    close(file);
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
constexpr char DEFAULT_ACL_ATTRIBUTE[] = "system.posix_acl_default";
constexpr char USER_PREFIX[] = "user.";

// Where the attributes of the file kept as target.existing are read: an
// O_PATH descriptor reads none itself, but its /proc name does; without
// /proc, a descriptor opened by its handle (root) or by the name, checked
// to be that very file.
struct attribute_source {
  std::string path;
  int fd = -1;
};

// Opens the file that name in folder holds when it still is the file kept
// as existing, never anything else that a look at the name could tell
// apart first (a device node swapped in is not opened).
int open_checked(int folder, const std::string& name, os_file existing, int flags) {
  struct stat kept, named;
  if (fstat(fd_of(existing), &kept) != 0) return -1;
  if (fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode) ||
      !same_inode(kept, named))
    return errno = ESTALE, -1;  // the name moved on since the look
  int fd = openat(folder, name.c_str(), flags);
  if (fd >= 0 && !same_file(fd, existing)) {
    close(fd);
    return errno = ESTALE, -1;
  }
  return fd;
}

bool open_attribute_source(const write_target& target, attribute_source* from) {
  from->path = proc_path(fd_of(target.existing));
  if (!from->path.empty()) return true;
  // Reading the attributes needs no access to the content: a file the
  // caller may only write opens for writing, which changes nothing.
  int flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int folder = fd_of(target.folder);
  struct stat kept;
  if (fstat(fd_of(target.existing), &kept) != 0) return false;
  int fd = open_by_handle(fd_of(target.existing), folder, kept, O_RDONLY | flags);
  if (fd < 0) fd = open_checked(folder, target.name, target.existing, O_RDONLY | flags);
  if (fd < 0 && errno == EACCES)
    fd = open_checked(folder, target.name, target.existing, O_WRONLY | flags);
  from->fd = fd;
  return fd >= 0;
}

// Reads an attribute list or value of unknown size into *out: asks for its
// size, then reads, and asks again should it have grown in between.
template <typename Read>
bool read_sized(Read read, std::vector<char>* out) {
  for (int attempt = 0; attempt < SIZE_ATTEMPTS; ++attempt) {
    ssize_t size = read(nullptr, 0);
    if (size < 0) return false;
    out->resize(static_cast<size_t>(size));
    if (size == 0) return true;
    ssize_t got = read(out->data(), out->size());
    if (got >= 0) return out->resize(static_cast<size_t>(got)), true;
    if (errno != ERANGE) return false;
  }
  return false;
}

bool list_attributes(const attribute_source& from, std::vector<char>* names) {
  bool listed = read_sized(
      [&](char* into, size_t size) {
        return from.fd >= 0 ? flistxattr(from.fd, into, size)
                            : listxattr(from.path.c_str(), into, size);
      },
      names);
  if (listed || errno != ENOTSUP) return listed;
  names->clear();  // a file system without attributes has none to carry
  return true;
}

bool read_attribute(const attribute_source& from, const char* name, std::vector<char>* value) {
  return read_sized(
      [&](void* into, size_t size) {
        return from.fd >= 0 ? fgetxattr(from.fd, name, into, size)
                            : getxattr(from.path.c_str(), name, into, size);
      },
      value);
}

// Sets one of the old file's attributes on temp. The access ACL and user.*
// must come over; anything else (security.*, trusted.*) comes where this
// caller may set it and stays behind where it may not, as with cp -a.
bool carry_attribute(int temp, const char* name, const std::vector<char>& value) {
  if (fsetxattr(temp, name, value.data(), value.size(), 0) == 0) return true;
  bool required =
      strcmp(name, ACL_ATTRIBUTE) == 0 || strncmp(name, USER_PREFIX, sizeof USER_PREFIX - 1) == 0;
  return !required && (errno == EPERM || errno == ENOTSUP || errno == EACCES);
}

// Gives temp exactly the replaced file's extended attributes and access
// ACL; where the old file had no ACL, temp has none either, so that a
// folder's default ACL never widens who may read a replaced file.
bool carry_attributes(const write_target& target, int temp) {
  attribute_source from;
  std::vector<char> names, value;
  bool carried = open_attribute_source(target, &from) && list_attributes(from, &names);
  bool had_acl = false;
  for (size_t at = 0; carried && at < names.size(); at += strlen(&names[at]) + 1) {
    const char* name = &names[at];
    if (strcmp(name, DEFAULT_ACL_ATTRIBUTE) == 0) continue;  // only folders have one
    had_acl = had_acl || strcmp(name, ACL_ATTRIBUTE) == 0;
    if (!read_attribute(from, name, &value)) {
      carried = errno == ENODATA;  // gone since it was listed
      continue;
    }
    carried = carry_attribute(temp, name, value);
  }
  if (from.fd >= 0) close(from.fd);
  if (carried && !had_acl && fremovexattr(temp, ACL_ATTRIBUTE) != 0)
    carried = errno == ENODATA || errno == ENOTSUP;
  return carried;
}

// A temporary whose own run is gone may be unreadable (a file moved aside
// because it could not be read); opening it to write changes nothing.
int open_to_lock(int folder, const char* name) {
  int flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int fd = openat(folder, name, O_RDONLY | flags);
  return fd >= 0 || errno != EACCES ? fd : openat(folder, name, O_WRONLY | flags);
}

}  // namespace

bool resolve_write_target(const pair_folder& from, const char* suffix, write_target* target) {
  std::string name;
  bool exists = false;
  if (from.handle == NO_FILE) return false;
  // The lock, the listing and the folder sync need the folder open for
  // reading: a folder that only takes new files (mode 0300) is refused.
  int folder = walk_from(fd_of(from.handle), suffix + 1, &name, &exists, true);
  if (folder < 0) return false;
  // The walk left a name that is no link; one that became a link since is
  // refused by keep_existing, which never follows it.
  if (!exists || keep_existing(folder, name, target)) {
    target->folder = folder;
    target->name = name;
    return true;
  }
  close(folder);
  return false;
}

bool same_target(const write_target& a, const write_target& b, bool* unknown) {
  if (a.existing != NO_FILE || b.existing != NO_FILE)
    return a.existing != NO_FILE && b.existing != NO_FILE &&
           same_file(a.existing, b.existing, unknown);
  return a.name == b.name && same_file(a.folder, b.folder, unknown);
}

void release_target(write_target* target) {
  if (target->existing != NO_FILE) close_file(target->existing);
  if (target->folder != NO_FILE) close_file(target->folder);
  target->existing = target->folder = NO_FILE;
}

void remove_stale_temps(const write_target& target) {
  int folder = fd_of(target.folder);
  std::string base = temp_base(target.name);
  // Read straight from the folder's own descriptor, fresh from the walk
  // and read by nothing else. Best effort: a folder that cannot be listed
  // keeps its leftovers.
  alignas(dirent64) char listing[32 * 1024];
  for (ssize_t got; (got = getdents64(folder, listing, sizeof listing)) > 0;) {
    for (ssize_t at = 0; at < got; at += reinterpret_cast<dirent64*>(listing + at)->d_reclen) {
      const char* name = reinterpret_cast<dirent64*>(listing + at)->d_name;
      if (!is_temp_name(name, base)) continue;
      int fd = open_to_lock(folder, name);
      if (fd < 0) continue;
      // A lock that can be taken belongs to a run that has ended.
      if (flock(fd, LOCK_EX | LOCK_NB) == 0 && still_named(fd, folder, name))
        unlinkat(folder, name, 0);
      close_file(fd);
    }
  }
}

os_file create_temp_beside(const write_target& target, os_file source, std::string* temp_name_out) {
  int folder = fd_of(target.folder);
  // A file to be replaced keeps its own rules, set once it is complete;
  // until then only the caller may use it. A new file is made as cp would.
  struct stat from;
  if (target.existing == NO_FILE && fstat(fd_of(source), &from) != 0) return NO_FILE;
  mode_t mode = target.existing != NO_FILE ? 0600 : from.st_mode & 0777;
  for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
    std::string hex = random_hex();
    if (hex.empty()) return NO_FILE;
    std::string name = temp_name(temp_base(target.name), hex);
    int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW;
    int fd = openat(folder, name.c_str(), flags, mode);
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

bool finish_temp(os_file temp, const write_target& target) {
  int fd = fd_of(temp);
  // A new file was created with its source's mode, so that the umask or
  // the folder's default ACL shaped it as they shape a file cp creates.
  if (target.existing == NO_FILE) return true;
  struct stat from;
  if (fstat(fd_of(target.existing), &from) != 0) return false;
  if (from.st_uid != geteuid() || from.st_gid != getegid()) {
    // Only a privileged caller may hand the file back to its owner; anyone
    // else keeps the file as their own, as rewriting it would.
    (void)!fchown(fd, from.st_uid, from.st_gid);
  }
  // Who may use the file must not widen or narrow behind the caller's back:
  // attributes that cannot be carried over fail the run. The ACL comes
  // first: the mode's group bits then rewrite its mask to what it was.
  // Set-user-ID, set-group-ID and sticky bits mean nothing on a data file
  // and would only serve someone who planted the old one.
  return carry_attributes(target, fd) && fchmod(fd, from.st_mode & 0777) == 0;
}

bool sync_temp(os_file temp) { return fsync(fd_of(temp)) == 0; }

bool move_aside(const write_target& target, std::string* aside_name) {
  int folder = fd_of(target.folder);
  for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
    std::string hex = random_hex();
    if (hex.empty()) return false;
    std::string name = temp_name(temp_base(target.name), hex);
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

bool move_into_place(os_file temp, std::string* temp_name, const write_target& target,
                     bool then_sync) {
  int folder = fd_of(target.folder);
  bool moved = renameat(folder, temp_name->c_str(), folder, target.name.c_str()) == 0;
  if (moved) temp_name->clear();
  moved = moved && (!then_sync || sync_folder(folder));
  // Closing last keeps the lock until the name is gone; the data was
  // synced already, but a failing close is still reported.
  return close(fd_of(temp)) == 0 && moved;
}

void remove_temp(const write_target& target, const std::string& temp_name) {
  // Best effort: a temporary left here is a dead run's to the next run,
  // which removes it.
  unlinkat(fd_of(target.folder), temp_name.c_str(), 0);
}
