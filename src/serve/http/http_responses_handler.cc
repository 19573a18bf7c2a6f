// POST /v1/responses and POST /v1/responses/input_tokens: the handlers and
// the Responses stream pump.
#include <algorithm>
#include <optional>
#include <utility>

#include "product/request_lines.h"
#include "serve/error_body.h"
#include "serve/http/http_errors.h"
#include "serve/http/http_generation.h"
#include "serve/http/http_transport.h"
#include "serve/identifiers.h"
#include "serve/responses_context.h"
#include "serve/responses_render.h"
#include "serve/responses_request.h"

namespace drelix::serve {
namespace {

constexpr const char* kResponsesRoute = "openai_responses";
constexpr const char* kInputTokensRoute = "openai_responses_input_tokens";

ApiError responses_error(const ApiException& error) { return to_responses_error(error.error()).error(); }

// The token count is capped at 2147483647 before the cast, so a larger unsigned value cannot turn
// negative.
ResponseSamplingEcho sampling_echo(const PreparedRequest& prepared, std::uint32_t cached_tokens) {
  return ResponseSamplingEcho{prepared.sampling.temperature, prepared.sampling.top_p,
                              static_cast<std::int32_t>(std::min<std::uint32_t>(cached_tokens, 0x7fffffffu))};
}

// Produces a whole event stream in one call: the created event, the deltas while the generation
// runs, then the stored result and the terminal event. httplib keeps the provider in a
// std::function, which may copy it; copies share the stream and the lifecycle through their
// pointers.
class ResponsesStreamPump {
 public:
  ResponsesStreamPump(HttpServer* server, std::shared_ptr<StreamingResponse> stream, std::string response_id,
                      std::shared_ptr<HttpServer::RequestLifecycle> lifecycle)
      : server_(server),
        stream_(std::move(stream)),
        response_id_(std::move(response_id)),
        lifecycle_(std::move(lifecycle)) {}

  bool operator()(std::size_t /*offset*/, httplib::DataSink& sink) const {
    // httplib calls a provider again until the sink is done or the call fails. The flag makes sure
    // that the generation runs once, which matters because the store context is moved out below; a
    // later call only closes the stream.
    if (stream_->started.exchange(true)) {
      sink.done();
      return true;
    }
    using Clock = SseWriter::Clock;
    SseWriter writer(sink, &stream_->disconnected, kStreamHeartbeat, Clock::now());
    ResponsesEventStream& events = *stream_->events;
    // Events are both rendered and written inside this step, so it can end in a render failure or
    // in a disconnect. The handlers below treat the two differently: only the first still has a
    // client to tell. It captures the writer by reference and must not outlive this call.
    const auto frames_step = [&writer](auto&& produce) {
      render_step([&] { writer.write_frames(produce(), Clock::now()); });
    };

    try {
      frames_step([&] { return events.created(); });
    } catch (const ClientDisconnected&) {
      lifecycle_->fail(client_disconnected_failure(RequestStage::Transport));
      // False tells httplib that the stream broke off; no event is tried on a connection that is
      // gone.
      return false;
    } catch (const ResponseRenderFailure& error) {
      lifecycle_->fail(internal_failure(RequestStage::ResponseRendering, exception_message(error)));
      return fail_stream(writer, sink, make_server_error(error));
    }

    // The callbacks write to the client from inside run(), so what they throw is caught around
    // that call. They refer to locals of this function and are valid only until it returns.
    StreamSink callbacks;
    callbacks.on_content = [&](const std::string& text) {
      frames_step([&] { return events.output_text_delta(text); });
    };
    callbacks.on_reasoning = [&](const std::string& text) {
      frames_step([&] { return events.reasoning_text_delta(text); });
    };
    callbacks.is_cancelled = [&writer] { return writer.poll(Clock::now()); };

    GenerationOutcome outcome;
    try {
      outcome = server_->generation_service().run(stream_->prepared, &callbacks, CancellationCheck{});
    } catch (const ClientDisconnected&) {
      lifecycle_->fail(client_disconnected_failure(RequestStage::Transport));
      return false;
    } catch (const ResponseRenderFailure& error) {
      lifecycle_->fail(internal_failure(RequestStage::ResponseRendering, exception_message(error)));
      return fail_stream(writer, sink, make_server_error(error));
    } catch (const ApiException& error) {
      // An API error keeps its own content for the client, while any other exception becomes a
      // server error. In both cases the lifecycle records the failure before fail_stream tries to
      // write.
      const ApiError e = responses_error(error);
      lifecycle_->fail(generation_failure(e));
      return fail_stream(writer, sink, e);
    } catch (const std::exception& error) {
      lifecycle_->fail(internal_failure(RequestStage::Generation, exception_message(error)));
      return fail_stream(writer, sink, make_server_error(error));
    }
    // This is the border between two kinds of failure. Up to here the lifecycle ends with fail;
    // from here on the generation counts as completed, and what goes wrong with the answer is
    // recorded through response_failed.
    lifecycle_->complete(outcome);

    ResponsesFinishResult finished;
    if (auto failed = after_end(writer, sink, RequestStage::ResponseRendering,
                                [&] { finished = events.finish(outcome); })) {
      return *failed;
    }
    // Stored before the last events go out, so that a client that reads the
    // end and continues the conversation at once finds the response.
    if (auto failed = after_end(writer, sink, RequestStage::ResponseStorage, [&] {
          // The context and the messages are moved into the store, but the body is not: the
          // terminal event below is still rendered from it.
          store_response(server_->response_store(), std::move(stream_->store_context), response_id_,
                         finished.rendered.body, std::move(finished.rendered.messages),
                         stream_->prepared.preserve_thinking);
        })) {
      return *failed;
    }
    // The terminal event is rendered before any closing frame is written. If that fails, the
    // client gets response.failed in place of the closing frames and not after them.
    std::string terminal;
    if (auto failed = after_end(writer, sink, RequestStage::ResponseRendering,
                                [&] { terminal = events.terminal(finished.rendered.body); })) {
      return *failed;
    }
    try {
      writer.write_frames(finished.frames, Clock::now());
      writer.write_frame(terminal, Clock::now());
      sink.done();
    } catch (const ClientDisconnected&) {
      lifecycle_->response_failed(client_disconnected_failure(RequestStage::Transport));
      return false;
    }
    return true;
  }

 private:
  // Runs one step after the request has ended. A failure is a response
  // failure at `stage` and ends the stream with response.failed; the result
  // is then the provider's answer, and empty when the step succeeded.
  template <typename Step>
  std::optional<bool> after_end(SseWriter& writer, httplib::DataSink& sink, RequestStage stage,
                                Step&& step) const {
    // The steps passed in only render or store and write nothing to the sink. The one write on
    // this path is in fail_stream, which handles a disconnect itself.
    try {
      step();
      return std::nullopt;
    } catch (const ApiException& error) {
      const ApiError e = responses_error(error);
      lifecycle_->response_failed(make_request_failure(stage, e));
      return fail_stream(writer, sink, e);
    } catch (const std::exception& error) {
      lifecycle_->response_failed(internal_failure(stage, exception_message(error)));
      return fail_stream(writer, sink, make_server_error(error));
    }
  }

  // One response.failed event, then the end; nothing follows it.
  bool fail_stream(SseWriter& writer, httplib::DataSink& sink, const ApiError& error) const {
    // True means that the stream ended in order, even though it reports an error. False means that
    // not even the error could be delivered; that second failure is recorded as well, next to the
    // one the caller has already noted.
    try {
      render_step([&] {
        writer.write_frame(stream_->events->failed(with_valid_utf8(error)), SseWriter::Clock::now());
      });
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

  // Not owned: the server has to outlive every stream that is still running.
  HttpServer* server_;
  std::shared_ptr<StreamingResponse> stream_;
  std::string response_id_;
  std::shared_ptr<HttpServer::RequestLifecycle> lifecycle_;
};

}  // namespace

// Works in stages that differ in how a failure is reported. Errors while parsing and resolving are
// answered without a lifecycle, errors in prepare are reported as a rejected request, and once
// begin_request has run each error goes to the lifecycle. A plain request is then answered here,
// while a streamed one is handed to ResponsesStreamPump.
void HttpServer::handle_responses(const httplib::Request& request, httplib::Response& response) {
  const std::string response_id = make_response_id();
  OpenAIResponsesRequest parsed;
  ResolvedResponsesRequest resolved;
  // Held until the prompt's tokens exist.
  RequestMemoryBudget::Share memory;
  try {
    ParsedBody body = parse_request_json(request, request_memory_);
    // The share leaves the body because the body, with its JSON tree, ends with this try block,
    // while the share has to cover prepare further down.
    memory = std::move(body.memory);
    parsed = parse_responses_request(body.json, default_max_tokens());
    check_model_id(parsed.model, public_model_id_);
    resolved = resolve_response_context(parsed, response_store_, response_id, parsed.store);
    // Messages that come from a previous context were not in the body, so the body's share did not
    // count them. With such a context the size of the resolved message list is passed on,
    // otherwise 0.
    reserve_preparation(request_memory_, memory, resolved.request,
                        resolved.previous_context ? resolved.request.messages.size() : 0);
  } catch (const ApiException& error) {
    write_openai_error(response, responses_error(error));
    return;
  } catch (const std::exception& error) {
    log_http_failure(console_, kResponsesRoute, internal_failure(RequestStage::Http, error.what()), "");
    write_openai_error(response, make_server_error(error));
    return;
  }

  // Taken only after parsing and resolving have succeeded, so a body refused above uses up no
  // sequence number.
  const std::uint64_t sequence = next_request_sequence();
  const RequestDescriptor facts{parsed.model, parsed.stream, parsed.max_output_tokens.has_value(),
                                resolved.preserve_thinking_changed};
  const CancellationCheck cancelled = connection_closed_check(request);

  PreparedRequest prepared;
  try {
    // Only the cache hints are moved out of `resolved`; its request is still needed for the
    // rejection reports and the summary below.
    prepared = generation_service().prepare(resolved.request, consumer_mode(parsed.stream),
                                            GenerationObservationOptions{}, cancelled,
                                            std::move(resolved.cache_hints));
    // Assigning an empty share gives the memory back now and not at the end of the handler, so
    // waiting requests need not sit through this generation. On the error paths the destructor
    // does it.
    memory = RequestMemoryBudget::Share();
  } catch (const ApiException& error) {
    const ApiError e = responses_error(error);
    report_rejected(make_rejected_request_summary(sequence, kResponsesRoute, resolved.request, facts, e));
    write_openai_error(response, e);
    return;
  } catch (const std::exception& error) {
    const ApiError e = make_server_error(error);
    report_rejected(make_rejected_request_summary(sequence, kResponsesRoute, resolved.request, facts, e));
    write_openai_error(response, e);
    return;
  }

  const std::int64_t created_at = unix_time_seconds();
  const std::shared_ptr<RequestLifecycle> lifecycle = begin_request(
      make_request_summary(sequence, kResponsesRoute, resolved.request, facts, preparation_facts(prepared)));
  // Nothing is moved out of `parsed`, because the rendering of the answer reads it again on both
  // paths.
  ResponseStoreContext store_context{parsed.input_messages, parsed.input_items, resolved.previous_context,
                                     resolved.session_key.value_or(std::string()), parsed.store};

  if (!parsed.stream) {
    GenerationOutcome outcome;
    try {
      // Without a sink there are no deltas; the answer is rendered from the outcome alone.
      outcome = generation_service().run(prepared, nullptr, connection_closed_check(request));
    } catch (const ApiException& error) {
      const ApiError e = responses_error(error);
      lifecycle->fail(generation_failure(e));
      write_openai_error(response, e);
      return;
    } catch (const std::exception& error) {
      lifecycle->fail(internal_failure(RequestStage::Generation, error.what()));
      write_openai_error(response, make_server_error(error));
      return;
    }
    lifecycle->complete(outcome);

    // Rendering, storing and answering each fail on their own stage.
    const auto guarded = [&](RequestStage stage, auto&& step) {
      // On false the error response has already been written and the failure recorded, so the
      // caller has nothing left to do but return.
      try {
        step();
        return true;
      } catch (const ApiException& error) {
        const ApiError e = responses_error(error);
        lifecycle->response_failed(make_request_failure(stage, e));
        write_openai_error(response, e);
      } catch (const std::exception& error) {
        lifecycle->response_failed(internal_failure(stage, error.what()));
        write_openai_error(response, make_server_error(error));
      }
      return false;
    };
    RenderedResponse rendered;
    if (!guarded(RequestStage::ResponseRendering, [&] {
          rendered = render_response(response_id, created_at, parsed,
                                     sampling_echo(prepared, outcome.reused_prompt_tokens), outcome);
        })) {
      return;
    }
    // Storing comes before answering, as in the stream: if it throws, the client gets the error
    // and not a body. The messages are moved, while the body stays for the answer below.
    if (!guarded(RequestStage::ResponseStorage, [&] {
          store_response(response_store_, std::move(store_context), response_id, rendered.body,
                         std::move(rendered.messages), prepared.preserve_thinking);
        })) {
      return;
    }
    try {
      set_json_response(response, dump_compact(rendered.body), prepared.lifetime);
    } catch (const std::exception& error) {
      lifecycle->response_failed(internal_failure(RequestStage::ResponseRendering, error.what()));
      write_openai_error(response, make_server_error(error));
    }
    return;
  }

  try {
    // The echo has to be built before the next line moves `prepared` away. No tokens have been
    // generated or reused yet, so the cached count is 0.
    const ResponseSamplingEcho echo = sampling_echo(prepared, 0);
    auto stream = std::make_shared<StreamingResponse>(std::move(prepared), std::move(store_context));
    stream->events = std::make_unique<ResponsesEventStream>(response_id, created_at, parsed, echo);
    set_sse_headers(response);
    // httplib calls the provider after this handler has returned, when its locals are gone. That
    // is why the pump and the release callback own the stream and the lifecycle through shared
    // pointers. The catch below covers the setup only; errors during the stream are handled in the
    // pump.
    response.set_chunked_content_provider(
        "text/event-stream", ResponsesStreamPump(this, stream, response_id, lifecycle),
        [stream, lifecycle](bool success) { release_stream(*stream, *lifecycle, success); });
  } catch (const std::exception& error) {
    lifecycle->fail(internal_failure(RequestStage::ResponseRendering, error.what()));
    write_openai_error(response, make_server_error(error));
  }
}

// Resolves the request as handle_responses does but stops at the token count: it starts no
// lifecycle, runs no generation and stores no response.
void HttpServer::handle_response_input_tokens(const httplib::Request& request, httplib::Response& response) {
  try {
    ParsedBody body = parse_request_json(request, request_memory_);
    const OpenAIResponsesRequest parsed =
        parse_responses_input_tokens_request(body.json, default_max_tokens());
    body.json = Json();  // the tree goes; its share stays for the count
    check_model_id(parsed.model, public_model_id_);
    // There is no response to name or keep, so no id is passed and the store argument is false,
    // whatever the request says.
    const ResolvedResponsesRequest resolved =
        resolve_response_context(parsed, response_store_, std::nullopt, false);
    // Grows the share that the body still holds. It is given back when the body goes out of scope,
    // which is after the tokens have been counted.
    reserve_preparation(request_memory_, body.memory, resolved.request,
                        resolved.previous_context ? resolved.request.messages.size() : 0);
    const std::int32_t count =
        generation_service().count_prompt_tokens(resolved.request, connection_closed_check(request));
    response.set_content(render_input_tokens(count), "application/json");
  } catch (const ApiException& error) {
    // An API error is only answered, while an unexpected exception below is also logged under this
    // route.
    write_openai_error(response, responses_error(error));
  } catch (const std::exception& error) {
    log_http_failure(console_, kInputTokensRoute, internal_failure(RequestStage::Http, error.what()), "");
    write_openai_error(response, make_server_error(error));
  }
}

}  // namespace drelix::serve
