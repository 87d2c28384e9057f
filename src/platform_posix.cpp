// POSIX: the process, reading and copying files, and the folder lock.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <limits>

#include "pair_state.h"
#include "platform.h"
#include "posix_files.h"

const char CSK_SUFFIX[] = "/korvane.csk";
const char DB_SUFFIX[] = "/korvane.db";

namespace {

// Writeback is started after each step copied, so that dirty pages never
// pile up and the final sync has little left to wait for.
constexpr size_t COPY_STEP = size_t{8} << 20;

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

// How bytes move: each way gives way to the next where the kernel refuses
// it (other file systems, older kernels); plain reads and writes also tell
// which side an I/O error came from.
enum class way { copy_range, send, plain };

struct copier {
  int src, dst;
  way how = way::copy_range;
  bool writeback = true;
  copy_result failure = copy_result::ok;
};

ssize_t failed_with(copier* c, copy_result failure) {
  c->failure = failure;
  return -1;
}

bool is_write_side_error(int error) {
  return error == ENOSPC || error == EDQUOT || error == EFBIG || error == EROFS;
}

ssize_t move_plainly(copier* c, size_t want) {
  char buffer[64 * 1024];
  for (;;) {
    ssize_t got = read(c->src, buffer, want < sizeof buffer ? want : sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return failed_with(c, copy_result::read_failed);
    if (got > 0 && !write_all(c->dst, buffer, static_cast<size_t>(got)))
      return failed_with(c, copy_result::write_failed);
    return got;
  }
}

// Moves up to want bytes at both files' positions: how many moved, 0 at
// the source's end, -1 with c->failure set.
ssize_t move_some(copier* c, size_t want) {
  for (;;) {
    ssize_t moved;
    if (c->how == way::copy_range)
      moved = copy_file_range(c->src, nullptr, c->dst, nullptr, want, 0);
    else if (c->how == way::send)
      moved = sendfile(c->dst, c->src, nullptr, want);
    else
      return move_plainly(c, want);
    if (moved >= 0) return moved;
    if (errno == EINTR) continue;
    if (is_write_side_error(errno)) return failed_with(c, copy_result::write_failed);
    // A failed call moved nothing, so the next way starts where it stood.
    c->how = c->how == way::copy_range ? way::send : way::plain;
  }
}

// Starts writing back what was just copied, without waiting for it.
bool start_writeback(copier* c, off_t offset, off_t length) {
  if (!c->writeback || sync_file_range(c->dst, offset, length, SYNC_FILE_RANGE_WRITE) == 0)
    return true;
  if (errno != ENOSYS && errno != EINVAL && errno != ESPIPE) return false;
  c->writeback = false;  // not here; the final sync does it all
  return true;
}

// Waits until the step before the one just started is on its way to the
// disk, so that a copy faster than the disk holds at most two steps in
// memory. A wait can report a write error and clear it, so that the final
// sync would not see it again: its result fails the copy at once.
bool wait_for_step_before(copier* c, off_t started) {
  off_t before = started - off_t{COPY_STEP};
  if (!c->writeback || before < 0) return true;
  return sync_file_range(c->dst, before, off_t{COPY_STEP}, SYNC_FILE_RANGE_WAIT_BEFORE) == 0;
}

constexpr off_t TO_THE_END = std::numeric_limits<off_t>::max();

// Reserves a region's blocks at once, so that the file system lays it out
// in one piece instead of piece by piece as writeback reaches it (which
// costs CPU and scatters the file); the size still grows only as bytes
// land. A full disk shows here, before any byte is copied.
bool reserve(copier* c, off_t offset, off_t length) {
  if (length == TO_THE_END || fallocate(c->dst, FALLOC_FL_KEEP_SIZE, offset, length) == 0)
    return true;
  return errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL || errno == ENODEV ||
         errno == ESPIPE;  // not for this file, or not here
}

// Copies src's bytes from offset on to the same offset in dst, up to
// length bytes or the source's end; *end gets where the copy stopped.
copy_result copy_span(copier* c, off_t offset, off_t length, off_t* end) {
  if (lseek(c->src, offset, SEEK_SET) < 0) return copy_result::read_failed;
  if (lseek(c->dst, offset, SEEK_SET) < 0 || !reserve(c, offset, length))
    return copy_result::write_failed;
  for (*end = offset; *end - offset < length;) {
    off_t left = length - (*end - offset);
    ssize_t moved = move_some(c, left < off_t{COPY_STEP} ? size_t(left) : COPY_STEP);
    if (moved < 0) return c->failure;
    if (moved == 0) break;
    if (!start_writeback(c, *end, moved) || !wait_for_step_before(c, *end))
      return copy_result::write_failed;
    *end += moved;
  }
  return copy_result::ok;
}

// Opens for reading the regular file that probe (an O_PATH descriptor)
// refers to. Reopening through /proc cannot be redirected by a swap of the
// name; without /proc the name is opened again and must lead to the same
// regular file.
int reopen_for_reading(int probe, const std::string& path, const struct stat& probed) {
  int fd = open(proc_path(probe).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0 || errno != ENOENT) return fd;
  // O_NONBLOCK: should the name now lead to a FIFO, it must not wait.
  fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  struct stat opened;
  if (fd < 0 || (fstat(fd, &opened) == 0 && same_inode(opened, probed))) return fd;
  close(fd);
  errno = ENOENT;  // the name moved on: what was looked at is not there
  return -1;
}

// Copies only the data regions of src's first size bytes, so that holes
// stay holes; *end gets where the last region ended.
copy_result copy_regions(copier* c, off_t size, off_t* end) {
  for (off_t at = 0; at < size;) {
    off_t data = lseek(c->src, at, SEEK_DATA);
    if (data < 0 && errno == ENXIO) break;  // nothing but a hole is left
    if (data < 0) data = at;                // no SEEK_DATA here: all is data
    off_t hole = lseek(c->src, data, SEEK_HOLE);
    if (hole < 0 || hole > size) hole = size;
    copy_result copied = copy_span(c, data, hole - data, end);
    if (copied != copy_result::ok) return copied;
    at = hole;
  }
  return copy_result::ok;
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
  copier c{fd_of(src), fd_of(dst)};
  // Where the file system shares extents, one clone copies the whole file,
  // holes and all, in no time; anywhere else the call is refused and the
  // bytes are copied.
  if (ioctl(c.dst, FICLONE, c.src) == 0) return copy_result::ok;
  struct stat info;
  if (fstat(c.src, &info) != 0) return copy_result::read_failed;
  off_t end = 0, grown = 0;
  copy_result copied = copy_regions(&c, info.st_size, &end);
  // Whatever a writer added since the look is copied too, as a plain copy
  // to the end would.
  if (copied == copy_result::ok) copied = copy_span(&c, info.st_size, TO_THE_END, &grown);
  if (copied != copy_result::ok) return copied;
  // A hole at the end has no data region: the size keeps it.
  if (end < info.st_size && grown == info.st_size && ftruncate(c.dst, info.st_size) != 0)
    return copy_result::write_failed;
  return copy_result::ok;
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
