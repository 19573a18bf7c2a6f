// POST /v1/chat/completions: the handler and the chat stream pump.
#include <utility>

#include "serve/chat_request.h"
#include "serve/chat_response.h"
#include "serve/chat_stream.h"
#include "serve/error_body.h"
#include "serve/http/http_errors.h"
#include "serve/http/http_generation.h"
#include "serve/http/http_transport.h"

namespace drelix::serve {
namespace {

// Turns one chat completion request into either a single JSON answer or a server-sent event
// stream. The handler parses and checks the body, prepares the generation, opens a lifecycle
// record and then branches on the stream flag. Without streaming it runs the generation itself;
// with streaming it moves the prepared request into shared state and returns, and the HTTP library
// later calls the pump, which runs the generation and writes frames as its events arrive. Failures
// before the lifecycle exists are answered directly, and later ones are also recorded on it.
constexpr const char* kChatRoute = "openai_chat_completions";

// Wraps failures that carry no ApiError of their own, so that JSON answers and stream error frames
// report them alike as status 500.
ApiError internal_error(const std::string& message) {
  return ApiError{500, "internal_error", message, "", ""};
}

// The body of a chat stream's content provider: produces the whole stream on
// its first call.
class ChatStreamPump {
 public:
  ChatStreamPump(HttpServer* server, std::shared_ptr<HttpGenerationStream> stream,
                 std::shared_ptr<OpenAIChatStream> renderer,
                 std::shared_ptr<HttpServer::RequestLifecycle> lifecycle, bool return_progress,
                 bool timings_per_token)
      : server_(server),
        stream_(std::move(stream)),
        renderer_(std::move(renderer)),
        lifecycle_(std::move(lifecycle)),
        return_progress_(return_progress),
        timings_per_token_(timings_per_token) {}

  // Runs on the library's thread after the handler has returned and blocks until the generation
  // ends. Returning true after sink.done() ends the chunked response normally; returning false
  // makes the library abandon it.
  bool operator()(std::size_t /*offset*/, httplib::DataSink& sink) const {
    // The flag lives in the shared stream, not in the pump, so copies of the pump agree on it. A
    // second call finds it true and only closes the sink instead of running the generation again.
    if (stream_->started.exchange(true)) {
      sink.done();
      return true;
    }
    using Clock = SseWriter::Clock;
    SseWriter writer(sink, &stream_->disconnected, kStreamHeartbeat, Clock::now());
    // The frame is produced inside render_step together with its write, so the callbacks below
    // need no error handling of their own: what they throw surfaces in the catch clauses around
    // run().
    const auto write_step = [&writer](auto&& produce) {
      render_step([&] { writer.write_frame(produce(), Clock::now()); });
    };
    // The opening frame goes out before the generation starts, so a client that is already gone
    // costs no generation run.
    try {
      write_step([&] { return renderer_->start(); });
    } catch (const ClientDisconnected&) {
      lifecycle_->fail(client_disconnected_failure(RequestStage::Transport));
      return false;
    } catch (const ResponseRenderFailure& error) {
      lifecycle_->fail(internal_failure(RequestStage::ResponseRendering, exception_message(error)));
      return write_error_frame(writer, sink, internal_error(exception_message(error)));
    }

    StreamSink events;
    // The renderer must learn of the start before it is asked for the initial progress frame.
    events.on_start = [&](const GenerationStart& start) {
      render_step([&] { renderer_->on_generation_start(start); });
      if (return_progress_) write_step([&] { return renderer_->initial_progress(); });
    };
    if (return_progress_) {
      events.on_progress = [&](const PromptProgress& progress) {
        write_step([&] { return renderer_->prompt_progress(progress); });
      };
    }
    if (timings_per_token_) {
      // Only updates the renderer and writes no frame of its own.
      events.on_timing = [&](const GenerationTimingObservation& timing) {
        render_step([&] { renderer_->on_timing(timing); });
      };
    }
    events.on_content = [&](const std::string& text) {
      write_step([&] { return renderer_->content_delta(text); });
    };
    events.on_reasoning = [&](const std::string& text) {
      write_step([&] { return renderer_->reasoning_delta(text); });
    };
    // This is how a streaming run learns that its client left: the CancellationCheck handed to
    // run() below is empty, and the handler's connection check covers only preparation and
    // unstreamed runs.
    events.is_cancelled = [&writer] { return writer.poll(Clock::now()); };

    GenerationOutcome outcome;
    // The std::exception clause has to stay last, or it would take the more specific failures and
    // report them as plain generation errors. The response head is already out by now, so an error
    // can reach the client only as a frame, not as an HTTP status.
    try {
      outcome = server_->generation_service().run(stream_->prepared, &events, CancellationCheck{});
    } catch (const ClientDisconnected&) {
      lifecycle_->fail(client_disconnected_failure(RequestStage::Transport));
      return false;
    } catch (const ResponseRenderFailure& error) {
      lifecycle_->fail(internal_failure(RequestStage::ResponseRendering, exception_message(error)));
      return write_error_frame(writer, sink, internal_error(exception_message(error)));
    } catch (const ApiException& error) {
      lifecycle_->fail(generation_failure(error.error()));
      return write_error_frame(writer, sink, error.error());
    } catch (const std::exception& error) {
      lifecycle_->fail(internal_failure(RequestStage::Generation, exception_message(error)));
      return write_error_frame(writer, sink, internal_error(exception_message(error)));
    }
    // From here the generation counts as completed, so later trouble is recorded with
    // response_failed() rather than fail().
    lifecycle_->complete(outcome);

    std::vector<std::string> frames;
    try {
      // The closing frames are all rendered before the first is written, so a rendering failure is
      // followed by the error frame alone and not by half an ending.
      frames = renderer_->finish(outcome);
    } catch (const std::exception& error) {
      lifecycle_->response_failed(
          internal_failure(RequestStage::ResponseRendering, exception_message(error)));
      return write_error_frame(writer, sink, internal_error(exception_message(error)));
    }
    try {
      writer.write_frames(frames, Clock::now());
      sink.done();
    } catch (const ClientDisconnected&) {
      lifecycle_->response_failed(client_disconnected_failure(RequestStage::Transport));
      return false;
    }
    return true;
  }

 private:
  // Ends the stream with one error frame; no "data: [DONE]" follows it.
  bool write_error_frame(SseWriter& writer, httplib::DataSink& sink, const ApiError& error) const {
    // The caller has already recorded the original failure; what is recorded here is only that the
    // error frame could not be delivered. True means the stream ended in order, even though it
    // ended with an error.
    try {
      render_step([&] { writer.write_frame(sse_data_frame(error), SseWriter::Clock::now()); });
      sink.done();
      return true;
    } catch (const ClientDisconnected&) {
      lifecycle_->response_failed(client_disconnected_failure(RequestStage::Transport));
    } catch (const ResponseRenderFailure& failure) {
      lifecycle_->response_failed(
          internal_failure(RequestStage::ResponseRendering, exception_message(failure)));
    }
    return false;
  }

  // Not owned: the server must outlive any stream still being pumped. The shared pointers below
  // keep the pump copyable, as the library's std::function needs, with the copies working on the
  // same state.
  HttpServer* server_;
  std::shared_ptr<HttpGenerationStream> stream_;
  std::shared_ptr<OpenAIChatStream> renderer_;
  std::shared_ptr<HttpServer::RequestLifecycle> lifecycle_;
  bool return_progress_;
  bool timings_per_token_;
};

}  // namespace

void HttpServer::handle_chat_completions(const httplib::Request& request, httplib::Response& response) {
  ChatCompletionRequest parsed;
  // The body's share of the request memory, held until the prompt's tokens
  // exist.
  RequestMemoryBudget::Share memory;
  try {
    ParsedBody body = parse_request_json(request, request_memory_);
    // Moved out because the parsed body dies with this try block, while its share must last
    // through preparation.
    memory = std::move(body.memory);
    parsed = parse_chat_completion_request(body.json, default_max_tokens(), public_model_id_);
    check_model_id(parsed.model, public_model_id_);
    reserve_preparation(request_memory_, memory, parsed.request);
  } catch (const ApiException& error) {
    write_openai_error(response, error.error());
    return;
  }

  // Taken only after parsing, so a request refused above uses no sequence number and is not
  // reported as rejected.
  const std::uint64_t sequence = next_request_sequence();
  const RequestDescriptor facts{parsed.model, parsed.stream, parsed.max_output_tokens_from_client, false};
  GenerationObservationOptions observations;
  observations.generation_start = true;
  // Per-token timings and progress have no place in a single JSON answer: with stream false and
  // timings_per_token true, this stays false.
  observations.timing = parsed.stream && parsed.timings_per_token;
  observations.prompt_progress = parsed.stream && parsed.return_progress;
  const CancellationCheck cancelled = connection_closed_check(request);

  PreparedRequest prepared;
  try {
    prepared = generation_service().prepare(parsed.request, consumer_mode(parsed.stream), observations,
                                            cancelled, ContextCacheHints{});
    // Replacing the share here, rather than leaving it to the end of the function, keeps an
    // unstreamed generation from holding it throughout. On the error paths it goes when the
    // function returns.
    memory = RequestMemoryBudget::Share();
  } catch (const ApiException& error) {
    report_rejected(
        make_rejected_request_summary(sequence, kChatRoute, parsed.request, facts, error.error()));
    write_openai_error(response, error.error());
    return;
  } catch (const std::exception& error) {
    const ApiError failure = internal_error(error.what());
    report_rejected(make_rejected_request_summary(sequence, kChatRoute, parsed.request, facts, failure));
    write_openai_error(response, failure);
    return;
  }

  const ChatCompletionIdentity identity = make_chat_completion_identity(parsed.model);
  // Needs the facts of the prepared request, so it comes after prepare() and before the streaming
  // branch moves that request away. Failures from here on go to this record instead of
  // report_rejected().
  const std::shared_ptr<RequestLifecycle> lifecycle = begin_request(
      make_request_summary(sequence, kChatRoute, parsed.request, facts, preparation_facts(prepared)));

  if (!parsed.stream) {
    GenerationOutcome outcome;
    try {
      // No event sink is passed, so a closed connection is noticed through the cancellation check.
      outcome = generation_service().run(prepared, nullptr, cancelled);
    } catch (const ApiException& error) {
      lifecycle->fail(generation_failure(error.error()));
      write_openai_error(response, error.error());
      return;
    } catch (const std::exception& error) {
      lifecycle->fail(internal_failure(RequestStage::Generation, error.what()));
      write_openai_error(response, internal_error(error.what()));
      return;
    }
    // Recorded before rendering, so that a failure to build the JSON counts against the response
    // and not against the generation.
    lifecycle->complete(outcome);
    try {
      set_json_response(response, render_chat_completion(identity, outcome), prepared.lifetime);
    } catch (const std::exception& error) {
      lifecycle->response_failed(internal_failure(RequestStage::ResponseRendering, error.what()));
      write_openai_error(response, internal_error(error.what()));
    }
    return;
  }

  try {
    // The provider outlives this call, so it may not refer to locals: the prepared request moves
    // into shared ownership, and the flags are copied into the pump.
    auto stream = std::make_shared<HttpGenerationStream>(std::move(prepared));
    auto renderer = std::make_shared<OpenAIChatStream>(identity, parsed.include_usage,
                                                       parsed.timings_per_token, parsed.return_progress);
    set_sse_headers(response);
    // This only registers the pump; no generation has run when the handler returns. The release
    // callback holds the stream and the lifecycle itself, so both are still alive when the library
    // reports whether the response succeeded.
    response.set_chunked_content_provider(
        "text/event-stream",
        ChatStreamPump(this, stream, renderer, lifecycle, parsed.return_progress, parsed.timings_per_token),
        [stream, lifecycle](bool success) { release_stream(*stream, *lifecycle, success); });
  } catch (const std::exception& error) {
    lifecycle->fail(internal_failure(RequestStage::ResponseRendering, error.what()));
    write_openai_error(response, internal_error(error.what()));
  }
}

}  // namespace drelix::serve
