// The Engine facade over a generation core: submissions reach the core, and
// handles keep the implementation alive after the last Engine is gone.
#include <gtest/gtest.h>

#include "runtime/engine/engine.h"
#include "runtime/engine/engine_core.h"
#include "runtime/engine/engine_impl.h"
#include "scripted_program.h"
#include "support/piece_tokenizer.h"

namespace drelix::testing {
namespace {

namespace fe = models::qwen3_5::frontend;

// A small Engine::Impl that passes submissions to a real EngineCore driven by a ScriptedProgram,
// with fixed answers for what the test does not exercise. It must be owned by a shared_ptr,
// because enqueue calls shared_from_this().
class CoreBackedEngine final : public Engine::Impl {
 public:
  CoreBackedEngine() : vocabulary_({"a"}, 0, {"<|im_end|>"}) {
    options_.max_context = 64;
    program_.filler = vocabulary_.id("a");
    auto tokenizer = vocabulary_.tokenizer();
    // The session factory captures the tokenizer by value, so it does not depend on a local of
    // this constructor. The 64 in the limits repeats options_.max_context; keep the two equal.
    core_ = std::make_unique<runtime::EngineCore>(
        program_,
        [tokenizer](const fe::FrontendPrompt&, const StopPolicy& stops, const DecodeOptions& decode,
                    std::optional<std::uint32_t> budget) {
          return make_output_session(tokenizer, stops, decode, false, budget, nullptr, nullptr);
        },
        runtime::CoreLimits{64, 1, 2, 30000, std::nullopt}, nullptr);
  }
  // The core goes first, while the program and vocabulary it was set up with still exist.
  ~CoreBackedEngine() override { core_.reset(); }

  // Builds a prompt of the given number of "a" tokens directly, bypassing prepare_prompt, which
  // throws here.
  PreparedPrompt prompt(std::size_t tokens) const {
    auto impl = std::make_unique<fe::FrontendPrompt::Impl>();
    impl->ids.assign(tokens, vocabulary_.id("a"));
    return make_prepared_prompt(fe::FrontendPrompt(std::move(impl)));
  }

  const EngineOptions& options() const override { return options_; }
  const SamplingDefaults& sampling_defaults() const override { return defaults_; }
  fe::FrontendPrompt prepare_prompt(PromptInput, const PreparationControl&) override {
    throw std::logic_error("not used");
  }
  std::uint64_t count_prompt_tokens(PromptInput, const PreparationControl&) override { return 0; }
  std::unique_ptr<GenerationHandle::Concept> enqueue(fe::FrontendPrompt prompt, const PromptSummary& summary,
                                                     double preparation_seconds,
                                                     ResolvedRequestOptions options, OutputConsumerMode mode,
                                                     GenerationObservationOptions observations,
                                                     SteadyTimePoint deadline) override {
    // Handing over shared ownership of this object is what lets a request keep the implementation,
    // and with it the core, alive once the Engine is gone.
    return core_->enqueue(shared_from_this(), std::move(prompt), summary, preparation_seconds,
                          std::move(options), mode, observations, deadline);
  }
  bool ready() const override { return core_->available(); }
  ModelInfo model_info() const override { return {}; }
  fe::MediaCacheStats media_cache_stats() const override { return {}; }
  EngineStatistics statistics() const override { return {}; }
  EngineRuntimeStatistics runtime_statistics() const override { return core_->runtime_statistics(); }

 private:
  PieceTokenizer vocabulary_;
  EngineOptions options_;
  SamplingDefaults defaults_{};
  ScriptedProgram program_;
  std::unique_ptr<runtime::EngineCore> core_;
};

TEST(CoreBackedEngine, HandlesOutliveTheEngineAndKeepTheCoreServingThem) {
  auto impl = std::make_shared<CoreBackedEngine>();
  // A weak pointer watches the lifetime without extending it.
  const std::weak_ptr<CoreBackedEngine> alive = impl;
  Engine engine(impl);
  RequestOptions options;
  options.max_new_tokens = 4;
  GenerationHandle handle = engine.submit(impl->prompt(3), options, OutputConsumerMode::Buffered, {});
  RequestOptions none;  // an output limit of 0 finishes at once, also with the queue full
  GenerationHandle immediate = engine.submit(impl->prompt(3), none, OutputConsumerMode::Buffered, {});
  // This and the next line drop the test's own reference and the engine's, leaving only what the
  // submissions hold. The check on alive after them would fail if enqueue passed no ownership.
  impl.reset();
  engine = Engine(std::shared_ptr<Engine::Impl>());
  EXPECT_FALSE(alive.expired());
  // The request still runs to its limit with no Engine left: 3 prompt tokens plus 4 generated ones
  // stay well inside the context of 64, so the output limit is what ends it.
  const GenerationResult result = handle.wait(nullptr);
  EXPECT_EQ(result.finish_reason, FinishReason::OutputLimit);
  EXPECT_EQ(result.token_ids.size(), 4u);
  EXPECT_EQ(immediate.wait(nullptr).finish_reason, FinishReason::OutputLimit);
  // Both handle variables are still in scope here, so the reference must be released by the
  // finished waits and not by the handles' destructors. Checking before the second wait would not
  // prove this.
  EXPECT_TRUE(alive.expired());  // the last handle let go: the core was stopped and joined
}

}  // namespace
}  // namespace drelix::testing
