#include "run_driver.h"

#include "pair_copy.h"
#include "pair_location.h"
#include "pair_state.h"

int run_tool(int argc, char** argv) {
  if (argc < 3) return EXIT_USAGE;
  find_source_pair(argc, argv);
  if (!have_source_pair()) return EXIT_DONE;
  bool written = write_pair();
  close_file(g_src_csk);
  close_file(g_src_db);
  return written ? EXIT_DONE : EXIT_REPORTED;
}

int main(int argc, char** argv) {
  argv = platform_arguments(&argc, argv);
  return run_tool(argc, argv);
}
