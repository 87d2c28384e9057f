// The run state and the names of the file pair, shared by the run driver,
// the pair location and the pair copy for the length of one run.
#pragma once

#include <string>

#include "platform.h"

// Each name is held with the separator in front, ready to append to a
// folder argument. The .csk file always comes first.
extern const char CSK_SUFFIX[];
extern const char DB_SUFFIX[];

// Borrowed from the argument list, never copied.
extern const char* g_dest_dir;
// The destination folder as the run resolved it, once: every look at it
// and every write into it starts there.
extern pair_folder g_dest_folder;
// The chosen candidate folder; kept so a read failure can name its file.
extern const char* g_src_dir;
// Both open on the chosen candidate's files, or both NO_FILE.
extern os_file g_src_csk;
extern os_file g_src_db;

// The folder argument verbatim with the suffix appended: nothing is
// looked for, added, removed or normalised, except that no separator is
// doubled where that would name something else.
std::string compose_path(const char* dir, const char* suffix);

// What the run has in hand, kept up to date as it goes, so that a run
// that runs out of memory can still say which file it was at, in the
// message that look or write would give: the folder argument and the
// suffix that compose its path.
enum class message_kind { read, write };
struct in_hand {
  message_kind kind = message_kind::read;
  const char* dir = nullptr;
  const char* suffix = nullptr;  // with the separator, or without where it would double
};
extern in_hand g_in_hand;

// Now at the file that suffix names in dir, to look at or write.
void hold(message_kind kind, const char* dir, const char* suffix);

// Writes the message for what the run has in hand, allocating nothing.
void report_in_hand();

// The run's three messages, each naming a composed path.
std::string open_message(const std::string& path);
std::string write_message(const std::string& path);
std::string read_message(const std::string& path);
