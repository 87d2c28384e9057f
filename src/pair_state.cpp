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

in_hand g_in_hand;

namespace {

const char* joined_suffix(const char* dir, const char* suffix) {
  return separator_doubling_changes(dir) ? suffix + 1 : suffix;
}

}  // namespace

void hold(message_kind kind, const char* dir, const char* suffix) {
  g_in_hand = {kind, dir, joined_suffix(dir, suffix)};
}

void report_in_hand() {
  // Before the first look (while the arguments are read) no file is in
  // hand: the message then names the first the run would look at.
  const char* dir = g_in_hand.dir ? g_in_hand.dir : "";
  const char* suffix = g_in_hand.suffix ? g_in_hand.suffix : CSK_SUFFIX + 1;
  bool read = g_in_hand.kind == message_kind::read;
  const char* parts[] = {read ? "Unable to read " : "Unable to write ", dir, suffix, "!"};
  write_error_unallocated(parts, 4);
}

std::string compose_path(const char* dir, const char* suffix) {
  return std::string(dir) + joined_suffix(dir, suffix);
}

// None of the messages ends in a newline, and write_error adds none.
std::string open_message(const std::string& path) {
  return "Unable to open " + path + " for writing!";
}

std::string write_message(const std::string& path) { return "Unable to write " + path + "!"; }

std::string read_message(const std::string& path) { return "Unable to read " + path + "!"; }
