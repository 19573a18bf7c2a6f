/*
 * Checks requests before they reach the shared implementation and forwards the other calls to it.
 * A conversation goes through prepare on the caller's thread and comes back as a PreparedPrompt;
 * submit takes that prompt over, resolves the options against the sampling defaults and then
 * either builds a finished handle or passes the prompt to enqueue. The only state is the impl_
 * pointer, which is null once the engine has been moved from, so it is tested before each use.
 */
#include "runtime/engine/engine.h"

#include <stdexcept>
#include <string>
#include <utility>

#include "runtime/engine/engine_impl.h"
#include "runtime/engine/model_engine.h"
#include "runtime/engine/public/startup.h"
#include "runtime/engine/public/trace.h"

namespace drelix {
namespace {

[[noreturn]] void throw_moved_from() { throw std::logic_error("Engine is moved from"); }

}  // namespace

Engine::Engine(EngineOptions options) {
  // The observer is copied first: phase 0 is reported around everything,
  // normalisation included, and outlives the options moved into the engine.
  const StartupObserver observer = options.startup_observer;
  StartupPhaseScope phase(&observer, StartupPhase::EngineStartup, StartupUnit::None, 0);
  // The options are given up here, so nothing after this line may read them. If construction
  // throws, finish below is not reached and no Engine exists.
  impl_ = std::make_shared<runtime::ModelEngine>(std::move(options));
  phase.finish(0, 0);
}

Engine::Engine(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The default move leaves the source's impl_ null, which is the state the moved-from checks look
// for.
Engine::Engine(Engine&&) noexcept = default;
Engine& Engine::operator=(Engine&&) noexcept = default;
Engine::~Engine() = default;

Engine::Impl& Engine::impl() const {
  if (!impl_) throw_moved_from();
  return *impl_;
}

PreparedPrompt Engine::prepare(PromptInput input, const PreparationControl& control) {
  const TraceRange range(TraceMessage::FrontendPrepare, TraceCategory::Runtime);
  if (!impl_) throw_moved_from();
  models::qwen3_5::frontend::FrontendPrompt prompt = impl_->prepare_prompt(std::move(input), control);
  PreparedPrompt prepared = make_prepared_prompt(std::move(prompt));
  // A prompt of exactly max_context tokens passes. Going over is a logic_error, not a
  // RequestError, because the frontend should already have refused it.
  if (prepared.summary().prompt_tokens > impl_->options().max_context) {
    throw std::logic_error("target Frontend admitted a prompt beyond Engine capacity");
  }
  return prepared;
}

int Engine::count_prompt_tokens(PromptInput input, const PreparationControl& control) {
  if (!impl_) throw_moved_from();
  return static_cast<int>(impl_->count_prompt_tokens(std::move(input), control));
}

GenerationHandle Engine::submit(PreparedPrompt prompt, RequestOptions options, OutputConsumerMode mode,
                                GenerationObservationOptions observations, SteadyTimePoint deadline) {
  if (!impl_) throw_moved_from();
  const EngineOptions& engine_options = impl_->options();
  if (engine_options.purpose != EnginePurpose::Generation) {
    throw std::logic_error("submit requires a Generation Engine");
  }
  if (prompt.empty()) throw std::invalid_argument("PreparedPrompt is empty");
  // Timing implies the generation start. The start alone is allowed in any mode, while timing and
  // prompt progress need a streaming consumer.
  if (observations.timing) observations.generation_start = true;
  if (mode != OutputConsumerMode::Streaming && (observations.timing || observations.prompt_progress)) {
    throw std::invalid_argument("live generation observations require a Streaming consumer");
  }
  ResolvedRequestOptions resolved = resolve_request_options(
      impl_->sampling_defaults(), prompt.use_non_thinking_defaults(), std::move(options));
  const PromptSummary summary = prompt.summary();
  // The prompt is the caller's argument, so its length is tested against this engine's own limit:
  // with max_context 4096, 4096 tokens pass and 4097 are refused.
  if (summary.prompt_tokens > engine_options.max_context) {
    throw RequestError(RequestErrorKind::ContextLength, "prepared prompt has " +
                                                            std::to_string(summary.prompt_tokens) +
                                                            " tokens, exceeding Engine max_context " +
                                                            std::to_string(engine_options.max_context));
  }
  // Read now, like the summary, because both paths below empty the prompt.
  const double preparation_seconds = prompt.preparation_stats().total;
  auto handle = std::make_unique<GenerationHandle::Impl>();
  // Copied before resolved is moved into enqueue.
  handle->sampling = resolved.sampling;
  // With nothing to generate, the request takes no queue slot and its deadline is not looked at.
  // Total time equals preparation time.
  if (resolved.max_new_tokens == 0) {
    ImmediateSubmission immediate;
    immediate.mode = mode;
    immediate.result.prompt = summary;
    immediate.result.finish_reason = FinishReason::OutputLimit;
    immediate.result.prepare_seconds = preparation_seconds;
    immediate.result.total_seconds = preparation_seconds;
    immediate.result.thinking_budget = resolved.thinking_budget;
    prompt = PreparedPrompt();
    handle->model = make_immediate_model(impl_->shared_from_this(), std::move(immediate));
    return GenerationHandle(std::move(handle));
  }
  std::unique_ptr<PreparedPrompt::Record> record = prompt.release();
  handle->model = impl_->enqueue(std::move(record->prompt), summary, preparation_seconds, std::move(resolved),
                                 mode, observations, deadline);
  return GenerationHandle(std::move(handle));
}

// Tests impl_ directly, since impl() would throw where false is wanted.
bool Engine::ready() const { return impl_ != nullptr && impl_->ready(); }

ModelInfo Engine::model_info() const { return impl().model_info(); }

models::qwen3_5::frontend::MediaCacheStats Engine::media_cache_stats() const {
  return impl().media_cache_stats();
}

EngineStatistics Engine::statistics() const { return impl().statistics(); }

EngineRuntimeStatistics Engine::runtime_statistics() const { return impl().runtime_statistics(); }

SamplingDefaults Engine::sampling_defaults() const { return impl().sampling_defaults(); }

EngineOptions Engine::options() const { return impl().options(); }

void Engine::refresh_memory_peaks() {
  // A moved-from engine is skipped here without an exception.
  if (impl_) impl_->refresh_memory_peaks();
}

}  // namespace drelix
