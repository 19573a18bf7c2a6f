// Test harness of the generation routes: a GenerationService over a scripted
// engine, and optionally a real HttpServer on 127.0.0.1 (ephemeral port) with
// that service attached.
#pragma once

#include <httplib.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "serve/generation_service.h"
#include "serve/http/http_server.h"
#include "support/scripted_engine.h"
#include "support/temp_dir.h"

namespace drelix::serve::gen_test {

using drelix::testing::ScriptedEngine;
using drelix::testing::ScriptedEngineConfig;
using drelix::testing::ScriptedReply;
using drelix::testing::ScriptedRound;

inline ScriptedRound round_of(std::vector<std::string> pieces, std::chrono::milliseconds delay = {}) {
  ScriptedRound round;
  round.pieces = std::move(pieces);
  round.delay = delay;
  return round;
}

// A reply that thinks, then answers "Hello world" and stops.
inline ScriptedReply hello_reply() {
  ScriptedReply reply;
  reply.rounds = {round_of({"Let me", " think"}), round_of({"</think>", "\n\n", "Hello"}),
                  round_of({" world", "<|im_end|>"})};
  return reply;
}

inline ScriptedReply failing_reply(std::exception_ptr error) {
  ScriptedReply reply;
  ScriptedRound round;
  round.error = std::move(error);
  reply.rounds = {round_of({"Let me"}), round};
  return reply;
}

inline ServeOptions base_options(const drelix::testing::TempDir& dir) {
  ServeOptions options;
  options.host = "127.0.0.1";
  options.port = 0;
  options.artifact_path = (dir.path() / "model.drelix").string();
  options.request_log_path = (dir.path() / "requests.jsonl").string();
  options.log_stats_interval_ms = 0;
  return options;
}

inline std::unique_ptr<GenerationService> make_service(const ServeOptions& options,
                                                       std::shared_ptr<ScriptedEngine>* scripted) {
  ScriptedEngineConfig config;
  config.model_info.name = "Qwen3.5-Test";
  config.options.max_context = 4096;
  config.options.max_concurrency = options.max_concurrency;
  config.options.max_pending_requests = options.max_pending_requests;
  config.vocabulary = {"Hello", " world", "Let me", " think", "get_weather", "city"};
  auto created = ScriptedEngine::create(config);
  *scripted = created.second;
  return std::make_unique<GenerationService>(options, std::move(created.first));
}

class ServerHarness {
 public:
  explicit ServerHarness(const std::function<void(ServeOptions&)>& configure = {}) {
    options = base_options(dir);
    if (configure) configure(options);
    service = make_service(options, &scripted);
    logger = std::make_shared<spdlog::logger>("gen-test",
                                              std::make_shared<spdlog::sinks::ostream_sink_mt>(console));
    server = std::make_unique<HttpServer>(options, logger);
    if (!server->bind()) throw std::runtime_error("bind failed");
    server->attach(*service);
    thread_ = std::thread([this] { server->listen(); });
    client = std::make_unique<httplib::Client>("127.0.0.1", server->bound_port());
    client->set_read_timeout(20, 0);
  }
  ~ServerHarness() { stop(); }

  void stop() {
    if (!thread_.joinable()) return;
    do {
      server->stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (client->Get("/health"));
    thread_.join();
  }

  httplib::Result post(const std::string& path, const nlohmann::json& body) {
    return client->Post(path.c_str(), body.dump(), "application/json");
  }

  std::vector<nlohmann::json> records(const std::string& event) const {
    std::vector<nlohmann::json> out;
    std::ifstream in(options.request_log_path);
    for (std::string line; std::getline(in, line);) {
      const auto record = nlohmann::json::parse(line);
      if (record["event"] == event) out.push_back(record);
    }
    return out;
  }

  drelix::testing::TempDir dir;
  ServeOptions options;
  std::ostringstream console;
  std::shared_ptr<spdlog::logger> logger;
  std::shared_ptr<ScriptedEngine> scripted;
  std::unique_ptr<GenerationService> service;
  std::unique_ptr<HttpServer> server;
  std::unique_ptr<httplib::Client> client;

 private:
  std::thread thread_;
};

}  // namespace drelix::serve::gen_test
