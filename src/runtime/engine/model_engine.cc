#include "runtime/engine/model_engine.h"

#include <stdexcept>
#include <utility>

#include "runtime/engine/startup.h"
#include "runtime/engine/trace.h"

namespace drelix::runtime {

ModelEngine::ModelEngine(EngineOptions options) : options_(normalize_engine_options(std::move(options))) {
  const StartupObserver* observer = &options_.startup_observer;
  {
    StartupPhaseScope phase(observer, StartupPhase::CudaInit, StartupUnit::None, 0);
    device_.emplace(options_.device);
    phase.finish(0, 0);
  }
  const TraceRange load(TraceMessage::EngineLoad, TraceCategory::Runtime);
  model_ = std::make_unique<ModelInstance>(options_, *device_);
  info_ = model_->info();
  info_.cuda_sync = std::string(device_->sync_schedule_name());
  sampling_defaults_ = model_->frontend().sampling_defaults();
  StartupPhaseScope phase(observer, StartupPhase::EngineFinalization, StartupUnit::None, 0);
  phase.finish(0, 0);
}

ModelEngine::~ModelEngine() {
  if (device_) device_->make_current_for_cleanup();
  model_.reset();
}

models::qwen3_5::frontend::FrontendPrompt ModelEngine::prepare_prompt(PromptInput input,
                                                                      const PreparationControl& control) {
  return model_->frontend().prepare(std::move(input), control);
}

std::uint64_t ModelEngine::count_prompt_tokens(PromptInput input, const PreparationControl& control) {
  return model_->frontend().count_tokens(std::move(input), control);
}

std::unique_ptr<GenerationHandle::Concept> ModelEngine::enqueue(models::qwen3_5::frontend::FrontendPrompt,
                                                                const PromptSummary&, double,
                                                                ResolvedRequestOptions, OutputConsumerMode,
                                                                GenerationObservationOptions,
                                                                SteadyTimePoint) {
  throw std::logic_error("Engine core is unavailable");
}

bool ModelEngine::ready() const { return false; }

models::qwen3_5::frontend::MediaCacheStats ModelEngine::media_cache_stats() const {
  return model_->frontend().media_cache_stats();
}

EngineStatistics ModelEngine::statistics() const { throw std::logic_error("Engine core is unavailable"); }

EngineRuntimeStatistics ModelEngine::runtime_statistics() const {
  throw std::logic_error("Engine core is unavailable");
}

}  // namespace drelix::runtime
