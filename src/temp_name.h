// How temporaries are named: clearly the tool's own, so that cleaning up
// after a killed run can never take anything else.
#pragma once

#include <cctype>
#include <string>

constexpr char TEMP_INFIX[] = ".ensure-pair-";
constexpr size_t TEMP_HEX_DIGITS = 16;
constexpr char TEMP_END[] = ".tmp";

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
