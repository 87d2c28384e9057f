// POSIX: the process, reading and copying files, and the folder lock.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "pair_state.h"
#include "platform.h"
#include "posix_files.h"

const char CSK_SUFFIX[] = "/korvane.csk";
const char DB_SUFFIX[] = "/korvane.db";

namespace {

constexpr size_t CHUNK = size_t{1} << 30;

// The errors that say the file is not there for this caller, rather than
// that looking failed.
bool means_absent(int error) {
  return error == ENOENT || error == ENOTDIR || error == EACCES || error == EPERM ||
         error == ELOOP || error == ENAMETOOLONG;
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

// Opens for reading the regular file that probe (an O_PATH descriptor)
// refers to. Reopening through /proc cannot be redirected by a swap of the
// name; without /proc the name is opened again and must lead to the same
// regular file.
int reopen_for_reading(int probe, const std::string& path, const struct stat& probed) {
  int fd = open(("/proc/self/fd/" + std::to_string(probe)).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0 || errno != ENOENT) return fd;
  // O_NONBLOCK: should the name now lead to a FIFO, it must not wait.
  fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  struct stat opened;
  if (fd < 0 || (fstat(fd, &opened) == 0 && same_inode(opened, probed))) return fd;
  close(fd);
  errno = ENOENT;  // the name moved on: what was looked at is not there
  return -1;
}

}  // namespace

char** platform_start(int*, char** argv) {
  // A closed standard error or a file-size limit must fail the write that
  // meets it, which is reported, not kill the run half way.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  return argv;
}

os_file open_regular_file(const std::string& path, bool* failed) {
  *failed = false;
  // O_PATH looks at the name without opening what it leads to, so no
  // device's own open code ever runs and no FIFO can block.
  int probe = open(path.c_str(), O_PATH | O_CLOEXEC);
  if (probe < 0) return *failed = !means_absent(errno), NO_FILE;
  struct stat info;
  int fd = -1;
  if (fstat(probe, &info) != 0)
    *failed = true;
  else if (S_ISREG(info.st_mode) && (fd = reopen_for_reading(probe, path, info)) < 0)
    *failed = !means_absent(errno);
  close_file(probe);
  return fd < 0 ? NO_FILE : fd;
}

void close_file(os_file file) {
  // Nothing was written through this descriptor that close could lose, or
  // what was written is being thrown away.
  close(fd_of(file));
}

bool same_file(os_file a, os_file b) {
  struct stat first, second;
  return fstat(fd_of(a), &first) == 0 && fstat(fd_of(b), &second) == 0 && same_inode(first, second);
}

copy_result copy_file_data(os_file src, os_file dst) {
  copy_result result = copy_result::ok;
  if (copy_in_kernel(fd_of(src), fd_of(dst), false, &result) == 0) return result;
  if (copy_in_kernel(fd_of(src), fd_of(dst), true, &result) == 0) return result;
  return copy_by_reading(fd_of(src), fd_of(dst));
}

bool lock_folder(const std::string& folder, os_file* lock) {
  *lock = NO_FILE;
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  // The lock lives on the folder itself, so no lock file is ever added,
  // and a killed run lets go at once.
  int locked;
  while ((locked = flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
  }
  // A file system that cannot lock (some network ones) runs unlocked.
  if (locked != 0)
    close_file(fd);
  else
    *lock = fd;
  return true;
}

void unlock_folder(os_file lock) {
  // Closing lets the lock go; nothing was written through it.
  if (lock != NO_FILE) close(fd_of(lock));
}

void write_error(const std::string& text) {
  // There is nowhere left to report a failing standard error.
  (void)write_all(STDERR_FILENO, text.data(), text.size());
}
