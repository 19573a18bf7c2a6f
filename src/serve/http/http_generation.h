// The state and helpers shared by the generation route handlers (Chat
// Completions, Messages, Responses): the shared state of one streamed
// response, the releaser of its content provider, the figures of a prepared
// request that its summary reports, and the preparation cancellation check.
// A streamed response's state is owned jointly by its content provider and
// its releaser and used only on the HTTP worker that writes the response;
// `started` is the only field two callers may race on.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <string>

#include "serve/generation_service.h"
#include "serve/http/http_server.h"
#include "serve/http/http_stored_responses.h"
#include "serve/request_records.h"
#include "serve/responses_stream.h"

namespace drelix::serve {

inline constexpr std::chrono::nanoseconds kStreamHeartbeat = std::chrono::seconds(5);

// One streamed Chat Completions or Messages response.
struct HttpGenerationStream {
  explicit HttpGenerationStream(PreparedRequest prepared_request) : prepared(std::move(prepared_request)) {}
  PreparedRequest prepared;
  bool disconnected = false;  // the stream's SseWriter flag; also set by the releaser
  std::atomic<bool> started{false};
};

// One streamed Responses response.
struct StreamingResponse {
  StreamingResponse(PreparedRequest prepared_request, ResponseStoreContext context)
      : prepared(std::move(prepared_request)), store_context(std::move(context)) {}
  PreparedRequest prepared;
  ResponseStoreContext store_context;
  std::unique_ptr<ResponsesEventStream> events;
  bool disconnected = false;
  std::atomic<bool> started{false};
};

// The content-provider releaser: marks the stream gone and, unless the
// response ended successfully after its pump had started, records a client
// disconnect (which changes nothing once the request has ended).
template <typename Stream>
void release_stream(Stream& stream, HttpServer::RequestLifecycle& lifecycle, bool success) {
  stream.disconnected = true;
  if (!(success && stream.started.load()))
    lifecycle.fail(client_disconnected_failure(RequestStage::Transport));
}

RequestPreparationFacts preparation_facts(const PreparedRequest& prepared);

// Asks whether the client has closed the connection whose request the
// calling worker is serving (a non-blocking probe of its socket). Empty
// outside a served request. Valid only while that request is served, on
// its worker.
CancellationCheck connection_closed_check(const httplib::Request& request);

// The exception's message, "Unknown exception" when it has none.
std::string exception_message(const std::exception& error);

inline GenerationConsumerMode consumer_mode(bool stream) {
  return stream ? GenerationConsumerMode::Streaming : GenerationConsumerMode::Buffered;
}

}  // namespace drelix::serve
