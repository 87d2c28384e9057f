// Decides whether there is anything to copy, and from where.
#pragma once

// What a look at a folder's pair found. failed: looking at one of its
// files failed for a reason that says nothing about the file; reported.
enum class pair_look { holds, lacks, failed };

// Records argv[1] as the destination and, unless it already holds the
// pair, leaves the first candidate holding both files open in the run
// state. False when a look failed: reported, nothing left open. Needs
// argc >= 3.
bool find_source_pair(int argc, char** argv);

// Whether both files of the pair in g_dest_dir open for reading.
pair_look dest_has_pair();

// True when the run state holds both source files open.
bool have_source_pair();
