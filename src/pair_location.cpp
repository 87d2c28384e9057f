#include "pair_location.h"

#include "pair_state.h"

namespace {

bool holds_file(const char* dir, const char* suffix) {
  os_file file = open_regular_file(compose_path(dir, suffix));
  if (file == NO_FILE) return false;
  close_file(file);
  return true;
}

}  // namespace

bool dest_has_pair() {
  // Both are tested even when the first is missing, so each name is
  // looked at exactly once per run.
  bool has_csk = holds_file(g_dest_dir, CSK_SUFFIX);
  bool has_db = holds_file(g_dest_dir, DB_SUFFIX);
  return has_csk && has_db;
}

bool have_source_pair() { return g_src_csk != NO_FILE && g_src_db != NO_FILE; }

void find_source_pair(int argc, char** argv) {
  g_dest_dir = argv[1];
  if (dest_has_pair()) return;
  for (int i = 2; i < argc; ++i) {
    os_file csk = open_regular_file(compose_path(argv[i], CSK_SUFFIX));
    os_file db = open_regular_file(compose_path(argv[i], DB_SUFFIX));
    if (csk != NO_FILE && db != NO_FILE) {
      g_src_dir = argv[i];
      g_src_csk = csk;
      g_src_db = db;
      return;
    }
    if (csk != NO_FILE) close_file(csk);
    if (db != NO_FILE) close_file(db);
  }
}
