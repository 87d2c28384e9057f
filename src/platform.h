// The one interface between the tool and its operating system. Each
// platform has its own implementation file; nothing else in the tool
// names an operating-system call.
#pragma once

#include <cstdint>
#include <string>

// An open file: a descriptor on POSIX, a HANDLE on Windows.
using os_file = std::intptr_t;
constexpr os_file NO_FILE = -1;

// Each implementation also defines CSK_SUFFIX and DB_SUFFIX (pair_state.h)
// with its own separator: '/' on POSIX, '\' on Windows.

enum class copy_result { ok, read_failed, write_failed };

// The process's arguments as UTF-8 text; argc may be updated. POSIX hands
// argv back unchanged.
char** platform_arguments(int* argc, char** argv);

// Opens path for reading. NO_FILE unless it leads, after links, to a
// regular file. Never blocks, whatever kind of file the name leads to.
os_file open_regular_file(const std::string& path);

// Closes a file that was only read, or whose failure is already known.
void close_file(os_file file);

// Copies from src's current position to its end onto dst's position.
copy_result copy_file_data(os_file src, os_file dst);

// Where bytes written "to path" must land: path itself, or the file its
// chain of symbolic links ends at; *exists tells whether that name is taken
// (by anything). False if the chain cannot be followed.
bool resolve_write_target(const std::string& path, std::string* target, bool* exists);

// True if an existing target is a regular file the caller may write.
bool may_replace(const std::string& target);

// True when file and target are the very same file on disk.
bool is_same_file(os_file file, const std::string& target);

// Removes temporaries beside target that runs no longer alive left
// behind; never one that a live run still holds.
void remove_stale_temps(const std::string& target);

// Creates a new, empty file beside target under an unpredictable name,
// exclusively, and sets *temp_path. The run holds it, so that no other run
// takes it for stale, until it is moved into place or closed. NO_FILE on
// failure.
os_file create_temp_beside(const std::string& target, std::string* temp_path);

// Gives a completed temporary the permissions that target has (or that a
// new file would get) and makes its content durable. It stays open.
bool finish_temp(os_file temp, const std::string& target);

// Renames the temporary over target, makes the rename durable and closes
// the temporary, which is closed whatever the result.
bool move_into_place(os_file temp, const std::string& temp_path, const std::string& target);

// Removes a temporary this run created and no longer needs.
void remove_temp(const std::string& temp);

// Writes text to standard error, as far as it will go.
void write_error(const std::string& text);
