// drelix: the command-line generator (see cli/cli_main.h).
#include <cstdio>
#include <exception>

#include "cli/cli_main.h"

int main(int argc, char** argv) {
  try {
    return drelix::cli_main(argc, argv);
  } catch (const std::exception& error) {
    // Only the logging runtime's own start-up can end up here.
    std::fprintf(stderr, "error: %s\n", error.what());
    return 1;
  }
}
