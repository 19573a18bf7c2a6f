// drelix-serve: the OpenAI- and Anthropic-compatible HTTP server.
#include "serve/main/program_main.h"

int main(int argc, char** argv) { return drelix::serve::program_main(argc, argv); }
