// Puts the pair into the destination from the open source files, so that
// the destination is never left with a torn file or a mixed pair.
#pragma once

#include "platform.h"

// Copies both source files into g_dest_dir, through temporaries renamed
// into place, one run at a time, unless the destination holds the pair by
// the time this run may write. Prints the run's one message and returns
// false on failure; the destination then holds the old pair, the new pair
// or an incomplete one. Needs have_source_pair().
bool write_pair();

// Undoes, without allocating, what a write cut short by running out of
// memory has made: its temporaries go, and an old file moved aside goes
// back where that can mix no pair. Nothing while no write is under way.
void abandon_write_unallocated();

// Makes the empty dst a copy of src.
copy_result copy_stream(os_file src, os_file dst);

// What the order of the commit depends on, for one name of the pair.
struct name_facts {
  bool had_file = false;  // the name held a file when looked at
  bool skip = false;      // it leads to its own source: nothing to rename
};

// The order in which the temporaries go into place. The last rename is
// always made durable before the run ends.
struct commit_plan {
  int first = 0, last = 1;       // 0: the .csk, 1: the .db
  bool move_last_aside = false;  // the last's old file goes aside before the first rename
  bool sync_after_first = true;  // the first rename is durable before the last is made
};

// The pair must never look complete while it holds an old file: a file
// the destination lacked goes last, and when it had both, one is moved
// aside first so that the pair is visibly incomplete until the end.
// one_folder: both names land in one folder.
commit_plan plan_commit(name_facts csk, name_facts db, bool one_folder);
