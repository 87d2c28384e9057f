// POSIX: resolving a path one component at a time, on folder descriptors,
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
