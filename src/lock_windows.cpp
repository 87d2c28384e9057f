// Windows: the folder lock. It is the file .ensure-pair.lock in the folder
// the files land in, held open sharing nothing. Every spelling of that
// folder (drive letters, 8.3 names, \\?\, case, a share's names) reaches
// the one name; the system closes the handle of a run that dies; and only
// those who may add files to the folder can make the file, or open it to
// hold it. Why the steps below are enough, each against every other and
// against a reader: docs/design.md, and the model whose steps they are
// (tests/lock_model_windows.py).
// windows.h (through windows_files.h) must come before every other Windows
// header.
// clang-format off
#include "windows_files.h"
#include <sddl.h>
// clang-format on
#include <cwchar>
#include <new>
#include <string>
#include <vector>

#include "platform.h"
#include "temp_name.h"
#include "windows_calls.h"
#include "windows_identity.h"
#include "windows_text.h"

struct folder_locks {
  HANDLE file = INVALID_HANDLE_VALUE;
  std::string path;  // the lock file's name
};

namespace {

constexpr char LOCK_NAME[] = ".ensure-pair.lock";

// The rights a run opens the lock file with, and all its rules grant:
// DELETE is what setting the file aside needs, and held sharing nothing it
// keeps out every open that asks to read, write or delete the file; the
// right to write only lets a file system that keeps rules as modes (Wine)
// see it as writable, and so removable. An open that only reads
// attributes, which anyone who may list the folder is given whatever the
// file's rules, takes part in no sharing.
constexpr DWORD LOCK_ACCESS = DELETE | FILE_WRITE_DATA;

// A waiting run looks again after this long, twice as long each time up
// to the longest.
constexpr DWORD FIRST_PAUSE_MS = 1;
constexpr DWORD LONGEST_PAUSE_MS = 100;

// Lock files this run may not open, moved aside in turn; past this many
// someone keeps making them, and the run refuses rather than go on.
constexpr int SET_ASIDE_ATTEMPTS = 4;

// The rules' rights as the file system reads them: generic rights mapped
// to the specific ones (GENERIC_WRITE, GENERIC_ALL give FILE_ADD_FILE).
DWORD specific_rights(DWORD mask) {
  GENERIC_MAPPING files = {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                           FILE_ALL_ACCESS};
  MapGenericMask(&mask, &files);
  return mask;
}

// One rule of the lock file's, in the rules' text: who (a SID's text),
// granted (A) or denied (D) the lock's rights.
std::wstring rule(const wchar_t* kind, const wchar_t* who) {
  wchar_t rights[16];
  std::swprintf(rights, 16, L"0x%lx", static_cast<unsigned long>(LOCK_ACCESS));
  return std::wstring(L"(") + kind + L";;" + rights + L";;;" + who + L")";
}

bool add_rule(bool granted, PSID who, std::wstring* text) {
  wchar_t* sid = nullptr;
  if (!ConvertSidToStringSidW(who, &sid)) return false;
  *text += rule(granted ? L"A" : L"D", sid);
  LocalFree(sid);
  return true;
}

// The lock file's rules, as text: for each of the folder's own rules (not
// one it only passes on) that grants or denies adding a file, the same for
// the lock's right, in the folder's order; then the file's owner (who made
// it, a writer). Protected, so that nothing the folder passes on widens
// them. A folder without rules lets anyone add files, and so hold it. A
// conditional grant is left out and a conditional denial kept whole, so
// that the lock's rules narrow the folder's rather than widen them
// (object rules, which only directory services give, are left out).
bool rules_text(PACL folder_rules, std::wstring* text) {
  *text = L"D:P";
  if (folder_rules == nullptr) {
    *text += rule(L"A", L"WD");
    return true;
  }
  for (DWORD i = 0; i < folder_rules->AceCount; ++i) {
    void* entry = nullptr;
    if (!GetAce(folder_rules, i, &entry)) return false;
    const ACE_HEADER* header = static_cast<const ACE_HEADER*>(entry);
    bool granted = header->AceType == ACCESS_ALLOWED_ACE_TYPE;
    bool denied = header->AceType == ACCESS_DENIED_ACE_TYPE ||
                  header->AceType == ACCESS_DENIED_CALLBACK_ACE_TYPE;
    if ((header->AceFlags & INHERIT_ONLY_ACE) || !(granted || denied)) continue;
    // These layouts all begin with the header, the rights and the SID.
    ACCESS_ALLOWED_ACE* plain = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    if ((specific_rights(plain->Mask) & FILE_ADD_FILE) &&
        !add_rule(granted, &plain->SidStart, text))
      return false;
  }
  *text += rule(L"A", L"S-1-3-4");  // OWNER RIGHTS: nothing more for the owner either
  return true;
}

// The rules a lock file made in folder gets: only those the folder lets
// add files may open it. False where the folder's rules cannot be read,
// or it is no folder on a disk: without them, the file would take what the
// folder passes on, which lets readers open files they may read.
bool lock_rules(const std::string& folder, PSECURITY_DESCRIPTOR* rules) {
  HANDLE entry = open_file(folder, READ_CONTROL | FILE_READ_ATTRIBUTES, SHARE_ALL, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS);
  if (entry == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  bool read = on_a_disk(entry) && identity_of(entry, &info) &&
              (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
              WIN.get_security(entry, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                               &dacl, nullptr, &descriptor) == ERROR_SUCCESS;
  // Only looked at: a close that fails loses nothing.
  close_file(file_of(entry));
  std::wstring text;
  bool made = read && rules_text(dacl, &text) &&
              WIN.make_descriptor(text.c_str(), SDDL_REVISION_1, rules, nullptr);
  if (descriptor != nullptr) LocalFree(descriptor);
  return made;
}

enum class lock_try { held, busy, unopenable, absent, failed };

// take_lock_file (the model's step of that name): opens, or makes with
// rules, the lock file sharing nothing. busy: a live run holds it (or a
// program has it open for a moment); unopenable: it is there, but not for
// this run to open (rules made before the folder's changed, a deletion
// someone made pending), or this run may not make it.
// Whether file, open on the lock's name path, is a plain file under that
// very name: a link, junction, folder or device there is no run's, and is
// never followed (under Wine a Unix link opens what it leads to, which its
// final path then tells).
bool plain_file_named(HANDLE file, const std::string& path) {
  BY_HANDLE_FILE_INFORMATION info;
  constexpr DWORD NOT_PLAIN =
      FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;
  return on_a_disk(file) && identity_of(file, &info) && !(info.dwFileAttributes & NOT_PLAIN) &&
         opened_as(file, path);
}

lock_try take_lock_file(const std::string& path, DWORD disposition, PSECURITY_DESCRIPTOR rules,
                        HANDLE* file) {
  SECURITY_ATTRIBUTES made{sizeof made, rules, FALSE};
  // An existing name is opened as itself, never through a link; only a
  // name that is free is made, so that no link's target is ever created.
  *file = open_file(path, LOCK_ACCESS, 0, OPEN_EXISTING,
                    FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_OPEN_REPARSE_POINT);
  if (*file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_NOT_FOUND &&
      disposition != OPEN_EXISTING) {
    *file = open_file(path, LOCK_ACCESS, 0, CREATE_NEW,
                      FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_OPEN_REPARSE_POINT,
                      rules == nullptr ? nullptr : &made);
    // Made by another run meanwhile: looked at again.
    if (*file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS) return lock_try::busy;
  }
  if (*file != INVALID_HANDLE_VALUE && plain_file_named(*file, path)) return lock_try::held;
  if (*file != INVALID_HANDLE_VALUE) {
    // Only looked at: nothing is lost if closing fails.
    WIN.close_handle(*file);
    *file = INVALID_HANDLE_VALUE;
    return lock_try::failed;
  }
  switch (GetLastError()) {
    case ERROR_SHARING_VIOLATION:
      return lock_try::busy;
    case ERROR_ACCESS_DENIED:
      return lock_try::unopenable;
    case ERROR_FILE_NOT_FOUND:
      return lock_try::absent;
    default:
      return lock_try::failed;
  }
}

// wait_for_lock: the pause before the next look, longer each time.
void wait_for_lock(DWORD* pause) {
  Sleep(*pause);
  *pause = *pause * 2 > LONGEST_PAUSE_MS ? LONGEST_PAUSE_MS : *pause * 2;
}

// set_aside_unopenable: moves a lock file this run may not open out of
// the lock's name, by the right to delete the folder's files, where the
// folder gives it. One a live run holds refuses (busy: the run waits);
// moved, or gone already, the name is free (absent: look again).
lock_try set_aside_unopenable(const std::string& path) {
  lock_try result = lock_try::failed;
  // Only a plain file under the lock's name is moved: a move follows a
  // link under Wine.
  HANDLE entry = open_entry(path, FILE_READ_ATTRIBUTES);
  bool plain = entry != INVALID_HANDLE_VALUE && plain_file_named(entry, path);
  if (entry != INVALID_HANDLE_VALUE) WIN.close_handle(entry);  // only looked at
  if (!plain)
    return entry == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_NOT_FOUND
               ? lock_try::absent
               : lock_try::failed;
  try_fresh_names(path, [&](const std::string& aside) {
    if (WIN.move_file(native(path).c_str(), native(aside).c_str(), 0)) {
      result = lock_try::absent;
      return name_try::done;
    }
    DWORD error = GetLastError();
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) return name_try::taken;
    if (error == ERROR_FILE_NOT_FOUND) result = lock_try::absent;
    if (error == ERROR_SHARING_VIOLATION) result = lock_try::busy;
    return name_try::failed;
  });
  return result;
}

// Takes the lock file at path, waiting as long as a live run holds it
// (as any writer may, for as long as it writes). False: it cannot be had.
bool take_lock(const std::string& path, PSECURITY_DESCRIPTOR rules, HANDLE* file) {
  DWORD pause = FIRST_PAUSE_MS;
  int set_aside = 0;
  for (;;) {
    lock_try tried = take_lock_file(path, OPEN_ALWAYS, rules, file);
    if (tried == lock_try::held) return true;
    if (tried == lock_try::unopenable) {
      if (++set_aside > SET_ASIDE_ATTEMPTS) return false;
      tried = set_aside_unopenable(path);
    }
    if (tried == lock_try::busy)
      wait_for_lock(&pause);
    else if (tried != lock_try::absent)
      return false;
  }
}

// remove_lock_leftovers: lists the lock file's name and its set-aside
// names, removing each set-aside one (what a run killed as it let go
// left, and unopenable lock files moved aside; one a live run holds
// refuses, and one its run is about to remove goes either way); true when
// the lock file itself is there. None of them is the lock, which only the
// lock's own name holds, so this needs no lock.
bool remove_lock_leftovers(const std::string& path) {
  WIN32_FIND_DATAW found;
  std::wstring pattern = native(path + "*");
  HANDLE search = WIN.find_first(pattern.c_str(), &found);
  // Best effort: a folder that cannot be listed keeps its leftovers.
  if (search == INVALID_HANDLE_VALUE) return false;
  bool lock_there = false;
  std::string folder = path.substr(0, path.size() - (sizeof LOCK_NAME - 1));
  do {
    std::string name = to_utf8(found.cFileName);
    lock_there = lock_there || name == LOCK_NAME;
    // One that cannot be removed now is left for a later run.
    remove_if_own(folder + name, LOCK_NAME);
  } while (WIN.find_next(search, &found));
  // Only listed: nothing is lost if closing fails.
  WIN.find_close(search);
  return lock_there;
}

// let_go: renames the held lock file to a fresh name through its own
// handle, which lets go of the lock, then closes and removes it. Never
// removed under the lock's name: a reader's handle on a file being
// deleted would keep the name there, refusing every open, for as long as
// the reader likes. A file that cannot be renamed is closed where it is,
// unheld, for the next run to open.
void let_go(HANDLE file, const std::string& path) {
  std::string aside;
  bool moved = try_fresh_names(path, [&](const std::string& name) {
    std::wstring wide = native(name);
    std::vector<char> buffer(sizeof(FILE_RENAME_INFO) + wide.size() * sizeof(wchar_t));
    FILE_RENAME_INFO* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    info->ReplaceIfExists = FALSE;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(wide.size() * sizeof(wchar_t));
    wide.copy(info->FileName, wide.size());
    if (WIN.set_file_information(file, FileRenameInfo, info, static_cast<DWORD>(buffer.size()))) {
      aside = name;
      return name_try::done;
    }
    DWORD error = GetLastError();
    return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS ? name_try::taken
                                                                       : name_try::failed;
  });
  // A handle that does not close goes with the process, which ends soon;
  // its file is then a leftover for the next run.
  WIN.close_handle(file);
  // Best effort: a set-aside file left here is the next run's leftover.
  if (moved) remove_if_own(aside, LOCK_NAME);
}

// The lock file of the folder name lands in.
std::string lock_path(const std::string& name) {
  std::string folder = landing_folder(name);
  return (folder == "." ? std::string(".\\") : folder) + LOCK_NAME;
}

}  // namespace

// Names are not followed, so b lands where a does (same_folder). Taking
// the lock file is the wait itself, so a run never says it only waited:
// once no other run holds it, this one does.
lock_outcome lock_folders(const write_target& a, const write_target&, folder_locks** out) {
  *out = nullptr;
  std::string path = lock_path(a.name);
  PSECURITY_DESCRIPTOR rules = nullptr;
  if (!lock_rules(landing_folder(a.name), &rules)) return lock_outcome::refused;
  folder_locks* locks = new (std::nothrow) folder_locks;
  bool held = locks != nullptr && take_lock(path, rules, &locks->file);
  LocalFree(rules);
  if (!held) {
    delete locks;
    return lock_outcome::refused;
  }
  locks->path = path;
  remove_lock_leftovers(path);
  *out = locks;
  return lock_outcome::held;
}

void remove_dead_lock(const pair_folder& folder, const char* first, const char*) {
  // Names are not followed: both land in the folder the run holds open.
  // One listing finds, and removes, what a cut as a run let go left under
  // a set-aside name, and finds the lock file a kill or a power cut left,
  // which is taken (unless a live run holds it) and let go, as by a run.
  std::string path = lock_path(folder.reached + first);
  HANDLE file = INVALID_HANDLE_VALUE;
  if (remove_lock_leftovers(path) &&
      take_lock_file(path, OPEN_EXISTING, nullptr, &file) == lock_try::held)
    let_go(file, path);
}

bool holds_lock_for(const folder_locks&, const write_target&) { return true; }

void unlock_folders(folder_locks* locks) {
  let_go(locks->file, locks->path);
  delete locks;
}
