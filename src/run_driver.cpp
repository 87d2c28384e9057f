#include "run_driver.h"

#include <cstdlib>
#include <new>

#include "pair_copy.h"
#include "pair_location.h"
#include "pair_state.h"

namespace {

// Says what the run was at and ends it, allocating nothing.
[[noreturn]] void end_without_memory() {
  report_in_hand();
  std::_Exit(EXIT_REPORTED);
}

// Memory ran out: no look or write can be trusted to go on, so the run
// undoes what it made, as a failed write does, and ends with the message
// the file in hand would give. Should the undoing itself need memory
// (Windows' paths are made for each call), the run ends there.
[[noreturn]] void out_of_memory() {
  std::set_new_handler(end_without_memory);
  abandon_write_unallocated();
  end_without_memory();
}

}  // namespace

int run_tool(int argc, char** argv) {
  if (argc < 3) return EXIT_USAGE;
  if (!find_source_pair(argc, argv)) return EXIT_REPORTED;
  if (!have_source_pair()) return EXIT_DONE;
  bool written = write_pair();
  // Closed whether or not the write succeeded.
  close_file(g_src_csk);
  close_file(g_src_db);
  return written ? EXIT_DONE : EXIT_REPORTED;
}

int main(int argc, char** argv) {
  std::set_new_handler(out_of_memory);
  argv = platform_start(&argc, argv);
  return run_tool(argc, argv);
}
