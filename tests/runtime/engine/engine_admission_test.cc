// Admission on the tiny test model when cached context holds the KV pool:
// a request whose reservation fits the engine's KV capacity is admitted
// on an idle engine, whatever the earlier requests left cached, and
// generates until the context is full; a cached continuation and the
// shared prefix it was captured with share their full pages, so only
// giving up both frees them.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/engine/engine.h"
#include "runtime/engine/prepared_prompt.h"
#include "support/test_model_cache.h"

namespace drelix {
namespace {

namespace f = models::qwen3_5::frontend;

// Two KV pages: a request that may generate to the context's end
// reserves the whole pool.
constexpr std::uint32_t kContext = 128;
constexpr std::uint32_t kPageTokens = 64;

EngineOptions engine_options(std::uint32_t concurrency) {
  tools::TestModelOptions model;
  model.model = "tiny";
  EngineOptions options;
  options.artifact_path = testing::cached_test_model(model);
  options.max_context = kContext;
  options.kv_capacity.tokens = kContext;
  options.max_concurrency = concurrency;
  options.cuda_graph = false;
  options.prefill_chunk = 128;
  return options;
}

// `shared`: a shared cache marker there (a system prompt's end), 0 for
// none.
PreparedPrompt token_prompt(const std::vector<TokenId>& ids, std::uint32_t shared = 0) {
  auto impl = std::make_unique<f::FrontendPrompt::Impl>();
  impl->ids = ids;
  f::fill_text_positions(*impl);
  if (shared != 0) impl->cache_plan.markers.push_back(f::PlannedCacheMarker{0, 1, shared, 1});
  return make_prepared_prompt(f::FrontendPrompt(std::move(impl)));
}

std::vector<TokenId> tokens(std::uint32_t n, std::uint32_t seed) {
  std::vector<TokenId> ids;
  for (std::uint32_t i = 0; i < n; ++i) ids.push_back(static_cast<TokenId>(5 + (i * 37 + seed * 101) % 180));
  return ids;
}

RequestOptions greedy(std::uint32_t max_new_tokens) {
  RequestOptions request;
  request.max_new_tokens = max_new_tokens;
  request.default_stops = false;
  request.sampling.temperature = 0.0f;
  return request;
}

GenerationResult run(Engine& engine, const std::vector<TokenId>& prompt, std::uint32_t max_new_tokens,
                     std::uint32_t shared = 0) {
  return engine.submit(token_prompt(prompt, shared), greedy(max_new_tokens), OutputConsumerMode::Buffered, {})
      .wait(nullptr);
}

// Cancels its request at its first text: the request was admitted.
class CancelAtFirstText : public OutputSink {
 public:
  bool seen = false;
  void on_generation_start(const GenerationStart&) override {}
  void on_prompt_progress(const PromptProgress&) override {}
  void on_timing(const GenerationTimingObservation&) override {}
  void on_text(OutputText) override { seen = true; }
};

// A prompt whose first page is published as a shared prefix while it
// prefills leaves its continuation (that page and its own tail page) and
// the publication (the same first page) cached: the pool is full, and
// neither gives a page back alone. A short prompt that may generate to the
// context's end needs both pages: it is admitted, with one lane (it runs
// until the context is full) and with two.
TEST(EngineAdmission, CachedContextSharingItsPagesGivesWayToARequestThatNeedsThePool) {
  for (const std::uint32_t concurrency : {1u, 2u}) {
    SCOPED_TRACE("concurrency " + std::to_string(concurrency));
    Engine engine(engine_options(concurrency));
    const GenerationResult cached = run(engine, tokens(kPageTokens + 6, 1), 4, kPageTokens);
    ASSERT_EQ(cached.token_ids.size(), 4u);
    ASSERT_EQ(engine.runtime_statistics().captures_completed, 1u);

    const std::vector<TokenId> prompt = tokens(2, 2);
    if (concurrency == 1) {
      const GenerationResult full = run(engine, prompt, 2 * kContext);
      EXPECT_EQ(full.finish_reason, FinishReason::ContextCapacity);
      EXPECT_EQ(full.token_ids.size(), kContext - prompt.size() + 1);
    } else {
      CancelAtFirstText sink;
      const GenerationResult admitted =
          engine.submit(token_prompt(prompt), greedy(2 * kContext), OutputConsumerMode::Streaming, {})
              .wait(&sink, [&] { return sink.seen; });
      EXPECT_TRUE(sink.seen);
      EXPECT_EQ(admitted.finish_reason, FinishReason::Cancelled);
    }
  }
}

}  // namespace
}  // namespace drelix
