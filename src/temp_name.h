// How temporaries are named: clearly the tool's own, so that cleaning up
// after a killed run can never take anything else.
#pragma once

#include <cctype>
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
