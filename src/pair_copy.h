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

// Makes the empty dst a copy of src.
copy_result copy_stream(os_file src, os_file dst);
