// POSIX: the folder lock. It is a file in the folder, under one name,
// that only a caller who may add files to the folder can put there, held
// by a write lock that only its maker can take. Anyone who may read the
// folder can flock the folder or read-lock the lock file, and neither
// makes a run wait: a run waits only on the write lock of the run that
// put the file there.
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "platform.h"
#include "posix_files.h"
#include "temp_name.h"

// The locks of the one or two folders a run writes into.
struct folder_locks {
  int held[2] = {-1, -1};  // each lock: a lock file, or the folder itself (flock)
  int in[2] = {-1, -1};    // the folder each lock lives in
  inode_id folder[2];      // which folder that is
};

namespace {

constexpr char LOCK_NAME[] = ".ensure-pair.lock";

// Takes a lock on the whole file (F_WRLCK, or F_RDLCK, which only a write
// lock holds up) that belongs to this open file, not to the process, so
// that no other descriptor's close in this process lets go of it.
bool whole_file_lock(int fd, short type, bool wait) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  for (;;) {
    if (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) == 0) return true;
    if (errno != EINTR) return false;
  }
}

// A lock file of this run's, write-locked before anyone else may even
// open it (mode 0600), then made readable, so that other runs can wait on
// it. It is named as a temporary of beside, and held as temporaries are,
// so that a run killed before it is named LOCK_NAME leaves nothing that
// the next run's clean-up does not take. -1 with errno set.
int new_lock(int folder, const std::string& beside, std::string* temp) {
  int fd = -1;
  bool made = try_fresh_names(temp_base(beside), [&](const std::string& name) {
    *temp = name;
    fd = openat(folder, temp->c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return errno == EEXIST ? name_try::taken : name_try::failed;
    // Another run's clean-up may have caught the file before it was held;
    // then it is gone or going, and a fresh name is needed.
    bool caught = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    if (caught || !still_named(fd, folder, temp->c_str())) {
      close(fd);
      fd = -1;
      return errno = EEXIST, name_try::taken;  // the failure, should no name be left
    }
    if (whole_file_lock(fd, F_WRLCK, false) && fchmod(fd, 0644) == 0) return name_try::done;
    int error = errno;
    // The name is unpredictable, so whatever it still names is this run's.
    unlinkat(folder, temp->c_str(), 0);
    close(fd);
    fd = -1;
    return errno = error, name_try::failed;
  });
  return made ? fd : -1;
}

// Whether what stands under LOCK_NAME may be a run's lock file: runs
// write nothing into theirs, so a file with content is someone's own,
// never to be taken over and removed.
bool may_be_lock(const struct stat& info) { return S_ISREG(info.st_mode) && info.st_size == 0; }

enum class taken { mine, retry, failed };

// Puts a new lock of this run's in place of the one open as theirs, whose
// maker is gone, in one exchange of names, so that the name never stands
// empty for a third run to take meanwhile. *fd gets the lock when taken.
taken take_over(int folder, const std::string& beside, int theirs, int* fd) {
  std::string temp;
  int mine = new_lock(folder, beside, &temp);
  if (mine < 0) return taken::failed;
  // A file system that cannot exchange names (NFS) leaves a dead run's
  // lock in place: replacing it by a plain rename could put this run's
  // over one that another run took over meanwhile, and both would write.
  // So the run refuses, and the file is for someone to remove by hand.
  if (renameat2(folder, temp.c_str(), folder, LOCK_NAME, RENAME_EXCHANGE) != 0) {
    int error = errno;
    unlinkat(folder, temp.c_str(), 0);
    close(mine);
    // Another run took it over first and has let go already: the name is
    // free to be taken afresh.
    if (error == ENOENT) return taken::retry;
    return errno = error, taken::failed;
  }
  // Another run may have taken it over first: then its lock is the one
  // just moved aside, and goes back.
  taken result = still_named(theirs, folder, temp.c_str()) ? taken::mine : taken::retry;
  if (result == taken::retry &&
      renameat2(folder, temp.c_str(), folder, LOCK_NAME, RENAME_EXCHANGE) != 0) {
    close(mine);
    return taken::failed;
  }
  unlinkat(folder, temp.c_str(), 0);
  if (result == taken::mine)
    *fd = mine;
  else
    close(mine);
  return result;
}

// Waits for the lock file in folder until its maker lets go, then takes it
// over when that maker left it behind (killed). The wait is a read lock,
// which only a write lock holds up; a user who may only read the folder
// can take read locks alone.
taken wait_for_lock(int folder, const std::string& beside, int* fd) {
  int theirs = openat(folder, LOCK_NAME, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (theirs < 0) return errno == ENOENT ? taken::retry : taken::failed;
  struct stat info;
  taken result = taken::failed;
  if (fstat(theirs, &info) != 0)
    result = taken::failed;
  else if (!may_be_lock(info))
    errno = EPERM;  // something other than a lock file stands under the name
  else if (whole_file_lock(theirs, F_RDLCK, true))
    // Its maker let go: gone from the name (unlocked) or left behind.
    result = still_named(theirs, folder, LOCK_NAME) ? take_over(folder, beside, theirs, fd)
                                                    : taken::retry;
  close(theirs);
  return result;
}

void unlock_one(int folder, int lock) {
  // Best effort: a lock file left behind unlocked is a dead run's to the
  // next run, which takes it over.
  if (still_named(lock, folder, LOCK_NAME)) unlinkat(folder, LOCK_NAME, 0);
  close(lock);
}

// The lock of one folder: -1 with errno set when it cannot be had, and
// *no_links set where the file system makes no hard link at all.
int lock_one(int folder, const std::string& beside, bool* no_links) {
  for (;;) {
    std::string temp;
    int mine = new_lock(folder, beside, &temp);
    if (mine < 0) return -1;
    bool placed = linkat(folder, temp.c_str(), folder, LOCK_NAME, 0) == 0;
    int error = errno;
    // A lock whose second name stays would be left for a later run's
    // clean-up as it is; a disk that will not remove it fails the run.
    bool single = unlinkat(folder, temp.c_str(), 0) == 0;
    if (placed && single) return mine;
    if (placed) {
      unlock_one(folder, mine);
      return errno = EIO, -1;
    }
    close(mine);
    *no_links = error == EPERM || error == EOPNOTSUPP;
    if (error != EEXIST) return errno = error, -1;
    int fd = -1;
    taken result = wait_for_lock(folder, beside, &fd);
    if (result == taken::mine) return fd;
    if (result == taken::failed) return -1;
  }
}

// The flock of the folder open as fd; false when it cannot be had.
bool flock_folder(int fd) {
  for (;;) {
    if (flock(fd, LOCK_EX) == 0) return true;
    if (errno != EINTR) return false;
  }
}

// Opens the folder target lands in afresh, for the lock's own use.
int open_for_lock(const write_target& target) {
  return openat(fd_of(target.folder), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Removes the lock file in the folder open as at when its maker is gone;
// its own lock, made to take it over, is named as a temporary of beside.
void remove_dead_lock_in(int at, const std::string& beside) {
  struct stat info;
  if (fstatat(at, LOCK_NAME, &info, AT_SYMLINK_NOFOLLOW) != 0) return;
  int theirs = openat(at, LOCK_NAME, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (theirs < 0) return;
  // Asking for a read lock finds a write lock, the only kind a live run
  // holds; an exchange puts this run's in its place, and letting go of
  // that removes it, so that a live run's lock is never what goes.
  int mine = -1;
  if (fstat(theirs, &info) == 0 && may_be_lock(info) && whole_file_lock(theirs, F_RDLCK, false) &&
      still_named(theirs, at, LOCK_NAME) && take_over(at, beside, theirs, &mine) == taken::mine)
    unlock_one(at, mine);
  close(theirs);
}

}  // namespace

folder_locks* lock_folders(const write_target& a, const write_target& b) {
  folder_locks* locks = new (std::nothrow) folder_locks;
  if (locks == nullptr) return nullptr;
  // Taking a folder's lock twice would wait for itself.
  bool same = same_folder(a, b);
  // Every run takes two folders' locks in the same order, so that no two
  // runs ever wait for each other.
  bool a_first = !(landing_of(b) < landing_of(a));
  const write_target* order[2] = {a_first ? &a : &b, a_first ? &b : &a};
  for (int i = 0; i < (same ? 1 : 2); ++i) {
    int in = locks->in[i] = open_for_lock(*order[i]);
    // A file system that cannot lock (some network and FUSE ones) fails
    // the run: unlocked, two runs could mix their pairs, and nothing
    // would say so.
    // FUSE drivers (exFAT, NTFS, bindfs, shares mounted through FUSE) may
    // make no hard link, exchange no names or unlink no open file, which
    // the lock file needs; there the lock is the folder's own flock, which
    // every run on that file system takes alike, and which anyone who may
    // read the folder can hold too.
    bool no_links = false;
    int held = in < 0 ? -1 : !on_fuse(in) ? lock_one(in, order[i]->name, &no_links) : -1;
    // A file system that makes no hard links (FAT and exFAT by the kernel's
    // own drivers) refuses every run's lock file alike, so every run there
    // takes the folder's flock instead, as on FUSE.
    if (in >= 0 && held < 0 && (on_fuse(in) || no_links)) held = flock_folder(in) ? in : -1;
    if (held < 0) {
      unlock_folders(locks);
      return nullptr;
    }
    locks->held[i] = held;
    locks->folder[i] = landing_of(*order[i]);
  }
  return locks;
}

void remove_dead_lock(const pair_folder& folder, const char* first, const char* second) {
  int at = fd_of(folder.handle);
  if (at < 0) return;
  bool here = false;
  for (const char* suffix : {first, second}) {
    const char* name = suffix + 1;
    struct stat info;
    // A name that is no link lands in the folder itself; one that is, in
    // the folder its link leads to.
    if (fstatat(at, name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(info.st_mode)) {
      here = true;
      continue;
    }
    std::string last;
    int landing = walk_from(at, name, &last);
    if (landing < 0) continue;
    if (!on_fuse(landing)) remove_dead_lock_in(landing, last);
    close(landing);
  }
  // Where no landing name is known, the lock's temporaries are named as the
  // first name's, which a copying run's clean-up there looks for.
  if (here && !on_fuse(at)) remove_dead_lock_in(at, first + 1);
}

bool holds_lock_for(const folder_locks& locks, const write_target& target) {
  for (int i = 0; i < 2; ++i)
    if (locks.held[i] >= 0 && locks.folder[i] == landing_of(target)) return true;
  return false;
}

void unlock_folders(folder_locks* locks) {
  for (int i = 0; i < 2; ++i) {
    // A folder's own flock goes with the folder's descriptor.
    if (locks->held[i] >= 0 && locks->held[i] != locks->in[i])
      unlock_one(locks->in[i], locks->held[i]);
    // Nothing was written through the folder's descriptor.
    if (locks->in[i] >= 0) close(locks->in[i]);
  }
  delete locks;
}
