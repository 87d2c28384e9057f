#include "pair_copy.h"

#include <utility>

#include "pair_location.h"
#include "pair_state.h"
#include "temp_name.h"

namespace {

// Where a destination file's temporary stands: none made, made under its
// own name, being moved into place (as far as this run can tell, it may
// already be there), or moved into place, where nothing of it is left to
// remove.
enum class temp_state { none, made, moving, in_place };

// One destination file on its way into place.
struct pending_file {
  const char* suffix = nullptr;
  os_file src = NO_FILE;
  std::string dest_path;  // the composed path: what messages name
  write_target target;
  bool skip = false;  // the name leads to its own source: nothing to copy
  os_file temp = NO_FILE;
  std::string temp_name;
  temp_state state = temp_state::none;
  file_version version;  // the source's, as its copy began
  copy_result copied = copy_result::ok;
};

// Each step returns the run's one message, or "" when it went well.
using step = std::string (*)(pending_file*);

// Finds where the name lands, and what it holds now.
std::string locate(pending_file* file) {
  file->dest_path = compose_path(g_dest_dir, file->suffix);
  return resolve_write_target(g_dest_folder, file->suffix, &file->target)
             ? ""
             : open_message(file->dest_path);
}

std::string check(pending_file* file) {
  std::string message = locate(file);
  if (!message.empty()) return message;
  // Rewriting the source through a link to it would gain nothing.
  bool unknown = false;
  file->skip =
      file->target.existing != NO_FILE && same_file(file->src, file->target.existing, &unknown);
  return unknown ? open_message(file->dest_path) : "";
}

// Writing through a name that leads to the other source, or through two
// names that lead to one file, would lose a source or leave one file
// posing as the pair.
// A link that cannot be told apart is refused as one that leads there.
std::string check_links(pending_file* files) {
  for (int i = 0; i < 2; ++i) {
    os_file existing = files[i].target.existing;
    bool unknown = false;
    if (existing != NO_FILE && (same_file(existing, files[1 - i].src, &unknown) || unknown))
      return open_message(files[i].dest_path);
  }
  bool unknown = false;
  if (same_target(files[0].target, files[1].target, &unknown) || unknown)
    return open_message(files[1].dest_path);
  return "";
}

std::string open_temp(pending_file* file) {
  if (file->skip) return "";
  // Room for any temporary's name (on Windows all its path, which starts
  // as the target's), so that taking the name once the file is made needs
  // no memory: a run out of memory must know what it made.
  file->temp_name.reserve(file->target.name.size() + TEMP_NAME_MAX);
  remove_stale_temps(file->target);
  file->temp = create_temp_beside(file->target, file->src, &file->temp_name);
  if (file->temp == NO_FILE) return open_message(file->dest_path);
  file->state = temp_state::made;
  return "";
}

std::string source_message(const pending_file* file) {
  return read_message(compose_path(g_src_dir, file->suffix));
}

std::string take_version(pending_file* file) {
  if (file->skip || version_of(file->src, &file->version)) return "";
  return source_message(file);
}

std::string fill(pending_file* file) {
  if (file->skip) return "";
  file->copied = copy_stream(file->src, file->temp);
  if (file->copied == copy_result::read_failed) return source_message(file);
  if (file->copied == copy_result::write_failed) return write_message(file->dest_path);
  return "";
}

// Done for both files before the first rename, so that the renames follow
// one another with nothing slow or fallible between them; both files'
// attributes are set before either is synced, so that one journal commit
// can carry both.
std::string finish(pending_file* file) {
  if (file->skip || finish_temp(file->temp, file->target)) return "";
  return write_message(file->dest_path);
}

// A file's content is on the disk before its name is.
std::string make_durable(pending_file* file) {
  if (file->skip || sync_temp(file->temp)) return "";
  return write_message(file->dest_path);
}

std::string commit(pending_file* file, bool sync_folder) {
  if (file->skip) return "";
  hold(message_kind::write, g_dest_dir, file->suffix);
  if (file->target.existing != NO_FILE) close_file(file->target.existing);
  file->target.existing = NO_FILE;
  file->state = temp_state::moving;
  placed result = move_into_place(file->temp, file->temp_name, file->target, sync_folder);
  file->temp = NO_FILE;  // closed whatever the result
  file->state = result != placed::not_moved ? temp_state::in_place : temp_state::made;
  return result == placed::done ? "" : write_message(file->dest_path);
}

// Runs run on file, the file the run now has in hand.
std::string on(step run, pending_file* file) {
  hold(message_kind::write, g_dest_dir, file->suffix);
  return run(file);
}

// Runs one step over both files, .csk first, up to the first failure.
std::string each(step run, pending_file* files) {
  std::string message = on(run, &files[0]);
  return message.empty() ? on(run, &files[1]) : message;
}

// What the write in progress holds, for a run that must end at once,
// undoing it without allocating (memory ran out): the locks, the two files
// on their way and, during the commit, the file renamed first and the name
// of the last one's old file, moved aside.
struct in_progress {
  folder_locks* locks = nullptr;
  pending_file* files = nullptr;
  const pending_file* first = nullptr;
  const std::string* aside = nullptr;
};
in_progress g_writing;

// Throws away a copy that is to be made again.
void drop_temps(pending_file* files) {
  for (int i = 0; i < 2; ++i) {
    if (files[i].temp != NO_FILE) close_file(files[i].temp);
    if (files[i].state == temp_state::made) remove_temp(files[i].target, files[i].temp_name);
    files[i].temp = NO_FILE;
    files[i].state = temp_state::none;
    files[i].copied = copy_result::ok;
  }
}

// Leaves the destination as it is now: no temporary stays behind.
void abandon(pending_file* files) {
  drop_temps(files);
  for (int i = 0; i < 2; ++i) release_target(&files[i].target);
}

// The source whose version now differs from the one its copy began with,
// if any; *message is set when a source cannot be looked at again.
pending_file* changed_source(pending_file* files, std::string* message) {
  for (int i = 0; i < 2; ++i) {
    file_version now;
    if (files[i].skip) continue;
    if (!version_of(files[i].src, &now)) {
      *message = source_message(&files[i]);
      return nullptr;
    }
    if (now != files[i].version) return &files[i];
  }
  return nullptr;
}

// A source rewritten while it was copied would give a file it never held,
// and one changed between the two copies a pair the folder never held;
// one that keeps changing past this many copies fails the run.
constexpr int COPY_ATTEMPTS = 4;

// Copies both sources into temporaries, from the start again while either
// source changed under the copy: both are looked at before the first byte
// moves and again after the last.
std::string copy_sources(pending_file* files) {
  pending_file* changed = nullptr;
  for (int attempt = 0; attempt < COPY_ATTEMPTS; ++attempt) {
    drop_temps(files);
    std::string message = each(take_version, files);
    if (message.empty()) message = each(open_temp, files);
    if (message.empty()) message = each(fill, files);
    // A read that failed may have met a source changing under it; nothing
    // else that failed is worth a second try.
    bool read_failed =
        files[0].copied == copy_result::read_failed || files[1].copied == copy_result::read_failed;
    if (!message.empty() && !read_failed) return message;
    std::string look;
    changed = changed_source(files, &look);
    if (!look.empty()) return look;
    if (changed == nullptr) return message;
  }
  return source_message(changed);
}

name_facts facts_of(const pending_file& file) {
  return {file.target.existing != NO_FILE, file.skip};
}

// Lets go of the locks before the last folder sync, which then makes their
// removal durable along with the last rename: a completed run leaves no
// lock behind, even after a power cut. The run ahead of a waiting run has
// then put its pair in place, whole, though maybe not yet on the disk.
std::string release_and_sync(pending_file* first, pending_file* last, folder_locks** locks) {
  unlock_folders(*locks);
  *locks = g_writing.locks = nullptr;
  bool durable = sync_landing_folder(last->target);
  // A second folder had its rename synced at once, but not its lock's
  // removal.
  if (durable && !same_folder(first->target, last->target))
    durable = sync_landing_folder(first->target);
  return durable ? "" : write_message(last->dest_path);
}

std::string commit_pair(pending_file* files, folder_locks** locks) {
  commit_plan plan = plan_commit(facts_of(files[0]), facts_of(files[1]),
                                 same_folder(files[0].target, files[1].target));
  pending_file* first = &files[plan.first];
  pending_file* last = &files[plan.last];
  std::string aside, message;
  // Taking the name once the file has it needs no memory then.
  aside.reserve(last->target.name.size() + TEMP_NAME_MAX);
  g_writing.first = first;
  g_writing.aside = &aside;
  hold(message_kind::write, g_dest_dir, last->suffix);
  placed aside_went = plan.move_last_aside ? move_aside(last->target, &aside) : placed::not_moved;
  if (plan.move_last_aside && aside_went != placed::done) message = write_message(last->dest_path);
  if (message.empty()) message = commit(first, plan.sync_after_first);
  if (message.empty()) message = commit(last, false);
  if (message.empty() && !last->skip) message = release_and_sync(first, last, locks);
  // Until the first file is in place the old pair can be restored; after,
  // putting the old file back would make a mixed pair, and the new pair
  // (whole, or for the next run to complete) no longer needs it.
  bool aside_made = aside_went != placed::not_moved;
  if (aside_made && first->state != temp_state::in_place)
    move_back(last->target, aside);
  else if (aside_made)
    remove_temp(last->target, aside);
  g_writing.first = nullptr;
  g_writing.aside = nullptr;
  return message;
}

void prepare(pending_file* files) {
  files[0].suffix = CSK_SUFFIX, files[0].src = g_src_csk;
  files[1].suffix = DB_SUFFIX, files[1].src = g_src_db;
}

// What an attempt at writing the pair came to.
struct outcome {
  enum {
    done,        // the pair is in place, or was by the time the run could write
    look_again,  // a name leads elsewhere now, where the locks held may not reach
    failed,      // with the run's one message
    reported,    // a look that failed, which printed the run's one message
  } is = done;
  std::string message;
};

outcome failure(std::string message) { return {outcome::failed, std::move(message)}; }

// Writes the pair once the targets are checked and known to be locked;
// *locks is let go of early where the pair went into place.
std::string write_checked(pending_file* files, folder_locks** locks) {
  std::string message = check_links(files);
  if (message.empty()) message = copy_sources(files);
  for (step run : {finish, make_durable})
    if (message.empty()) message = each(run, files);
  return message.empty() ? commit_pair(files, locks) : message;
}

outcome copy_pair(folder_locks** locks) {
  pending_file files[2];
  prepare(files);
  g_writing.files = files;
  // Everything that can refuse the write is tried before any byte moves.
  std::string message = each(check, files);
  // What a name led to may have changed while this run waited for the locks.
  bool moved_on = message.empty() && !(holds_lock_for(**locks, files[0].target) &&
                                       holds_lock_for(**locks, files[1].target));
  if (message.empty() && !moved_on) message = write_checked(files, locks);
  abandon(files);
  g_writing.files = nullptr;
  if (moved_on) return {outcome::look_again, ""};
  return message.empty() ? outcome{} : failure(message);
}

// Locks every folder the two destination names now lead into, or waits
// for the run that holds one.
std::string lock_landing_folders(folder_locks** locks, lock_outcome* got) {
  pending_file files[2];
  prepare(files);
  // Only the folders matter here: what a name holds may change until the
  // locks are held (another run renames over it), and is looked at again
  // then. A file held open while this run waits
  // would keep the run ahead from renaming over it (on Windows).
  std::string message = each(locate, files);
  for (pending_file& file : files) {
    if (file.target.existing != NO_FILE) close_file(file.target.existing);
    file.target.existing = NO_FILE;
  }
  if (message.empty()) *got = lock_folders(files[0].target, files[1].target, locks);
  g_writing.locks = *locks;
  if (message.empty() && *got == lock_outcome::refused) message = open_message(files[0].dest_path);
  abandon(files);
  return message;
}

// Links can be changed again and again by someone racing the run; past
// this many tries it gives up rather than write where it holds no lock.
constexpr int LOCK_ATTEMPTS = 8;

outcome from_look(pair_look look) {
  return {look == pair_look::holds ? outcome::done : outcome::reported, ""};
}

// Under the locks of the folders the files land in, looks again (a run
// that held them before this one may have put a pair in place) and copies
// only when the pair is still lacking. A run that waited for another
// looks before it locks, so that runs woken together do not each make a
// lock only to find the pair in place.
outcome copy_under_locks() {
  outcome result{outcome::look_again, ""};
  for (int attempt = 0; attempt < LOCK_ATTEMPTS && result.is == outcome::look_again; ++attempt) {
    folder_locks* locks = nullptr;
    lock_outcome got = lock_outcome::refused;
    std::string message = lock_landing_folders(&locks, &got);
    if (!message.empty()) return failure(message);
    pair_look look = dest_has_pair();
    // A pair still lacking after the wait: where the names lead may have
    // changed meanwhile, so they are found and locked anew.
    if (got == lock_outcome::waited && look == pair_look::lacks) continue;
    result = look == pair_look::lacks ? copy_pair(&locks) : from_look(look);
    if (locks != nullptr) unlock_folders(locks);
    g_writing.locks = nullptr;
  }
  if (result.is == outcome::look_again)
    return failure(open_message(compose_path(g_dest_dir, CSK_SUFFIX)));
  return result;
}

}  // namespace

void abandon_write_unallocated() {
  pending_file* files = g_writing.files;
  const pending_file* first = g_writing.first;
  // The last file's old one is put back while the first file is not in
  // place, and is not needed once it is; while the first is being moved,
  // either may hold, so it stays for the next run, which removes it: put
  // back, it could mix the pair.
  if (files && first && g_writing.aside && !g_writing.aside->empty()) {
    const write_target& last = files[first == &files[0] ? 1 : 0].target;
    if (first->state == temp_state::in_place)
      remove_temp(last, *g_writing.aside);
    else if (first->state != temp_state::moving)
      move_back(last, *g_writing.aside);
  }
  // A temporary that went into place has no name of its own left; one
  // being moved may have, and its name is unpredictable, so removing it
  // takes nothing else. It is closed first, as when a copy is dropped:
  // Windows removes no file still open sharing no delete.
  for (int i = 0; files && i < 2; ++i) {
    if (files[i].temp != NO_FILE) close_file(files[i].temp);
    if (files[i].state == temp_state::made || files[i].state == temp_state::moving)
      remove_temp(files[i].target, files[i].temp_name);
  }
  if (g_writing.locks) unlock_folders(g_writing.locks);
}

copy_result copy_stream(os_file src, os_file dst) { return copy_file_data(src, dst); }

commit_plan plan_commit(name_facts csk, name_facts db, bool one_folder) {
  commit_plan plan;
  if (!csk.had_file && db.had_file) plan.first = 1, plan.last = 0;
  name_facts first = plan.first == 0 ? csk : db, last = plan.first == 0 ? db : csk;
  plan.move_last_aside = !first.skip && !last.skip && last.had_file;
  // Where the destination had neither file, either rename reaching the disk
  // alone leaves a pair that is visibly incomplete, so where both land in
  // one folder, one folder sync after the second covers both. Replacing a
  // file the destination had needs its rename durable before the next, or
  // power loss could reorder them into a pair that looks complete while it
  // holds an old file.
  bool one_sync = !csk.had_file && !db.had_file && !first.skip && !last.skip && one_folder;
  plan.sync_after_first = !one_sync;
  return plan;
}

bool write_pair() {
  // An empty argument names no folder; composed, it would name the root.
  if (*g_dest_dir == '\0') {
    write_error(open_message(compose_path(g_dest_dir, CSK_SUFFIX)));
    return false;
  }
  outcome result = copy_under_locks();
  if (result.is == outcome::failed) write_error(result.message);
  return result.is == outcome::done;
}
