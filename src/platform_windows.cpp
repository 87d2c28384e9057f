// Windows: the process, its one message, closing files, and the folder
// lock. The wide-character API throughout, so folder names outside the
// system code page work; the tool's own strings stay UTF-8.
// windows.h (through windows_files.h) must come before every other Windows
// header.
// clang-format off
#include "windows_files.h"
#include <sddl.h>
// clang-format on
#include <string>
#include <vector>

#include "command_line.h"
#include "pair_state.h"
#include "platform.h"
#include "windows_calls.h"
#include "windows_identity.h"
#include "windows_rules.h"
#include "windows_text.h"

const char CSK_SUFFIX[] = "\\korvane.csk";
const char DB_SUFFIX[] = "\\korvane.db";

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

}  // namespace

bool separator_doubling_changes(const char* dir) { return doubling_changes(dir); }

char** platform_start(int* argc, char** argv) {
  static std::vector<std::string> texts;
  static std::vector<char*> pointers;
  // The runtime's own split takes \" for a quote, so "C:\My App\" (what
  // a batch file's "%~dp0" gives) would merge with the next argument.
  for (const std::wstring& wide : split_command_line(GetCommandLineW()))
    texts.push_back(to_utf8(wide.c_str()));
  if (texts.empty()) return argv;  // keep the runtime's own list
  for (std::string& text : texts) pointers.push_back(&text[0]);
  pointers.push_back(nullptr);
  *argc = static_cast<int>(texts.size());
  return pointers.data();
}

void close_file(os_file file) {
  // Nothing was written through this handle that closing could lose, or
  // what was written is being thrown away.
  WIN.close_handle(handle_of(file));
}

namespace {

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

}  // namespace

bool lock_folders(const write_target& a, const write_target&, folder_locks* locks) {
  *locks = folder_locks{};
  // Names are not followed here, so both land in the one folder.
  locks->one_folder = true;
  HANDLE entry = open_file(landing_folder(a.name), FILE_READ_ATTRIBUTES, SHARE_ALL, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS);
  if (entry == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  bool is_folder = on_a_disk(entry) && identity_of(entry, &info) &&
                   (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  std::wstring key = is_folder ? to_utf16(identity_text(file_identity(entry))) : L"";
  if (is_folder && key.empty()) key = path_key_of(entry);
  close_file(file_of(entry));
  if (!is_folder || key.empty()) return false;
  HANDLE mutex = nullptr;
  mutex_outcome made = folder_mutex(key, &mutex);
  if (made == mutex_outcome::refused) return false;
  // A run killed while holding the mutex abandons it: that counts as taken.
  // Where no mutex can be had at all, the run goes on unlocked.
  DWORD waited = mutex == nullptr ? WAIT_FAILED : WIN.wait(mutex, INFINITE);
  if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED)
    locks->held[0] = file_of(mutex);
  else if (mutex != nullptr)
    close_file(file_of(mutex));
  return true;
}

// The lock is a mutex: nothing of it stays in the folder.
void remove_dead_lock(const pair_folder&) {}

// Both names land in the folder lock_folders locked (or ran unlocked in).
bool holds_lock_for(const folder_locks&, const write_target&, bool*) { return true; }

void unlock_folders(folder_locks* locks) {
  // The process ends soon after; a failure here only delays the next run
  // until then.
  if (locks->held[0] == NO_FILE) return;
  WIN.release_mutex(handle_of(locks->held[0]));
  close_file(locks->held[0]);
  locks->held[0] = NO_FILE;
}

namespace {

// Redirected, the message is read back as a console program's C runtime
// writes it: in the ANSI code page (as installers and batch files read it),
// with '?' for each UTF-16 unit that code page lacks, never a look-alike
// (best fit turns a fullwidth backslash or quote into a real one, naming
// another path). Where that code page is UTF-8, which takes no default
// character, the text in UTF-8, with '?' for half a surrogate pair (a
// name may hold one), which UTF-8 has no form for.
std::string for_redirection(std::wstring wide) {
  UINT code_page = WIN.code_page();
  if (code_page == CP_UTF8) {
    for (size_t i = 0; i < wide.size(); ++i) {
      bool high = wide[i] >= 0xD800 && wide[i] < 0xDC00;
      bool low = wide[i] >= 0xDC00 && wide[i] < 0xE000;
      if (high && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 && wide[i + 1] < 0xE000)
        ++i;
      else if (high || low)
        wide[i] = L'?';
    }
    return to_utf8(wide.c_str());
  }
  int length = static_cast<int>(wide.size());
  int size = WideCharToMultiByte(code_page, WC_NO_BEST_FIT_CHARS, wide.c_str(), length, nullptr, 0,
                                 "?", nullptr);
  if (size <= 0) return "";
  std::string bytes(static_cast<size_t>(size), '\0');
  if (WideCharToMultiByte(code_page, WC_NO_BEST_FIT_CHARS, wide.c_str(), length, &bytes[0], size,
                          "?", nullptr) != size)
    return "";
  return bytes;
}

}  // namespace

void write_error(const std::string& text) {
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0, written = 0;
  std::wstring wide = to_utf16(text);
  // There is nowhere left to report a failing standard error.
  if (GetConsoleMode(err, &mode)) {
    WriteConsoleW(err, wide.c_str(), static_cast<DWORD>(wide.size()), &written, nullptr);
    return;
  }
  std::string bytes = for_redirection(wide);
  WriteFile(err, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}
