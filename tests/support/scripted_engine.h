// ScriptedEngine: a stand-in engine implementation for tests of the server
// and the command-line program. It implements Engine::Impl from a script:
// each submitted request plays the next ScriptedReply (text pieces per round,
// delays, failures, the end reason) through a real OutputSession over a real
// Tokenizer, so stop strings, the reasoning split, the thinking budget and
// tool calls behave as they do in the engine. The rounds are played on the
// thread that waits on the request's handle; a handle dropped unwaited
// cancels its request. Thread-safe: any number of requests may wait at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runtime/engine/engine.h"
#include "runtime/engine/engine_impl.h"
#include "runtime/engine/output_session.h"
#include "support/piece_tokenizer.h"

namespace drelix::testing {

struct ScriptedRound {
  // Each piece is one token when it is a vocabulary piece (or a special
  // token's text such as "<|im_end|>"), otherwise its longest known pieces
  // and single bytes.
  std::vector<std::string> pieces;
  // Token ids generated after the pieces (for example ids of the double's
  // vocabulary(), or ids outside it to provoke a decode failure).
  std::vector<TokenId> tokens;
  // Waited before the round is committed; the cancel predicate is asked
  // every 10 ms meanwhile.
  std::chrono::milliseconds delay{0};
  // When set, the request fails with this exception instead of the round.
  std::exception_ptr error;
  // With an error: the engine becomes unavailable afterwards.
  bool engine_failure = false;
};

struct ScriptedReply {
  std::vector<ScriptedRound> rounds;
  // Applied when the rounds run out before the output session ends:
  // OutputLimit, ContextCapacity or Cancelled.
  FinishReason end_reason = FinishReason::OutputLimit;
  std::uint32_t reused_prompt_tokens = 0;
  std::chrono::milliseconds admission_delay{0};
};

struct ScriptedEngineConfig {
  EngineOptions options;  // normalised by the engine; the artifact path is not read
  SamplingDefaults sampling_defaults{{1.0f, 20, 0.95f, 0.0f, 0.0f, 0.0f}, {0.7f, 20, 0.8f, 0.0f, 1.5f, 0.0f}};
  ModelInfo model_info;
  EngineStatistics statistics;
  EngineRuntimeStatistics runtime_statistics;
  models::qwen3_5::frontend::MediaCacheStats media_cache_stats;
  // Extra vocabulary pieces besides the chat and tool markup the engine adds.
  std::vector<std::string> vocabulary;
  // The thinking mode of prompts whose input does not set enable_thinking.
  bool thinking_by_default = true;
};

class ScriptedEngine : public Engine::Impl {
 public:
  explicit ScriptedEngine(ScriptedEngineConfig config);
  ~ScriptedEngine() override;

  // An Engine facade over a new scripted engine.
  static std::pair<Engine, std::shared_ptr<ScriptedEngine>> create(ScriptedEngineConfig config);

  // Replies are taken in submission order; a request with no reply left
  // ends at once with the script's end reason.
  void push_reply(ScriptedReply reply);
  // The next prepare (or count) fails with this exception.
  void fail_next_prepare(std::exception_ptr error);
  void set_runtime_statistics(const EngineRuntimeStatistics& statistics);
  void set_unavailable();

  const PieceTokenizer& vocabulary() const { return *vocabulary_; }
  std::uint64_t pending_requests() const;
  // The resolved options and prompt text of every enqueued request, in order.
  struct SubmittedRequest {
    std::string prompt_text;
    ResolvedRequestOptions options;
    OutputConsumerMode mode;
    GenerationObservationOptions observations;
  };
  std::vector<SubmittedRequest> submitted() const;

  // Engine::Impl
  const EngineOptions& options() const override { return options_; }
  const SamplingDefaults& sampling_defaults() const override { return config_.sampling_defaults; }
  models::qwen3_5::frontend::FrontendPrompt prepare_prompt(PromptInput input,
                                                           const PreparationControl& control) override;
  std::uint64_t count_prompt_tokens(PromptInput input, const PreparationControl& control) override;
  std::unique_ptr<GenerationHandle::Concept> enqueue(models::qwen3_5::frontend::FrontendPrompt prompt,
                                                     const PromptSummary& summary, double preparation_seconds,
                                                     ResolvedRequestOptions options, OutputConsumerMode mode,
                                                     GenerationObservationOptions observations,
                                                     SteadyTimePoint deadline) override;
  bool ready() const override;
  ModelInfo model_info() const override { return config_.model_info; }
  models::qwen3_5::frontend::MediaCacheStats media_cache_stats() const override {
    return config_.media_cache_stats;
  }
  EngineStatistics statistics() const override { return config_.statistics; }
  EngineRuntimeStatistics runtime_statistics() const override;

  // Used by the request playback.
  struct Request;
  void release_slot();
  void mark_failed();
  ControlSuffix control_suffix() const { return control_suffix_; }

 private:
  std::string render(const PromptInput& input, bool& has_media) const;

  ScriptedEngineConfig config_;
  EngineOptions options_;
  std::unique_ptr<PieceTokenizer> vocabulary_;
  ControlSuffix control_suffix_;
  mutable std::mutex mutex_;  // guards everything below
  std::deque<ScriptedReply> replies_;
  std::exception_ptr prepare_error_;
  std::uint64_t pending_ = 0;
  bool unavailable_ = false;
  EngineRuntimeStatistics published_;
  std::vector<SubmittedRequest> submitted_;
};

}  // namespace drelix::testing
