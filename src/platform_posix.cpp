#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "pair_state.h"
#include "platform.h"
#include "temp_name.h"

const char CSK_SUFFIX[] = "/korvane.csk";
const char DB_SUFFIX[] = "/korvane.db";

namespace {

constexpr int MAX_LINK_HOPS = 40;  // the kernel's own limit for a path
constexpr size_t CHUNK = size_t{1} << 30;

int fd_of(os_file file) { return static_cast<int>(file); }

std::string folder_of(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Returns false on the first failure; true once every byte is written.
bool write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t done = write(fd, data, size);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return false;
    data += done;
    size -= static_cast<size_t>(done);
  }
  return true;
}

copy_result copy_by_reading(int src, int dst) {
  char buffer[64 * 1024];
  for (;;) {
    ssize_t got = read(src, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return copy_result::read_failed;
    if (got == 0) return copy_result::ok;
    if (!write_all(dst, buffer, static_cast<size_t>(got))) return copy_result::write_failed;
  }
}

bool is_write_side_error(int error) {
  return error == ENOSPC || error == EDQUOT || error == EFBIG || error == EROFS;
}

// The kernel refuses in-kernel copies between some file systems and on
// older kernels; those errors mean "try the next way", not "failed".
bool is_refusal(int error) {
  return error == EXDEV || error == ENOSYS || error == EINVAL || error == EOPNOTSUPP ||
         error == EBADF;
}

// -1: refused before anything moved, try another way.
int copy_in_kernel(int src, int dst, bool use_sendfile, copy_result* result) {
  for (bool first = true;; first = false) {
    ssize_t moved = use_sendfile ? sendfile(dst, src, nullptr, CHUNK)
                                 : copy_file_range(src, nullptr, dst, nullptr, CHUNK, 0);
    if (moved > 0) continue;
    if (moved == 0) return *result = copy_result::ok, 0;
    if (errno == EINTR) continue;
    if (is_write_side_error(errno)) return *result = copy_result::write_failed, 0;
    if (first && is_refusal(errno)) return -1;
    // An I/O error could be either side's: plain reads and writes tell which.
    return *result = copy_by_reading(src, dst), 0;
  }
}

// Whether path names the file open as fd; a final link is followed only
// when asked.
bool names_open_file(int fd, const std::string& path, bool follow_link) {
  struct stat opened, named;
  int looked = follow_link ? stat(path.c_str(), &named) : lstat(path.c_str(), &named);
  return fstat(fd, &opened) == 0 && looked == 0 && opened.st_dev == named.st_dev &&
         opened.st_ino == named.st_ino;
}

// Whether path still names the temporary open as fd.
bool still_named(int fd, const std::string& path) { return names_open_file(fd, path, false); }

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

bool sync_folder(const std::string& folder) {
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  // Some file systems cannot sync a folder at all (EINVAL); their renames
  // are as durable as they will ever be.
  bool synced = fsync(fd) == 0 || errno == EINVAL;
  return close(fd) == 0 && synced;
}

mode_t new_file_mode() {
  mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

}  // namespace

char** platform_arguments(int*, char** argv) { return argv; }

os_file open_regular_file(const std::string& path) {
  // O_NONBLOCK keeps a FIFO from waiting for a writer; it means nothing
  // for the regular files that are kept.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return NO_FILE;
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close_file(fd);
    return NO_FILE;
  }
  return fd;
}

void close_file(os_file file) {
  // Nothing was written through this descriptor that close could lose, or
  // what was written is being thrown away.
  close(fd_of(file));
}

copy_result copy_file_data(os_file src, os_file dst) {
  copy_result result = copy_result::ok;
  if (copy_in_kernel(fd_of(src), fd_of(dst), false, &result) == 0) return result;
  if (copy_in_kernel(fd_of(src), fd_of(dst), true, &result) == 0) return result;
  return copy_by_reading(fd_of(src), fd_of(dst));
}

bool resolve_write_target(const std::string& path, std::string* target, bool* exists) {
  std::string current = path;
  for (int hop = 0; hop < MAX_LINK_HOPS; ++hop) {
    struct stat info;
    *exists = lstat(current.c_str(), &info) == 0;
    if (!*exists || !S_ISLNK(info.st_mode)) {
      *target = current;
      return true;
    }
    char link[PATH_MAX];
    ssize_t size = readlink(current.c_str(), link, sizeof link);
    if (size < 0 || static_cast<size_t>(size) >= sizeof link) return false;
    std::string next(link, static_cast<size_t>(size));
    current = next[0] == '/' ? next : folder_of(current) + "/" + next;
  }
  return false;
}

bool may_replace(const std::string& target) {
  struct stat info;
  return stat(target.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) == 0;
}

bool is_same_file(os_file file, const std::string& target) {
  return names_open_file(fd_of(file), target, true);
}

void remove_stale_temps(const std::string& target) {
  std::string folder = folder_of(target);
  DIR* listing = opendir(folder.c_str());
  // Best effort: a folder that cannot be listed keeps its leftovers.
  if (listing == nullptr) return;
  std::string base = target.substr(target.find_last_of('/') + 1);
  while (dirent* entry = readdir(listing)) {
    if (!is_temp_name(entry->d_name, base)) continue;
    std::string path = folder + "/" + entry->d_name;
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    // A lock that can be taken belongs to a run that has ended.
    if (flock(fd, LOCK_EX | LOCK_NB) == 0 && still_named(fd, path)) unlink(path.c_str());
    close_file(fd);
  }
  closedir(listing);
}

os_file create_temp_beside(const std::string& target, std::string* temp_path) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string hex = random_hex();
    if (hex.empty()) return NO_FILE;
    std::string path = temp_name(target, hex);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST) return NO_FILE;
    if (fd < 0) continue;
    // Another run's cleaner may have caught the file before it was locked;
    // then it is gone or going, and a fresh name is needed. Where locks are
    // not supported, no cleaner can take the file either.
    bool caught = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    if (!caught && still_named(fd, path)) {
      *temp_path = path;
      return fd;
    }
    // The name is unpredictable, so whatever it still names is this run's.
    if (!caught) unlink(path.c_str());
    close_file(fd);
  }
  return NO_FILE;
}

bool finish_temp(os_file temp, const std::string& target) {
  int fd = fd_of(temp);
  struct stat old;
  bool replacing = stat(target.c_str(), &old) == 0;
  if (replacing && (old.st_uid != geteuid() || old.st_gid != getegid())) {
    // Only a privileged caller may hand the file back to its owner; anyone
    // else keeps the file as their own, as rewriting it would.
    (void)!fchown(fd, old.st_uid, old.st_gid);
  }
  mode_t mode = replacing ? (old.st_mode & 07777) : new_file_mode();
  return fchmod(fd, mode) == 0 && fsync(fd) == 0;
}

bool move_into_place(os_file temp, const std::string& temp_path, const std::string& target) {
  bool moved = rename(temp_path.c_str(), target.c_str()) == 0 && sync_folder(folder_of(target));
  // Closing last keeps the lock until the name is gone; the data was
  // synced already, but a failing close is still reported.
  return close(fd_of(temp)) == 0 && moved;
}

void remove_temp(const std::string& temp) {
  // Best effort: the run is already failing with its one message.
  unlink(temp.c_str());
}

void write_error(const std::string& text) {
  // There is nowhere left to report a failing standard error.
  (void)write_all(STDERR_FILENO, text.data(), text.size());
}
