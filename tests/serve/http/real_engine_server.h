// drelix-serve's HTTP server and generation service over the real engine and
// a tiny test model, in this process: 127.0.0.1 on an ephemeral port, no
// CUDA graphs, no throughput samples, the request log and the console in
// the test's own scratch space. Built in the order drelix-serve builds them
// (server, bind, service, attach, listen); the service is destroyed first.
#pragma once

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "artifact/json_checks.h"
#include "serve/generation_service.h"
#include "serve/http/http_server.h"
#include "serve/serve_options.h"
#include "support/temp_dir.h"
#include "support/test_model_cache.h"

namespace drelix::serve {

class RealEngineServer {
 public:
  // `configure` adjusts the options after the defaults above are set.
  explicit RealEngineServer(const tools::TestModelOptions& model,
                            const std::function<void(ServeOptions&)>& configure = {}) {
    options.artifact_path = drelix::testing::cached_test_model(model).string();
    options.host = "127.0.0.1";
    options.port = 0;
    options.request_log_path = (dir.path() / "requests.jsonl").string();
    options.log_stats_interval_ms = 0;
    options.cuda_graphs = false;
    if (configure) configure(options);
    logger = std::make_shared<spdlog::logger>("real-engine",
                                              std::make_shared<spdlog::sinks::ostream_sink_mt>(console));
    server = std::make_unique<HttpServer>(options, logger);
    if (!server->bind()) throw std::runtime_error("bind failed");
    service = std::make_unique<GenerationService>(options, StartupObserver{});
    server->attach(*service);
    thread_ = std::thread([this] { clean_stop_ = server->listen(); });
  }
  ~RealEngineServer() { stop(); }
  RealEngineServer(const RealEngineServer&) = delete;
  RealEngineServer& operator=(const RealEngineServer&) = delete;

  // Returns once the accept loop has ended and the workers are joined:
  // whether listen reported a clean stop.
  bool stop() {
    if (thread_.joinable()) {
      server->stop();
      thread_.join();
    }
    return clean_stop_;
  }

  int port() const { return server->bound_port(); }
  const std::string& model_id() const { return server->public_model_id(); }

  // The request log's records of one event (every record when empty).
  std::vector<nlohmann::json> records(const std::string& event = "") const {
    std::vector<nlohmann::json> out;
    std::ifstream in(options.request_log_path);
    for (std::string line; std::getline(in, line);) {
      nlohmann::json record = artifact::parse_json(line, "request log record");
      if (event.empty() || record["event"] == event) out.push_back(std::move(record));
    }
    return out;
  }

  drelix::testing::TempDir dir;
  ServeOptions options;
  std::ostringstream console;
  std::shared_ptr<spdlog::logger> logger;
  std::unique_ptr<HttpServer> server;
  std::unique_ptr<GenerationService> service;

 private:
  std::thread thread_;
  bool clean_stop_ = false;
};

}  // namespace drelix::serve
