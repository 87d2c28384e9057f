// Splitting a Windows command line into the tool's arguments, each a
// folder. No Windows name can hold '"', so a backslash is always a
// backslash and double quotes only group: "C:\My App\" (the batch idiom
// "%~dp0") is C:\My App\, and "a b"c is a bc. Spaces and tabs outside
// quotes separate; "" is an empty argument.
#pragma once

#include <string>
#include <vector>

template <typename Char>
std::vector<std::basic_string<Char>> split_command_line(const Char* line) {
  std::vector<std::basic_string<Char>> arguments;
  std::basic_string<Char> current;
  bool started = false, quoted = false;
  for (; *line != 0; ++line) {
    if (*line == '"') {
      quoted = !quoted;
      started = true;
    } else if (!quoted && (*line == ' ' || *line == '\t')) {
      if (started) arguments.push_back(current);
      current.clear();
      started = false;
    } else {
      current += *line;
      started = true;
    }
  }
  if (started) arguments.push_back(current);
  return arguments;
}
