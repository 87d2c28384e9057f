// POSIX: a lock's maker, told apart from every other process. A lock is
// taken by renaming a folder into place, which every view of a folder
// (bindfs over it, the folder beneath, two FUSE mounts) shares; the
// kernel's own locks on FUSE stay in one mount's view. So the record says
// which process made the lock, and any run on the same boot and in the
// same pid namespace reads whether it lives from /proc, whatever view it
// looks through; the maker's write lock on the record tells the rest,
// where the kernel shows it.
#include "lock_maker_posix.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "posix_files.h"

namespace {

constexpr char RECORD_HEAD[] = "ensure-pair lock\n";

// Reads up to size bytes of what name in folder holds; "" where it
// cannot be read.
std::string read_small(int folder, const char* name, size_t size) {
  if (folder < 0) return "";
  int fd = openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return "";
  std::string text(size, '\0');
  size_t have = 0;
  for (ssize_t got; have < size && (got = read(fd, &text[have], size - have)) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;  // what was read so far is all there is to judge
    have += static_cast<size_t>(got);
  }
  close(fd);
  text.resize(have);
  return text;
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// The process's state letter and start time from /proc/<pid>/stat: its
// command name, in parentheses, may hold anything, so fields are counted
// from after the last ')'.
bool process_start(int proc, long long pid, char* state, unsigned long long* start) {
  std::string stat = read_small(proc, (std::to_string(pid) + "/stat").c_str(), 1024);
  size_t end = stat.rfind(')');
  if (end == std::string::npos) return false;
  const char* rest = stat.c_str() + end + 1;
  // state is field 3; the start time, field 22, follows 18 fields later.
  if (sscanf(rest, " %c", state) != 1) return false;
  const char* at = rest;
  for (int field = 3; field < 22; ++field) {
    at = strchr(at + 1, ' ');
    if (at == nullptr) return false;
  }
  return sscanf(at, " %llu", start) == 1;
}

// The boot and pid namespace this run is in, read once.
const lock_maker& this_process() {
  static lock_maker me;
  static bool read_once = false;
  if (read_once) return me;
  read_once = true;
  int proc = proc_folder();
  me.pid = getpid();
  char state = 0;
  char link[64];
  ssize_t got = proc < 0 ? -1 : readlinkat(proc, "self/ns/pid", link, sizeof link - 1);
  // Without all three, nobody can tell from /proc whether this run lives:
  // then only the kernel's lock on the record tells.
  if (got > 0 && process_start(proc, me.pid, &state, &me.start)) {
    me.pidns.assign(link, static_cast<size_t>(got));
    me.boot = first_line(read_small(proc, "sys/kernel/random/boot_id", 64));
  }
  if (me.pidns.empty() || me.boot.empty()) me.boot.clear(), me.pidns.clear();
  return me;
}

// What /proc says of maker, who ran on this boot in this pid namespace.
maker_is by_process(const lock_maker& maker) {
  if (maker.pid <= 0) return maker_is::dead;
  if (kill(static_cast<pid_t>(maker.pid), 0) != 0 && errno == ESRCH) return maker_is::dead;
  char state = 0;
  unsigned long long start = 0;
  // Hidden processes (hidepid) cannot be read: then the kernel's lock tells.
  if (!process_start(proc_folder(), maker.pid, &state, &start)) return maker_is::unknown;
  // A zombie has let go of everything; a later start is another process
  // under the same number.
  if (state == 'Z' || state == 'X' || start != maker.start) return maker_is::dead;
  return maker_is::alive;
}

}  // namespace

// What the kernel's locks say: the maker holds a write lock on its record
// for as long as it lives, and only it could take one (nobody else may
// open the record for writing); a read lock seen instead is a reader's,
// which no write lock can stand beside.
maker_is by_kernel_lock(int record) {
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  if (fcntl(record, F_OFD_GETLK, &probe) != 0) return maker_is::unknown;
  return probe.l_type == F_WRLCK ? maker_is::alive : maker_is::dead;
}

bool this_run(int folder, lock_maker* me) {
  *me = this_process();
  struct stat info;
  if (fstat(folder, &info) != 0) return false;
  me->view = static_cast<unsigned long long>(info.st_dev);
  return true;
}

namespace {

// value in decimal, zero-padded to twenty digits, which any 64-bit value
// fits.
std::string padded(unsigned long long value) {
  std::string digits(20, '0');
  for (size_t at = digits.size(); value != 0 && at > 0; value /= 10) digits[--at] += value % 10;
  return digits;
}

}  // namespace

std::string record_text(const lock_maker& maker) {
  // Numbers at a fixed width, so that every run's record is as long as
  // another's on one machine: what a run writes differs only in its bytes.
  return std::string(RECORD_HEAD) + "boot " + maker.boot + "\npidns " + maker.pidns + "\npid " +
         padded(static_cast<unsigned long long>(maker.pid)) + "\nstart " + padded(maker.start) +
         "\nview " + padded(maker.view) + "\n";
}

bool parse_record(const std::string& text, lock_maker* maker) {
  if (text.compare(0, sizeof RECORD_HEAD - 1, RECORD_HEAD) != 0) return false;
  const char* keys[] = {"boot ", "pidns ", "pid ", "start ", "view "};
  std::string values[5];
  size_t at = sizeof RECORD_HEAD - 1;
  for (int i = 0; i < 5; ++i) {
    size_t end = text.find('\n', at);
    size_t key = strlen(keys[i]);
    if (end == std::string::npos || text.compare(at, key, keys[i]) != 0) return false;
    values[i] = text.substr(at + key, end - at - key);
    at = end + 1;
  }
  char* end = nullptr;
  maker->boot = values[0];
  maker->pidns = values[1];
  maker->pid = strtoll(values[2].c_str(), &end, 10);
  if (values[2].empty() || *end != '\0') return false;
  maker->start = strtoull(values[3].c_str(), &end, 10);
  if (values[3].empty() || *end != '\0') return false;
  maker->view = strtoull(values[4].c_str(), &end, 10);
  return !values[4].empty() && *end == '\0';
}

maker_is maker_state(int folder, int record, const lock_maker& maker, bool parsed,
                     bool* kernel_waitable) {
  // Every record is written whole before its lock is put in place: one
  // that does not read as a record lost its content to a power cut, and
  // its maker is gone with that boot, which its write lock confirms.
  *kernel_waitable = !parsed;
  if (!parsed) return by_kernel_lock(record);
  const lock_maker& me = this_process();
  struct stat info;
  unsigned long long view = fstat(folder, &info) == 0 ? info.st_dev : 0;
  bool fuse = on_fuse(folder);
  bool other_boot = maker.boot != me.boot;
  // The maker's lock is seen from here through the view it took it in. A
  // FUSE view's locks stay in that view, never reaching the folder beneath
  // or another view; elsewhere a lock is the file's own, seen through every
  // mount of it (a network file system's through its server), so a maker
  // of another boot, whose device numbers may differ, is asked there too.
  *kernel_waitable = maker.view == view || (!fuse && other_boot);
  if (!me.boot.empty() && !other_boot && maker.pidns == me.pidns) {
    maker_is said = by_process(maker);
    if (said != maker_is::unknown) return said;
  }
  // On FUSE a maker of another boot is gone (an earlier boot of this
  // machine), or as good as gone: no lock of another machine's reaches
  // this one through FUSE.
  if (fuse && !maker.boot.empty() && !me.boot.empty() && other_boot) return maker_is::dead;
  return *kernel_waitable ? by_kernel_lock(record) : maker_is::unknown;
}
