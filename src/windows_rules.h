// The rules of the Windows layer that need no Windows to hold: which
// errors mean "not there", which path forms name no file on a disk, where
// a separator may not be doubled, and when two identities are one file. Kept
// apart from the calls so that they can be tested anywhere.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>

namespace windows_error {
// The system's own numbers (winerror.h), checked against it where it is.
constexpr unsigned long FILE_NOT_FOUND = 2;
constexpr unsigned long PATH_NOT_FOUND = 3;
constexpr unsigned long ACCESS_DENIED = 5;
constexpr unsigned long INVALID_DRIVE = 15;
constexpr unsigned long NOT_READY = 21;
constexpr unsigned long SHARING_VIOLATION = 32;
constexpr unsigned long LOCK_VIOLATION = 33;
constexpr unsigned long BAD_NETPATH = 53;
constexpr unsigned long NETNAME_DELETED = 64;
constexpr unsigned long BAD_NET_NAME = 67;
constexpr unsigned long INVALID_PARAMETER = 87;
constexpr unsigned long DISK_FULL = 112;
constexpr unsigned long INVALID_NAME = 123;
constexpr unsigned long BAD_PATHNAME = 161;
constexpr unsigned long FILENAME_EXCED_RANGE = 206;
constexpr unsigned long DIRECTORY = 267;
constexpr unsigned long IO_DEVICE = 1117;
}  // namespace windows_error

// The errors that say the file is not there for this caller, rather than
// that looking failed. Not there: no such file, folder, drive, medium
// (an empty card reader or DVD drive), server or share; no access; a name
// the system cannot take. Failed: a file another program holds (sharing
// or lock violation), a cloud file that cannot be fetched, an I/O error,
// a share whose connection broke, and anything else.
inline bool means_absent(unsigned long error) {
  using namespace windows_error;
  switch (error) {
    case FILE_NOT_FOUND:
    case PATH_NOT_FOUND:
    case INVALID_DRIVE:
    case NOT_READY:
    case BAD_NETPATH:
    case BAD_NET_NAME:
    case ACCESS_DENIED:
    case INVALID_NAME:
    case BAD_PATHNAME:
    case FILENAME_EXCED_RANGE:
    case DIRECTORY:
      return true;
    default:
      return false;
  }
}

inline bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

namespace windows_rules_detail {

inline wchar_t upper(wchar_t c) { return c >= L'a' && c <= L'z' ? c - L'a' + L'A' : c; }

// The component of path starting at *at, case folded (ASCII: the names
// compared here are ASCII), *at moved past it and its separator.
inline std::wstring next_component(const std::wstring& path, size_t* at) {
  std::wstring part;
  for (; *at < path.size() && !is_separator(path[*at]); ++*at) part += upper(path[*at]);
  if (*at < path.size()) ++*at;
  return part;
}

inline bool names_a_drive(const std::wstring& part) {
  return part.size() == 2 && part[1] == L':' && part[0] >= L'A' && part[0] <= L'Z';
}

// The system drops a component's trailing dots and spaces as it reads a
// name ("pipe." is "pipe").
inline std::wstring as_read(std::wstring part) {
  while (!part.empty() && (part.back() == L'.' || part.back() == L' ')) part.pop_back();
  return part;
}

// A server's share that is no folder: its named pipes and mailslots, and
// IPC$, the administrative share through which its pipes are reached.
inline bool share_on_a_disk(const std::wstring& path, size_t at) {
  next_component(path, &at);  // the server
  std::wstring share = as_read(next_component(path, &at));
  return !share.empty() && share != L"PIPE" && share != L"MAILSLOT" && share != L"IPC$";
}

// A "." or ".." from at on: in a \\.\ path the system resolves them before
// it looks at the device, so "\\.\C:\..\pipe\x" is a pipe.
inline bool steps_around(const std::wstring& path, size_t at) {
  while (at < path.size()) {
    std::wstring part = next_component(path, &at);
    if (part == L"." || part == L"..") return true;
  }
  return false;
}

}  // namespace windows_rules_detail

// False for a path whose very form names something that is no file on a
// disk: a pipe or mailslot (local or a server's), a device (a serial port,
// a whole volume or drive, anything under GLOBALROOT) reached through the
// \\.\, \\?\ or \??\ prefixes or a share; and a \\.\ path with a "." or
// ".." step, which the system resolves first. True for every other
// form (drive, relative, root-relative, a server's share, a volume by its
// GUID), which the open's file type check still confirms.
inline bool may_be_on_a_disk(const std::wstring& path) {
  using namespace windows_rules_detail;
  // The system takes \??\ as a name in its own object space, as given.
  bool object_space = path.compare(0, 4, L"\\??\\") == 0;
  if (!object_space && (path.size() < 2 || !is_separator(path[0]) || !is_separator(path[1])))
    return true;
  bool prefixed = object_space || (path.size() >= 4 && (path[2] == L'.' || path[2] == L'?') &&
                                   is_separator(path[3]));
  // Only \\?\ (in backslashes) and \??\ names are taken literally; any
  // other device path is judged only where no step can carry it elsewhere.
  // A share's steps stop at the share ("%~dp0.." from a share works); one
  // in its place leaves no share name.
  bool literal = object_space || path.compare(0, 4, L"\\\\?\\") == 0;
  if (prefixed && !literal && steps_around(path, 4)) return false;
  if (!prefixed) return share_on_a_disk(path, 2);
  size_t at = 4;
  std::wstring root = next_component(path, &at);
  if (names_a_drive(root)) return at > 4 + root.size();  // "C:" alone is the volume
  if (root == L"UNC") return share_on_a_disk(path, at);
  return root.compare(0, 7, L"VOLUME{") == 0 && at > 4 + root.size();
}

// True where what path names depends on the current folder: it names no
// server, device or drive of its own ("x", "..\\x", "\\x"; "C:x" takes
// the drive's own current folder, never the process's).
inline bool depends_on_current(const std::wstring& path) {
  bool two_separators = path.size() >= 2 && is_separator(path[0]) && is_separator(path[1]);
  bool drive = path.size() >= 2 && path[1] == L':';
  return !two_separators && !drive;
}

// The path the system resolves path to, for judging its form: path as it
// stands where it does not depend on current, the process's current
// folder; else composed on it, with its steps kept, so that
// "..\\..\\pipe\\x" on a current folder of "\\\\.\\C:\\x" is judged as the
// system reads it: a \\.\ path that steps around, no file on a disk. A
// root-relative path ("\\x") keeps the current folder's own root only
// where that is a server's or a device's; on it, the whole current folder
// stands in for that root, which judges the same root form and the same
// steps.
inline std::wstring against_current(const std::wstring& current, const std::wstring& path) {
  bool rooted = !path.empty() && is_separator(path[0]);
  bool current_root_named =
      current.size() >= 2 && is_separator(current[0]) && is_separator(current[1]);
  if (!depends_on_current(path) || current.empty() || (rooted && !current_root_named)) return path;
  bool joined = rooted || is_separator(current.back());
  return current + (joined ? L"" : L"\\") + path;
}

// True where a folder's trailing separator and the separator a name is
// appended with would, together, name something else: a lone "\" or "/"
// (the current drive's root) doubled is a server's name.
inline bool doubling_changes(const std::string& folder) {
  return folder.size() == 1 && (folder[0] == '\\' || folder[0] == '/');
}

// Which file a handle is open on: the volume's serial number and the
// file's identity bytes as the system stores them, least significant
// first, either the 16 of the 128-bit identity or the 8 of the older file
// index (an identity of one width is never equal to one of the other).
// NO_FILE_ID, with no bytes, where the system gives none.
struct file_id {
  unsigned long long volume = 0;
  unsigned char bytes[16] = {};
  size_t size = 0;
};

constexpr file_id NO_FILE_ID{};

inline bool operator==(const file_id& a, const file_id& b) {
  return a.volume == b.volume && a.size == b.size && std::memcmp(a.bytes, b.bytes, a.size) == 0;
}
inline bool operator!=(const file_id& a, const file_id& b) { return !(a == b); }

// The identity of size bytes (at most 16) on volume. NO_FILE_ID when every
// byte is zero (some servers give no identity) or every byte is all ones
// (the invalid file ID, which the system gives where a file system keeps
// none): two files without one must never be taken for one file.
inline file_id make_file_id(unsigned long long volume, const unsigned char* bytes, size_t size) {
  file_id id;
  bool all_zero = true, all_ones = true;
  for (size_t i = 0; i < size; ++i) {
    all_zero = all_zero && bytes[i] == 0;
    all_ones = all_ones && bytes[i] == 0xFF;
  }
  if (all_zero || all_ones || size > sizeof id.bytes) return NO_FILE_ID;
  id.volume = volume;
  std::memcpy(id.bytes, bytes, size);
  id.size = size;
  return id;
}

// True when a and b are known to be one file.
inline bool one_file(const file_id& a, const file_id& b) { return a != NO_FILE_ID && a == b; }

// An identity as text, for names that must be the same for every spelling
// of one file: the volume, then the identity bytes, each most significant
// first. "" for NO_FILE_ID.
inline std::string identity_text(const file_id& id) {
  static const char digits[] = "0123456789abcdef";
  if (id == NO_FILE_ID) return "";
  std::string text;
  for (int shift = 60; shift >= 0; shift -= 4) text += digits[(id.volume >> shift) & 15];
  text += '-';
  for (size_t i = id.size; i-- > 0;) {
    text += digits[id.bytes[i] >> 4];
    text += digits[id.bytes[i] & 15];
  }
  return text;
}

// A mutex name's part for a folder known only by its final path (already
// case folded): a 64-bit FNV-1a hash of it, since a name may hold no
// separator and only so many characters. Two folders that happened to
// share one would only wait for each other.
inline std::string path_key(const std::wstring& path) {
  unsigned long long hash = 14695981039346656037ull;
  for (wchar_t c : path) {
    for (unsigned unit :
         {static_cast<unsigned>(c) & 0xFF, (static_cast<unsigned>(c) >> 8) & 0xFF}) {
      hash ^= unit;
      hash *= 1099511628211ull;
    }
  }
  static const char digits[] = "0123456789abcdef";
  std::string text = "path-";
  for (int shift = 60; shift >= 0; shift -= 4) text += digits[(hash >> shift) & 15];
  return text;
}
