// The transport shared by the generation endpoints: the JSON request body,
// JSON answers that keep the request's admission token alive until the HTTP
// library is done with the response, the server-sent-events headers, and
// SseWriter, which writes finished event frames into a streamed response,
// sends heartbeats on silence and notices a client that went away. A writer
// lives on the one HTTP worker that runs its stream; nothing here locks.
#pragma once

#include <httplib.h>

#include <chrono>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "serve/api_error.h"
#include "serve/generation_request.h"
#include "serve/http/http_parse_budget.h"
#include "serve/json_text.h"

namespace drelix::serve {

// The admission token of one request, defined by the generation service.
struct RequestLifetime;

// Thrown only by SseWriter when the client is gone.
class ClientDisconnected : public std::exception {
 public:
  const char* what() const noexcept override { return "client disconnected"; }
};

// A frame could not be produced for another reason than a gone client.
class ResponseRenderFailure : public std::runtime_error {
 public:
  explicit ResponseRenderFailure(const std::string& message) : std::runtime_error(message) {}
};

// A parsed request body with its share of the server's request memory
// budget. The share covers the parse and the request's preparation: the
// handler keeps it (see `memory`) until the prompt's tokens exist.
struct ParsedBody {
  RequestMemoryBudget::Share memory;  // declared first: outlives the value
  Json json;
};

// The whole body as one JSON value, depth-limited; any failure is the 400
// "request body is not valid JSON" (or the nesting refusal). The parse
// first takes the body's share of `budget`, waiting for room: the budget's
// 413 or 503 when none comes.
ParsedBody parse_request_json(const httplib::Request& request, RequestMemoryBudget& budget);

// Grows a request's share by what its built request adds to the count taken
// before the parse: its text, and the messages of a stored conversation it
// continues (`stored_messages`). Waits for room: the budget's refusals.
void reserve_preparation(RequestMemoryBudget& budget, RequestMemoryBudget::Share& share,
                         const GenerationRequest& request, std::uint64_t stored_messages = 0);

// Sets the body (content type "application/json") and keeps `lifetime` alive
// until the HTTP library destroys the response. The status is left alone.
void set_json_response(httplib::Response& response, std::string body,
                       std::shared_ptr<RequestLifetime> lifetime);

// Cache-Control: no-cache and X-Accel-Buffering: no.
void set_sse_headers(httplib::Response& response);

// "data: " + the OpenAI error body + "\n\n".
std::string sse_data_frame(const ApiError& error);

// Runs `produce` (a renderer call and its write) and replaces any exception
// other than ClientDisconnected and ResponseRenderFailure by a
// ResponseRenderFailure with the same message.
template <typename Produce>
void render_step(Produce&& produce) {
  try {
    produce();
  } catch (const ClientDisconnected&) {
    throw;
  } catch (const ResponseRenderFailure&) {
    throw;
  } catch (const std::exception& error) {
    throw ResponseRenderFailure(error.what());
  }
}

class SseWriter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr const char* kHeartbeat = ": keep-alive\n\n";

  // `disconnected` is owned by the request's streaming state and outlives
  // the writer. A heartbeat interval of zero or less is
  // std::invalid_argument "SSE heartbeat interval must be positive".
  SseWriter(httplib::DataSink& sink, bool* disconnected, std::chrono::nanoseconds heartbeat_interval,
            Clock::time_point now);

  // Throws ClientDisconnected (without touching the sink once the flag is
  // set) when the frame cannot be delivered.
  void write_frame(const std::string& frame, Clock::time_point now);
  // In order; stops at the first refused frame. An empty list does nothing.
  void write_frames(const std::vector<std::string>& frames, Clock::time_point now);
  // The cancellation check of a streaming generation: true when the client
  // is gone. Sends a heartbeat when the stream was silent for an interval.
  // Never throws for a gone client.
  bool poll(Clock::time_point now);
  bool mark_disconnected();

 private:
  httplib::DataSink& sink_;
  bool* disconnected_;
  std::chrono::nanoseconds heartbeat_interval_;
  Clock::time_point last_write_;
};

}  // namespace drelix::serve
