// POSIX: resolving a path one component at a time, on folder descriptors,
// so that every link met, in the folder part as in the last part, obeys
// the tool's own rule for shared folders, and no path length limit of the
// kernel's applies to the whole.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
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

int walk_path(const std::string& path, std::string* name) {
  int folder = open(path.compare(0, 1, "/") == 0 ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  std::vector<std::string> todo;
  push_parts(path, &todo);
  for (int hops = 0; folder >= 0 && !todo.empty();) {
    std::string part = todo.back();
    todo.pop_back();
    bool last = todo.empty();
    if (part.empty() || (part == "." && !last)) continue;
    // The last part must name a file: ".", ".." and a trailing "/" name folders.
    if (last && (part == "." || part == "..")) return fail(&folder, EISDIR);
    struct stat info;
    if (fstatat(folder, part.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (last && errno == ENOENT) return *name = part, folder;  // a name yet to be made
      return fail(&folder, errno);
    }
    if (S_ISLNK(info.st_mode)) {
      std::string text;
      if (++hops > MAX_LINK_HOPS) return fail(&folder, ELOOP);
      if (!may_follow(folder, info)) return fail(&folder, EACCES);
      if (!read_link(folder, part, &text)) return fail(&folder, errno);
      if (text[0] == '/' && move_to(&folder, open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)) < 0)
        return fail(&folder, errno);
      push_parts(text, &todo);
      continue;
    }
    if (last) return *name = part, folder;
    // O_NOFOLLOW: a part swapped for a link since it was looked at fails
    // here rather than being followed unchecked.
    move_to(&folder, openat(folder, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  return folder >= 0 ? fail(&folder, EISDIR) : -1;
}
