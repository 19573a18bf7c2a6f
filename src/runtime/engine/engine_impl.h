// Engine::Impl: what an engine implementation supplies behind the Engine
// facade. The facade does the request checks and resolution that every
// implementation shares (moved-from, purpose, empty prompt, observation
// modes, sampling, context length, immediate submission); an implementation
// prepares prompts, queues resolved requests and reports its state.
#pragma once

#include <memory>

#include "runtime/engine/engine.h"

namespace drelix {

class Engine::Impl : public std::enable_shared_from_this<Engine::Impl> {
 public:
  virtual ~Impl() = default;

  // The normalised options in force.
  virtual const EngineOptions& options() const = 0;
  virtual const SamplingDefaults& sampling_defaults() const = 0;

  // Frontend preparation of one conversation (on the calling thread).
  virtual models::qwen3_5::frontend::FrontendPrompt prepare_prompt(PromptInput input,
                                                                   const PreparationControl& control) = 0;
  virtual std::uint64_t count_prompt_tokens(PromptInput input, const PreparationControl& control) = 0;

  // Queues a checked request whose output limit is positive and returns its
  // handle model. Throws RequestError for a full queue, an expired deadline
  // or an unavailable engine.
  virtual std::unique_ptr<GenerationHandle::Concept> enqueue(
      models::qwen3_5::frontend::FrontendPrompt prompt, const PromptSummary& summary,
      double preparation_seconds, ResolvedRequestOptions options, OutputConsumerMode mode,
      GenerationObservationOptions observations, SteadyTimePoint deadline) = 0;

  virtual bool ready() const = 0;
  virtual ModelInfo model_info() const = 0;
  virtual models::qwen3_5::frontend::MediaCacheStats media_cache_stats() const = 0;
  virtual EngineStatistics statistics() const = 0;
  virtual EngineRuntimeStatistics runtime_statistics() const = 0;
  // Restarts the device memory high-water marks; an implementation without
  // marks has nothing to do.
  virtual void refresh_memory_peaks() {}
};

}  // namespace drelix
