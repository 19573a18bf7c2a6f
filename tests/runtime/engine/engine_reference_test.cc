// The engine's greedy generation on the tiny model against the independent
// numpy reference forward: at every decisive step (where the reference's top
// two logits are further apart than twice its fixed tolerance) the engine
// must pick the reference's token. The reference is fed the engine's own
// choices, so the steps stay aligned after any non-decisive difference.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reference_oracle.h"
#include "runtime/engine/engine.h"
#include "support/test_model_cache.h"
#include "user_prompt.h"

namespace drelix {
namespace {

using testing::user_says;

TEST(EngineReference, GreedyTokensMatchTheReferenceAtDecisiveSteps) {
  tools::TestModelOptions model;
  model.matrix_format = QType::Q8_G32_FP16;
  const std::filesystem::path artifact = testing::cached_test_model(model);
  struct Case {
    std::string prompt;
    std::uint32_t prefill_chunk;
  };
  std::string story;
  for (int i = 0; i < 12; ++i) story += "The sea, the wind and the lighthouse keeper. ";
  const Case cases[] = {
      {"Hello there", 1024}, {story, 128},  // a prompt of several chunks
  };
  constexpr std::uint32_t kSteps = 24;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prompt.substr(0, 20));
    EngineOptions options;
    options.artifact_path = artifact;
    options.max_context = 512;
    options.kv_capacity.tokens = 512;
    options.cuda_graph = false;
    options.prefill_chunk = c.prefill_chunk;
    Engine engine(std::move(options));
    PreparedPrompt probe = engine.prepare(user_says(c.prompt), {});
    const std::vector<std::int32_t> prompt_ids = probe.release()->prompt.impl().ids;
    if (c.prefill_chunk < 1024) {
      ASSERT_GT(prompt_ids.size(), c.prefill_chunk);
    }
    RequestOptions request;
    request.max_new_tokens = kSteps;
    request.default_stops = false;  // run all steps
    request.sampling.temperature = 0.0f;
    const GenerationResult result =
        engine.submit(engine.prepare(user_says(c.prompt), {}), request, OutputConsumerMode::Buffered, {})
            .wait(nullptr);
    ASSERT_EQ(result.token_ids.size(), kSteps);

    testing::ReferenceRequest reference;
    reference.artifact = artifact;
    reference.tokens = prompt_ids;
    reference.chunk = static_cast<int>(c.prefill_chunk);
    reference.steps = static_cast<int>(kSteps);
    reference.forced.assign(result.token_ids.begin(), result.token_ids.end() - 1);
    const nlohmann::json record = testing::run_reference_forward(reference);
    ASSERT_EQ(record["steps"].size(), kSteps);
    int decisive = 0;
    for (std::uint32_t s = 0; s < kSteps; ++s) {
      const nlohmann::json& step = record["steps"][s];
      if (!step["decisive"].get<bool>()) continue;
      ++decisive;
      EXPECT_EQ(result.token_ids[s], step["greedy"].get<std::int32_t>()) << "step " << s;
    }
    EXPECT_GE(decisive, 8);
  }
}

}  // namespace
}  // namespace drelix
