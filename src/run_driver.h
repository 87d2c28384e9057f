// The tool's entry: checks the arguments, runs location and copy, and
// decides the exit status.
#pragma once

constexpr int EXIT_DONE = 0;      // pair in place, or nowhere to copy from
constexpr int EXIT_USAGE = 1;     // fewer than two folder arguments
constexpr int EXIT_REPORTED = 2;  // the run printed its one message

int run_tool(int argc, char** argv);
