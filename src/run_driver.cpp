/*
 * Starts the platform, then locates and writes the pair, turning each outcome into an exit status.
 */
#include "run_driver.h"

#include "pair_copy.h"
#include "pair_location.h"
#include "pair_state.h"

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
  argv = platform_start(&argc, argv);
  return run_tool(argc, argv);
}
