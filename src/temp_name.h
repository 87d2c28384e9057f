// How temporaries are named: clearly the tool's own, so that cleaning up
// after a killed run can never take anything else.
#pragma once

#include <cctype>
#include <cerrno>
#include <string>

constexpr char TEMP_INFIX[] = ".ensure-pair-";
constexpr size_t TEMP_HEX_DIGITS = 16;
constexpr char TEMP_END[] = ".tmp";

// The longest name a temporary may have: the usual file-name limit.
constexpr size_t TEMP_NAME_MAX = 255;

// The part of target's name a temporary starts with: all of it, or as
// much as leaves the temporary's name within TEMP_NAME_MAX, not cut inside
// a UTF-8 character.
inline std::string temp_base(const std::string& target) {
  size_t room = TEMP_NAME_MAX - (sizeof TEMP_INFIX - 1) - TEMP_HEX_DIGITS - (sizeof TEMP_END - 1);
  if (target.size() <= room) return target;
  while (room > 0 && (static_cast<unsigned char>(target[room]) & 0xc0) == 0x80) --room;
  return target.substr(0, room);
}

// <target>.ensure-pair-<16 lowercase hex digits>.tmp
inline std::string temp_name(const std::string& target, const std::string& hex) {
  return target + TEMP_INFIX + hex + TEMP_END;
}

// True for exactly the names temp_name gives temporaries of base.
inline bool is_temp_name(const std::string& name, const std::string& base) {
  std::string head = base + TEMP_INFIX;
  size_t tail = head.size() + TEMP_HEX_DIGITS;
  if (name.compare(0, head.size(), head) != 0 || name.size() <= tail ||
      name.compare(tail, std::string::npos, TEMP_END) != 0)
    return false;
  for (size_t i = head.size(); i < tail; ++i)
    if (!isdigit(static_cast<unsigned char>(name[i])) && (name[i] < 'a' || name[i] > 'f'))
      return false;
  return true;
}

// TEMP_HEX_DIGITS unpredictable lowercase hex digits from the system's own
// random source, or "" when it gives none. Each platform defines it.
std::string random_hex();

// What one try at a fresh name came to: the name was free and used, some
// other file already holds it, or the try failed for another reason.
enum class name_try { done, taken, failed };

// A name collision on TEMP_HEX_DIGITS random digits means someone guesses
// them; past this many the run gives up rather than keep feeding them.
constexpr int NAME_ATTEMPTS = 8;

// Gives attempt one fresh temporary name of base after another until one
// is done with it (true) or fails (false); a name another file holds is
// never tried twice.
template <class Attempt>
bool try_fresh_names(const std::string& base, Attempt attempt) {
  for (int i = 0; i < NAME_ATTEMPTS; ++i) {
    std::string hex = random_hex();
    if (hex.empty()) return errno = EIO, false;  // no fresh name to be had
    name_try result = attempt(temp_name(base, hex));
    if (result != name_try::taken) return result == name_try::done;
  }
  return false;
}
