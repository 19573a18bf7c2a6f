// Requests decoding together in one engine get the greedy tokens they get
// alone: with the decode graphs on and off, with MTP speculation, and for a
// request admitted into a freed lane while another is mid-decode. A batch
// of rows rounds differently from a single row, so two runs may part, but
// only at a step where the reference forward finds the two best logits
// within its tolerance (the first prompt has such a step at its fifth token).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "near_tie.h"
#include "runtime/engine/engine.h"
#include "support/test_model_cache.h"
#include "user_prompt.h"

namespace drelix {
namespace {

using testing::user_says;

struct Submission {
  const char* prompt;
  std::uint32_t max_new_tokens;
};

// The first request ends early; the third waits for its lane and is admitted
// while the second is still decoding.
const Submission kRequests[] = {
    {"Hello!", 8}, {"hello there, how are you", 20}, {"The sea, the wind and the lighthouse.", 12}};

struct EngineSetup {
  const char* model;
  bool graphs;
  std::uint8_t speculative_backend;
};

std::filesystem::path artifact_of(const EngineSetup& setup) {
  tools::TestModelOptions model;
  model.model = setup.model;
  model.matrix_format = QType::Q8_G32_FP16;
  return testing::cached_test_model(model);
}

struct Outcome {
  std::vector<std::vector<TokenId>> prompts;
  std::vector<std::vector<TokenId>> tokens;
};

Outcome generate(const EngineSetup& setup, std::uint32_t concurrency,
                 const std::vector<Submission>& requests) {
  EngineOptions options;
  options.artifact_path = artifact_of(setup);
  options.max_context = 256;
  options.kv_capacity.tokens = 256 * concurrency;
  options.max_concurrency = concurrency;
  options.cuda_graph = setup.graphs;
  options.speculative_backend = setup.speculative_backend;
  options.draft_tokens = setup.speculative_backend != 0 ? 3 : 0;
  Engine engine(std::move(options));
  Outcome run;
  std::vector<GenerationHandle> handles;
  for (const Submission& s : requests) {
    PreparedPrompt probe = engine.prepare(user_says(s.prompt), {});
    run.prompts.push_back(probe.release()->prompt.impl().ids);
    RequestOptions request;
    request.max_new_tokens = s.max_new_tokens;
    request.default_stops = false;
    request.sampling.temperature = 0.0f;
    handles.push_back(
        engine.submit(engine.prepare(user_says(s.prompt), {}), request, OutputConsumerMode::Buffered, {}));
  }
  for (GenerationHandle& handle : handles) run.tokens.push_back(handle.wait(nullptr).token_ids);
  return run;
}

TEST(EngineBatch, RequestsDecodingTogetherGetTheTokensTheyGetAlone) {
  const EngineSetup setups[] = {{"tiny", false, 0}, {"tiny", true, 0}, {"tiny-mtp-echo", false, 1}};
  const std::vector<Submission> all(std::begin(kRequests), std::end(kRequests));
  for (const EngineSetup& setup : setups) {
    SCOPED_TRACE(std::string(setup.model) + (setup.graphs ? " graphs" : " eager"));
    const Outcome together = generate(setup, 2, all);
    for (std::size_t r = 0; r < all.size(); ++r) {
      SCOPED_TRACE("request " + std::to_string(r));
      const Outcome alone = generate(setup, 1, {all[r]});
      ASSERT_EQ(alone.tokens[0].size(), all[r].max_new_tokens);
      ASSERT_EQ(together.tokens[r].size(), all[r].max_new_tokens);
      testing::expect_same_or_near_tie(artifact_of(setup), 0, together.prompts[r], alone.tokens[0],
                                       together.tokens[r]);
    }
  }
}


// A head request that cannot fit beside a long-running one waits; a short
// request behind it that fits beside everything the head will need runs
// ahead of it instead of waiting too, and every request ends.
TEST(EngineBatch, AShortRequestRunsAheadOfAHeadWaitingForRoom) {
  EngineOptions options;
  options.artifact_path = artifact_of({"tiny", false, 0});
  options.max_context = 256;
  options.kv_capacity.tokens = 384;
  options.max_concurrency = 3;
  options.cuda_graph = false;
  options.context_cache.enabled = false;
  Engine engine(std::move(options));
  RequestOptions request;
  request.default_stops = false;
  request.sampling.temperature = 0.0f;
  request.max_new_tokens = 200;
  GenerationHandle runs = engine.submit(engine.prepare(user_says("Tell a long story."), {}), request,
                                        OutputConsumerMode::Buffered, {});
  std::string words;
  for (int i = 0; i < 30; ++i) words += "sea wind ";
  request.max_new_tokens = 8;
  GenerationHandle head =
      engine.submit(engine.prepare(user_says(words), {}), request, OutputConsumerMode::Buffered, {});
  request.max_new_tokens = 4;
  GenerationHandle behind =
      engine.submit(engine.prepare(user_says("Hello!"), {}), request, OutputConsumerMode::Buffered, {});
  EXPECT_EQ(behind.wait(nullptr).token_ids.size(), 4u);
  // The long request still runs, so the head still waits for its room.
  EXPECT_GE(engine.runtime_statistics().waiting, 1u);
  EXPECT_EQ(runs.wait(nullptr).token_ids.size(), 200u);
  EXPECT_EQ(head.wait(nullptr).token_ids.size(), 8u);
}

}  // namespace
}  // namespace drelix
