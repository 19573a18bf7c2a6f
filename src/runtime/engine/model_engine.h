// ModelEngine: the Engine implementation over a loaded model on one GPU. It
// owns, in construction order, the normalised options, the CUDA device, the
// model instance, the model information, the sampling defaults and the core
// that serves requests: the generation core over the program, or the
// causal-scoring core.
// Built on the caller's thread by Engine(EngineOptions); frontend work runs
// on the callers' threads; the cores document their own threads and locks.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include "core/device.h"
#include "runtime/engine/engine_core.h"
#include "runtime/engine/engine_impl.h"
#include "runtime/engine/model_instance.h"
#include "runtime/engine/program_core.h"
#include "runtime/engine/scoring_core.h"

namespace drelix::runtime {

class ModelEngine final : public Engine::Impl {
 public:
  // Normalises the options, then reports phase 1 (the device) and the model
  // instance's phases. Failures propagate after the open phases reported
  // Failed; what was built is destroyed.
  explicit ModelEngine(EngineOptions options);
  ~ModelEngine() override;

  const EngineOptions& options() const override { return options_; }
  const SamplingDefaults& sampling_defaults() const override { return sampling_defaults_; }
  models::qwen3_5::frontend::FrontendPrompt prepare_prompt(PromptInput input,
                                                           const PreparationControl& control) override;
  std::uint64_t count_prompt_tokens(PromptInput input, const PreparationControl& control) override;
  std::unique_ptr<GenerationHandle::Concept> enqueue(models::qwen3_5::frontend::FrontendPrompt prompt,
                                                     const PromptSummary& summary, double preparation_seconds,
                                                     ResolvedRequestOptions options, OutputConsumerMode mode,
                                                     GenerationObservationOptions observations,
                                                     SteadyTimePoint deadline) override;
  bool ready() const override;
  ModelInfo model_info() const override { return info_; }
  models::qwen3_5::frontend::MediaCacheStats media_cache_stats() const override;
  EngineStatistics statistics() const override;
  void refresh_memory_peaks() override;
  EngineRuntimeStatistics runtime_statistics() const override;
  // Runs `f` on the program under the core's execution lock, as the memory
  // report reads it; tests read the program's owner tables this way.
  void with_program(const std::function<void(models::qwen3_5::Program&)>& f) const;

 private:
  EngineOptions options_;
  std::optional<CudaDevice> device_;
  std::unique_ptr<ModelInstance> model_;
  ModelInfo info_;
  SamplingDefaults sampling_defaults_;
  std::unique_ptr<ProgramCore> program_core_;  // the generation core's view of the program
  std::variant<std::monostate, std::unique_ptr<EngineCore>, std::unique_ptr<ScoringCore>> core_;
};

}  // namespace drelix::runtime
