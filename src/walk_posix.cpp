// POSIX: reaching files by path, and opening the pair's files for reading.
// Paths are resolved one component at a time, on folder descriptors,
// so that every link met, in the folder part as in the last part, obeys
// the tool's own rule for shared folders, and no path length limit of the
// kernel's applies to the whole.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <new>
#include <vector>

#include "posix_files.h"

namespace {

constexpr int MAX_LINK_HOPS = 40;  // the kernel's own limit for a path

// Pushes path's components onto todo so that the first comes off first; a
// trailing separator names a folder, so it leaves "." as the last part.
void push_parts(const std::string& path, std::vector<std::string>* todo) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t slash; (slash = path.find('/', start)) != std::string::npos; start = slash + 1)
    parts.push_back(path.substr(start, slash - start));
  parts.push_back(path.substr(start));
  for (auto part = parts.rbegin(); part != parts.rend(); ++part) todo->push_back(*part);
}

// Replaces *folder with next, which may be -1.
int move_to(int* folder, int next) {
  close(*folder);
  *folder = next;
  return next;
}

int fail(int* folder, int error) {
  if (*folder >= 0) close(*folder);
  *folder = -1;
  errno = error;
  return -1;
}

// Opens the folder part of path in one call when no link lies on it, as
// is usual, and sets *last to the part after it; -1 on any refusal (a
// link, a kernel without openat2, a path too long, a folder that will not
// open for reading), which leaves the answer to the walk by components.
int open_folder_without_links(const std::string& path, int flags, std::string* last) {
  size_t slash = path.rfind('/');
  std::string part = path.substr(slash == std::string::npos ? 0 : slash + 1);
  if (part.empty() || part == "." || part == "..") return errno = EISDIR, -1;
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  open_how how{};
  how.flags = static_cast<uint64_t>(flags);
  how.resolve = RESOLVE_NO_SYMLINKS;
  int fd = static_cast<int>(syscall(SYS_openat2, AT_FDCWD, folder.c_str(), &how, sizeof how));
  if (fd >= 0) *last = part;
  return fd;
}

// Where the folder part of path is too long for the kernel to take whole
// (long), opens as much of it as will open without a link, a piece short
// of the kernel's limit at a time, each in one openat2 call, so that a
// long path costs a few calls rather than several for each part; *rest
// gets what is left, for the walk by components, from the first piece that
// would not open so. Else, or where no piece opens, the root or the
// current folder, and all of path left.
int open_long_folder(const std::string& path, bool long_path, std::string* rest) {
  bool absolute = path.compare(0, 1, "/") == 0;
  int folder = open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  size_t at = absolute ? 1 : 0, last = path.rfind('/');
  while (long_path && folder >= 0 && last != std::string::npos && at < last) {
    size_t end = last - at < PATH_MAX ? last : path.rfind('/', at + PATH_MAX - 1);
    if (end == std::string::npos || end <= at) break;  // one part is too long for any name
    open_how how{};
    how.flags = static_cast<uint64_t>(O_PATH | O_DIRECTORY | O_CLOEXEC);
    how.resolve = RESOLVE_NO_SYMLINKS;
    std::string piece = path.substr(at, end - at);
    int next = static_cast<int>(syscall(SYS_openat2, folder, piece.c_str(), &how, sizeof how));
    if (next < 0) break;
    move_to(&folder, next);
    at = end + 1;
  }
  *rest = path.substr(at);
  return folder;
}

// Ends a walk in folder at its last part, setting *name: the folder is
// reopened as asked unless it is open so already.
int end_walk(int* folder, bool as_asked, int flags, const std::string& part, std::string* name) {
  if (!as_asked && (flags & O_PATH) == 0 && move_to(folder, openat(*folder, ".", flags)) < 0)
    return fail(folder, errno);
  *name = part;
  return *folder;
}

// Reads the link name in folder into *text.
bool read_link(int folder, const std::string& name, std::string* text) {
  char buffer[PATH_MAX];
  ssize_t size = readlinkat(folder, name.c_str(), buffer, sizeof buffer);
  if (size < 0) return false;
  if (size == 0 || static_cast<size_t>(size) >= sizeof buffer) return errno = ENOENT, false;
  text->assign(buffer, static_cast<size_t>(size));
  return true;
}

}  // namespace

bool may_follow(int folder, const struct stat& link) {
  struct stat info;
  if (fstat(folder, &info) != 0) return false;
  bool shared = (info.st_mode & S_ISVTX) && (info.st_mode & S_IWOTH);
  return !shared || link.st_uid == geteuid() || link.st_uid == info.st_uid;
}

namespace {

// Resolves the parts on todo (the first at the back) from folder, which it
// takes over; as_asked tells whether folder is open with flags already.
int walk_parts(int folder, bool as_asked, std::vector<std::string> todo, int flags,
               bool follow_last, std::string* name, bool* exists) {
  for (int hops = 0; folder >= 0 && !todo.empty();) {
    std::string part = todo.back();
    todo.pop_back();
    bool last = todo.empty();
    if (part.empty() || (part == "." && !last)) continue;
    // The last part must name a file: ".", ".." and a trailing "/" name folders.
    if (last && (part == "." || part == "..")) return fail(&folder, EISDIR);
    struct stat info;
    if (fstatat(folder, part.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (!last || errno != ENOENT) return fail(&folder, errno);
      if (exists) *exists = false;  // a name yet to be made
      return end_walk(&folder, as_asked, flags, part, name);
    }
    if (S_ISLNK(info.st_mode) && (!last || follow_last)) {
      std::string text;
      if (++hops > MAX_LINK_HOPS) return fail(&folder, ELOOP);
      // A folder that cannot be looked at is a failed look, not a refusal.
      errno = 0;
      if (!may_follow(folder, info)) return fail(&folder, errno != 0 ? errno : EACCES);
      if (!read_link(folder, part, &text)) return fail(&folder, errno);
      if (text[0] == '/') {
        as_asked = false;
        if (move_to(&folder, open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)) < 0)
          return fail(&folder, errno);
      }
      push_parts(text, &todo);
      continue;
    }
    if (last && exists) *exists = true;
    if (last) return end_walk(&folder, as_asked, flags, part, name);
    // O_NOFOLLOW: a part swapped for a link since it was looked at fails
    // here rather than being followed unchecked.
    as_asked = false;
    move_to(&folder, openat(folder, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  return folder >= 0 ? fail(&folder, EISDIR) : -1;
}

int flags_for(bool for_reading) {
  return (for_reading ? O_RDONLY : O_PATH) | O_DIRECTORY | O_CLOEXEC;
}

}  // namespace

int walk_path(const std::string& path, std::string* name, bool* exists, bool for_reading,
              bool follow_last) {
  int flags = flags_for(for_reading);
  std::vector<std::string> todo(1);
  int folder = open_folder_without_links(path, flags, &todo[0]);
  bool as_asked = folder >= 0;  // until the walk moves on from that folder
  // Whatever the last part is, it is the folder's to hold.
  if (as_asked && !follow_last && exists == nullptr)
    return end_walk(&folder, true, flags, todo[0], name);
  if (!as_asked) {
    todo.clear();
    std::string rest;
    folder = open_long_folder(path, errno == ENAMETOOLONG, &rest);
    push_parts(rest, &todo);
  }
  return walk_parts(folder, as_asked, todo, flags, follow_last, name, exists);
}

int walk_from(int start, const std::string& path, std::string* name, bool* exists,
              bool for_reading) {
  std::vector<std::string> todo;
  push_parts(path, &todo);
  // A descriptor of the walk's own on start, which it may move on from.
  int folder = openat(start, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  return walk_parts(folder, false, todo, flags_for(for_reading), true, name, exists);
}

int open_by_handle(int probe, int folder, const struct stat& probed, int flags) {
  // A handle ends in as many bytes as it says it holds: room for the most.
  alignas(file_handle) unsigned char room[sizeof(file_handle) + MAX_HANDLE_SZ];
  file_handle* handle = new (room) file_handle;
  handle->handle_bytes = MAX_HANDLE_SZ;
  int mount_id = 0;
  // The handle is read on the file system of a descriptor that is no
  // O_PATH one: the file's folder.
  int mount = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int fd = -1;
  if (mount >= 0 && name_to_handle_at(probe, "", handle, &mount_id, AT_EMPTY_PATH) == 0)
    fd = open_by_handle_at(mount, handle, flags);
  if (mount >= 0) close(mount);
  struct stat opened;
  // A file mounted over its name lies on another file system than its
  // folder: there the handle may name nothing, or something else.
  if (fd >= 0 && fstat(fd, &opened) == 0 && same_inode(opened, probed)) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

int proc_folder() {
  // Looked at once: a run never mounts anything.
  static int proc = -2;
  if (proc != -2) return proc;
  proc = open("/proc", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct statfs info;
  // A /proc that cannot be shown to be procfs is as good as none: what
  // stands there in a chroot may be anyone's folder, its "fd" links
  // anyone's links.
  if (proc >= 0 && (fstatfs(proc, &info) != 0 || info.f_type != PROC_SUPER_MAGIC)) {
    close(proc);
    proc = -1;
  }
  return proc;
}

int reopen_through_proc(int fd, int flags) {
  int proc = proc_folder();
  if (proc < 0) return errno = ENOENT, -1;
  return openat(proc, ("self/fd/" + std::to_string(fd)).c_str(), flags);
}

std::string proc_path(int fd) {
  return proc_folder() < 0 ? "" : "/proc/self/fd/" + std::to_string(fd);
}

namespace {

// The errors that say the file is not there for this caller, rather than
// that looking failed.
bool means_absent(int error) {
  return error == ENOENT || error == ENOTDIR || error == EACCES || error == EPERM ||
         error == ELOOP || error == ENAMETOOLONG || error == EISDIR;
}

// Opens for reading the regular file that probe (an O_PATH descriptor)
// refers to, never waiting (a lease another process holds fails the open
// rather than blocking it). Reopening through /proc, or by handle, cannot
// be redirected by a swap of the name; without either, name is walked
// again from folder, its last part opened without following a link, and
// it must be the same file.
int reopen_for_reading(int probe, const struct stat& probed, int folder, const char* name) {
  int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int fd = reopen_through_proc(probe, flags);
  if (fd >= 0 || errno != ENOENT) return fd;
  std::string last;
  int at = walk_from(folder, name, &last);
  if (at < 0) return -1;
  fd = open_by_handle(probe, at, probed, flags);
  if (fd < 0) fd = openat(at, last.c_str(), flags | O_NOFOLLOW);
  int error = errno;
  close(at);
  struct stat opened;
  if (fd < 0) return errno = error, -1;
  if (fstat(fd, &opened) == 0 && same_inode(opened, probed)) return fd;
  close(fd);
  errno = ENOENT;  // the name moved on: what was looked at is not there
  return -1;
}

// Closes fd after a failure, keeping the failure's errno; -1.
int close_keeping_errno(int fd) {
  int error = errno;
  close(fd);
  errno = error;
  return -1;
}

// An O_PATH descriptor on what the name in folder leads to, with *info,
// its links followed as the kernel follows them or, where the folder's
// rules say so, as the write does; -1 with errno set, and *unlooked where
// the name opened but could not be looked at.
int probe_name(const pair_folder& folder, const char* name, struct stat* info, bool* unlooked) {
  // O_PATH looks at the name without opening what it leads to, so no
  // device's own open code ever runs and no FIFO can block.
  int at = fd_of(folder.handle);
  int probe = openat(at, name, O_PATH | O_CLOEXEC | (folder.write_rules ? O_NOFOLLOW : 0));
  if (probe >= 0 && fstat(probe, info) != 0) return *unlooked = true, close_keeping_errno(probe);
  if (probe < 0 || !S_ISLNK(info->st_mode)) return probe;
  // A link, to be followed as the write would follow it.
  close(probe);
  std::string last;
  bool exists = false;
  at = walk_from(at, name, &last, &exists);
  if (at < 0) return -1;
  probe = exists ? openat(at, last.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC) : -1;
  int error = exists ? errno : ENOENT;
  close(at);
  if (probe >= 0 && fstat(probe, info) != 0) return *unlooked = true, close_keeping_errno(probe);
  return probe >= 0 ? probe : (errno = error, -1);
}

// What one look at a name found: a regular file, now open; nothing there
// for this caller; a look that failed; or a name that moved on under it,
// to be looked at again.
enum class sight { opened, absent, failed, moved_on };

// One look at name in folder for open_regular_file, which sets *fd only
// when it answers opened. Each look answers for itself alone.
sight open_once(const pair_folder& folder, const char* name, int* fd) {
  struct stat info;
  bool unlooked = false;
  int probe = probe_name(folder, name, &info, &unlooked);
  // Some FUSE drivers fail fstat (ENOENT, or ESTALE where newer), or the
  // reopening through /proc, on a descriptor whose name another run has
  // just renamed over: the name changed, so it is looked at again.
  if (probe < 0 && unlooked && name_moved_on(errno)) return sight::moved_on;
  if (probe < 0) return unlooked || !means_absent(errno) ? sight::failed : sight::absent;
  sight seen = sight::absent;  // anything but a regular file is passed over
  if (S_ISREG(info.st_mode)) {
    int opened = reopen_for_reading(probe, info, fd_of(folder.handle), name);
    int error = errno;
    if (opened >= 0)
      *fd = opened, seen = sight::opened;
    else if (!means_absent(error))
      seen = name_moved_on(error) ? sight::moved_on : sight::failed;
  }
  close_file(probe);
  return seen;
}

}  // namespace

bool open_pair_folder(const std::string& composed, bool write_rules, pair_folder* folder,
                      bool* failed) {
  *failed = false;
  *folder = pair_folder{};
  folder->write_rules = write_rules;
  std::string name;
  size_t slash = composed.rfind('/');
  std::string part = slash == std::string::npos ? "." : composed.substr(0, slash + 1);
  // O_PATH looks at the folder without opening it for anything; a path
  // too long for the kernel to take whole is walked part by part, as the
  // write would be, and only a part too long for any name is refused.
  int fd = write_rules ? -1 : open(part.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (write_rules || (fd < 0 && errno == ENAMETOOLONG)) {
    fd = walk_path(composed, &name, nullptr, false, false);
    // The walk takes a trailing part to be the file's own name; a link
    // standing there is the file's business, not the folder's.
  }
  if (fd < 0) return *failed = !means_absent(errno), false;
  folder->handle = fd;
  return true;
}

void close_pair_folder(pair_folder* folder) {
  if (folder->handle != NO_FILE) close(fd_of(folder->handle));
  folder->handle = NO_FILE;
}

os_file open_regular_file(const pair_folder& folder, const char* suffix, bool* failed) {
  *failed = false;
  if (folder.handle == NO_FILE) return NO_FILE;
  const char* name = suffix + 1;  // past the separator
  int fd = -1;
  sight seen = sight::absent;
  bool still = look_until_still([&] {
    seen = open_once(folder, name, &fd);
    return seen == sight::moved_on ? looked::moved_on : looked::answered;
  });
  // The last look has the word; one that never held still failed.
  *failed = !still || seen == sight::failed;
  return seen == sight::opened ? fd : NO_FILE;
}
