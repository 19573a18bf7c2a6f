// Engine: the one object through which drelix-serve's generation service and
// the drelix command-line program use the inference engine. They construct
// it (which loads a model onto one GPU), prepare prompts with it on their own
// threads, submit them and wait on the returned GenerationHandle. Engine is a
// value handle on a shared implementation: movable, not copyable; handles
// keep the implementation alive. All operations are safe to call from any
// thread; the locks are the implementation's.
#pragma once

#include <memory>

#include "models/qwen3_5/frontend/media_cache_stats.h"
#include "models/qwen3_5/frontend/prompt_input.h"
#include "runtime/engine/engine_options.h"
#include "runtime/engine/generation.h"
#include "runtime/engine/generation_handle.h"
#include "runtime/engine/prepared_prompt.h"
#include "runtime/engine/public/request_error.h"
#include "runtime/engine/public/statistics.h"
#include "runtime/engine/request_options.h"
#include "runtime/engine/sampling.h"

namespace drelix {

class Engine {
 public:
  // The implementation behind the handle (the loaded model with its
  // scheduler, or a scripted stand-in in tests); see engine_impl.h.
  class Impl;

  // Loads the model and starts the core, reporting the start-up phases to
  // the options' observer.
  explicit Engine(EngineOptions options);
  // Wraps an existing implementation.
  explicit Engine(std::shared_ptr<Impl> impl);

  Engine(Engine&&) noexcept;
  Engine& operator=(Engine&&) noexcept;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine();

  // Every operation below but `ready` throws std::logic_error "Engine is
  // moved from" on a moved-from engine.

  // Renders, tokenizes and preprocesses one conversation on this thread.
  PreparedPrompt prepare(PromptInput input, const PreparationControl& control);
  // Counts the prompt tokens without preparing media payloads.
  int count_prompt_tokens(PromptInput input, const PreparationControl& control);
  // Checks and resolves the request, then finishes it at once (an output
  // limit of 0) or queues it. `deadline` is the latest admission time; the
  // epoch means now + the engine's pending timeout.
  GenerationHandle submit(PreparedPrompt prompt, RequestOptions options, OutputConsumerMode mode,
                          GenerationObservationOptions observations, SteadyTimePoint deadline = {});

  // False for a moved-from engine (no exception) or one that is stopping or
  // has failed.
  bool ready() const;
  ModelInfo model_info() const;
  models::qwen3_5::frontend::MediaCacheStats media_cache_stats() const;
  EngineStatistics statistics() const;
  EngineRuntimeStatistics runtime_statistics() const;
  SamplingDefaults sampling_defaults() const;
  // Restarts the memory high-water marks, so peaks measured afterwards leave
  // out loading and graph capture (the command-line program's report).
  void refresh_memory_peaks();
  // The normalised options in force.
  EngineOptions options() const;

  Impl& impl() const;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace drelix
