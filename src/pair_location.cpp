#include "pair_location.h"

#include "pair_state.h"
#include "platform.h"

namespace {

enum class found { present, absent, failed };

// Opens dir's file for reading into *file when it is there; reports a
// look that failed.
found look_at(const char* dir, const char* suffix, os_file* file) {
  *file = NO_FILE;
  // An empty argument names no folder; composed, it would name the root's.
  if (*dir == '\0') return found::absent;
  bool failed = false;
  std::string path = compose_path(dir, suffix);
  *file = open_regular_file(path, &failed);
  if (failed) write_error(read_message(path));
  return failed ? found::failed : *file == NO_FILE ? found::absent : found::present;
}

found holds_file(const char* dir, const char* suffix) {
  os_file file;
  found result = look_at(dir, suffix, &file);
  if (file != NO_FILE) close_file(file);
  return result;
}

}  // namespace

pair_look dest_has_pair() {
  found csk = holds_file(g_dest_dir, CSK_SUFFIX);
  if (csk == found::failed) return pair_look::failed;
  // Tested even when the first is missing, so each name is looked at
  // exactly once per search.
  found db = holds_file(g_dest_dir, DB_SUFFIX);
  if (db == found::failed) return pair_look::failed;
  return csk == found::present && db == found::present ? pair_look::holds : pair_look::lacks;
}

bool have_source_pair() { return g_src_csk != NO_FILE && g_src_db != NO_FILE; }

bool find_source_pair(int argc, char** argv) {
  g_dest_dir = argv[1];
  pair_look dest = dest_has_pair();
  if (dest != pair_look::lacks) return dest == pair_look::holds;
  for (int i = 2; i < argc; ++i) {
    os_file csk, db = NO_FILE;
    // A candidate that cannot be looked at ends the search: passing over it
    // would copy from a lower candidate than the caller asked for.
    bool failed = look_at(argv[i], CSK_SUFFIX, &csk) == found::failed ||
                  look_at(argv[i], DB_SUFFIX, &db) == found::failed;
    if (!failed && csk != NO_FILE && db != NO_FILE) {
      g_src_dir = argv[i];
      g_src_csk = csk;
      g_src_db = db;
      return true;
    }
    if (csk != NO_FILE) close_file(csk);
    if (db != NO_FILE) close_file(db);
    if (failed) return false;
  }
  return true;
}
