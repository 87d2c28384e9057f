// What the POSIX implementation files share: descriptor and name helpers.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <string>

#include "platform.h"

inline int fd_of(os_file file) { return static_cast<int>(file); }

// Returns false on the first failure; true once every byte is written.
bool write_all(int fd, const char* data, size_t size);

// The extended attributes' own namespace, which the replacement must carry
// and which a probe of a folder's flags may safely ask for.
constexpr char USER_PREFIX[] = "user.";

// ntfs-3g shows a file's DOS attributes (read-only, hidden, system,
// archive) as an attribute that no listing names.
constexpr char DOS_ATTRIBUTE[] = "system.ntfs_attrib_be";

// In a folder that is sticky and writable by others, a link is followed
// only when the caller or the folder's owner owns it: the rule the kernel
// applies under fs.protected_symlinks, whatever the machine sets. False
// with errno set where the folder cannot be looked at.
bool may_follow(int folder, const struct stat& link);

// Resolves path one component at a time (its folder part in one call when
// no link lies on it), following links as the kernel would but under
// may_follow at every part, and at the last one unless follow_last is
// false. Returns a descriptor on the folder that holds the last part
// (O_PATH, or open for reading where asked) and sets *name to that part,
// which is not a link unless left unfollowed; *exists tells whether it was
// there. -1 with errno set when refused.
int walk_path(const std::string& path, std::string* name, bool* exists = nullptr,
              bool for_reading = false, bool follow_last = true);

// As walk_path, for a path relative to the folder open as start (which
// stays open), links followed at every part.
int walk_from(int start, const std::string& path, std::string* name, bool* exists = nullptr,
              bool for_reading = false);

// /proc, where it is the kernel's own (procfs): a descriptor on it, or -1
// where there is none, or something else stands there (a plain folder in
// a chroot), which must not be trusted to reopen a descriptor.
int proc_folder();

// Reopens the file open as fd (an O_PATH descriptor will do) through
// proc_folder, with flags; -1 with errno ENOENT where there is no /proc.
int reopen_through_proc(int fd, int flags);

// The name listxattr and friends reach the file open as fd by, under a
// /proc that proc_folder trusts; "" where there is none.
std::string proc_path(int fd);

// Without /proc, a caller who may open files by handle (root) opens the
// very file probe refers to, with flags; -1 where it may not, or the file
// system has no handles. folder holds the file.
int open_by_handle(int probe, int folder, const struct stat& probed, int flags);

// Which file a stat describes, as one value: equal for the very same file,
// and ordered, so that every run takes two folders in one order.
struct inode_id {
  dev_t device = 0;
  ino_t inode = 0;
};

inline inode_id inode_of(const struct stat& info) { return {info.st_dev, info.st_ino}; }

inline bool operator==(const inode_id& a, const inode_id& b) {
  return a.device == b.device && a.inode == b.inode;
}
inline bool operator<(const inode_id& a, const inode_id& b) {
  return a.device != b.device ? a.device < b.device : a.inode < b.inode;
}

inline bool same_inode(const struct stat& a, const struct stat& b) {
  return inode_of(a) == inode_of(b);
}

// Whether name in folder still is the file open as fd: another run (or
// its cleaner) may have renamed or removed it since.
inline bool still_named(int fd, int folder, const char* name) {
  struct stat opened, now;
  return fstat(fd, &opened) == 0 && fstatat(folder, name, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
         same_inode(opened, now);
}

// The folder target lands in, as resolve_write_target found it.
inline inode_id landing_of(const write_target& target) {
  return {static_cast<dev_t>(target.folder_device), static_cast<ino_t>(target.folder_inode)};
}

// Whether the folder is append-only or immutable where nothing but asking
// the flags themselves can tell (a FUSE passthrough such as bindfs): such a
// folder would take a lock or a temporary and then refuse its removal.
bool folder_takes_no_renames(int folder);

// Removes, when its maker is gone, the private folder under name in folder
// that a run makes its lock in before putting it in place; true where name
// is such a folder's (whatever was done with it), false for any other.
bool remove_dead_private_lock(int folder, const char* name);

// The version of a file that info describes.
file_version version_from(const struct stat& info);

// Whether a look at a descriptor failed because its name was just renamed
// over: some FUSE drivers then fail fstat ENOENT (ntfs-3g, exfat-fuse
// before 1.4) or ESTALE (exfat-fuse 1.4, whose libfuse 3 forgets the node).
inline bool name_moved_on(int error) { return error == ENOENT || error == ESTALE; }

// Waits a little before trying again what a FUSE driver refused while it
// was still busy (a name lost to a look while another run renames over it,
// a file not yet let go of after its close): longer each time, 1 ms, 2 ms,
// 4 ms and so on, up to about a second, which any later try waits again.
inline struct timespec pause_for(int attempt) {
  constexpr int LONGEST = 10;  // 1 ms doubled this often: 1.024 s
  std::int64_t nanoseconds = std::int64_t{1000000} << std::clamp(attempt, 0, LONGEST);
  return {static_cast<time_t>(nanoseconds / 1000000000),
          static_cast<long>(nanoseconds % 1000000000)};
}

inline void pause_before_trying_again(int attempt) {
  struct timespec pause = pause_for(attempt);
  nanosleep(&pause, nullptr);  // cut short by a signal, it only looks sooner
}

// A look that meets a name just renamed over is made again, this often,
// within about a quarter of a second.
constexpr int LOOK_ATTEMPTS = 9;

// What one look at a name came to: an answer that stands, or a name that
// moved on under it (name_moved_on), to be looked at again.
enum class looked { answered, moved_on };

// Makes look, pausing longer before each new try, until it answers (true)
// or LOOK_ATTEMPTS looks found the name never holding still (false).
template <class Look>
bool look_until_still(Look look) {
  for (int attempt = 0; attempt < LOOK_ATTEMPTS; ++attempt) {
    if (attempt > 0) pause_before_trying_again(attempt - 1);
    if (look() == looked::answered) return true;
  }
  return false;
}

// Calls visit with each name the folder open as dir lists, read straight
// from that descriptor from where its position stands; false where the
// listing failed part way (what it gave was visited).
template <class Visit>
bool for_each_name(int dir, Visit visit) {
  alignas(dirent64) char listing[32 * 1024];
  ssize_t got;
  while ((got = getdents64(dir, listing, sizeof listing)) > 0)
    for (ssize_t at = 0; at < got; at += reinterpret_cast<dirent64*>(listing + at)->d_reclen)
      visit(static_cast<const char*>(reinterpret_cast<dirent64*>(listing + at)->d_name));
  return got == 0;
}

// Whether fd lies on a FUSE file system, whose drivers keep their own rules
// for links, renames and attributes.
inline bool on_fuse(int fd) {
  struct statfs info;
  return fstatfs(fd, &info) == 0 && info.f_type == FUSE_SUPER_MAGIC;
}

// Whether the folder open as folder is NTFS through ntfs-3g (directly, or
// beneath a FUSE passthrough): there every folder shows its DOS
// attributes. Anywhere else (exFAT, bindfs over ext4) nothing does.
inline bool on_ntfs_3g(int folder) {
  return on_fuse(folder) && fgetxattr(folder, DOS_ATTRIBUTE, nullptr, 0) >= 0;
}
