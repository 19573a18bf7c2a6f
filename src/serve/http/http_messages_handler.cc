// POST /v1/messages and POST /v1/messages/count_tokens: the handlers and the
// Messages stream pump.
#include <utility>

#include "product/request_lines.h"
#include "serve/anthropic_request.h"
#include "serve/anthropic_response.h"
#include "serve/anthropic_stream.h"
#include "serve/error_body.h"
#include "serve/http/http_errors.h"
#include "serve/http/http_generation.h"
#include "serve/http/http_transport.h"
#include "serve/identifiers.h"

namespace drelix::serve {
namespace {

// These match what route_name returns for the same paths; change both together so that logs and
// summaries keep one name per route.
constexpr const char* kMessagesRoute = "anthropic_messages";
constexpr const char* kCountTokensRoute = "anthropic_count_tokens";

// A 500 error; the Anthropic mapping gives it the type "api_error".
ApiError server_fault(const std::string& message) { return ApiError{500, "internal_error", message, "", ""}; }

// Runs the generation from inside the response's content provider and writes its events as they
// arrive. One call produces the whole stream. The shared pointers keep the stream state, renderer
// and lifecycle alive after the handler has returned, and the releaser holds the same stream and
// lifecycle.
class MessagesStreamPump {
 public:
  MessagesStreamPump(HttpServer* server, std::shared_ptr<HttpGenerationStream> stream,
                     std::shared_ptr<AnthropicMessagesStream> renderer,
                     std::shared_ptr<HttpServer::RequestLifecycle> lifecycle)
      : server_(server),
        stream_(std::move(stream)),
        renderer_(std::move(renderer)),
        lifecycle_(std::move(lifecycle)) {}

  bool operator()(std::size_t /*offset*/, httplib::DataSink& sink) const {
    // exchange returns the earlier value, so a repeated call closes the body instead of running
    // the generation a second time. The releaser also reads this flag: a success without a started
    // pump counts as a disconnect.
    if (stream_->started.exchange(true)) {
      sink.done();
      return true;
    }
    using Clock = SseWriter::Clock;
    // The writer shares the disconnected flag with the releaser, so both see one state for the
    // client.
    SseWriter writer(sink, &stream_->disconnected, kStreamHeartbeat, Clock::now());
    // produce() is called inside the lambda, not before it, so that rendering as well as writing
    // happens under render_step.
    const auto frames_step = [&writer](auto&& produce) {
      render_step([&] { writer.write_frames(produce(), Clock::now()); });
    };

    StreamSink events;
    events.on_start = [&](const GenerationStart& start) {
      frames_step([&] { return renderer_->on_generation_start(start); });
    };
    events.on_content = [&](const std::string& text) {
      frames_step([&] { return renderer_->text_delta(text); });
    };
    events.on_reasoning = [&](const std::string& text) {
      frames_step([&] { return renderer_->thinking_delta(text); });
    };
    // The writer's poll is the cancellation source while streaming, which is why run below
    // receives an empty CancellationCheck.
    events.is_cancelled = [&writer] { return writer.poll(Clock::now()); };

    GenerationOutcome outcome;
    try {
      outcome = server_->generation_service().run(stream_->prepared, &events, CancellationCheck{});
    } catch (const ClientDisconnected&) {
      // No error event is attempted here, since nobody is left to read it; returning false makes
      // the library abandon the response.
      lifecycle_->fail(client_disconnected_failure(RequestStage::Transport));
      return false;
    } catch (const ResponseRenderFailure& error) {
      // This handler and the next must stand before the std::exception one: handlers are tried in
      // order, and the general one would record a rendering fault as a generation fault.
      lifecycle_->fail(internal_failure(RequestStage::ResponseRendering, exception_message(error)));
      return write_error_event(writer, sink, server_fault(exception_message(error)));
    } catch (const ApiException& error) {
      // The converted error goes to both the lifecycle and the client, so the record and the wire
      // agree.
      const ApiError converted = to_anthropic_error(error.error());
      lifecycle_->fail(generation_failure(converted));
      return write_error_event(writer, sink, converted);
    } catch (const std::exception& error) {
      lifecycle_->fail(internal_failure(RequestStage::Generation, exception_message(error)));
      return write_error_event(writer, sink, server_fault(exception_message(error)));
    }
    // The generation is recorded as complete before the closing frames are rendered. From here on
    // a fault concerns the response alone and goes to response_failed instead of fail.
    lifecycle_->complete(outcome);

    Frames frames;
    try {
      frames = renderer_->finish(outcome);
    } catch (const std::exception& error) {
      lifecycle_->response_failed(
          internal_failure(RequestStage::ResponseRendering, exception_message(error)));
      return write_error_event(writer, sink, server_fault(exception_message(error)));
    }
    try {
      writer.write_frames(frames, Clock::now());
      // done() ends the chunked body, so it must follow the last frame.
      sink.done();
    } catch (const ClientDisconnected&) {
      lifecycle_->response_failed(client_disconnected_failure(RequestStage::Transport));
      return false;
    }
    return true;
  }

 private:
  // message_start when the stream has not opened yet, then one error event;
  // no message_stop follows.
  bool write_error_event(SseWriter& writer, httplib::DataSink& sink, const ApiError& error) const {
    try {
      // An error can strike before on_start has fired, for instance while the request still waits
      // to run; the client then needs the opening event before the error event.
      if (!renderer_->started()) {
        render_step([&] { writer.write_frames(renderer_->message_start(), SseWriter::Clock::now()); });
      }
      render_step([&] {
        // The message is passed through with_valid_utf8 because exception text may hold arbitrary
        // bytes, while the event carries JSON.
        writer.write_frame(anthropic_error_event(with_valid_utf8(error), renderer_->identity().request_id),
                           SseWriter::Clock::now());
      });
      sink.done();
      // Returning true after done() reports a properly ended body, so the releaser does not add a
      // disconnect to the failure already recorded.
      return true;
    } catch (const ClientDisconnected&) {
      // The callers have already recorded how the generation ended, so a failure to deliver the
      // error event is noted as a response failure.
      lifecycle_->response_failed(client_disconnected_failure(RequestStage::Transport));
    } catch (const ResponseRenderFailure& failure) {
      lifecycle_->response_failed(
          internal_failure(RequestStage::ResponseRendering, exception_message(failure)));
    }
    return false;
  }

  HttpServer* server_;
  std::shared_ptr<HttpGenerationStream> stream_;
  std::shared_ptr<AnthropicMessagesStream> renderer_;
  std::shared_ptr<HttpServer::RequestLifecycle> lifecycle_;
};

}  // namespace

// Works in stages: parse, prepare, begin the lifecycle, then either run at once or install a
// stream pump. The stage decides how a failure is recorded: before begin_request it is logged or
// reported as rejected, afterwards it goes through the lifecycle.
void HttpServer::handle_messages(const httplib::Request& request, httplib::Response& response) {
  const std::string request_id = make_anthropic_request_id();
  // Set before anything can fail, so error responses carry the id too.
  response.set_header("request-id", request_id);

  AnthropicMessagesRequest parsed;
  // Held until the prompt's tokens exist.
  RequestMemoryBudget::Share memory;
  try {
    ParsedBody body = parse_request_json(request, request_memory_);
    // The share is moved out of the body because the JSON tree dies with this block, while the
    // reservation has to cover preparation as well.
    memory = std::move(body.memory);
    parsed = parse_anthropic_messages_request(body.json, default_max_tokens());
    // Enlarges the share for the preparation work; a refusal arrives as an ApiException and is
    // answered below.
    reserve_preparation(request_memory_, memory, parsed.request);
  } catch (const ApiException& error) {
    write_anthropic_error(response, error.error(), request_id);
    return;
  } catch (const std::exception& error) {
    log_http_failure(console_, kMessagesRoute, internal_failure(RequestStage::Http, error.what()),
                     request_id);
    write_anthropic_error(response, server_fault(error.what()), request_id);
    return;
  }

  // Taken after parsing, so a body that fails to parse uses up no sequence number.
  const std::uint64_t sequence = next_request_sequence();
  const RequestDescriptor facts{parsed.model, parsed.stream, parsed.max_tokens_given, false};
  const CancellationCheck cancelled = connection_closed_check(request);

  PreparedRequest prepared;
  try {
    prepared = generation_service().prepare(parsed.request, consumer_mode(parsed.stream),
                                            GenerationObservationOptions{}, cancelled, ContextCacheHints{});
    // Assigning an empty share returns the reservation now, rather than holding it through the
    // whole generation. On the error paths the destructor returns it.
    memory = RequestMemoryBudget::Share();
  } catch (const ApiException& error) {
    const ApiError converted = to_anthropic_error(error.error());
    report_rejected(
        make_rejected_request_summary(sequence, kMessagesRoute, parsed.request, facts, converted));
    write_anthropic_error(response, converted, request_id);
    return;
  } catch (const std::exception& error) {
    const ApiError failure = server_fault(error.what());
    report_rejected(make_rejected_request_summary(sequence, kMessagesRoute, parsed.request, facts, failure));
    write_anthropic_error(response, failure, request_id);
    return;
  }

  const AnthropicMessageIdentity identity = make_anthropic_message_identity(request_id, parsed.model);
  // Begun after preparation has succeeded, because the summary includes the prepared figures.
  const std::shared_ptr<RequestLifecycle> lifecycle = begin_request(
      make_request_summary(sequence, kMessagesRoute, parsed.request, facts, preparation_facts(prepared)));

  if (!parsed.stream) {
    GenerationOutcome outcome;
    try {
      // No event sink is passed, as the outcome is rendered in one piece; the connection probe
      // takes over the cancellation role that the writer has in a stream.
      outcome = generation_service().run(prepared, nullptr, cancelled);
    } catch (const ApiException& error) {
      const ApiError converted = to_anthropic_error(error.error());
      lifecycle->fail(generation_failure(converted));
      write_anthropic_error(response, converted, request_id);
      return;
    } catch (const std::exception& error) {
      lifecycle->fail(internal_failure(RequestStage::Generation, error.what()));
      write_anthropic_error(response, server_fault(error.what()), request_id);
      return;
    }
    // Completed before rendering, as in the pump: the generation did finish even if its message
    // cannot be rendered.
    lifecycle->complete(outcome);
    try {
      set_json_response(response, render_anthropic_message(identity, outcome), prepared.lifetime);
    } catch (const ApiException& error) {
      const ApiError converted = to_anthropic_error(error.error());
      lifecycle->response_failed(make_request_failure(RequestStage::ResponseRendering, converted));
      write_anthropic_error(response, converted, request_id);
    } catch (const std::exception& error) {
      lifecycle->response_failed(internal_failure(RequestStage::ResponseRendering, error.what()));
      write_anthropic_error(response, server_fault(error.what()), request_id);
    }
    return;
  }

  try {
    // Read before prepared is moved into the stream on the next line.
    const std::int32_t prompt_tokens = static_cast<std::int32_t>(prepared.prompt_tokens);
    auto stream = std::make_shared<HttpGenerationStream>(std::move(prepared));
    auto renderer = std::make_shared<AnthropicMessagesStream>(identity, prompt_tokens);
    set_sse_headers(response);
    // The library calls the provider after this handler returns, so no generation has run yet at
    // this point. The releaser gets its own references and runs even if the pump never started.
    response.set_chunked_content_provider(
        "text/event-stream", MessagesStreamPump(this, stream, renderer, lifecycle),
        [stream, lifecycle](bool success) { release_stream(*stream, *lifecycle, success); });
  } catch (const std::exception& error) {
    // The lifecycle has already begun, so a failure to set up the stream must end it here.
    lifecycle->fail(internal_failure(RequestStage::ResponseRendering, error.what()));
    write_anthropic_error(response, server_fault(error.what()), request_id);
  }
}

// Counts prompt tokens without generating: it takes no sequence number and begins no lifecycle.
// The memory share belongs to the local body and is returned when the try block ends, whether the
// count succeeded or threw.
void HttpServer::handle_count_tokens(const httplib::Request& request, httplib::Response& response) {
  const std::string request_id = make_anthropic_request_id();
  response.set_header("request-id", request_id);
  try {
    ParsedBody body = parse_request_json(request, request_memory_);
    const AnthropicMessagesRequest parsed = parse_anthropic_count_tokens_request(body.json);
    body.json = Json();  // the tree goes; its share stays for the count
    reserve_preparation(request_memory_, body.memory, parsed.request);
    const std::int32_t count =
        generation_service().count_prompt_tokens(parsed.request, connection_closed_check(request));
    response.set_content(render_anthropic_count_tokens(count), "application/json");
  } catch (const ApiException& error) {
    write_anthropic_error(response, error.error(), request_id);
  } catch (const std::exception& error) {
    // Unexpected exceptions are logged; an ApiException is an ordinary refusal and is just
    // answered.
    log_http_failure(console_, kCountTokensRoute, internal_failure(RequestStage::Http, error.what()),
                     request_id);
    write_anthropic_error(response, server_fault(error.what()), request_id);
  }
}

}  // namespace drelix::serve
