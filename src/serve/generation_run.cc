// Running a submitted generation to its outcome, forwarding streamed output
// to the handler's StreamSink, and the warm-up generation.
#include <algorithm>
#include <utility>

#include "serve/generation_service.h"

namespace drelix::serve {
namespace {

// The engine's OutputSink over a handler's StreamSink. Adds no behaviour of
// its own: unset members drop their events, empty texts are dropped, and
// whatever a member throws passes to the engine's wait unchanged.
class ServiceOutputSink final : public OutputSink {
 public:
  // Borrows the sink and dereferences it without a null check in every callback, so an adapter
  // over a null sink must not be handed to the engine; run() sees to that.
  explicit ServiceOutputSink(const StreamSink* sink) : sink_(sink) {}

  void on_generation_start(const GenerationStart& start) override {
    if (sink_->on_start) sink_->on_start(start);
  }
  void on_prompt_progress(const PromptProgress& progress) override {
    if (sink_->on_progress) sink_->on_progress(progress);
  }
  void on_timing(const GenerationTimingObservation& timing) override {
    if (sink_->on_timing) sink_->on_timing(timing);
  }
  void on_text(OutputText text) override {
    if (text.text.empty()) return;
    // Reasoning text without an on_reasoning receiver is dropped here and does not fall through to
    // on_content. Every other channel counts as content.
    if (text.channel == OutputChannel::Reasoning) {
      if (sink_->on_reasoning) sink_->on_reasoning(text.text);
    } else if (sink_->on_content) {
      sink_->on_content(text.text);
    }
  }

 private:
  const StreamSink* sink_;
};

// Takes the result by value so that its strings and tool calls can be moved out instead of copied.
GenerationOutcome outcome_of(GenerationResult result, double preparation_seconds) {
  GenerationOutcome outcome;
  outcome.content = std::move(result.content);
  outcome.reasoning = std::move(result.reasoning);
  outcome.tool_calls = std::move(result.tool_calls);
  outcome.tool_call_parse = result.tool_call_parse;
  outcome.prompt_tokens = static_cast<std::int32_t>(result.prompt.prompt_tokens);
  outcome.completion_tokens = static_cast<std::int32_t>(result.token_ids.size());
  outcome.reasoning_tokens = static_cast<std::int32_t>(result.reasoning_tokens);
  outcome.thinking_budget = result.thinking_budget;
  outcome.model_thinking_tokens = result.model_thinking_tokens;
  outcome.thinking_control_tokens = result.thinking_control_tokens;
  outcome.thinking_control_applied = result.thinking_control_applied;
  outcome.finish_reason = result.finish_reason;
  outcome.matched_stop = std::move(result.matched_stop);

  // The engine's first-output and total times count from its own start
  // plus its preparation figure; the server counts from admission instead.
  OutcomeTimings& t = outcome.timings;
  t.prepare = preparation_seconds;
  // Swaps the engine's preparation time for the one measured from admission. With ttft 0.50,
  // prepare 0.20 and preparation_seconds 0.35 the result is 0.30 + 0.35 = 0.65. The clamp keeps a
  // preparation figure larger than ttft from producing a negative part.
  t.ttft = std::max(0.0, result.ttft_seconds - result.prepare_seconds) + preparation_seconds;
  t.vision = result.vision_seconds;
  t.prefill = result.prefill_seconds;
  t.decode = result.decode_seconds;
  t.prompt = result.observed_first_output_seconds;
  t.predicted = result.observed_decode_seconds;
  // Same conversion as ttft, so the two stay comparable: a total of 2.00 with the figures above
  // becomes 1.80 + 0.35 = 2.15.
  t.total = std::max(0.0, result.total_seconds - result.prepare_seconds) + preparation_seconds;
  t.queue_wait = result.queue_wait_seconds;

  OutcomeEngineTiming& e = outcome.engine_timing;
  e.queue_wait_seconds = result.queue_wait_seconds;
  e.engine_boundary_seconds = result.engine_boundary_seconds;
  e.program_submit_seconds = result.program_submit_seconds;
  e.program_post_seconds = result.program_post_seconds;
  e.commit_output_seconds = result.commit_output_seconds;
  e.maintenance_seconds = result.maintenance_seconds;
  e.device_wait_seconds = result.device_wait_seconds;
  e.decode_member_host_seconds = result.decode_member_host_seconds;
  e.decode_member_device_wait_seconds = result.decode_member_device_wait_seconds;
  e.prefill_units = result.prefill_units;
  e.decode_rounds = result.decode_rounds;
  e.control_rounds = result.control_rounds;

  // The same two figures as timings.prompt and timings.predicted, so a change to one pair has to
  // be made to the other.
  outcome.observed_first_output_seconds = result.observed_first_output_seconds;
  outcome.observed_decode_seconds = result.observed_decode_seconds;
  outcome.speculative = std::move(result.speculative);
  outcome.reused_prompt_tokens = result.reused_prompt_tokens;
  outcome.prefix_reuse_path = result.prefix_reuse_path;
  outcome.materialization = result.materialization;
  return outcome;
}

}  // namespace

GenerationOutcome GenerationService::run(PreparedRequest& prepared, const StreamSink* sink,
                                         const CancellationCheck& cancelled) {
  ServiceOutputSink adapter(sink);
  // A buffered request passes null rather than the adapter, which has no sink to forward to.
  OutputSink* engine_sink = sink != nullptr ? &adapter : nullptr;
  std::function<bool()> predicate;
  // Holds the answer of the latest poll. It is written by the predicate and read after wait()
  // returns, which is how a disconnect is told apart from other cancellations.
  bool client_gone = false;
  const bool sink_check = sink != nullptr && static_cast<bool>(sink->is_cancelled);
  // With neither check set the predicate stays empty and client_gone stays false.
  if (cancelled || sink_check) {
    predicate = [&cancelled, &client_gone, sink, sink_check] {
      // The sink's own check is asked only when the caller's check is absent or answers no.
      client_gone = (cancelled && cancelled()) || (sink_check && sink->is_cancelled());
      return client_gone;
    };
  }
  try {
    // The predicate refers to locals of this call and the adapter lives on this stack frame, so
    // neither may be used once run() has returned.
    GenerationResult result = prepared.handle.wait(engine_sink, std::move(predicate));
    // A generation the engine ended because the client went away is that
    // client's disconnect, not an answer.
    if (client_gone && result.finish_reason == FinishReason::Cancelled) {
      // Thrown inside the try block on purpose: the handler below turns it into an API error like
      // the engine's own refusals. If the client left but the generation finished for another
      // reason, the outcome is still returned.
      throw RequestError(RequestErrorKind::Cancelled, "inference request was cancelled during generation");
    }
    return outcome_of(std::move(result), prepared.preparation_seconds);
  } catch (const RequestError& error) {
    // Only RequestError is converted; other exceptions, such as those a sink member throws, leave
    // run() as they are.
    throw_request_error(error);
  }
}

void GenerationService::warmup() {
  GenerationRequest request;
  RequestMessage message;
  message.role = MessageRole::User;
  ContentPart part;
  part.kind = ContentKind::Text;
  part.text = "hi";
  part.type_label = "text";
  message.content.push_back(std::move(part));
  request.messages.push_back(std::move(message));
  request.max_output_tokens = 4;
  // Calls prepare_impl directly because prepare() would fix the deadline policy and take cache
  // participation from the options. Without a deadline, a slow first generation cannot expire
  // during preparation, and with participation No the warm-up is resolved as a request outside the
  // prefix cache. It still takes an admission slot.
  PreparedRequest prepared = prepare_impl(
      request, GenerationConsumerMode::Buffered, GenerationObservationOptions{}, CancellationCheck{},
      ContextCacheHints{}, CacheParticipation::No, DeadlinePolicy::None, DefaultThinkingBudget::Omit);
  // The slot is released when `prepared` goes out of scope, also when run() throws.
  static_cast<void>(run(prepared, nullptr, CancellationCheck{}));
}

}  // namespace drelix::serve
