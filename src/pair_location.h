// Decides whether there is anything to copy, and from where.
#pragma once

// Records argv[1] as the destination and, unless it already holds the
// pair, leaves the first candidate holding both files open in the run
// state. Needs argc >= 3.
void find_source_pair(int argc, char** argv);

// True when both files of the pair in g_dest_dir open for reading.
bool dest_has_pair();

// True when the run state holds both source files open.
bool have_source_pair();
