// POSIX: giving a replacement what the file it replaces had: owner,
// permissions, access ACL and extended attributes.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform.h"
#include "posix_files.h"

namespace {

// An attribute that keeps growing between asking its size and reading it
// is being rewritten by someone else; past this many tries it fails.
constexpr int SIZE_ATTEMPTS = 8;

constexpr char ACL_ATTRIBUTE[] = "system.posix_acl_access";
constexpr char DEFAULT_ACL_ATTRIBUTE[] = "system.posix_acl_default";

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

// The errors of a file system that cannot keep an attribute at all, or
// not for this caller: no failure where the file already has what the old
// one had.
bool cannot_keep(int error) { return error == EPERM || error == ENOTSUP || error == ENOSYS; }

// Whether temp's attribute name holds exactly value already.
bool already_has(int temp, const char* name, const std::vector<char>& value) {
  std::vector<char> now;
  bool read =
      read_sized([&](void* into, size_t size) { return fgetxattr(temp, name, into, size); }, &now);
  return read && now == value;
}

// Sets one of the old file's attributes on temp. The access ACL and user.*
// must come over; anything else (security.*, trusted.*, a driver's own)
// comes where this caller may set it and stays behind where it may not, as
// with cp -a.
bool carry_attribute(int temp, const char* name, const std::vector<char>& value) {
  if (fsetxattr(temp, name, value.data(), value.size(), 0) == 0) return true;
  int error = errno;
  if (cannot_keep(error) && already_has(temp, name, value)) return true;
  bool required =
      strcmp(name, ACL_ATTRIBUTE) == 0 || strncmp(name, USER_PREFIX, sizeof USER_PREFIX - 1) == 0;
  return !required && (cannot_keep(error) || error == EACCES);
}

// Where the old file had no access ACL, temp has none either, so that a
// folder's default ACL never widens who may read a replaced file; a file
// system without ACLs has none to remove.
bool drop_acl(int temp) {
  if (fgetxattr(temp, ACL_ATTRIBUTE, nullptr, 0) < 0) return errno == ENODATA || errno == ENOTSUP;
  return fremovexattr(temp, ACL_ATTRIBUTE) == 0 || errno == ENODATA;
}

// The access ACL exactly as the old file had it, or none.
bool carry_acl(const attribute_source& from, bool had_acl, int temp) {
  std::vector<char> value;
  if (!had_acl) return drop_acl(temp);
  if (read_attribute(from, ACL_ATTRIBUTE, &value))
    return carry_attribute(temp, ACL_ATTRIBUTE, value);
  return errno == ENODATA && drop_acl(temp);  // gone since it was listed
}

bool carry_dos_attributes(const attribute_source& from, int temp) {
  std::vector<char> value;
  if (!read_attribute(from, DOS_ATTRIBUTE, &value))
    return errno == ENODATA || errno == ENOTSUP;  // none here
  return already_has(temp, DOS_ATTRIBUTE, value) || carry_attribute(temp, DOS_ATTRIBUTE, value);
}

// Gives temp the old file's permission bits where it lacks them. A file
// system whose modes are fixed (exFAT, FAT, NTFS without permissions)
// may refuse the call; the run fails only where the bits then differ.
bool carry_mode(int temp, mode_t mode) {
  struct stat now;
  if (fstat(temp, &now) != 0) return false;
  if ((now.st_mode & 07777) == mode) return true;
  if (fchmod(temp, mode) == 0) return true;
  return cannot_keep(errno) && fstat(temp, &now) == 0 && (now.st_mode & 07777) == mode;
}

// Gives temp exactly the replaced file's extended attributes, access ACL
// and mode. The ACL goes first: a folder's default ACL that temp inherited
// takes room on the disk that the old file's other attributes may need;
// the mode's group bits then rewrite its mask to what it was. The DOS
// attributes go last: ntfs-3g with permissions ties read-only to the
// mode's write bits.
bool carry_attributes(const write_target& target, int temp, mode_t mode) {
  attribute_source from;
  std::vector<char> names, value;
  bool carried = open_attribute_source(target, &from) && list_attributes(from, &names);
  bool had_acl = false;
  for (size_t at = 0; carried && at < names.size(); at += strlen(&names[at]) + 1)
    had_acl = had_acl || strcmp(&names[at], ACL_ATTRIBUTE) == 0;
  carried = carried && carry_acl(from, had_acl, temp);
  for (size_t at = 0; carried && at < names.size(); at += strlen(&names[at]) + 1) {
    const char* name = &names[at];
    // Only folders have a default ACL; the access ACL is carried already.
    if (strcmp(name, DEFAULT_ACL_ATTRIBUTE) == 0 || strcmp(name, ACL_ATTRIBUTE) == 0) continue;
    if (!read_attribute(from, name, &value)) {
      carried = errno == ENODATA;  // gone since it was listed
      continue;
    }
    carried = carry_attribute(temp, name, value);
  }
  carried = carried && carry_mode(temp, mode) && carry_dos_attributes(from, temp);
  if (from.fd >= 0) close(from.fd);
  return carried;
}

// Hands temp to the old file's owner and group where they differ: only a
// privileged caller may give a file away, but a member of the old file's
// group may give it that group, which keeps the group's access.
void carry_owner(int temp, const struct stat& from, const struct stat& now) {
  if (now.st_uid == from.st_uid && now.st_gid == from.st_gid) return;
  const uid_t keep = static_cast<uid_t>(-1);
  uid_t owner = now.st_uid == from.st_uid ? keep : from.st_uid;
  if (fchown(temp, owner, from.st_gid) == 0 || owner == keep || now.st_gid == from.st_gid) return;
  // Anyone else keeps the file as their own, as rewriting it would.
  (void)!fchown(temp, keep, from.st_gid);
}

}  // namespace

bool finish_temp(os_file temp, const write_target& target) {
  int fd = fd_of(temp);
  // A new file was created with its source's mode, so that the umask or
  // the folder's default ACL shaped it as they shape a file cp creates.
  if (target.existing == NO_FILE) return true;
  struct stat from, now;
  if (fstat(fd_of(target.existing), &from) != 0 || fstat(fd, &now) != 0) return false;
  carry_owner(fd, from, now);
  // Who may use the file must not widen or narrow behind the caller's back:
  // attributes that cannot be carried over fail the run. Set-user-ID,
  // set-group-ID and sticky bits mean nothing on a data file and would only
  // serve someone who planted the old one.
  return carry_attributes(target, fd, from.st_mode & 0777);
}
