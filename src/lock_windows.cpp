// Windows: the folder lock. It is a named mutex, met by every spelling of
// the folder on the whole machine, so nothing of it stays in the folder
// and a run that dies lets go of it.
// windows.h (through windows_files.h) must come before every other Windows
// header.
// clang-format off
#include "windows_files.h"
#include <sddl.h>
// clang-format on
#include <new>
#include <string>

#include "platform.h"
#include "windows_calls.h"
#include "windows_identity.h"
#include "windows_rules.h"
#include "windows_text.h"

struct folder_locks {
  HANDLE mutex = nullptr;  // none where no mutex could be had at all
};

namespace {

// Any local user may wait on and release the mutex (an elevated
// installer's run and a standard user's must meet), at any integrity level.
constexpr wchar_t MUTEX_RULES[] = L"D:(A;;0x00100001;;;WD)S:(ML;;NW;;;LW)";

// Creates or opens the mutex asking only for what waiting and releasing
// need, which is all those rules grant.
HANDLE mutex_named(const std::wstring& name, PSECURITY_DESCRIPTOR rules) {
  SECURITY_ATTRIBUTES shared{sizeof shared, rules, FALSE};
  return WIN.create_mutex(&shared, name.c_str(), 0, SYNCHRONIZE | MUTEX_MODIFY_STATE);
}

enum class mutex_outcome { made, none, refused };

// The mutex every spelling of one folder meets, on the whole machine:
// named from its key, in Global\ so that every session meets it; in
// Local\ only where Global\ cannot be had at all, and then only runs in
// one session are kept apart. Without its rules the mutex would be the
// creator's alone, and an elevated run and a standard one would miss each
// other: then there is none.
mutex_outcome folder_mutex(const std::wstring& key, HANDLE* mutex) {
  *mutex = nullptr;
  PSECURITY_DESCRIPTOR rules = nullptr;
  if (!WIN.make_descriptor(MUTEX_RULES, SDDL_REVISION_1, &rules, nullptr))
    return mutex_outcome::refused;
  *mutex = mutex_named(L"Global\\ensure-pair-" + key, rules);
  if (*mutex == nullptr) *mutex = mutex_named(L"Local\\ensure-pair-" + key, rules);
  LocalFree(rules);
  return *mutex != nullptr ? mutex_outcome::made : mutex_outcome::none;
}

// A folder without an identity (some servers give none) is known by its
// final path instead, case folded as the server compares names: every
// spelling that reaches it through one server name meets there.
std::wstring path_key_of(HANDLE folder) {
  DWORD size = WIN.final_path(folder, nullptr, 0, FILE_NAME_NORMALIZED);
  if (size == 0) return L"";
  std::wstring path(size, L'\0');
  DWORD got = WIN.final_path(folder, &path[0], size, FILE_NAME_NORMALIZED);
  if (got == 0 || got >= size) return L"";
  path.resize(got);
  int folded = LCMapStringW(LOCALE_INVARIANT, LCMAP_UPPERCASE, path.c_str(),
                            static_cast<int>(path.size()), &path[0], static_cast<int>(path.size()));
  if (folded != static_cast<int>(path.size())) return L"";
  return to_utf16(path_key(path));
}

// The key every spelling of the folder that name lands in meets: "" where
// that is no folder on a disk or cannot be told.
std::wstring folder_key(const std::string& name) {
  HANDLE entry = open_file(landing_folder(name), FILE_READ_ATTRIBUTES, SHARE_ALL, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS);
  if (entry == INVALID_HANDLE_VALUE) return L"";
  BY_HANDLE_FILE_INFORMATION info;
  bool is_folder = on_a_disk(entry) && identity_of(entry, &info) &&
                   (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  std::wstring key = is_folder ? to_utf16(identity_text(file_identity(entry))) : L"";
  if (is_folder && key.empty()) key = path_key_of(entry);
  close_file(file_of(entry));
  return key;
}

}  // namespace

// Names are not followed, so b lands where a does (same_folder). Taking
// the mutex is the wait itself, so a run never says it only waited.
lock_outcome lock_folders(const write_target& a, const write_target&, folder_locks** out) {
  *out = nullptr;
  std::wstring key = folder_key(a.name);
  if (key.empty()) return lock_outcome::refused;
  HANDLE mutex = nullptr;
  if (folder_mutex(key, &mutex) == mutex_outcome::refused) return lock_outcome::refused;
  folder_locks* locks = new (std::nothrow) folder_locks;
  if (locks == nullptr) {
    if (mutex != nullptr) close_file(file_of(mutex));
    return lock_outcome::refused;
  }
  // A run killed while holding the mutex abandons it: that counts as taken.
  // Where no mutex can be had at all, the run goes on unlocked.
  DWORD waited = mutex == nullptr ? WAIT_FAILED : WIN.wait(mutex, INFINITE);
  if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED)
    locks->mutex = mutex;
  else if (mutex != nullptr)
    close_file(file_of(mutex));
  *out = locks;
  return lock_outcome::held;
}

// The lock is a mutex: nothing of it stays in the folder.
void remove_dead_lock(const pair_folder&, const char*, const char*) {}

bool holds_lock_for(const folder_locks&, const write_target&) { return true; }

void unlock_folders(folder_locks* locks) {
  // The process ends soon after; a failure here only delays the next run
  // until then.
  if (locks->mutex != nullptr) {
    WIN.release_mutex(locks->mutex);
    close_file(file_of(locks->mutex));
  }
  delete locks;
}
