// POSIX: the process, looking at folders, and reading and copying files.
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <limits>
#include <utility>

#include "platform.h"
#include "posix_files.h"

const char SEPARATOR = '/';

namespace {

// Writeback is started each time a step of data has been copied, holes
// not counted, so that dirty pages never pile up and the final sync has
// little left to wait for (not on btrfs: see suit_to_destination).
constexpr off_t COPY_STEP = off_t{8} << 20;
constexpr size_t PLAIN_BUFFER = size_t{1} << 20;

// The errors that say the file is not there for this caller, rather than
// that looking failed.
bool means_absent(int error) {
  return error == ENOENT || error == ENOTDIR || error == EACCES || error == EPERM ||
         error == ELOOP || error == ENAMETOOLONG || error == EISDIR;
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
// which side an I/O error came from, and can find blocks of zeros.
enum class way { copy_range, send, plain };

// Data copied whose writeback is started together: [from, to), holding
// `data` bytes of data and any holes between.
struct step {
  off_t from = 0, to = 0, data = 0;
};

struct copier {
  int src = -1, dst = -1;
  way how = way::copy_range;
  way after_copy_range = way::send;
  bool writeback = true;
  bool reserves = true;
  off_t zero_block = 0;  // > 0: the file system cannot tell holes; find them
  step filling, started;
  off_t copied = 0;  // data bytes copied so far
  copy_result failure = copy_result::ok;
  struct stat began {};  // the source as the copy found it
};

ssize_t failed_with(copier* c, copy_result failure) {
  c->failure = failure;
  return -1;
}

bool is_write_side_error(int error) {
  return error == ENOSPC || error == EDQUOT || error == EFBIG || error == EROFS;
}

bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool all_zero(const char* data, size_t size) {
  return size > 0 && data[0] == 0 && memcmp(data, data + 1, size - 1) == 0;
}

// Writes what was read, passing over whole blocks of zeros (which then
// stay holes) when the copy is looking for them.
bool put_plainly(copier* c, const char* data, size_t size) {
  size_t block = static_cast<size_t>(c->zero_block);
  if (block == 0) return write_all(c->dst, data, size);
  for (size_t at = 0; at < size; at += block) {
    size_t part = size - at < block ? size - at : block;
    bool hole = part == block && all_zero(data + at, part);
    if (hole ? lseek(c->dst, off_t(part), SEEK_CUR) < 0 : !write_all(c->dst, data + at, part))
      return false;
  }
  return true;
}

ssize_t move_plainly(copier* c, size_t want) {
  static char buffer[PLAIN_BUFFER];
  for (;;) {
    ssize_t got = read(c->src, buffer, want < sizeof buffer ? want : sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return failed_with(c, copy_result::read_failed);
    if (got > 0 && !put_plainly(c, buffer, static_cast<size_t>(got)))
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
    if (moved > 0) return moved;
    // A kernel copy may stop short (a file system's quirk, a source that
    // shrank): only a plain read tells the source's end.
    if (moved == 0) c->how = way::plain;
    if (moved == 0 || errno == EINTR) continue;
    if (is_write_side_error(errno)) return failed_with(c, copy_result::write_failed);
    // A failed call moved nothing, so the next way starts where it stood.
    c->how = c->how == way::copy_range ? c->after_copy_range : way::plain;
  }
}

// Starts writing back the step being filled, without waiting for it, then
// waits until the step before it is on its way to the disk, so that a copy
// faster than the disk holds at most two steps in memory. A wait can
// report a write error and clear it, so that the final sync would not see
// it again: its result fails the copy at once.
bool start_writeback(copier* c) {
  step now = c->filling;
  c->filling = step{};
  if (!c->writeback || now.data == 0) return true;
  if (sync_file_range(c->dst, now.from, now.to - now.from, SYNC_FILE_RANGE_WRITE) != 0) {
    if (errno != ENOSYS && errno != EINVAL && errno != ESPIPE) return false;
    c->writeback = false;  // not here; the final sync does it all
    return true;
  }
  step before = c->started;
  c->started = now;
  return before.data == 0 || sync_file_range(c->dst, before.from, before.to - before.from,
                                             SYNC_FILE_RANGE_WAIT_BEFORE) == 0;
}

// Counts moved bytes just copied at offset into the step being filled.
bool count_copied(copier* c, off_t offset, off_t moved) {
  if (c->filling.data == 0) c->filling.from = offset;
  c->filling.to = offset + moved;
  c->filling.data += moved;
  c->copied += moved;
  return c->filling.data < COPY_STEP || start_writeback(c);
}

constexpr off_t TO_THE_END = std::numeric_limits<off_t>::max();

// Reserves a region's blocks at once, so that the file system lays it out
// in one piece instead of piece by piece as writeback reaches it (which
// costs CPU and scatters the file), leaving the size as it is. A full disk
// shows here, before any byte is copied.
bool reserve(copier* c, off_t offset, off_t length) {
  if (length == TO_THE_END || c->zero_block > 0 || !c->reserves ||
      fallocate(c->dst, FALLOC_FL_KEEP_SIZE, offset, length) == 0)
    return true;
  return errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL || errno == ENODEV ||
         errno == ESPIPE;  // not for this file, or not here
}

// btrfs is written as it writes best from another file system, as measured
// against cp + sync: each reservation is an extent item of its own, made
// and replaced again (half a 10,000-region sparse copy's time went to
// fallocate); a sendfile writes it a pipe's 64 KiB at a time, and each
// write pays btrfs's own cost, which a plain write of 1 MiB pays once; and
// it computes its data checksums and lays out its extents as writeback
// starts, on the thread that starts it, so that writeback steps put that
// work on the copy's own thread, beside which the kernel's flusher would
// do it (a 2 x 1 GiB copy took 1.20x cp + sync with steps, 1.00x without).
// A file system that cannot say what it is is written as most are.
void suit_to_destination(copier* c) {
  struct statfs where;
  if (fstatfs(c->dst, &where) != 0 || where.f_type != BTRFS_SUPER_MAGIC) return;
  c->reserves = false;
  c->after_copy_range = way::plain;
  c->writeback = false;
}

// Whether the source's size or times moved on since the copy began: a
// source read past its size that keeps growing would otherwise be read
// until the destination is full. Such a read is a read that met a change,
// to be made again from the start.
bool source_moved_on(const copier& c) {
  struct stat now;
  if (fstat(c.src, &now) != 0) return true;
  return now.st_size != c.began.st_size || !same_time(now.st_mtim, c.began.st_mtim) ||
         !same_time(now.st_ctim, c.began.st_ctim);
}

// Copies src's bytes from offset on to the same offset in dst: length
// bytes, or up to the source's end where length is TO_THE_END; *end gets
// where the copy stopped. A source that ends before length fails as a read:
// it shrank, or its size says more than its reads give.
copy_result copy_span(copier* c, off_t offset, off_t length, off_t* end) {
  if (lseek(c->src, offset, SEEK_SET) < 0) return copy_result::read_failed;
  if (lseek(c->dst, offset, SEEK_SET) < 0 || !reserve(c, offset, length))
    return copy_result::write_failed;
  for (*end = offset; *end - offset < length;) {
    off_t left = length - (*end - offset);
    ssize_t moved = move_some(c, size_t(left < COPY_STEP ? left : COPY_STEP));
    if (moved < 0) return c->failure;
    if (moved == 0) return length == TO_THE_END ? copy_result::ok : copy_result::read_failed;
    if (!count_copied(c, *end, moved)) return copy_result::write_failed;
    *end += moved;
    if (length == TO_THE_END && source_moved_on(*c)) return copy_result::read_failed;
  }
  return copy_result::ok;
}

}  // namespace

int open_by_handle(int probe, int folder, const struct stat& probed, int flags) {
  struct {
    file_handle header;
    unsigned char bytes[MAX_HANDLE_SZ];
  } handle;
  handle.header.handle_bytes = MAX_HANDLE_SZ;
  int mount_id = 0;
  // The handle is read on the file system of a descriptor that is no
  // O_PATH one: the file's folder.
  int mount = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int fd = -1;
  if (mount >= 0 && name_to_handle_at(probe, "", &handle.header, &mount_id, AT_EMPTY_PATH) == 0)
    fd = open_by_handle_at(mount, &handle.header, flags);
  if (mount >= 0) close(mount);
  struct stat opened;
  // A file mounted over its name lies on another file system than its
  // folder: there the handle may name nothing, or something else.
  if (fd >= 0 && fstat(fd, &opened) == 0 && same_inode(opened, probed)) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

namespace {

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

// Where the file system says nothing of holes (all from `from` to the end
// is data, or it cannot tell) though the file takes less room than that,
// holes are found as cp finds them: as whole blocks of zeros.
off_t zero_block_for(const copier& c, const struct stat& info, off_t from, off_t to) {
  bool looks_sparse = info.st_blocks * 512 - c.copied < to - from;
  return looks_sparse ? (info.st_blksize > 512 ? info.st_blksize : 512) : 0;
}

// Whether "no data from here on" can be believed: the file takes no more
// room than the data copied so far (each region's last block rounded up,
// and one block more). Else the rest is copied, holes found as zeros.
bool rest_is_hole(const copier& c, const struct stat& info, int regions) {
  off_t block = info.st_blksize > 0 ? info.st_blksize : 4096;
  return info.st_blocks * 512 <= c.copied + block * (regions + 1);
}

// Copies only the data regions of src's first size bytes, so that holes
// stay holes.
copy_result copy_regions(copier* c, const struct stat& info) {
  for (off_t at = 0, regions = 0; at < info.st_size; ++regions) {
    off_t data = lseek(c->src, at, SEEK_DATA);
    if (data < 0 && errno == ENXIO && rest_is_hole(*c, info, int(regions))) break;
    off_t hole = data < 0 ? -1 : lseek(c->src, data, SEEK_HOLE);
    if (data < 0) data = at;  // no SEEK_DATA here, or not to be believed: all is data
    if (hole < 0 || hole > info.st_size) hole = info.st_size;
    if (data == at && hole == info.st_size) c->zero_block = zero_block_for(*c, info, at, hole);
    if (c->zero_block > 0) c->how = way::plain;
    // Writes that reach past the end grow the file one region at a time,
    // which some file systems (btrfs above all) pay for at every region;
    // a source with holes gets its size at once.
    if (regions == 0 && (data > 0 || hole < info.st_size) && ftruncate(c->dst, info.st_size) != 0)
      return copy_result::write_failed;
    off_t end = 0;
    copy_result copied = copy_span(c, data, hole - data, &end);
    if (copied != copy_result::ok) return copied;
    at = hole;
  }
  return copy_result::ok;
}

// Gives dst the size the copy reached: a hole at the end (which no write
// reaches) is kept by the size alone.
copy_result settle_size(copier* c, off_t size) {
  struct stat dst;
  if (fstat(c->dst, &dst) != 0) return copy_result::write_failed;
  if (dst.st_size != size && ftruncate(c->dst, size) != 0) return copy_result::write_failed;
  return start_writeback(c) ? copy_result::ok : copy_result::write_failed;
}

}  // namespace

// "//" at the start names the root as "/" does on Linux.
bool separator_doubling_changes(const char*) { return false; }

char** platform_start(int*, char** argv) {
  // A closed standard error or a file-size limit must fail the write that
  // meets it, which is reported, not kill the run half way.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  return argv;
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

namespace {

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

}  // namespace

// A look that meets a name just renamed over is made again, this often,
// within about a quarter of a second.
constexpr int LOOK_ATTEMPTS = 9;

os_file open_regular_file(const pair_folder& folder, const char* suffix, bool* failed) {
  *failed = false;
  if (folder.handle == NO_FILE) return NO_FILE;
  const char* name = suffix + 1;  // past the separator
  for (int attempt = 0; attempt < LOOK_ATTEMPTS; ++attempt) {
    if (attempt > 0) pause_before_trying_again(attempt - 1);
    struct stat info;
    bool unlooked = false;
    int probe = probe_name(folder, name, &info, &unlooked);
    // Some FUSE drivers fail fstat (ENOENT, or ESTALE where newer), or the
    // reopening through /proc, on a descriptor whose name another run has
    // just renamed over: the name changed, so it is looked at again.
    if (probe < 0 && unlooked && name_moved_on(errno)) continue;
    if (probe < 0) return *failed = unlooked || !means_absent(errno), NO_FILE;
    int fd = -1, error = 0;
    if (S_ISREG(info.st_mode) &&
        (fd = reopen_for_reading(probe, info, fd_of(folder.handle), name)) < 0)
      error = errno, *failed = !means_absent(error);
    close_file(probe);
    if (*failed && name_moved_on(error)) continue;
    return fd < 0 ? NO_FILE : fd;
  }
  *failed = true;  // the name never held still
  return NO_FILE;
}

void close_file(os_file file) {
  // Nothing was written through this descriptor that close could lose, or
  // what was written is being thrown away.
  close(fd_of(file));
}

bool same_file(os_file a, os_file b, bool* unknown) {
  struct stat first, second;
  if (fstat(fd_of(a), &first) == 0 && fstat(fd_of(b), &second) == 0)
    return same_inode(first, second);
  if (unknown) *unknown = true;
  return false;
}

copy_result copy_file_data(os_file src, os_file dst) {
  copier c;
  c.src = fd_of(src), c.dst = fd_of(dst);
  // Where the file system shares extents, one clone copies the whole file,
  // holes and all, in no time; anywhere else the call is refused and the
  // bytes are copied.
  if (ioctl(c.dst, FICLONE, c.src) == 0) return copy_result::ok;
  suit_to_destination(&c);
  struct stat info;
  if (fstat(c.src, &info) != 0) return copy_result::read_failed;
  c.began = info;
  off_t end = info.st_size;
  copy_result copied = copy_regions(&c, info);
  // A size can say less than the reads give (a FUSE file with direct I/O,
  // a /proc-like file of size 0, a writer appending): what follows it is
  // copied too, as a copy read to its end would.
  if (copied == copy_result::ok) copied = copy_span(&c, info.st_size, TO_THE_END, &end);
  if (copied != copy_result::ok) return copied;
  return settle_size(&c, end);
}

bool version_of(os_file file, file_version* version) {
  struct stat info;
  if (fstat(fd_of(file), &info) != 0) return false;
  constexpr std::int64_t NANO = 1000000000;
  version->volume = info.st_dev;
  version->id_low = info.st_ino;
  version->size = static_cast<std::uint64_t>(info.st_size);
  version->modified = info.st_mtim.tv_sec * NANO + info.st_mtim.tv_nsec;
  version->changed = info.st_ctim.tv_sec * NANO + info.st_ctim.tv_nsec;
  return true;
}

void write_error(const std::string& text) {
  // There is nowhere left to report a failing standard error.
  (void)write_all(STDERR_FILENO, text.data(), text.size());
}
