// POSIX: who made a folder lock, and whether that maker still lives.
#pragma once

#include <string>

// What a lock's record says of the run that made it: enough for a run in
// any view of the folder (a FUSE mount over it, the folder beneath) to tell
// whether that run is still alive, without any lock the kernel keeps per
// view.
struct lock_maker {
  std::string boot;   // the kernel's boot id; "" where there is no /proc to read it
  std::string pidns;  // which pid namespace pid is in
  long long pid = 0;
  unsigned long long start = 0;  // when that process started, in clock ticks since boot
  unsigned long long view = 0;   // the device its folder showed it
};

// This run, as a record of its own lock tells of it, into *me; view is the
// device of the folder open as folder. False where that cannot be read.
bool this_run(int folder, lock_maker* me);

// The record's text, and back; false for text that is no record.
std::string record_text(const lock_maker& maker);
bool parse_record(const std::string& text, lock_maker* maker);

// What is known of a lock's maker: it lives, it is gone, or nothing this
// run can see tells (another pid namespace, on a FUSE view of another).
enum class maker_is { alive, dead, unknown };

// Whether the maker of the record open as record (described by maker,
// or, where parsed is false, by nothing that reads as a record) still lives;
// folder holds the lock. *kernel_waitable is set where the maker's write
// lock on the record is seen from here, so that a wait on it ends when the
// maker lets go.
maker_is maker_state(int folder, int record, const lock_maker& maker, bool parsed,
                     bool* kernel_waitable);

// What the kernel's locks say of the maker of the record open as record:
// its write lock, held for as long as it lives, is seen or not; unknown
// where the file system answers no lock query.
maker_is by_kernel_lock(int record);
