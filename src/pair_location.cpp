#include "pair_location.h"

#include "pair_state.h"
#include "platform.h"

namespace {

enum class found { present, absent, failed };

// Reports a look that failed at path, which names the .csk file when the
// folder itself could not be looked at.
found report(bool failed, const std::string& path) {
  if (failed) write_error(read_message(path));
  return failed ? found::failed : found::absent;
}

// Resolves dir once, into *folder; an absent folder is no failure, and its
// files are then simply not there.
found open_folder(const char* dir, bool write_rules, pair_folder* folder) {
  *folder = pair_folder{};
  // An empty argument names no folder; composed, it would name the root's.
  if (*dir == '\0') return found::absent;
  hold(message_kind::read, dir, CSK_SUFFIX);
  bool failed = false;
  std::string path = compose_path(dir, CSK_SUFFIX);
  if (open_pair_folder(path, write_rules, folder, &failed)) return found::present;
  return report(failed, path);
}

// Opens the folder's file for reading into *file when it is there;
// reports a look that failed, naming the file as dir composes it.
found look_at(const pair_folder& folder, const char* dir, const char* suffix, os_file* file) {
  hold(message_kind::read, dir, suffix);
  bool failed = false;
  *file = open_regular_file(folder, suffix, &failed);
  if (*file != NO_FILE) return found::present;
  return report(failed, compose_path(dir, suffix));
}

found holds_file(const char* suffix) {
  os_file file;
  found result = look_at(g_dest_folder, g_dest_dir, suffix, &file);
  if (file != NO_FILE) close_file(file);
  return result;
}

// Both files of one candidate, each reached from the one folder that the
// argument named when it was looked at.
found open_candidate(const char* dir, os_file* csk, os_file* db) {
  *csk = *db = NO_FILE;
  pair_folder folder;
  found result = open_folder(dir, false, &folder);
  if (result == found::present) {
    result = look_at(folder, dir, CSK_SUFFIX, csk);
    // Tried even when the first is missing, so that each name is looked at
    // exactly once per search.
    if (result != found::failed) result = look_at(folder, dir, DB_SUFFIX, db);
  }
  // Held until both files are open, so that the folder cannot go meanwhile.
  close_pair_folder(&folder);
  return result;
}

}  // namespace

pair_look dest_has_pair() {
  found csk = holds_file(CSK_SUFFIX);
  if (csk == found::failed) return pair_look::failed;
  // Tested even when the first is missing, so each name is looked at
  // exactly once per search.
  found db = holds_file(DB_SUFFIX);
  if (db == found::failed) return pair_look::failed;
  return csk == found::present && db == found::present ? pair_look::holds : pair_look::lacks;
}

bool have_source_pair() { return g_src_csk != NO_FILE && g_src_db != NO_FILE; }

bool find_source_pair(int argc, char** argv) {
  g_dest_dir = argv[1];
  // The destination is looked at, locked and written through the links the
  // write follows, from the one folder its argument names now.
  if (open_folder(g_dest_dir, true, &g_dest_folder) == found::failed) return false;
  pair_look dest = dest_has_pair();
  // A pair in place needs no lock, but may still hold one a power cut left.
  if (dest == pair_look::holds) remove_dead_lock(g_dest_folder, CSK_SUFFIX, DB_SUFFIX);
  if (dest != pair_look::lacks) return dest == pair_look::holds;
  for (int i = 2; i < argc; ++i) {
    os_file csk, db;
    // A candidate that cannot be looked at ends the search: passing over it
    // would copy from a lower candidate than the caller asked for.
    bool failed = open_candidate(argv[i], &csk, &db) == found::failed;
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
