// POSIX: replacing a destination file through a temporary. Everything
// after the first look works on folder descriptors, so a name swapped or a
// descriptor limit reached later cannot redirect or break the commit.
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform.h"
#include "posix_files.h"
#include "temp_name.h"

namespace {

// What a file's or folder's own flags say: one held in place (append-only
// or immutable) refuses the final rename, after every byte was copied.
enum class held { no, yes, unknown };

constexpr uint64_t HOLD_ATTRIBUTES = STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE;

// Asks the file system itself where statx has no word on the flags (FUSE
// drivers): fd must be open, not O_PATH.
held flags_hold(int fd) {
  int flags = 0;
  if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) return held::unknown;
  return (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0 ? held::yes : held::no;
}

held attributes_hold(const struct statx& info) {
  if ((info.stx_attributes_mask & HOLD_ATTRIBUTES) != HOLD_ATTRIBUTES) return held::unknown;
  return (info.stx_attributes & HOLD_ATTRIBUTES) != 0 ? held::yes : held::no;
}

// The mount a descriptor lies on, as /proc/self/fdinfo gives it: what a
// kernel whose statx has no mount identity still tells.
bool mount_id_of(int fd, uint64_t* id) {
  std::string path = "/proc/self/fdinfo/" + std::to_string(fd);
  int info = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (info < 0) return false;
  char text[512];
  ssize_t got = read(info, text, sizeof text - 1);
  close(info);
  if (got <= 0) return false;
  text[got] = '\0';
  const char* field = strstr(text, "mnt_id:");
  return field != nullptr && sscanf(field, "mnt_id: %" SCNu64, id) == 1;
}

// Whether file is a mount of its own on its name: told by mount identity,
// never by device numbers, which overlayfs gives each file from its own
// layer. Where nothing tells, the final rename refuses it (EBUSY).
bool mounted_over(int file, int folder, const struct statx& info) {
  if (info.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT)
    return (info.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  struct statx in;
  if ((info.stx_mask & STATX_MNT_ID) && statx(folder, "", AT_EMPTY_PATH, STATX_MNT_ID, &in) == 0 &&
      (in.stx_mask & STATX_MNT_ID))
    return info.stx_mnt_id != in.stx_mnt_id;
  uint64_t mine = 0, its = 0;
  return mount_id_of(file, &mine) && mount_id_of(folder, &its) && mine != its;
}

// Where statx has no word on a file's flags, an open for writing asks
// them: the flags themselves refuse it (EPERM) on a file that is
// append-only or immutable, even where the driver answers no
// FS_IOC_GETFLAGS (bindfs). Opening to write, without truncating or
// writing, changes nothing; the caller may write the file already.
held open_hold(int file) {
  int fd = open(proc_path(file).c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errno == EPERM ? held::yes : held::unknown;
  held hold = flags_hold(fd);
  close(fd);
  return hold == held::unknown ? held::no : hold;
}

// A file that is append-only or immutable, or mounted over the name, would
// refuse only the final rename, after every byte was copied. Where nothing
// tells, the rename is left to refuse.
bool fixed_in_place(int file, int folder) {
  struct statx info;
  if (statx(file, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_MNT_ID, &info) != 0) return true;
  held hold = attributes_hold(info);
  if (hold == held::unknown) hold = open_hold(file);
  return hold == held::yes || mounted_over(file, folder, info);
}

// What a folder's own flags say, as statx or the file system tells them;
// *found, where given, gets what statx found. folder is open for reading.
held folder_flags(int folder, struct statx* found = nullptr) {
  struct statx info;
  if (statx(folder, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &info) != 0) return held::yes;
  if (found != nullptr) *found = info;
  held hold = attributes_hold(info);
  return hold == held::unknown ? flags_hold(folder) : hold;
}

// A folder that is append-only or immutable takes no rename: refused
// before anything is made there. Otherwise *info tells which folder it is.
bool folder_fixed(int folder, struct statx* info) {
  return folder_flags(folder, info) == held::yes;
}

// One look for keep_existing, which *kept answers as it does.
looked keep_once(int folder, const std::string& name, write_target* target, bool* kept) {
  int file = openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (file < 0) return *kept = errno == ENOENT, looked::answered;
  struct stat info;
  errno = 0;
  *kept = fstat(file, &info) == 0 && S_ISREG(info.st_mode) &&
          faccessat(folder, name.c_str(), W_OK, AT_EACCESS) == 0 && !fixed_in_place(file, folder);
  if (*kept) {
    target->existing = file;
    return looked::answered;
  }
  int error = errno;
  close(file);
  // A driver may also lose the name for a moment while another run
  // renames over it (exfat-fuse): looked at again, too.
  return name_moved_on(error) ? looked::moved_on : looked::answered;
}

// Keeps what the final name holds, once: everything taken over from the
// old file later comes from this very descriptor. A file gone since the
// walk leaves a name yet to be made. Some FUSE drivers (ntfs-3g,
// exfat-fuse) fail fstat on a descriptor whose name another run has just
// renamed over: the name moved on, so it is looked at again.
bool keep_existing(int folder, const std::string& name, write_target* target) {
  bool kept = false;
  return look_until_still([&] { return keep_once(folder, name, target, &kept); }) && kept;
}

bool sync_folder(int folder) {
  // Some file systems cannot sync a folder at all (EINVAL); their renames
  // are as durable as they will ever be.
  return fsync(folder) == 0 || errno == EINVAL;
}

constexpr char SIDE_INFIX[] = ".ntfs-3g-";
constexpr size_t SIDE_DIGITS = 10;

// ntfs-3g renames over an existing name in steps: it links the old file
// to <name>.ntfs-3g-<10 digits>, unlinks the name, links the new file
// there, unlinks its old name and last the side name. A cut between them
// leaves the side name holding the replaced file, the name holding it or
// the new file or nothing; while the side name stays, every later rename
// over the name fails EEXIST. What it holds is the file being replaced,
// so it is removed, never put back: back in place, it could make a pair
// that looks complete while it mixes an old file with a new one.
bool is_side_name(const char* name, const std::string& target) {
  std::string head = target + SIDE_INFIX;
  size_t length = strlen(name);
  if (length != head.size() + SIDE_DIGITS || strncmp(name, head.c_str(), head.size()) != 0)
    return false;
  for (size_t i = head.size(); i < length; ++i)
    if (!isdigit(static_cast<unsigned char>(name[i]))) return false;
  return true;
}

// Only ntfs-3g leaves side names; anywhere else such a name is a user's
// own file.
bool may_leave_side_names(int folder) { return on_ntfs_3g(folder); }

// Whether name in folder is gone: ntfs-3g may report an error for a
// removal it made (see finish_by_hand), so the folder is asked again.
bool name_gone(int folder, const char* name) {
  struct stat info;
  return fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

bool linked_as(int folder, const struct stat& file, const std::string& name) {
  struct stat named;
  return fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && same_inode(file, named);
}

// Removes the side names a failed rename over target left. Best effort:
// one that stays is a leftover for the next run's cleanup.
void remove_side_names(int folder, const std::string& target) {
  if (lseek(folder, 0, SEEK_SET) != 0) return;
  (void)for_each_name(folder, [&](const char* name) {
    if (is_side_name(name, target)) unlinkat(folder, name, 0);
  });
}

// A cut inside ntfs-3g's rename (see is_side_name) can leave a file whose
// record keeps a name the folder's index lost, or the index a name its
// file lost. ntfs-3g then refuses every later link or unlink of that file
// (EIO, "Failed to sync FILE_NAME"), or a rename over it meets its own side
// name (EEXIST), while the change it reports failed is often made. So a
// rename from -> to that failed there is finished by hand, in the steps
// ntfs-3g's own rename takes, which pass through no state a cut inside it
// could not leave: to, if it is another file, is removed (the pair is
// then visibly incomplete), and from is renamed onto the free name, or,
// where ntfs-3g linked it there already, its old name removed.
bool finish_by_hand(int folder, const std::string& from, const std::string& to) {
  struct stat source;
  if (fstatat(folder, from.c_str(), &source, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (!linked_as(folder, source, to)) {
    unlinkat(folder, to.c_str(), 0);  // judged by what the folder shows next
    if (!name_gone(folder, to.c_str())) return false;
    remove_side_names(folder, to);
    if (renameat(folder, from.c_str(), folder, to.c_str()) == 0) return true;
    if (!linked_as(folder, source, to)) return false;
  }
  unlinkat(folder, from.c_str(), 0);  // likewise
  return name_gone(folder, from.c_str());
}

// A FUSE driver hears that a file was closed only after close returns, so
// one that refuses to rename an open file may refuse just after the close
// (EBUSY): the rename is tried again a few times, waiting a little longer
// each time, about a second in all.
constexpr int BUSY_ATTEMPTS = 10;

bool rename_when_let_go(int folder, const std::string& from, const std::string& to) {
  for (int attempt = 0;; ++attempt) {
    if (renameat(folder, from.c_str(), folder, to.c_str()) == 0) return true;
    if (errno != EBUSY || attempt == BUSY_ATTEMPTS) return false;
    pause_before_trying_again(attempt);
  }
}

}  // namespace

// Where nothing tells a folder's flags (a FUSE passthrough such as bindfs),
// removing an attribute it cannot have asks the flags themselves: they
// refuse any change (EPERM) to a folder that is append-only or immutable,
// which would take the temporaries and then refuse both their rename and
// their removal; anywhere else the attribute is not there (ENODATA) or
// not supported. The name is unpredictable, so nothing is ever removed.
// In a sticky folder only its owner may change its attributes, so for
// anyone else EPERM says nothing, and the rename is left to refuse.
bool folder_takes_no_renames(int folder) {
  if (!on_fuse(folder) || folder_flags(folder) != held::unknown) return false;
  struct stat info;
  std::string hex = random_hex();
  if (fstat(folder, &info) != 0 || hex.empty()) return true;
  if ((info.st_mode & S_ISVTX) && info.st_uid != geteuid()) return false;
  std::string name = USER_PREFIX + std::string("ensure-pair-") + hex;
  return fremovexattr(folder, name.c_str()) != 0 && errno == EPERM;
}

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

bool resolve_write_target(const pair_folder& from, const char* suffix, write_target* target) {
  std::string name;
  bool exists = false;
  if (from.handle == NO_FILE) return false;
  // The lock, the listing and the folder sync need the folder open for
  // reading: a folder that only takes new files (mode 0300) is refused.
  int folder = walk_from(fd_of(from.handle), suffix + 1, &name, &exists, true);
  if (folder < 0) return false;
  struct statx info;
  if (folder_fixed(folder, &info)) {
    close(folder);
    return false;
  }
  // The walk left a name that is no link; one that became a link since is
  // refused by keep_existing, which never follows it.
  if (!exists || keep_existing(folder, name, target)) {
    target->folder = folder;
    target->folder_device = makedev(info.stx_dev_major, info.stx_dev_minor);
    target->folder_inode = info.stx_ino;
    target->name = name;
    return true;
  }
  close(folder);
  return false;
}

bool same_folder(const write_target& a, const write_target& b) {
  return landing_of(a) == landing_of(b);
}

bool same_target(const write_target& a, const write_target& b, bool* unknown) {
  if (a.existing != NO_FILE || b.existing != NO_FILE)
    return a.existing != NO_FILE && b.existing != NO_FILE &&
           same_file(a.existing, b.existing, unknown);
  return a.name == b.name && same_folder(a, b);
}

void release_target(write_target* target) {
  if (target->existing != NO_FILE) close_file(target->existing);
  if (target->folder != NO_FILE) close_file(target->folder);
  target->existing = target->folder = NO_FILE;
}

void remove_stale_temps(const write_target& target) {
  int folder = fd_of(target.folder);
  std::string base = temp_base(target.name);
  bool side_names = may_leave_side_names(folder);
  // Read straight from the folder's own descriptor, fresh from the walk
  // and read by nothing else. Best effort: a folder that cannot be listed
  // keeps its leftovers.
  (void)for_each_name(folder, [&](const char* name) {
    // The driver works one request at a time: a side name seen between
    // requests is a cut rename's. Every rename over the name is made
    // under the folder's lock, which this run holds.
    if (side_names && is_side_name(name, target.name)) {
      struct stat info;
      if (fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode))
        unlinkat(folder, name, 0);
      return;
    }
    if (remove_dead_private_lock(folder, name) || !is_temp_name(name, base)) return;
    // Temporaries are made and moved only under the folder's lock, which
    // this run holds: every one here is a dead run's, whoever holds it
    // open or locked. Only regular files are the tool's: a device, FIFO
    // or link named like one is left alone (and an unlink never follows
    // a link either).
    struct stat info;
    if (fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode))
      (void)unlinkat(folder, name, 0);  // best effort: the next run tries again
  });
}

os_file create_temp_beside(const write_target& target, os_file source, std::string* temp_name_out) {
  int folder = fd_of(target.folder);
  // A file to be replaced keeps its own rules, set once it is complete;
  // until then only the caller may use it. A new file is made as cp would.
  struct stat from;
  if (target.existing == NO_FILE && fstat(fd_of(source), &from) != 0) return NO_FILE;
  mode_t mode = target.existing != NO_FILE ? 0600 : from.st_mode & 0777;
  int fd = -1;
  bool made = try_fresh_names(temp_base(target.name), [&](const std::string& name) {
    int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW;
    fd = openat(folder, name.c_str(), flags, mode);
    if (fd < 0) return errno == EEXIST ? name_try::taken : name_try::failed;
    *temp_name_out = name;
    return name_try::done;
  });
  return made ? fd : NO_FILE;
}

bool sync_landing_folder(const write_target& target) { return sync_folder(fd_of(target.folder)); }

bool sync_temp(os_file temp) { return fsync(fd_of(temp)) == 0; }

placed move_aside(const write_target& target, std::string* aside_name) {
  int folder = fd_of(target.folder);
  // How far the move went says more than whether the names' loop was done.
  placed went = placed::not_moved;
  try_fresh_names(temp_base(target.name), [&](const std::string& name) {
    int moved = renameat2(folder, target.name.c_str(), folder, name.c_str(), RENAME_NOREPLACE);
    if (moved != 0 && errno == EINVAL) {
      // No RENAME_NOREPLACE here; the name is unpredictable, so it is free.
      moved = renameat(folder, target.name.c_str(), folder, name.c_str());
    }
    if (moved != 0 && errno == EEXIST) return name_try::taken;
    if (moved != 0 && !(may_leave_side_names(folder) && finish_by_hand(folder, target.name, name)))
      return name_try::failed;
    *aside_name = name;
    went = sync_folder(folder) ? placed::done : placed::moved;
    return went == placed::done ? name_try::done : name_try::failed;
  });
  return went;
}

void move_back(const write_target& target, const std::string& aside_name) {
  int folder = fd_of(target.folder);
  // Best effort: the run is already failing with its one message, and a
  // file left aside only leaves the pair incomplete for the next run.
  if (renameat(folder, aside_name.c_str(), folder, target.name.c_str()) == 0)
    (void)sync_folder(folder);
}

// fusefat (0.3 on) refuses any rename onto a name that exists (EEXIST).
// There the old file is moved aside to a temporary name of the tool's own,
// the new one renamed onto the freed name and the old one removed: a cut
// between the steps leaves the name missing, which shows the pair
// incomplete, and the old file under a name a later run cleans up, never
// the name holding a file it should not. EEXIST over anything but a
// regular file is a folder that is not empty, which stays.
namespace {

// *error gets what refused the rename onto the name, which stays EEXIST
// unless the rename onto the freed name was made and failed.
bool rename_by_steps(const write_target& target, const std::string& from, int* error) {
  int folder = fd_of(target.folder);
  struct stat info;
  if (fstatat(folder, target.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(info.st_mode))
    return false;
  std::string aside;
  if (move_aside(target, &aside) != placed::done) return false;
  if (renameat(folder, from.c_str(), folder, target.name.c_str()) != 0) {
    *error = errno;
    move_back(target, aside);
    return false;
  }
  // Best effort: left behind, the old file is a dead run's temporary to
  // the next run, which removes it.
  unlinkat(folder, aside.c_str(), 0);
  return true;
}

}  // namespace

placed move_into_place(os_file temp, const std::string& temp_name, const write_target& target,
                       bool then_sync) {
  int folder = fd_of(target.folder);
  bool moved = renameat(folder, temp_name.c_str(), folder, target.name.c_str()) == 0;
  int error = moved ? 0 : errno;
  if (error == EEXIST) moved = rename_by_steps(target, temp_name, &error);
  bool refused_open = !moved && error == EBUSY;
  // Closing after the rename keeps the temporary's lock until the name is
  // gone; the data was synced already, but a failing close is still
  // reported. Some file systems (a Samba share through FUSE) refuse to
  // rename a file still open: there it is closed first, and then only the
  // folder's lock keeps it, under which every cleaner runs.
  bool closed = close(fd_of(temp)) == 0;
  if (refused_open && closed) moved = rename_when_let_go(folder, temp_name, target.name);
  if (!moved && !refused_open && may_leave_side_names(folder))
    moved = finish_by_hand(folder, temp_name, target.name);
  if (!moved) return placed::not_moved;
  bool durable = !then_sync || sync_folder(folder);
  return closed && durable ? placed::done : placed::moved;
}

void remove_temp(const write_target& target, const std::string& temp_name) {
  // Best effort: a temporary left here is a dead run's to the next run,
  // which removes it.
  unlinkat(fd_of(target.folder), temp_name.c_str(), 0);
}
