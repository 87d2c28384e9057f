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
// The chosen candidate folder; kept so a read failure can name its file.
extern const char* g_src_dir;
// Both open on the chosen candidate's files, or both NO_FILE.
extern os_file g_src_csk;
extern os_file g_src_db;

// The folder argument verbatim with the suffix appended: nothing is
// looked for, added, removed or normalised, except that no separator is
// doubled where that would name something else.
std::string compose_path(const char* dir, const char* suffix);

// The run's three messages, each naming a composed path.
std::string open_message(const std::string& path);
std::string write_message(const std::string& path);
std::string read_message(const std::string& path);
