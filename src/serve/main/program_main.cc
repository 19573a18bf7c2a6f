/*
 * Takes the server from command line to exit code, in an order that puts the cheaper failures
 * first: options, logging, web UI files, port, then the service and its warm-up. Until logging
 * exists, errors go to stderr; after that they go to the logger. The main thread then blocks in
 * listen(), and the signal handler reaches the server through the atomic listening_server, which
 * is set just before that call and cleared when it ends.
 */
#include "serve/main/program_main.h"

#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <exception>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>

#include "product/console_lines.h"
#include "product/logging_runtime.h"
#include "product/request_lines.h"
#include "product/startup_renderer.h"
#include "serve/http/http_server.h"
#include "serve/webui/webui_installer.h"

namespace drelix::serve {
namespace {

// The server whose accept loop is running; read only by the signal handler.
std::atomic<HttpServer*> listening_server{nullptr};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The error_code overloads report a filesystem error as false, so a path that cannot be examined
// ends in the same invalid_argument as a missing one.
void check_webui_dir(const std::string& dir) {
  std::error_code error;
  const std::filesystem::path path(dir);
  if (!std::filesystem::is_directory(path, error) || !std::filesystem::exists(path / "index.html", error)) {
    throw std::invalid_argument("--webui-dir must be a directory containing index.html: " + dir);
  }
}

}  // namespace

void stop_signal_handler(int /*signal_number*/) {
  // The handlers stay installed after listening ends; the null pointer then turns a late signal
  // into a no-op during teardown.
  HttpServer* server = listening_server.load();
  if (server != nullptr) server->stop();
}

int program_main(int argc, char** argv) {
  return program_main(argc, argv, [](const ServeOptions& options, StartupObserver observer) {
    return std::make_unique<GenerationService>(options, std::move(observer));
  });
}

int program_main(int argc, char** argv, const ServiceFactory& make_service) {
  ServeOptions options;
  // invalid_argument is caught first because it derives from std::exception; only that case also
  // prints the usage text.
  try {
    options = parse_serve_options(argc, argv);
  } catch (const std::invalid_argument& error) {
    std::cerr << "drelix-serve: " << error.what() << '\n'
              << serve_usage_text(argc > 0 ? argv[0] : "drelix-serve");
    return 1;
  } catch (const std::exception& error) {
    std::cerr << "drelix-serve: " << error.what() << '\n';
    return 1;
  }
  if (options.help) {
    std::cout << serve_usage_text(argc > 0 ? argv[0] : "drelix-serve");
    return 0;
  }

  std::unique_ptr<product::LoggingRuntime> logging;
  try {
    logging = std::make_unique<product::LoggingRuntime>(
        product::LoggingOptions{"drelix-serve", options.log_level, 0, 0});
  } catch (const std::exception& error) {
    std::cerr << "drelix-serve: cannot start logging: " << error.what() << '\n';
    return 1;
  }
  const std::shared_ptr<spdlog::logger> logger = logging->logger();
  const product::StartupLogRenderer renderer(*logging);

  bool serving = false;
  // Both pointers live outside the try block so that teardown can run from the catch as well;
  // resetting an empty one does nothing.
  std::unique_ptr<HttpServer> server;
  std::unique_ptr<GenerationService> service;
  // Teardown order: the service before the HTTP server, both before logging.
  const auto teardown = [&] {
    service.reset();
    server.reset();
  };
  try {
    // Settled before the server is built, since the server is constructed from these options.
    if (options.webui) {
      options.webui_dir = install_webui(webui_dir(options), logger);
    } else if (!options.webui_dir.empty()) {
      check_webui_dir(options.webui_dir);
    }

    server = std::make_unique<HttpServer>(options, logger);
    // Binding before the model loads makes a port already in use fail early.
    if (!server->bind()) {
      log_bind_failure(logger, options.host, options.port);
      teardown();
      return 1;
    }

    service = make_service(options, renderer.observer());
    renderer.log_ready(service->engine().model_info());
    log_startup_summary(logger, service->engine(), options.vision);

    const auto warmup_start = std::chrono::steady_clock::now();
    log_warming_up(logger);
    try {
      service->warmup();
    } catch (const std::exception& error) {
      log_warmup_failed(logger, seconds_since(warmup_start), error.what());
      teardown();
      return 1;
    }
    log_warmup_complete(logger, seconds_since(warmup_start));

    server->attach(*service);
    // Published before the handlers are installed, so that the first signal they catch finds the
    // server.
    listening_server.exchange(server.get());
    std::signal(SIGINT, stop_signal_handler);
    std::signal(SIGTERM, stop_signal_handler);
    serving = true;
    log_listening(logger, options.host, server->bound_port(), server->public_model_id(),
                  !options.api_key.empty());

    bool clean = false;
    try {
      clean = server->listen();
    } catch (...) {
      // Cleared before the exception reaches the outer catch, whose teardown destroys the server;
      // otherwise a signal could call stop() on a freed object.
      listening_server.exchange(nullptr);
      throw;
    }
    listening_server.exchange(nullptr);
    if (clean) {
      log_server_stopped(logger);
      teardown();
      return 0;
    }
    log_listen_failure(logger, options.host, options.port);
    teardown();
    return 1;
  } catch (const std::exception& error) {
    log_server_failure(logger, serving, error.what());
    teardown();
    return 1;
  }
}

}  // namespace drelix::serve
