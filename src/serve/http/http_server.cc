/*
 * Builds the server from its options and runs it: the constructor derives the connection limits,
 * installs the hooks and registers the routes, and listen then serves until stop. listen needs a
 * successful bind and an attach before it, and throws without the attach. A request passes the
 * host and key checks, the body framing check and the web UI confinement before it reaches a
 * route, and routed POST and DELETE bodies are read under one size limit. Error statuses go
 * through handle_error, which may answer with the web UI index or supply a missing error body.
 */
#include "serve/http/http_server.h"

#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/process.h"
#include "serve/http/http_body.h"
#include "serve/http/http_errors.h"
#include "serve/http/http_host_check.h"
#include "serve/webui/webui_static.h"

namespace drelix::serve {
namespace {

using HandlerResponse = httplib::Server::HandlerResponse;

// A body of exactly 262144 bytes already counts as large; smaller ones skip the heap release after
// their handler.
constexpr std::uint64_t kTrimAfterBodyBytes = 256 * 1024;

// The default preflight answer; handle_preflight replaces it when the browser names the headers it
// wants.
constexpr const char* kAllowHeaders =
    "Authorization, Content-Type, X-API-Key, anthropic-version, anthropic-beta, anthropic-user-profile-id";

// Every route runs on max_concurrency + max_pending_requests + 1 workers:
// one per admitted request and one more, so that a request past the
// admission limit reaches the service and is refused at once (429), and a
// token count (which takes no slot) is served beside the admitted requests;
// as many ready requests may queue for them. Beside that pool one more
// worker is kept for the informational routes, so that they are served
// while every other worker is held by slow work (media fetches, waits for
// the parse budget).
ConnectionLimits connection_limits(const ServeOptions& options) {
  // With 4 running and 16 pending requests admitted is 20, which gives 22 threads (20 for admitted
  // requests, 1 spare, 1 reserved) and a queue of 20.
  const std::size_t admitted = static_cast<std::size_t>(options.max_concurrency) +
                               static_cast<std::size_t>(options.max_pending_requests);
  ConnectionLimits limits;
  limits.frame.max_body_bytes = options.max_request_bytes;
  limits.workers.base_threads = admitted + 2;
  limits.workers.max_threads = admitted + 2;
  limits.workers.max_queued = admitted;
  limits.workers.idle_timeout = std::chrono::seconds(3);
  limits.workers.reserved_threads = 1;
  // Two bodies at the payload limit may be arriving at once (each holds at
  // most one body's share); bodies of up to 256 KiB never wait for a share.
  limits.max_buffered_bytes = 2 * options.max_request_bytes;
  // Waiting connections keep half of the process's descriptors at most.
  rlimit files{};
  // If the limit is unknown or infinite, the default maximum stays. Otherwise a soft limit of 1024
  // gives 512, unless the default is lower, and a limit of 100 gives 64 rather than 50. std::clamp
  // requires that the default is itself at least 64.
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    limits.max_waiting_connections = std::clamp<std::size_t>(static_cast<std::size_t>(files.rlim_cur / 2), 64,
                                                             limits.max_waiting_connections);
  }
  return limits;
}

}  // namespace

bool is_informational_request(const RequestLine& line) {
  if (line.method != "GET" && line.method != "HEAD") return false;
  // Without a '?' find returns npos and the whole target is kept; "/props?x=1" compares as
  // "/props".
  const std::string_view path = line.target.substr(0, line.target.find('?'));
  // The prefix is 11 characters long, so the size test demands a model id after it, as the "(.+)"
  // of the route does.
  return path == "/health" || path == "/v1/models" || path == "/props" ||
         (path.size() > 11 && path.substr(0, 11) == "/v1/models/");
}

// Members are initialised in declaration order, so options_ and logger_ must stay declared ahead
// of the members built from them; the parameters have been moved from by then.
HttpServer::HttpServer(ServeOptions options, std::shared_ptr<spdlog::logger> logger)
    : options_(std::move(options)),
      request_memory_(options_.request_memory_bytes, kRequestMemoryWait),
      logger_(std::move(logger)),
      response_store_(options_.response_store_max_records, options_.response_store_max_bytes),
      console_(logger_),
      request_log_(options_.request_log_path, options_.artifact_path, logger_),
      server_(connection_limits(options_), is_informational_request) {
  // SO_REUSEADDR lets a restarted server bind its port while connections of the previous run
  // linger in TIME_WAIT.
  server_.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes), sizeof(yes));
  });
  server_.set_payload_max_length(static_cast<std::size_t>(options_.max_request_bytes));
  register_routes();
  // mount_webui may throw out of the constructor; no statistics thread runs yet, so there is
  // nothing to join.
  if (!options_.webui_dir.empty()) {
    mount_webui(options_.webui_dir);
    register_mime_types();
  }
}

// Destroying a joinable std::thread terminates the process. After a finished listen the thread is
// already joined and this does nothing.
HttpServer::~HttpServer() { stop_stats_thread(); }

void HttpServer::register_routes() {
  // Naming the HandlerWithResponse type selects the overload whose handler returns a
  // HandlerResponse.
  server_.set_error_handler(httplib::Server::HandlerWithResponse(
      [this](const httplib::Request& request, httplib::Response& response) {
        return handle_error(request, response);
      }));
  if (options_.cors) {
    server_.set_default_headers({{"Access-Control-Allow-Origin", "*"},
                                 {"Access-Control-Expose-Headers", "x-request-id, request-id"},
                                 {"Access-Control-Allow-Headers", kAllowHeaders},
                                 {"Access-Control-Allow-Methods", "GET, POST, DELETE, OPTIONS"}});
    server_.Options(".*", [this](const httplib::Request& request, httplib::Response& response) {
      handle_preflight(request, response);
    });
  }
  server_.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
    // Runs first so that a refused request gets no further, and so that the refusals below it
    // already have a request id.
    if (authorize(request, response) == HandlerResponse::Handled) return HandlerResponse::Handled;
    // Only POST and DELETE read their bodies through a bounded reader.
    if (request.method != "POST" && request.method != "DELETE" && has_unbounded_body(request)) {
      // render_transport_error has no text for 400, so it adds no body to this answer.
      response.status = 400;
      return HandlerResponse::Handled;
    }
    return confine_webui_file(request, response);
  });
  server_.set_exception_handler(
      [this](const httplib::Request& request, httplib::Response& response, std::exception_ptr error) {
        handle_exception(request, response, std::move(error));
      });

  using Member = void (HttpServer::*)(const httplib::Request&, httplib::Response&);
  // Turns a member function into a library handler. The member pointer is captured by value
  // because the handler runs long after register_routes has returned.
  const auto route = [this](Member member) {
    return [this, member](const httplib::Request& request, httplib::Response& response) {
      (this->*member)(request, response);
    };
  };
  // Routes that may receive a body read it through the bounded reader; the
  // catch-alls give unrouted POST and DELETE requests the same bound.
  const std::uint64_t body_limit = options_.max_request_bytes;
  const auto with_body = [this, body_limit](Member member) {
    return [this, member, body_limit](const httplib::Request& request, httplib::Response& response,
                                      const httplib::ContentReader& reader) {
      std::string body;
      // On a failed read the member is not called and the response stays as read_bounded_body left
      // it.
      if (read_bounded_body(request, reader, body_limit, body, response) != BodyRead::Complete) return;
      // The library passes the request as const, so the handler gets a copy. The body is moved in
      // after the copy, which keeps a large body from being duplicated.
      httplib::Request with_content = request;
      with_content.body = std::move(body);
      const bool large = with_content.body.size() >= kTrimAfterBodyBytes;
      (this->*member)(with_content, response);
      // The request record the handler built from a large body is gone:
      // its worker's heap arena gives the memory back (see
      // kTrimAfterShareBytes).
      if (large) platform::release_free_heap();
    };
  };
  // Reads the body before answering, and sets 404 only after a complete read, so that a status
  // from a failed read is not overwritten.
  const auto unrouted = [body_limit](const httplib::Request& request, httplib::Response& response,
                                     const httplib::ContentReader& reader) {
    std::string body;
    if (read_bounded_body(request, reader, body_limit, body, response) == BodyRead::Complete)
      response.status = 404;
  };
  server_.Get("/health", route(&HttpServer::handle_health));
  server_.Get("/v1/models", route(&HttpServer::handle_models));
  // "(.+)" also matches slashes, so a model id such as "org/name" arrives whole.
  server_.Get("/v1/models/(.+)", route(&HttpServer::handle_model));
  server_.Get("/props", route(&HttpServer::handle_props));
  server_.Post("/v1/chat/completions", with_body(&HttpServer::handle_chat_completions));
  server_.Post("/v1/responses", with_body(&HttpServer::handle_responses));
  server_.Post("/v1/responses/input_tokens", with_body(&HttpServer::handle_response_input_tokens));
  server_.Post("/v1/responses/compact", with_body(&HttpServer::handle_response_compact));
  server_.Post("/v1/responses/([^/]+)/cancel", with_body(&HttpServer::handle_response_cancel));
  server_.Get("/v1/responses/([^/]+)/input_items", route(&HttpServer::handle_response_input_items));
  // "[^/]+" stops at a slash, so this pattern cannot take the input_items path.
  server_.Get("/v1/responses/([^/]+)", route(&HttpServer::handle_response_get));
  server_.Delete("/v1/responses/([^/]+)", with_body(&HttpServer::handle_response_delete));
  server_.Post("/v1/messages/count_tokens", with_body(&HttpServer::handle_count_tokens));
  server_.Post("/v1/messages", with_body(&HttpServer::handle_messages));
  // Handlers are tried in the order of registration and the first match wins: these two must stay
  // last or they would hide the POST and DELETE routes.
  server_.Post(".*", unrouted);
  server_.Delete(".*", unrouted);
}

bool HttpServer::bind() {
  if (options_.port == 0) {
    bound_port_ = server_.bind_to_any_port(options_.host);
  } else if (server_.bind_to_port(options_.host, options_.port)) {
    bound_port_ = options_.port;
  }
  // bound_port_ starts at 0 and keeps that value when a fixed port cannot be bound, while
  // bind_to_any_port reports failure as a negative number; one test covers both.
  if (bound_port_ <= 0) return false;
  server_.raise_backlog();
  return true;
}

void HttpServer::attach(GenerationService* service, Engine& engine) {
  if (engine_ != nullptr) throw std::logic_error("HTTP generation service is already attached");
  const ModelInfo model = engine.model_info();
  // Resolved before engine_ is set: if this throws, the server still counts as unattached and
  // listen refuses to run.
  public_model_id_ = resolve_public_model_id(options_, model.name);
  service_ = service;
  engine_ = &engine;
  request_log_.record_server_start(options_, engine, engine.sampling_defaults(), public_model_id_, model,
                                   engine.statistics());
}

bool HttpServer::listen() {
  if (engine_ == nullptr) throw std::logic_error("HTTP generation service is not attached");
  if (public_model_id_.empty()) throw std::logic_error("HTTP public model id is not resolved");
  // An interval of 0 turns the statistics thread off.
  if (options_.log_stats_interval_ms != 0) {
    {
      // stop_stats_thread leaves the flag true, so it is cleared before a new thread can read it.
      std::lock_guard<std::mutex> lock(stats_mutex_);
      stats_stop_ = false;
    }
    // The first interval counts from here, not from whenever the thread
    // first runs: activity in between belongs to the first sample.
    stats_thread_ =
        std::thread([this, previous = engine_->runtime_statistics(),
                     last = std::chrono::steady_clock::now()] { log_stats_loop(previous, last); });
  }
  bool result = false;
  try {
    result = server_.listen_after_bind();
  } catch (...) {
    // Without this the thread would go on sampling the engine after listen had failed.
    stop_stats_thread();
    throw;
  }
  // Joined after serving has ended, so the thread's last sample includes the final requests.
  stop_stats_thread();
  return result;
}

// Joining the statistics thread is left to listen, so a caller of stop does not wait for it.
void HttpServer::stop() { server_.stop_listening(); }

HandlerResponse HttpServer::authorize(const httplib::Request& request, httplib::Response& response) {
  assign_request_id(request, response);
  // Applies to every path and method, also when no API key is configured.
  if (!host_header_allowed(header_value(request.headers, "Host"), options_.host)) {
    write_error_by_family(request, response,
                          ApiError{403, "invalid_request_error",
                                   "the Host header does not name this server, which listens on a loopback "
                                   "address",
                                   "", "host_not_allowed"});
    return HandlerResponse::Handled;
  }
  if (options_.api_key.empty()) return HandlerResponse::Unhandled;
  // Browsers send CORS preflights without credentials, so demanding a key here would block every
  // cross-origin client that needs one.
  if (request.method == "OPTIONS") return HandlerResponse::Unhandled;
  if (!is_protected_path(request.path)) return HandlerResponse::Unhandled;
  // Both checks always run so the answer time does not tell which one failed.
  const bool bearer = parse_bearer_token(header_value(request.headers, "Authorization"), options_.api_key);
  const bool api_key = constant_time_equal(header_value(request.headers, "x-api-key"), options_.api_key);
  if (bearer || api_key) return HandlerResponse::Unhandled;
  write_error_by_family(
      request, response,
      ApiError{401, "invalid_request_error", "missing or invalid API key", "", "invalid_api_key"});
  return HandlerResponse::Handled;
}

void HttpServer::handle_preflight(const httplib::Request& request, httplib::Response& response) {
  response.status = 204;
  const std::string requested = header_value(request.headers, "Access-Control-Request-Headers");
  // With nothing requested, the default header list stands.
  if (requested.empty()) return;
  const std::string joined = merge_requested_headers(requested);
  if (joined.empty()) return;
  const auto it = response.headers.find("Access-Control-Allow-Headers");
  // The library keeps headers in a multimap and set_header adds an entry, so the default is
  // changed in place to avoid sending the header twice.
  if (it != response.headers.end()) {
    it->second = joined;
  } else {
    response.set_header("Access-Control-Allow-Headers", joined);
  }
}

HandlerResponse HttpServer::handle_error(const httplib::Request& request, httplib::Response& response) {
  // Lets the web UI answer page paths that match neither a file nor a route; other methods and
  // statuses get the transport error.
  if (webui_index_loaded_ && response.status == 404 &&
      (request.method == "GET" || request.method == "HEAD") && is_webui_route(request.path)) {
    response.set_content(webui_index_html_, "text/html");
    return HandlerResponse::Handled;
  }
  render_transport_error(request, response);
  return HandlerResponse::Handled;
}

void HttpServer::render_transport_error(const httplib::Request& request, httplib::Response& response) {
  // An error found before the pre-routing handler ran has not been through authorize and has no id
  // yet.
  assign_request_id(request, response);
  // A handler that wrote its own error body keeps it.
  if (!response.body.empty()) return;
  if (response.status == 413) {
    write_error_by_family(request, response,
                          ApiError{413, "invalid_request_error",
                                   "request body exceeds the configured payload limit of " +
                                       std::to_string(options_.max_request_bytes) + " bytes",
                                   "", "request_too_large"});
    return;
  }
  // Other 404 answers are left without a body here.
  if (response.status == 404 && is_anthropic_path(request.path)) {
    write_error_by_family(request, response,
                          ApiError{404, "invalid_request_error", "requested Anthropic resource was not found",
                                   "", "not_found"});
  }
}

void HttpServer::handle_exception(const httplib::Request& request, httplib::Response& response,
                                  std::exception_ptr error) {
  write_exception_response(request, response, std::move(error), console_);
}

}  // namespace drelix::serve
