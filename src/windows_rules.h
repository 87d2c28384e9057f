// The rules of the Windows layer that need no Windows to hold: which
// errors mean "not there", which path forms name no file on a disk, where
// a separator may not be doubled, and a file's identity as text. Kept
// apart from the calls so that they can be tested anywhere.
#pragma once

#include <cstddef>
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

// A server's share that is no folder: its named pipes and mailslots.
inline bool share_on_a_disk(const std::wstring& path, size_t at) {
  next_component(path, &at);  // the server
  std::wstring share = as_read(next_component(path, &at));
  return !share.empty() && share != L"PIPE" && share != L"MAILSLOT";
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

// True where a folder's trailing separator and the separator a name is
// appended with would, together, name something else: a lone "\" or "/"
// (the current drive's root) doubled is a server's name.
inline bool doubling_changes(const std::string& folder) {
  return folder.size() == 1 && (folder[0] == '\\' || folder[0] == '/');
}

// A file's identity as text: the volume, then the file's identity bytes
// (as the system stores them, least significant first), most significant
// first. "" when every byte is zero: some servers give no identity, and
// two files without one are never taken for one file.
inline std::string identity_text(unsigned long long volume, const unsigned char* bytes,
                                 size_t size) {
  static const char digits[] = "0123456789abcdef";
  bool known = false;
  for (size_t i = 0; i < size; ++i) known = known || bytes[i] != 0;
  if (!known) return "";
  std::string text;
  for (int shift = 60; shift >= 0; shift -= 4) text += digits[(volume >> shift) & 15];
  text += '-';
  for (size_t i = size; i-- > 0;) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 15];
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
