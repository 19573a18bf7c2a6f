// The engine decoding with the model's MTP head: greedy requests get the
// tokens they get without speculation, with the decode graphs on and off,
// and each result carries its acceptance statistics. The test model's
// echoing head drafts the target's last token, so drafts are accepted where
// the target repeats one (the first request's does, at its 24th token).
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "runtime/engine/engine.h"
#include "support/test_model_cache.h"
#include "user_prompt.h"

namespace drelix {
namespace {

using testing::user_says;

constexpr std::uint32_t kTokens = 32;
// The first prompt's continuation repeats a token once.
const char* const kPrompts[] = {"Hello!", "hello there, how are you"};

std::vector<GenerationResult> generate(std::uint8_t backend, std::uint32_t window, bool graphs,
                                       std::uint32_t concurrency) {
  tools::TestModelOptions model;
  model.model = "tiny-mtp-echo";
  model.matrix_format = QType::Q8_G32_FP16;
  EngineOptions options;
  options.artifact_path = testing::cached_test_model(model);
  options.max_context = 256;
  options.kv_capacity.tokens = 256 * concurrency;
  options.max_concurrency = concurrency;
  options.cuda_graph = graphs;
  options.speculative_backend = backend;
  options.draft_tokens = window;
  Engine engine(std::move(options));
  RequestOptions request;
  request.max_new_tokens = kTokens;
  request.default_stops = false;
  request.sampling.temperature = 0.0f;
  std::vector<GenerationHandle> handles;
  for (const char* prompt : kPrompts) {
    handles.push_back(
        engine.submit(engine.prepare(user_says(prompt), {}), request, OutputConsumerMode::Buffered, {}));
  }
  std::vector<GenerationResult> results;
  for (GenerationHandle& handle : handles) results.push_back(handle.wait(nullptr));
  return results;
}

TEST(EngineSpeculative, MtpRequestsGetThePlainGreedyTokensAndTheirAcceptance) {
  const std::vector<GenerationResult> plain = generate(0, 0, true, 1);
  for (const bool graphs : {false, true}) {
    SCOPED_TRACE(graphs ? "graphs" : "eager");
    const std::vector<GenerationResult> mtp = generate(1, 3, graphs, 1);
    std::uint64_t accepted = 0;
    for (std::size_t r = 0; r < mtp.size(); ++r) {
      EXPECT_EQ(plain[r].token_ids.size(), kTokens);
      EXPECT_EQ(mtp[r].token_ids, plain[r].token_ids) << "request " << r;
      EXPECT_FALSE(plain[r].speculative.present);
      const SpeculativeStats& s = mtp[r].speculative;
      EXPECT_TRUE(s.present);
      EXPECT_EQ(s.backend, 1);
      EXPECT_EQ(s.draft_window, 3u);
      EXPECT_GT(s.rounds, 0u);
      EXPECT_LE(s.accepted_tokens, s.drafted_tokens);
      ASSERT_EQ(s.accepted_per_position.size(), 3u);
      EXPECT_EQ(
          std::accumulate(s.accepted_per_position.begin(), s.accepted_per_position.end(), std::uint64_t{0}),
          s.accepted_tokens);
      // Every round either drafted (at most 3) or fell back to one token.
      EXPECT_LE(s.drafted_tokens, 3 * s.rounds);
      accepted += s.accepted_tokens;
    }
    EXPECT_GT(accepted, 0u);
  }
}

}  // namespace
}  // namespace drelix
