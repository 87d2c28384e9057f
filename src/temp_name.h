// How temporaries are named: clearly the tool's own, so that cleaning up
// after a killed run can never take anything else.
#pragma once

#include <cctype>
#include <string>

// <target>.ensure-pair-<16 lowercase hex digits>.tmp
inline std::string temp_name(const std::string& target, const std::string& hex) {
  return target + ".ensure-pair-" + hex + ".tmp";
}

constexpr size_t TEMP_HEX_DIGITS = 16;

// True for exactly the names temp_name gives temporaries of base.
inline bool is_temp_name(const std::string& name, const std::string& base) {
  std::string head = temp_name(base, "");
  head.resize(head.size() - 4);  // without ".tmp"
  size_t tail = head.size() + TEMP_HEX_DIGITS;
  if (name.size() != tail + 4 || name.compare(0, head.size(), head) != 0 ||
      name.compare(tail, std::string::npos, ".tmp") != 0)
    return false;
  for (size_t i = head.size(); i < tail; ++i)
    if (!isdigit(static_cast<unsigned char>(name[i])) && (name[i] < 'a' || name[i] > 'f'))
      return false;
  return true;
}
