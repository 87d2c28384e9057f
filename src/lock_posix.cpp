// POSIX: the folder lock. It is a folder under one name in the folder the
// pair lands in, holding one file: the record of the run that holds it.
// A run makes the whole of it under a private name and renames it into
// place, which succeeds only where nothing, or an empty folder, stands
// under the name; so a lock is never seen half made, and only a caller who
// may add files to the folder can take it. Every view of a folder shares
// its names, so runs through a FUSE mount over it and runs beneath meet.
// A lock whose maker is gone (lock_maker_posix.h tells) is emptied by
// removing that maker's own record, whose name holds the maker's token, so
// that no remover ever takes a newer lock's record; and an empty folder is
// removed by rmdir, which removes nothing else. Neither step can take a
// live run's lock, so two runs that find one dead lock at once both end
// well, and a killed run's steps leave nothing a later run cannot clear.
// tests/lock_model.py checks this protocol over every interleaving, kills
// and power cuts; its steps name the functions below.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>

#include "lock_maker_posix.h"
#include "platform.h"
#include "posix_files.h"
#include "temp_name.h"

// The locks of the one or two folders a run writes into.
struct folder_locks {
  int in[2] = {-1, -1};      // the folder each lock lives in
  int record[2] = {-1, -1};  // this run's record there, write-locked
  // Where the record stands and is taken out to, made when the lock is
  // taken, so that letting go of it needs no memory.
  std::string record_path[2], taken_out[2];
  bool flocked[2] = {false, false};  // the lock is the folder's own flock (fusefat)
  inode_id folder[2];                // which folder that is
};

namespace {

constexpr char LOCK_NAME[] = ".ensure-pair.lock";
// Long enough that what tells one run's record from another's comes well
// after the start of its name.
constexpr char RECORD_PREFIX[] = "ensure-pair-record-";

// Rounds in which the lock changed under the run (a dead lock cleared, an
// empty one removed, this run's private folder taken for a dead run's) are
// bounded; a wait for a live run is no round and has no bound, as the run
// ahead takes as long as its copy takes.
constexpr int LOCK_ROUNDS = 64;

// Takes a lock on the whole file that belongs to this open file, not to
// the process, so that no other descriptor's close in this process lets
// go of it.
bool whole_file_lock(int fd, short type, bool wait) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  for (;;) {
    if (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) == 0) return true;
    if (errno != EINTR) return false;
  }
}

std::string in_lock(const std::string& record_name) {
  return std::string(LOCK_NAME) + "/" + record_name;
}

// Where a record is taken out to: named from the record's own token, so
// that no random name is needed, and two runs that take out one record
// meet on it, one finding it gone.
std::string taken_out_name(const std::string& record_name) {
  return temp_name(temp_base(LOCK_NAME), record_name.substr(sizeof RECORD_PREFIX - 1));
}

bool is_record_name(const char* name) {
  std::string text = name;
  size_t head = sizeof RECORD_PREFIX - 1;
  if (text.compare(0, head, RECORD_PREFIX) != 0 || text.size() != head + TEMP_HEX_DIGITS)
    return false;
  for (size_t i = head; i < text.size(); ++i)
    if (!isxdigit(static_cast<unsigned char>(text[i]))) return false;
  return true;
}

// What a file system whose modes are fixed answers a change of mode.
bool fixed_modes(int error) { return error == ENOSYS || error == EPERM || error == EOPNOTSUPP; }

// Those who may add files to the folder may empty a dead run's lock there;
// nobody else may add anything to it. A default ACL the folder gives new
// folders gives the same writers their way in.
bool give_writers_their_way_in(int folder, int entry) {
  struct stat parent;
  if (fstat(folder, &parent) != 0) return false;
  mode_t mode = 0755;
  if (parent.st_mode & S_IWGRP) mode |= S_IWGRP;
  // In a sticky folder, only the lock's maker may remove it anyway.
  if ((parent.st_mode & S_IWOTH) && !(parent.st_mode & S_ISVTX)) mode |= S_IWOTH;
  // The group is best effort: a lock that others may not empty refuses
  // their runs until its maker's next run or someone who may remove it,
  // never lets two runs in at once. A file system whose modes are fixed
  // (FAT, exFAT) refuses the mode, which there means nothing.
  bool grouped = (mode & S_IWGRP) && fchown(entry, static_cast<uid_t>(-1), parent.st_gid) == 0;
  return fchmod(entry, grouped || !(mode & S_IWGRP) ? mode : mode & ~S_IWGRP) == 0 ||
         fixed_modes(errno);
}

// This run's lock before it is in place: a folder under a private name,
// holding this run's record.
struct private_lock {
  std::string name;         // the private folder, in the lock's folder
  std::string record_name;  // the record within it
  std::string record_path;  // the record, from the lock's folder
  std::string taken_out;    // where the record goes when let go of
  int record = -1;          // open for writing, write-locked
};

// A FUSE driver that has not yet heard of a close (it hears of it only after
// close returns) refuses to unlink or rename a file it takes for open
// (EBUSY), and then keeps its folder from being removed (ENOTEMPTY): the
// call is made again, pausing longer each time, about a second in all, as
// a temporary's rename is.
constexpr int LET_GO_ATTEMPTS = 10;

template <class Call>
bool when_let_go(Call call, bool folder) {
  for (int attempt = 0;; ++attempt) {
    if (call() == 0) return true;
    bool busy = errno == EBUSY || (folder && errno == ENOTEMPTY);
    if (!busy || attempt == LET_GO_ATTEMPTS) return false;
    pause_before_trying_again(attempt);
  }
}

// Unlinks name in folder (with flags: a private folder, which no one else
// adds to, when AT_REMOVEDIR); gone already counts as done.
bool unlink_when_let_go(int folder, const std::string& name, int flags) {
  return when_let_go([&] { return unlinkat(folder, name.c_str(), flags); },
                     flags == AT_REMOVEDIR) ||
         errno == ENOENT;
}

// Removes what of the private lock is still there.
void remove_private(int folder, private_lock* made) {
  // Closed first: a FUSE driver keeps a file unlinked while open under a
  // hidden name, which would keep its folder from being removed. Best
  // effort: a private folder left behind is a dead run's to the next
  // holder's clean-up.
  if (made->record >= 0) close(made->record);
  made->record = -1;
  if (!made->record_path.empty()) (void)unlink_when_let_go(folder, made->record_path, 0);
  if (!made->name.empty()) (void)unlink_when_let_go(folder, made->name, AT_REMOVEDIR);
  made->name.clear();
  made->record_path.clear();
}

// Write-locks the record open as fd before anyone else may open it (mode
// 0600), writes it whole (text), then makes it readable, so that other runs
// can tell whose it is.
bool fill_record(int fd, const std::string& text) {
  return whole_file_lock(fd, F_WRLCK, false) && write_all(fd, text.data(), text.size()) &&
         (fchmod(fd, 0644) == 0 || fixed_modes(errno));
}

// Where the file system makes unnamed files (O_TMPFILE), the record gets
// its name only once it is locked and written, so that no one, and no run
// killed meanwhile, ever leaves one half made under its name. -1 with
// errno EOPNOTSUPP where that cannot be done here.
int make_named_whole(int entry, const std::string& name, const std::string& text) {
  int fd = openat(entry, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return errno = errno == EISDIR ? EOPNOTSUPP : errno, -1;
  if (!fill_record(fd, text)) {
    int error = errno;
    close(fd);
    return errno = error == EOPNOTSUPP ? EIO : error, -1;
  }
  int proc = proc_folder();
  std::string self = "self/fd/" + std::to_string(fd);
  // By the descriptor itself, which root may; else through /proc; with
  // neither, as where no unnamed file can be made.
  int linked = linkat(fd, "", entry, name.c_str(), AT_EMPTY_PATH);
  if (linked != 0 && errno == ENOENT)
    linked = proc < 0 ? (errno = EOPNOTSUPP, -1)
                      : linkat(proc, self.c_str(), entry, name.c_str(), AT_SYMLINK_FOLLOW);
  if (linked == 0) return fd;
  int error = errno;
  close(fd);
  return errno = error, -1;
}

// Makes the record name in the private folder open as entry, filled as
// fill_record fills it; -1 with errno set.
int make_record(int entry, const std::string& name, const std::string& text) {
  int fd = make_named_whole(entry, name, text);
  if (fd >= 0 || errno != EOPNOTSUPP) return fd;
  // Elsewhere (FUSE) it is made under its name, then locked and written; a
  // clean-up that takes it for a dead run's in that moment leaves its
  // maker a lock without its record, which that maker sees (lock_one).
  fd = openat(entry, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  if (fill_record(fd, text)) return fd;
  int error = errno;
  close(fd);
  return errno = error, -1;
}

// new_lock: this run's lock, whole, under a fresh private name. All that
// it needs of memory is had before the private folder is made, so that a
// run that runs out of memory leaves none behind.
bool new_lock(int folder, private_lock* made) {
  lock_maker me;
  std::string hex = random_hex();
  if (hex.empty()) return errno = EIO, false;  // no token to be had
  if (!this_run(folder, &me)) return false;
  std::string text = record_text(me);
  made->record_name = RECORD_PREFIX + hex;
  made->taken_out = taken_out_name(made->record_name);
  made->name.reserve(TEMP_NAME_MAX);
  made->record_path.reserve(TEMP_NAME_MAX + 1 + made->record_name.size());
  return try_fresh_names(temp_base(LOCK_NAME), [&](const std::string& name) {
    if (mkdirat(folder, name.c_str(), 0700) != 0)
      return errno == EEXIST ? name_try::taken : name_try::failed;
    made->name.assign(name);
    made->record_path.assign(name).append("/").append(made->record_name);
    int entry = openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    made->record = entry < 0 ? -1 : make_record(entry, made->record_name, text);
    if (made->record >= 0 && !give_writers_their_way_in(folder, entry)) {
      int error = errno;
      close(made->record);
      made->record = -1;
      errno = error;
    }
    int error = errno;
    if (entry >= 0) close(entry);
    if (made->record >= 0) return name_try::done;
    remove_private(folder, made);
    // A holder's clean-up took the folder for a dead run's, or the record's
    // name is taken: another name.
    return error == ENOENT || error == EEXIST ? name_try::taken : (errno = error, name_try::failed);
  });
}

enum class published { held, in_use, gone, failed };

// publish: renames the private folder onto the lock's name.
published publish(int folder, const private_lock& made) {
  // The plain rename, made as the one system call whatever the C library
  // would pick for it, so that the lock's rename is told apart from every
  // other by that call.
  if (syscall(SYS_renameat2, folder, made.name.c_str(), folder, LOCK_NAME, 0) == 0)
    return published::held;
  switch (errno) {
    case ENOENT:  // a holder's clean-up took it for a dead run's
      return published::gone;
    // A lock in place, or something else under the name, which the look
    // decides on.
    case EEXIST:
    case ENOTEMPTY:
    case ENOTDIR:
    case EISDIR:
    case EBUSY:
      return published::in_use;
    // Said by some drivers of a name in place, and by a folder that
    // refuses the rename itself: only the former is worth a look.
    case EPERM:
    case EACCES: {
      struct stat info;
      return fstatat(folder, LOCK_NAME, &info, AT_SYMLINK_NOFOLLOW) == 0 ? published::in_use
                                                                         : published::failed;
    }
    default:
      return published::failed;
  }
}

// What the lock's name holds, as read_lock_entry found it.
enum class seen { none, empty, lock, old_lock, other, failed };

struct lock_entry {
  int record = -1;  // the record (or an older run's lock file), open for reading
  std::string record_name;
  lock_maker maker;
  bool parsed = false;
};

void close_entry(lock_entry* entry) {
  if (entry->record >= 0) close(entry->record);
  *entry = lock_entry{};
}

// How many names the folder open as dir holds besides "." and "..", and
// the first of them in *first.
int names_in(int dir, std::string* first) {
  int count = 0;
  (void)for_each_name(dir, [&](const char* name) {
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return;
    if (count++ == 0) *first = name;
  });
  return count;
}

// Opens the regular file name in dir for reading and reads it.
seen read_record(int dir, const std::string& name, lock_entry* entry) {
  entry->record = openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (entry->record < 0) return errno == ENOENT ? seen::none : seen::failed;
  struct stat info;
  if (fstat(entry->record, &info) != 0) return seen::failed;
  if (!S_ISREG(info.st_mode)) return seen::other;
  // Read to its end, whatever size the file shows: a FUSE driver may show
  // another process's fresh writes before it shows their size.
  std::string text(4096, '\0');
  size_t have = 0;
  for (ssize_t got; have < text.size();) {
    got = pread(entry->record, &text[have], text.size() - have, static_cast<off_t>(have));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return seen::failed;
    if (got == 0) break;
    have += static_cast<size_t>(got);
  }
  text.resize(have);
  entry->record_name = name;
  entry->parsed = parse_record(text, &entry->maker);
  return seen::lock;
}

// An older build's lock: an empty file, held by its maker's write lock.
seen read_old_lock(int folder, lock_entry* entry) {
  entry->record = openat(folder, LOCK_NAME, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat info;
  if (entry->record < 0 || fstat(entry->record, &info) != 0)
    return errno == ENOENT ? seen::none : errno == ELOOP ? seen::other : seen::failed;
  return S_ISREG(info.st_mode) && info.st_size == 0 ? seen::old_lock : seen::other;
}

// read_lock_entry: what stands under the lock's name now. Anything no run
// made (a link, a FIFO, a file, a folder holding anything but one record)
// is never followed, waited on or removed.
seen read_lock_entry(int folder, lock_entry* entry) {
  int dir = openat(folder, LOCK_NAME, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0 && errno == ENOENT) return seen::none;
  if (dir < 0 && (errno == ENOTDIR || errno == ELOOP)) return read_old_lock(folder, entry);
  if (dir < 0) return seen::failed;
  std::string name;
  int count = names_in(dir, &name);
  seen result = count == 0                                   ? seen::empty
                : count == 1 && is_record_name(name.c_str()) ? read_record(dir, name, entry)
                                                             : seen::other;
  close(dir);
  return result;
}

// take_out: renames the record at from (within the lock's folder) to out,
// then unlinks it there; it allocates nothing, so that a run out of memory
// still lets go of its lock. It is renamed out and only then unlinked,
// since a FUSE driver keeps a file unlinked while anyone holds it open
// under a hidden name in its folder, which would keep the folder from ever
// being empty. False where this caller may not (another user's lock in a
// sticky folder).
bool take_out(int folder, const std::string& from, const std::string& out) {
  // A FUSE driver may not yet have heard of the record's close.
  bool moved = when_let_go(
      [&] {
        int done = renameat2(folder, from.c_str(), folder, out.c_str(), RENAME_NOREPLACE);
        // No RENAME_NOREPLACE here (FUSE drivers): the name is the record's own.
        if (done != 0 && errno == EINVAL)
          done = renameat(folder, from.c_str(), folder, out.c_str());
        return done;
      },
      false);
  if (moved) {
    // Best effort: a record left under that name is any later holder's to
    // remove.
    (void)unlink_when_let_go(folder, out, 0);
    return true;
  }
  // Something under that name already: the record goes where it stands.
  if (errno == EEXIST) return unlinkat(folder, from.c_str(), 0) == 0 || errno == ENOENT;
  return errno == ENOENT;
}

// remove_record: takes the record record_name out of the lock's folder,
// whichever folder stands under the name now: it names one maker alone,
// so no newer lock's record is ever taken.
bool remove_record(int folder, const std::string& record_name) {
  return take_out(folder, in_lock(record_name), taken_out_name(record_name));
}

// remove_dead_entry: empties the lock of a maker that is gone, by that
// maker's own record, then removes the folder if it is empty.
bool remove_dead_entry(int folder, const lock_entry& entry) {
  if (!entry.record_name.empty() && !remove_record(folder, entry.record_name)) return false;
  if (entry.record_name.empty() && unlinkat(folder, LOCK_NAME, 0) != 0 && errno != ENOENT &&
      errno != EISDIR)
    return false;  // an older build's lock file
  if (unlinkat(folder, LOCK_NAME, AT_REMOVEDIR) == 0) return true;
  // Gone already, or another run's lock in place of the empty folder.
  return errno == ENOENT || errno == ENOTEMPTY || errno == EEXIST || errno == ENOTDIR;
}

// Polls until the lock's name holds no longer the record of entry's live
// maker: where the maker's write lock cannot be seen from here (a FUSE
// view other than its own), only its record and /proc tell.
void poll_for_maker(int folder, const lock_entry& entry) {
  long pause = 1000000L;  // 1 ms, doubled up to a quarter of a second
  for (;;) {
    struct timespec wait = {0, pause};
    nanosleep(&wait, nullptr);  // cut short by a signal, it only looks sooner
    pause = pause < 250000000L ? pause * 2 : pause;
    lock_entry now;
    seen what = read_lock_entry(folder, &now);
    bool waitable = false;
    bool same =
        what == seen::lock && now.record_name == entry.record_name &&
        maker_state(folder, now.record, now.maker, now.parsed, &waitable) == maker_is::alive;
    close_entry(&now);
    if (!same) return;
  }
}

// wait_for_maker: until the live maker of entry lets go. The wait is a
// read lock, which only a write lock holds up: a user who may only read
// the folder can take read locks alone, and so holds no run up.
void wait_for_maker(int folder, lock_entry* entry, bool kernel_waitable) {
  // Its maker lets go of the write lock a moment before its record goes:
  // until then the record still stands for a live run, and is looked at
  // again, with the record closed, which a FUSE driver may otherwise keep
  // from being taken out.
  if (kernel_waitable) (void)whole_file_lock(entry->record, F_RDLCK, true);
  close(entry->record);
  entry->record = -1;
  poll_for_maker(folder, *entry);
}

enum class lock_outcome_one { held, waited, refused };

// Whether the maker of what read_lock_entry found as what still lives;
// *waitable tells whether a wait on its write lock ends when it lets go.
maker_is judge(int folder, seen what, const lock_entry& entry, bool* waitable) {
  *waitable = false;
  if (what == seen::lock)
    return maker_state(folder, entry.record, entry.maker, entry.parsed, waitable);
  if (what != seen::old_lock) return maker_is::unknown;
  // An older build's lock tells nothing but by its maker's write lock.
  *waitable = true;
  return by_kernel_lock(entry.record);
}

// Removes an empty folder under the lock's name: rmdir removes nothing
// else, so a lock put in its place meanwhile stays. False where this
// caller may not (another user's, in a sticky folder).
bool remove_empty(int folder) {
  return unlinkat(folder, LOCK_NAME, AT_REMOVEDIR) == 0 || errno == ENOENT || errno == ENOTEMPTY ||
         errno == EEXIST;
}

// One look at what stands under the name, after this run's lock could not
// be put there: true to try again (something was cleared), false with
// *outcome set (waited for a live run, or refused). With wait false, a
// live run's lock is left as it is. A run that waits first removes its own
// lock, made to be put in place (made), so that it leaves nothing in the
// folder while it waits.
bool clear_the_way(int folder, lock_outcome_one* outcome, private_lock* made, bool wait = true) {
  lock_entry entry;
  seen what = read_lock_entry(folder, &entry);
  bool waitable = false;
  maker_is maker = judge(folder, what, entry, &waitable);
  *outcome = lock_outcome_one::refused;
  if (maker == maker_is::alive && wait) {
    if (made != nullptr) remove_private(folder, made);
    wait_for_maker(folder, &entry, waitable);
    *outcome = lock_outcome_one::waited;
  }
  // Closed before its record goes: a FUSE driver may refuse to rename a
  // file still open, or keep it under a hidden name.
  std::string record_name = entry.record_name;
  close_entry(&entry);
  entry.record_name = record_name;
  return what == seen::none || (what == seen::empty && remove_empty(folder)) ||
         (maker == maker_is::dead && remove_dead_entry(folder, entry));
}

// The lock of one folder; on held, *made holds this run's record.
lock_outcome_one lock_one(int folder, private_lock* made) {
  lock_outcome_one outcome = lock_outcome_one::refused;
  // A lock in place is waited for, or cleared, before this run makes one
  // of its own: a waiting run leaves nothing in the folder.
  struct stat info;
  if (fstatat(folder, LOCK_NAME, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
      !clear_the_way(folder, &outcome, nullptr))
    return outcome;
  if (!new_lock(folder, made)) return lock_outcome_one::refused;
  for (int round = 0; round < LOCK_ROUNDS; ++round) {
    published result = publish(folder, *made);
    if (result == published::held) {
      // It is the lock now, under the lock's name; the record's new path
      // fits the room kept for it.
      made->name.clear();
      made->record_path.assign(LOCK_NAME).append("/").append(made->record_name);
      // A lock put in place without this run's record in it (taken out by
      // someone who took it for a dead run's) holds nothing: another one.
      struct stat mine, named;
      if (fstat(made->record, &mine) != 0) break;
      int looked = fstatat(folder, made->record_path.c_str(), &named, AT_SYMLINK_NOFOLLOW);
      if (looked == 0 && same_inode(mine, named)) return lock_outcome_one::held;
      if (looked != 0 && errno != ENOENT) break;  // the look failed: refused
      remove_private(folder, made);
      if (!new_lock(folder, made)) return lock_outcome_one::refused;
      continue;
    }
    if (result == published::gone) {
      remove_private(folder, made);
      if (!new_lock(folder, made)) return outcome;
      continue;
    }
    if (result == published::failed || !clear_the_way(folder, &outcome, made)) break;
  }
  // Having waited, the run looks at the destination before it makes a
  // lock again: the run ahead may have put the pair in place.
  remove_private(folder, made);
  return outcome;
}

// unlock_one: lets go of the record's write lock, then removes the record
// and the lock's folder. Closed first, as a FUSE driver may refuse to
// rename a file still open; a run that meanwhile takes the record's maker
// for gone removes that one record and nothing newer, so the two meet
// well whichever goes first.
void unlock_one(int folder, int record, const std::string& from, const std::string& out) {
  close(record);
  // Best effort: a lock left behind is a dead run's to the next run.
  (void)take_out(folder, from, out);
  (void)unlinkat(folder, LOCK_NAME, AT_REMOVEDIR);
}

// Whether the folder open as folder lies on fusefat, which makes folder
// changes asked of it at once unsafely: it removes a folder that still
// holds a file, and lists a folder without a file just renamed into it.
// There the lock is the folder's own flock, which every run on that one
// mount takes alike (so runs through another view of it do not meet), and
// which a user who may read the folder can hold too. Told by the mount's
// type; without /proc nothing tells, and the lock is the usual one.
bool on_fusefat(int folder) {
  struct statx info;
  int proc = proc_folder();
  if (!on_fuse(folder) || proc < 0 || statx(folder, "", AT_EMPTY_PATH, STATX_MNT_ID, &info) != 0 ||
      !(info.stx_mask & STATX_MNT_ID))
    return false;
  int fd = openat(proc, "self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string text, line = std::to_string(info.stx_mnt_id) + " ";
  char chunk[4096];
  for (ssize_t got; (got = read(fd, chunk, sizeof chunk)) > 0;)
    text.append(chunk, static_cast<size_t>(got));
  close(fd);
  size_t at = text.compare(0, line.size(), line) == 0 ? 0 : text.find("\n" + line);
  if (at == std::string::npos) return false;
  std::string mount = text.substr(at, text.find('\n', at + 1) - at);
  return mount.find(" - fuse.fusefat ") != std::string::npos;
}

// Whether the lock in the folder open as folder is its own flock: on
// fusefat (above), and on NTFS through ntfs-3g (where every folder shows
// its DOS attributes, also beneath a FUSE passthrough), which a cut at the
// driver's own writes can leave with a folder naming a file no longer
// there, which no run can remove until the volume is checked: a lock's
// folder so left would refuse every run, where a flock leaves nothing on
// the disk.
bool lock_is_folder_flock(int folder) { return on_ntfs_3g(folder) || on_fusefat(folder); }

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

// Removes what of a dead run's locks its private names hold in the folder
// open as at: a killed release can leave its record renamed out beside
// the lock, a killed waiter its private folder.
void sweep_private_locks(int at) {
  int listed = openat(at, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return;  // best effort: the next run that copies sweeps them
  (void)for_each_name(listed, [&](const char* name) { (void)remove_dead_private_lock(at, name); });
  close(listed);
}

// Removes the lock in the folder open as at when its maker is gone, and
// what else of it a killed run left; one look where there is none.
void remove_dead_lock_in(int at) {
  struct stat info;
  if (fstatat(at, LOCK_NAME, &info, AT_SYMLINK_NOFOLLOW) != 0 || lock_is_folder_flock(at)) return;
  lock_outcome_one outcome;
  // Best effort: the next run that copies clears it.
  if (clear_the_way(at, &outcome, nullptr, false)) sweep_private_locks(at);
}

}  // namespace

lock_outcome lock_folders(const write_target& a, const write_target& b, folder_locks** out) {
  *out = nullptr;
  folder_locks* locks = new (std::nothrow) folder_locks;
  if (locks == nullptr) return lock_outcome::refused;
  // Taking a folder's lock twice would wait for itself.
  bool same = same_folder(a, b);
  // Every run takes two folders' locks in the same order, so that no two
  // runs ever wait for each other.
  bool a_first = !(landing_of(b) < landing_of(a));
  const write_target* order[2] = {a_first ? &a : &b, a_first ? &b : &a};
  for (int i = 0; i < (same ? 1 : 2); ++i) {
    int in = locks->in[i] = open_for_lock(*order[i]);
    private_lock made;
    // Asked before anything is made there, so that nothing is left behind.
    if (in >= 0 && folder_takes_no_renames(in)) in = -1;
    bool flocked = in >= 0 && lock_is_folder_flock(in);
    lock_outcome_one got =
        in < 0    ? lock_outcome_one::refused
        : flocked ? (flock_folder(in) ? lock_outcome_one::held : lock_outcome_one::refused)
                  : lock_one(in, &made);
    // The second folder's run ahead is waited for holding the first, as
    // the order allows.
    while (i == 1 && got == lock_outcome_one::waited) got = lock_one(in, &made);
    if (got != lock_outcome_one::held) {
      unlock_folders(locks);
      return got == lock_outcome_one::waited ? lock_outcome::waited : lock_outcome::refused;
    }
    locks->record[i] = made.record;
    if (!flocked) {
      locks->record_path[i] = std::move(made.record_path);
      locks->taken_out[i] = std::move(made.taken_out);
    }
    locks->flocked[i] = flocked;
    locks->folder[i] = landing_of(*order[i]);
  }
  *out = locks;
  return lock_outcome::held;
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
    remove_dead_lock_in(landing);
    close(landing);
  }
  if (here) remove_dead_lock_in(at);
}

bool remove_dead_private_lock(int folder, const char* name) {
  if (!is_temp_name(name, temp_base(LOCK_NAME))) return false;
  int dir = openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat info;
  // A regular file under such a name is a record taken out of a lock, which
  // nobody needs any more; anything else is no run's, and left alone.
  if (dir < 0 && errno == ENOTDIR && fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(info.st_mode))
    (void)unlinkat(folder, name, 0);  // best effort: the next holder tries again
  if (dir < 0) return true;
  std::string record;
  int count = names_in(dir, &record);
  lock_entry entry;
  bool dead = count == 0;
  // A record that does not read as one is judged by its write lock: one
  // that lost its content to a power cut or a kill has none. One taken out
  // in the moment its maker made it, before it locked it, is no harm: that
  // maker sees its lock put in place without its record, and makes another.
  if (count == 1 && is_record_name(record.c_str()) &&
      read_record(dir, record, &entry) == seen::lock) {
    bool waitable = false;
    dead =
        maker_state(folder, entry.record, entry.maker, entry.parsed, &waitable) == maker_is::dead;
  }
  close_entry(&entry);
  close(dir);
  // A live run's is only ever taken by mistake from an empty one, made a
  // moment ago: that run then makes another.
  if (dead && count == 1) (void)unlinkat(folder, (std::string(name) + "/" + record).c_str(), 0);
  if (dead) (void)unlinkat(folder, name, AT_REMOVEDIR);
  return true;
}

bool holds_lock_for(const folder_locks& locks, const write_target& target) {
  for (int i = 0; i < 2; ++i)
    if ((locks.record[i] >= 0 || locks.flocked[i]) && locks.folder[i] == landing_of(target))
      return true;
  return false;
}

void unlock_folders(folder_locks* locks) {
  for (int i = 0; i < 2; ++i) {
    if (locks->record[i] >= 0)
      unlock_one(locks->in[i], locks->record[i], locks->record_path[i], locks->taken_out[i]);
    // Nothing was written through the folder's descriptor; its flock, if
    // it is the lock, goes with it.
    if (locks->in[i] >= 0) close(locks->in[i]);
  }
  delete locks;
}
