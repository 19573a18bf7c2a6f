// The server-sent events of a streamed OpenAI Responses request. One
// ResponsesEventStream per request turns the start, each reasoning or answer
// text piece, the final outcome and a failure into numbered events, each
// returned as a complete SSE frame; it tracks the open output items and
// renders the final response object with the ids the events used, so that a
// client that accumulates the events by output and content index rebuilds
// exactly the final object. No I/O, no locks: used only by the HTTP worker
// that runs the request's stream pump.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "serve/api_error.h"
#include "serve/responses_render.h"

namespace drelix::serve {

struct ResponsesFinishResult {
  RenderedResponse rendered;
  std::vector<std::string> frames;
};

// "event: <type>\ndata: <compact JSON>\n\n"; the object must carry a string
// "type".
std::string responses_sse_event(const SortedJson& event);

class ResponsesEventStream {
 public:
  ResponsesEventStream(std::string response_id, std::int64_t created_at, OpenAIResponsesRequest request,
                       ResponseSamplingEcho sampling);
  ~ResponsesEventStream();
  ResponsesEventStream(ResponsesEventStream&&) noexcept;
  ResponsesEventStream& operator=(ResponsesEventStream&&) noexcept;

  // response.created and response.in_progress.
  std::vector<std::string> created();
  std::vector<std::string> reasoning_text_delta(const std::string& text);
  std::vector<std::string> output_text_delta(const std::string& text);
  // Closes the open items, announces the rest and renders the final object.
  ResponsesFinishResult finish(const GenerationOutcome& outcome);
  // response.completed / response.incomplete / response.failed with the
  // final object.
  std::string terminal(const SortedJson& final_response);
  // response.failed carrying a failed snapshot.
  std::string failed(const ApiError& error);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace drelix::serve
