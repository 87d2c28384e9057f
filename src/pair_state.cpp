/*
 * Holds the state one run shares, empty at the start, and builds the paths its messages name.
 */
#include "pair_state.h"

// korvane.csk and korvane.db, each after the platform's own separator.
const char CSK_SUFFIX[] = {SEPARATOR, 'k', 'o', 'r', 'v', 'a', 'n', 'e', '.', 'c', 's', 'k', '\0'};
const char DB_SUFFIX[] = {SEPARATOR, 'k', 'o', 'r', 'v', 'a', 'n', 'e', '.', 'd', 'b', '\0'};

const char* g_dest_dir = nullptr;
pair_folder g_dest_folder;
const char* g_src_dir = nullptr;
// Zero would not do for "none": it is a valid descriptor on POSIX.
os_file g_src_csk = NO_FILE;
os_file g_src_db = NO_FILE;

std::string compose_path(const char* dir, const char* suffix) {
  // suffix + 1 steps over the leading separator: on Windows a lone "\" gives "\korvane.db", not
  // "\\korvane.db".
  return std::string(dir) + (separator_doubling_changes(dir) ? suffix + 1 : suffix);
}

// None of the messages ends in a newline, and write_error adds none.
std::string open_message(const std::string& path) {
  return "Unable to open " + path + " for writing!";
}

std::string write_message(const std::string& path) { return "Unable to write " + path + "!"; }

std::string read_message(const std::string& path) { return "Unable to read " + path + "!"; }
