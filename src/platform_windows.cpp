// Windows: the process, its one message, and closing files. The
// wide-character API throughout, so folder names outside the system code
// page work; the tool's own strings stay UTF-8.
// windows.h (through windows_files.h) must come before every other Windows
// header.
// clang-format off
#include "windows_files.h"
// clang-format on
#include <string>
#include <vector>

#include "command_line.h"
#include "platform.h"
#include "windows_calls.h"
#include "windows_rules.h"
#include "windows_text.h"

const char SEPARATOR = '\\';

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

// Redirected, the message is read back as a console program's C runtime
// writes it: in the ANSI code page (as installers and batch files read it),
// with '?' for each UTF-16 unit that code page lacks, never a look-alike
// (best fit turns a fullwidth backslash or quote into a real one, naming
// another path). Where that code page is UTF-8, which takes no default
// character, the text in UTF-8, with '?' for half a surrogate pair (a
// name may hold one), which UTF-8 has no form for.
void mark_half_pairs(wchar_t* wide, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    bool high = wide[i] >= 0xD800 && wide[i] < 0xDC00;
    bool low = wide[i] >= 0xDC00 && wide[i] < 0xE000;
    if (high && i + 1 < size && wide[i + 1] >= 0xDC00 && wide[i + 1] < 0xE000)
      ++i;
    else if (high || low)
      wide[i] = L'?';
  }
}

std::string for_redirection(std::wstring wide) {
  UINT code_page = WIN.code_page();
  if (code_page == CP_UTF8) {
    mark_half_pairs(&wide[0], wide.size());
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

void write_error_unallocated(const char* const* parts, int count) {
  // Room for the longest command line, and so for any argument in it.
  constexpr size_t ROOM = 32768 + 64;
  static wchar_t wide[ROOM];
  static char bytes[3 * ROOM];
  size_t size = 0;
  for (int i = 0; i < count; ++i) size = append_utf16(parts[i], wide, size, ROOM);
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0, written = 0;
  // There is nowhere left to report a failing standard error.
  if (GetConsoleMode(err, &mode)) {
    WriteConsoleW(err, wide, static_cast<DWORD>(size), &written, nullptr);
    return;
  }
  // As for_redirection gives it; UTF-8 takes no flags and no default
  // character, and with no half pair left the system's conversion is exact.
  UINT code_page = WIN.code_page();
  bool utf8 = code_page == CP_UTF8;
  if (utf8) mark_half_pairs(wide, size);
  int got =
      WideCharToMultiByte(code_page, utf8 ? 0 : WC_NO_BEST_FIT_CHARS, wide, static_cast<int>(size),
                          bytes, static_cast<int>(sizeof bytes), utf8 ? nullptr : "?", nullptr);
  if (got > 0) WriteFile(err, bytes, static_cast<DWORD>(got), &written, nullptr);
}
