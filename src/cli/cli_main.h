// cli_main: the whole life of one drelix process. Parses the command line,
// starts the logging runtime, loads the prompt, creates one Engine for a
// single request, streams the answer (content to standard output, reasoning
// to standard error) and ends with the phase table and summary. Runs on the
// main thread; the engine's scheduler generates on its own thread and the
// text arrives here inside GenerationHandle::wait.
#pragma once

#include <functional>

#include "cli/command_line.h"
#include "runtime/engine/engine.h"

namespace drelix {

// Creates the engine from its options; the program loads the model, tests
// substitute a scripted engine.
using EngineFactory = std::function<Engine(EngineOptions)>;

// Returns the exit status: 0 after a completed generation or --help, 1 after
// any failure (reported on standard error).
int cli_main(int argc, char** argv);
int cli_main(int argc, char** argv, const EngineFactory& create_engine);

// The request and engine configuration of a run.
RequestOptions make_request_options(const CommandLineOptions& options);
EngineOptions make_engine_options(const CommandLineOptions& options, StartupObserver observer);

}  // namespace drelix
