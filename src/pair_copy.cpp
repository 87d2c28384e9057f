#include "pair_copy.h"

#include "pair_state.h"

namespace {

// One destination file on its way into place.
struct pending_file {
  const char* suffix = nullptr;
  os_file src = NO_FILE;
  std::string dest_path;  // the composed path: what messages name
  std::string target;     // where the bytes land, after any links
  bool existed = false;
  bool skip = false;  // target is the source itself: nothing to copy
  os_file temp = NO_FILE;
  std::string temp_path;
};

void report(const char* before, const std::string& path, const char* after) {
  write_error(before + path + after);
}

// Whether the destination file may be written, decided without touching it.
bool check(pending_file* file) {
  file->dest_path = compose_path(g_dest_dir, file->suffix);
  if (!resolve_write_target(file->dest_path, &file->target, &file->existed)) return false;
  if (file->existed && !may_replace(file->target)) return false;
  // Rewriting the source through a link to it would gain nothing.
  file->skip = file->existed && is_same_file(file->src, file->target);
  return true;
}

bool open_temp(pending_file* file) {
  if (file->skip) return true;
  remove_stale_temps(file->target);
  file->temp = create_temp_beside(file->target, &file->temp_path);
  return file->temp != NO_FILE;
}

bool fill(pending_file* file) {
  if (file->skip) return true;
  copy_result copied = copy_stream(file->src, file->temp);
  if (copied == copy_result::read_failed)
    report("Unable to read ", compose_path(g_src_dir, file->suffix), "!");
  else if (copied == copy_result::write_failed)
    report("Unable to write ", file->dest_path, "!");
  return copied == copy_result::ok;
}

bool commit(pending_file* file) {
  if (file->skip) return true;
  // Syncing only once both files are copied lets the kernel write the
  // first back while it copies the second.
  bool moved = finish_temp(file->temp, file->target);
  if (moved) {
    moved = move_into_place(file->temp, file->temp_path, file->target);
    file->temp = NO_FILE;  // closed whatever the result
  }
  if (!moved) {
    report("Unable to write ", file->dest_path, "!");
    return false;
  }
  file->temp_path.clear();
  return true;
}

// Leaves the destination as it is now: no temporary stays behind.
void abandon(pending_file* files) {
  for (int i = 0; i < 2; ++i) {
    if (files[i].temp != NO_FILE) close_file(files[i].temp);
    if (!files[i].temp_path.empty()) remove_temp(files[i].temp_path);
  }
}

}  // namespace

copy_result copy_stream(os_file src, os_file dst) { return copy_file_data(src, dst); }

bool write_pair() {
  pending_file files[2];
  files[0].suffix = CSK_SUFFIX, files[0].src = g_src_csk;
  files[1].suffix = DB_SUFFIX, files[1].src = g_src_db;
  // Everything that can refuse the write is tried before any byte moves.
  for (bool (*step)(pending_file*) : {check, open_temp}) {
    for (pending_file& file : files) {
      if (!step(&file)) {
        abandon(files);
        report("Unable to open ", file.dest_path, " for writing!");
        return false;
      }
    }
  }
  for (pending_file& file : files) {
    if (!fill(&file)) {
      abandon(files);
      return false;
    }
  }
  // A file the destination lacked goes last, so that the pair never
  // looks complete before both files are in place.
  bool db_first = !files[0].existed && files[1].existed;
  pending_file* const order[2] = {&files[db_first ? 1 : 0], &files[db_first ? 0 : 1]};
  for (pending_file* file : order) {
    if (!commit(file)) {
      abandon(files);
      return false;
    }
  }
  return true;
}
