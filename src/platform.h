// The one interface between the tool and its operating system. Each
// platform has its own implementation files, chosen by the build; nothing
// else in the tool names an operating-system call.
//
// A run starts the process, resolves each folder argument once and opens
// the pair's files there for reading. Writing the pair then goes in this
// order, which the declarations below follow:
//   resolve          where each destination name lands
//   lock             the folders the names land in
//   create           a temporary beside each name
//   copy             each source into its temporary
//   finish           each temporary with what the file it replaces had
//   sync             each temporary's content and attributes to the disk
//   move aside       an old file, where the pair must look incomplete meanwhile
//   move into place  each temporary, over its name
//   release          the locks, then the last folder sync, so that the
//                    sync carries the lock's removal too; then what is
//                    left of the temporaries and the targets
#pragma once

#include <cstdint>
#include <string>

// An open file or folder: a descriptor on POSIX, a HANDLE on Windows.
using os_file = std::intptr_t;
constexpr os_file NO_FILE = -1;

// What a name is appended to a folder with: '/' on POSIX, '\' on Windows.
extern const char SEPARATOR;

// True where dir's own trailing separator and the one a name is appended
// with would together name something else (Windows: a lone "\" or "/",
// which doubled names a server); the name then goes without its own.
bool separator_doubling_changes(const char* dir);

// --- The process

// Readies the process and gives its arguments as UTF-8 text (argc may
// change). A closed standard error or a file-size limit then comes back
// from a write as an error rather than ending the process.
char** platform_start(int* argc, char** argv);

// Writes text to standard error, as far as it will go.
void write_error(const std::string& text);

// Writes the count texts of parts, one after another, to standard error
// as one message, as write_error would, without allocating any memory: for
// a run that has none left.
void write_error_unallocated(const char* const* parts, int count);

// --- Reading

// A folder argument, resolved once: both files of the pair are reached
// from it, so that a path that means something else by then cannot split
// them between two folders.
struct pair_folder {
  os_file handle = NO_FILE;  // open on the folder (Windows: sharing no delete)
  std::string reached;       // Windows: the folder's final path, which names extend
  bool write_rules = false;  // POSIX: every link obeys the write's rules
};

// Resolves, once, the folder that composed (a folder argument with a
// suffix of the pair) lands in: all of it before the file's own name.
// Links are followed as the kernel follows them or, with write_rules, as
// resolve_write_target does. False: not there for this caller, or, with
// *failed set, the look failed, as for open_regular_file. (Windows keeps
// no rule of the write's own for links: write_rules changes nothing there.)
bool open_pair_folder(const std::string& composed, bool write_rules, pair_folder* folder,
                      bool* failed);
void close_pair_folder(pair_folder* folder);

// Opens for reading the file that suffix names in folder when it leads,
// after links, to a regular file; nothing else is ever opened, not even to
// test it, and nothing blocks. On NO_FILE, *failed tells a look that
// failed (no descriptors, an I/O error, a file held by another program)
// from a file that is not there for this caller (absent, not a regular
// file, no access, a bad name, a link the folder's rules refuse).
os_file open_regular_file(const pair_folder& folder, const char* suffix, bool* failed);

// Closes a file that was only read, or whose failure is already known.
void close_file(os_file file);

// True when both open files are the very same file on disk. When either
// cannot be looked at, false, and *unknown (where given) is set: a check
// that must not pass on a guess refuses then. (On Windows, where a name is
// replaced and never written through, such a file is simply another.)
bool same_file(os_file a, os_file b, bool* unknown = nullptr);

// A moment as a file system keeps it: whole seconds, and the nanoseconds
// past them, so that no time a file can be given is out of range.
struct file_time {
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;
};

inline bool operator==(const file_time& a, const file_time& b) {
  return a.seconds == b.seconds && a.nanoseconds == b.nanoseconds;
}

// One state of a file: which file it is, its size, and when its content
// (and, where the system keeps it, its attributes) last changed. Two
// versions of one open file that compare equal saw no change between them.
struct file_version {
  std::uint64_t volume = 0, id_high = 0, id_low = 0, size = 0;
  file_time modified, changed;
};

inline bool operator==(const file_version& a, const file_version& b) {
  return a.volume == b.volume && a.id_high == b.id_high && a.id_low == b.id_low &&
         a.size == b.size && a.modified == b.modified && a.changed == b.changed;
}
inline bool operator!=(const file_version& a, const file_version& b) { return !(a == b); }

// Reads the present version of an open file; false when it cannot be
// looked at.
bool version_of(os_file file, file_version* version);

// --- Writing: resolve

// Where the bytes written "to" one destination name land.
struct write_target {
  std::string name;            // the final name: POSIX, within folder; Windows, all its path
  os_file existing = NO_FILE;  // what the name held when looked at, if anything
  // POSIX only: the folder holding name, open, and which folder that is.
  // Windows follows no link when writing and composes each name on the one
  // folder the run holds open (pair_folder), so the name alone reaches it.
  os_file folder = NO_FILE;
  std::uint64_t folder_device = 0, folder_inode = 0;
};

// Follows the links of the name suffix gives in folder wherever the
// kernel itself would, and checks, where the system can tell, that the
// folder takes renames and that an existing final file is a regular file
// this caller may replace. False: refused, and nothing is left open.
bool resolve_write_target(const pair_folder& folder, const char* suffix, write_target* target);

// True when writing to a and to b would land on one file; *unknown as
// for same_file.
bool same_target(const write_target& a, const write_target& b, bool* unknown);

// True when a and b, as resolve_write_target found them, land in one
// folder. It asks the system nothing, and so cannot fail.
bool same_folder(const write_target& a, const write_target& b);

// --- Writing: lock

// The locks one run holds, one for each folder it writes into: each
// platform's own.
struct folder_locks;

// What a try at the locks came to: held; waited for another run, and so
// holds nothing, for the caller to look at the destination again before
// it locks (the run ahead may have put the pair in place); or refused.
enum class lock_outcome { held, waited, refused };

// Keeps every other run out of the folders that a and b land in until
// unlock_folders or the end of the process, setting *locks; or, where
// another run is writing there, waits for it and says waited. Each folder
// is locked once, all runs taking them in one order, so that no two runs
// wait for each other. Only a caller who may add files to a folder can
// take its lock or make a run wait for it. Refused: a folder could not be
// opened to lock, is no folder on a disk, cannot hold the lock, or holds
// one whose maker cannot be told alive or gone, so that no run ever
// writes unlocked and no temporary is ever made elsewhere. (Windows: b
// lands where a does.)
lock_outcome lock_folders(const write_target& a, const write_target& b, folder_locks** locks);

// True when target, as resolve_write_target found it, lands in a folder
// that locks holds; like same_folder, it asks the system nothing.
// (Windows: always true, since a name is followed nowhere and the folder
// it is composed on, held open sharing no delete, cannot move.)
bool holds_lock_for(const folder_locks& locks, const write_target& target);

// Removes, as far as it will go, a folder lock that a run no longer alive
// left where the names first and second (suffixes) land from folder (a
// killed run or a power cut can leave one); one look where there is none.
// (Windows: also what a run killed as it let go of its lock left.)
void remove_dead_lock(const pair_folder& folder, const char* first, const char* second);

// --- Writing: create the temporary

// Under the lock of target's folder: removes temporaries beside target
// that runs no longer alive left behind (and, on POSIX, the private
// folders a killed run was making its lock in), never one that a live run
// still holds, and what a file system's rename cut short leaves in the way
// of the next rename over target.
void remove_stale_temps(const write_target& target);

// Creates a new, empty file beside target under an unpredictable name,
// exclusively, and sets *temp_name. Only a run holding the folder's lock
// makes, moves or cleans up temporaries there, so none is ever taken for
// a dead run's while its run lives (Windows holds it too, sharing no
// delete, until it is moved into place or closed). A new file
// starts with what its folder gives a copy of source (POSIX: source's
// mode, as cp gives it; Windows: what the folder gives any new file, so
// source goes unused there); a replacement is the caller's alone until
// finish_temp. NO_FILE on failure.
os_file create_temp_beside(const write_target& target, os_file source, std::string* temp_name);

// --- Writing: copy

enum class copy_result { ok, read_failed, write_failed };

// Makes the empty dst a copy of the whole of src, read to its end whatever
// its size says: holes stay holes, and where the file system shares
// extents the copy shares them too. Reads that end before the size src had
// when the copy began are a read failure, never a shorter copy.
copy_result copy_file_data(os_file src, os_file dst);

// --- Writing: finish and sync

// Gives a complete temporary exactly what the file it replaces had
// (permissions, access rules, attributes; owner where allowed). It stays
// open.
bool finish_temp(os_file temp, const write_target& target);

// Makes a finished temporary's content and attributes durable.
bool sync_temp(os_file temp);

// --- Writing: move aside

// How far one of the tool's renames went: the file still has its old name
// (not_moved); it has the new one, but the rename may not be durable or
// a close failed (moved); or all of it is done (done).
enum class placed { not_moved, moved, done };

// Durably renames the existing file to a temporary name of the tool's
// own beside it, which *aside_name gets once the file has it; a later run
// cleans it up.
placed move_aside(const write_target& target, std::string* aside_name);

// Undoes move_aside, as far as it will go.
void move_back(const write_target& target, const std::string& aside_name);

// --- Writing: move into place

// Renames the temporary over target, makes the rename durable unless told
// that a later one will (sync_folder false), and closes the temporary,
// which is closed whatever the result. target.existing must be closed
// first. (Windows renames through temp itself, so temp_name goes unused;
// and it has no folder sync: the rename rests on the file system's own
// ordered log, and sync_folder changes nothing there.)
placed move_into_place(os_file temp, const std::string& temp_name, const write_target& target,
                       bool sync_folder);

// --- Writing: release

// Makes durable the renames into the folder target lands in that
// move_into_place was told a later call would (Windows: nothing to do).
bool sync_landing_folder(const write_target& target);

// Removes a temporary this run created and no longer needs; temp_name is
// as create_temp_beside gave it (Windows: a whole path, which target adds
// nothing to).
void remove_temp(const write_target& target, const std::string& temp_name);

// Closes whatever target holds open.
void release_target(write_target* target);

// Lets go of the locks, and of locks itself.
void unlock_folders(folder_locks* locks);
