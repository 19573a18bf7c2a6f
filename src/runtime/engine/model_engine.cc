/*
 * Builds the device, the model and one serving core, then routes engine calls to them. The purpose
 * picks the core once, in the constructor, and later calls branch on which alternative the variant
 * holds. Prompt preparation goes straight to the frontend, while reads of the program's memory
 * state go through the active core's execution lock. The cores keep references into the model and
 * this object, so teardown follows a strict order.
 */
#include "runtime/engine/model_engine.h"

#include <stdexcept>
#include <utility>

#include "runtime/engine/engine_statistics.h"
#include "runtime/engine/public/startup.h"
#include "runtime/engine/public/trace.h"

namespace drelix::runtime {

ModelEngine::ModelEngine(EngineOptions options) : options_(normalize_engine_options(std::move(options))) {
  // Points into the member, not the moved-from parameter, so it stays valid for all the phases
  // below.
  const StartupObserver* observer = &options_.startup_observer;
  {
    // The inner block ends this phase before the model instance starts its own.
    StartupPhaseScope phase(observer, StartupPhase::CudaInit, StartupUnit::None, 0);
    device_.emplace(options_.device);
    phase.finish(0, 0);
  }
  const TraceRange load(TraceMessage::EngineLoad, TraceCategory::Runtime);
  model_ = std::make_unique<ModelInstance>(options_, *device_);
  info_ = model_->info();
  // Set after info_ is assigned from the model, because that assignment would overwrite it.
  info_.cuda_sync = std::string(device_->sync_schedule_name());
  sampling_defaults_ = model_->frontend().sampling_defaults();
  StartupPhaseScope phase(observer, StartupPhase::EngineFinalization, StartupUnit::None, 0);
  if (options_.purpose == EnginePurpose::Generation) {
    const ContextCacheOptions& cache = options_.context_cache;
    // Guards the dereferences below; normalisation fills both capacities whether the cache is
    // enabled or not.
    if (!cache.max_private_continuations || !cache.max_shared_prefixes) {
      throw std::logic_error("target admission capacity does not match the Engine");
    }
    program_core_ = std::make_unique<ProgramCore>(
        model_->program(), options_.max_concurrency, *cache.max_private_continuations,
        *cache.max_shared_prefixes, cache.max_long_anchors_per_continuation.value_or(0),
        model_->cost_profile());
    const models::qwen3_5::Frontend& frontend = model_->frontend();
    // The session factory keeps a reference to the frontend inside model_, and the last callback
    // keeps this, so the core must be gone before either. The callback makes the device current
    // because CUDA tracks the current context per thread.
    core_ = std::make_unique<EngineCore>(
        *program_core_,
        [&frontend](const models::qwen3_5::frontend::FrontendPrompt& prompt, const StopPolicy& stops,
                    const DecodeOptions& decode, std::optional<std::uint32_t> budget) {
          return create_output_session(frontend, prompt, stops, decode, budget);
        },
        CoreLimits{options_.max_context, options_.max_concurrency, options_.max_pending_requests,
                   options_.pending_timeout_ms, cache.pressure_search_work_limit},
        [this] { device_->make_current(); });
  } else {
    models::qwen3_5::Program& program = model_->program();
    // Scoring bypasses ProgramCore and calls the program directly, so program_core_ stays null for
    // this purpose.
    core_ = std::make_unique<ScoringCore>(
        [&program](models::qwen3_5::frontend::FrontendPrompt&& prompt, std::uint32_t first_target) {
          return program.score_causal(std::move(prompt), first_target);
        },
        [this] { device_->make_current(); });
  }
  // Reported only once the core exists; an exception earlier leaves the phase unfinished.
  phase.finish(0, 0);
}

// Order matters. The core goes first, since it uses program_core_ and the model; then
// program_core_, which refers to the program. The device is synchronised before the model is
// released, so pending GPU work cannot outlive what it uses. device_ itself is destroyed later,
// with the members.
ModelEngine::~ModelEngine() {
  // The last owner may be a handle dropped on another thread, where this device need not be
  // current.
  if (device_) device_->make_current_for_cleanup();
  core_ = std::monostate{};
  program_core_.reset();
  if (device_) device_->synchronize();
  model_.reset();
}

models::qwen3_5::frontend::FrontendPrompt ModelEngine::prepare_prompt(PromptInput input,
                                                                      const PreparationControl& control) {
  return model_->frontend().prepare(std::move(input), control);
}

std::uint64_t ModelEngine::count_prompt_tokens(PromptInput input, const PreparationControl& control) {
  return model_->frontend().count_tokens(std::move(input), control);
}

std::unique_ptr<GenerationHandle::Concept> ModelEngine::enqueue(
    models::qwen3_5::frontend::FrontendPrompt prompt, const PromptSummary& summary,
    double preparation_seconds, ResolvedRequestOptions options, OutputConsumerMode mode,
    GenerationObservationOptions observations, SteadyTimePoint deadline) {
  // Tested separately so that a scoring engine gets its own message, distinct from an engine
  // without a core.
  if (std::holds_alternative<std::unique_ptr<ScoringCore>>(core_)) {
    throw std::logic_error("Engine generation core is unavailable");
  }
  const auto* core = std::get_if<std::unique_ptr<EngineCore>>(&core_);
  if (core == nullptr) throw std::logic_error("Engine core is unavailable");
  // shared_from_this gives the request shared ownership of the engine, so the engine itself must
  // be owned by a shared_ptr.
  return (*core)->enqueue(shared_from_this(), std::move(prompt), summary, preparation_seconds,
                          std::move(options), mode, observations, deadline);
}

bool ModelEngine::ready() const {
  if (const auto* core = std::get_if<std::unique_ptr<EngineCore>>(&core_)) return (*core)->available();
  // A scoring core counts as ready as soon as it exists; with no core at all the answer is false.
  return std::holds_alternative<std::unique_ptr<ScoringCore>>(core_);
}

models::qwen3_5::frontend::MediaCacheStats ModelEngine::media_cache_stats() const {
  return model_->frontend().media_cache_stats();
}

// Although const, this hands out a mutable program. With no core there is no lock to take, so it
// throws without running f.
void ModelEngine::with_program(const std::function<void(models::qwen3_5::Program&)>& f) const {
  const auto run = [&] { f(model_->program()); };
  if (const auto* core = std::get_if<std::unique_ptr<EngineCore>>(&core_)) {
    (*core)->with_execution_lock(run);
  } else if (const auto* scoring = std::get_if<std::unique_ptr<ScoringCore>>(&core_)) {
    (*scoring)->with_execution_lock(run);
  } else {
    throw std::logic_error("Engine core is unavailable");
  }
}

EngineStatistics ModelEngine::statistics() const {
  EngineStatistics report;
  // The report is copied out under the lock; the capacity figures are merged afterwards, outside
  // it.
  with_program([&](const models::qwen3_5::Program& program) { report = program.memory_report(); });
  return with_resolved_capacity(std::move(report), model_->kv_capacity());
}

void ModelEngine::refresh_memory_peaks() {
  // Unlike with_program, an engine without a core is ignored here and nothing is thrown.
  const auto refresh = [&] { model_->program().refresh_memory_peaks(); };
  if (const auto* core = std::get_if<std::unique_ptr<EngineCore>>(&core_)) {
    if (*core) (*core)->with_execution_lock(refresh);
  } else if (const auto* scoring = std::get_if<std::unique_ptr<ScoringCore>>(&core_)) {
    if (*scoring) (*scoring)->with_execution_lock(refresh);
  }
}

EngineRuntimeStatistics ModelEngine::runtime_statistics() const {
  if (const auto* core = std::get_if<std::unique_ptr<EngineCore>>(&core_))
    return (*core)->runtime_statistics();
  // Scoring has no runtime counters to report here, so the caller gets a default record.
  if (std::holds_alternative<std::unique_ptr<ScoringCore>>(core_)) return {};
  throw std::logic_error("Engine core is unavailable");
}

}  // namespace drelix::runtime
