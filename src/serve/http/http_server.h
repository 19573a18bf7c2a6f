// HttpServer: drelix-serve's HTTP front end. It owns the HTTP library's
// server, the stored responses, the JSON-lines request log and the statistics
// thread; it installs the pre-routing (Host check on a loopback server,
// request ids, API key), error and exception handlers, the CORS answers and
// the routes, serves the web UI
// directory (when configured) as static files at "/", and observes every
// generation request from start to end.
//
// Threads: construction, bind, attach and listen run on the start-up thread;
// the connection intake (HttpConnectionQueue) reads each request whole, then
// route handlers run on the HTTP worker pool (one worker per admitted
// request and one more), beside which one worker is kept for the
// informational routes; a stop lets the workers write every answer in
// hand before listen returns; the statistics thread samples
// the engine. Options, the public model id and the attached engine are
// written before listen and only read afterwards. Locks: response_store_ and
// request_log_ lock themselves; stats_mutex_ guards stats_stop_ only.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "product/request_log.h"
#include "runtime/engine/engine.h"
#include "serve/generation_outcome.h"
#include "serve/http/http_lib_server.h"
#include "serve/http/http_parse_budget.h"
#include "serve/http/http_request_frame.h"
#include "serve/request_records.h"
#include "serve/response_store_bounded.h"
#include "serve/serve_options.h"

namespace spdlog {
class logger;
}

namespace drelix::serve {

class GenerationService;

// Whether a request is for an informational route (health, models, props):
// a cheap answer, served by the worker kept for such requests so that it
// keeps coming while every other worker waits on slow work (media fetches,
// generations). Thread-safe.
bool is_informational_request(const RequestLine& line);

class HttpServer {
 public:
  // One generation request from its start to its single end. Shared by the
  // handler and the streaming callbacks; `complete` and `fail` may race, and
  // exactly one of them reports.
  class RequestLifecycle {
   public:
    RequestLifecycle(HttpServer* server, RequestSummary summary)
        : server_(server), summary_(std::move(summary)) {}

    // End as done (the first end wins; later calls do nothing).
    void complete(const GenerationOutcome& outcome);
    // End as failed (the first end wins).
    void fail(const RequestFailure& failure);
    // A failure of the response after the fact; never ends the request.
    void response_failed(const RequestFailure& failure);

    const RequestSummary& summary() const { return summary_; }

   private:
    HttpServer* server_;
    RequestSummary summary_;
    std::atomic<std::uint8_t> state_{0};  // 0 open, 1 done, 2 failed
  };

  // Throws what the request log and the response store throw.
  HttpServer(ServeOptions options, std::shared_ptr<spdlog::logger> logger);
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  ~HttpServer();

  // Binds --host:--port; false when the library cannot. A port of 0 (only
  // reachable programmatically) binds an ephemeral port, see bound_port.
  bool bind();
  int bound_port() const { return bound_port_; }

  // Connects the generation service and the engine it owns, resolves the
  // public model id and writes the server_start record. `service` may be
  // null where only the engine is served. std::logic_error when attached
  // already or when no model id can be resolved.
  void attach(GenerationService* service, Engine& engine);
  // Attaches the service and the engine it owns.
  void attach(GenerationService& service);

  // Runs the accept loop until stop(); starts and always joins the
  // statistics thread. std::logic_error before attach.
  bool listen();
  // Stops the accept loop, also before it has started; any thread and the
  // signal path.
  void stop();

  // Observation of generation requests (used by the generation handlers).
  std::shared_ptr<RequestLifecycle> begin_request(RequestSummary summary);
  void report_rejected(const RejectedRequestSummary& summary);
  // The next generation request number: 1, 2, ...
  std::uint64_t next_request_sequence() { return ++request_sequence_; }

  const ServeOptions& options() const { return options_; }
  const std::string& public_model_id() const { return public_model_id_; }
  ResponseStore& response_store() { return response_store_; }
  // The memory budget of requests being parsed and prepared.
  RequestMemoryBudget& request_memory() { return request_memory_; }
  GenerationService* service() const { return service_; }
  // std::logic_error when no service is attached.
  GenerationService& generation_service() const;
  Engine* engine() const { return engine_; }

 private:
  void register_routes();
  // The web UI: reads index.html and mounts the directory at "/"; throws
  // std::runtime_error when the directory has no index.html or cannot be
  // mounted. register_mime_types sets the web UI's content types.
  void mount_webui(const std::string& dir);
  void register_mime_types();
  // Refuses (404) a static request whose file resolves outside the web UI
  // directory; Unhandled otherwise.
  httplib::Server::HandlerResponse confine_webui_file(const httplib::Request& request,
                                                      httplib::Response& response);

  httplib::Server::HandlerResponse authorize(const httplib::Request& request, httplib::Response& response);
  void handle_preflight(const httplib::Request& request, httplib::Response& response);
  httplib::Server::HandlerResponse handle_error(const httplib::Request& request, httplib::Response& response);
  void render_transport_error(const httplib::Request& request, httplib::Response& response);
  void handle_exception(const httplib::Request& request, httplib::Response& response,
                        std::exception_ptr error);

  void handle_health(const httplib::Request& request, httplib::Response& response);
  void handle_models(const httplib::Request& request, httplib::Response& response);
  void handle_model(const httplib::Request& request, httplib::Response& response);
  void handle_props(const httplib::Request& request, httplib::Response& response);

  // The generation routes; every outcome is written into the response.
  void handle_chat_completions(const httplib::Request& request, httplib::Response& response);
  void handle_messages(const httplib::Request& request, httplib::Response& response);
  void handle_count_tokens(const httplib::Request& request, httplib::Response& response);
  void handle_responses(const httplib::Request& request, httplib::Response& response);
  void handle_response_input_tokens(const httplib::Request& request, httplib::Response& response);
  std::uint32_t default_max_tokens() const;

  void handle_response_compact(const httplib::Request& request, httplib::Response& response);
  void handle_response_cancel(const httplib::Request& request, httplib::Response& response);
  void handle_response_input_items(const httplib::Request& request, httplib::Response& response);
  void handle_response_get(const httplib::Request& request, httplib::Response& response);
  void handle_response_delete(const httplib::Request& request, httplib::Response& response);

  void log_stats_loop(EngineRuntimeStatistics previous, std::chrono::steady_clock::time_point last);
  void stop_stats_thread();

  GenerationService* service_ = nullptr;
  Engine* engine_ = nullptr;
  ServeOptions options_;
  RequestMemoryBudget request_memory_;
  std::string public_model_id_;
  std::shared_ptr<spdlog::logger> logger_;
  ResponseStore response_store_;
  std::shared_ptr<spdlog::logger> console_;
  RequestLog request_log_;
  HttpLibServer server_;
  bool webui_index_loaded_ = false;
  std::string webui_index_html_;
  std::filesystem::path webui_root_;  // canonical; empty without a web UI
  int bound_port_ = 0;
  std::atomic<std::uint64_t> request_sequence_{0};
  std::mutex stats_mutex_;
  std::condition_variable stats_cv_;
  std::thread stats_thread_;
  bool stats_stop_ = false;  // guarded by stats_mutex_
};

}  // namespace drelix::serve
