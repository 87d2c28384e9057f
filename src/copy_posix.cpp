// POSIX: copying a file's data, holes and all, at the speed the file
// systems on both sides allow.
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
#include <cstring>
#include <limits>

#include "platform.h"
#include "posix_files.h"

namespace {

// Writeback is started each time a step of data has been copied, holes
// not counted, so that dirty pages never pile up and the final sync has
// little left to wait for (not on btrfs: see suit_to_destination).
constexpr off_t COPY_STEP = off_t{8} << 20;
constexpr size_t PLAIN_BUFFER = size_t{1} << 20;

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
  file_version began;  // the source as the copy found it
};

ssize_t failed_with(copier* c, copy_result failure) {
  c->failure = failure;
  return -1;
}

bool is_write_side_error(int error) {
  return error == ENOSPC || error == EDQUOT || error == EFBIG || error == EROFS;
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
  return version_from(now) != c.began;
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
  c.began = version_from(info);
  off_t end = info.st_size;
  copy_result copied = copy_regions(&c, info);
  // A size can say less than the reads give (a FUSE file with direct I/O,
  // a /proc-like file of size 0, a writer appending): what follows it is
  // copied too, as a copy read to its end would.
  if (copied == copy_result::ok) copied = copy_span(&c, info.st_size, TO_THE_END, &end);
  if (copied != copy_result::ok) return copied;
  return settle_size(&c, end);
}
