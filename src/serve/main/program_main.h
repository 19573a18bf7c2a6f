// The start-up, serving and shutdown sequence of drelix-serve. Runs on the
// process's main thread: options, logging, the web UI directory, the HTTP
// server and its bind, the generation service with its engine, the start-up
// summary, one warm-up generation, then the accept loop until SIGINT or
// SIGTERM stops it. Returns the process exit code: 0 for the help text and
// a clean stop, 1 for every failure.
#pragma once

#include <functional>
#include <memory>

#include "runtime/engine/public/startup.h"
#include "serve/generation_service.h"
#include "serve/serve_options.h"

namespace drelix::serve {

// Builds the generation service (and so loads the model) at start-up.
using ServiceFactory =
    std::function<std::unique_ptr<GenerationService>(const ServeOptions&, StartupObserver)>;

int program_main(int argc, char** argv);
// The same with another way to build the service (a scripted engine in
// tests).
int program_main(int argc, char** argv, const ServiceFactory& make_service);

// The SIGINT and SIGTERM handler: stops the listening server, if any.
void stop_signal_handler(int signal_number);

}  // namespace drelix::serve
