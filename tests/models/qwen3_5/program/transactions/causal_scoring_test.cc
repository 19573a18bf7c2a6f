// Causal scoring through a scoring Program on the tiny model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "models/qwen3_5/frontend/frontend_prompt.h"
#include "models/qwen3_5/frontend/media_cache_records.h"
#include "models/qwen3_5/program/facade/program_impl.h"
#include "program_fixture.h"
#include "reference_oracle.h"
#include "support/test_model_cache.h"

namespace drelix::models::qwen3_5 {
namespace {
namespace causal_scoring_test {

// Ids step by 53 modulo 200 from 7: 7, 60, 113, 166, 19 and so on, repeating after 200 tokens.
// Each id depends only on its index, so a shorter prompt is an exact prefix of a longer one; the
// prefix check below relies on that.
frontend::FrontendPrompt prompt_of(std::uint32_t n) {
  auto impl = std::make_unique<frontend::FrontendPrompt::Impl>();
  for (std::uint32_t i = 0; i < n; ++i) impl->ids.push_back(static_cast<TokenId>((i * 53 + 7) % 200));
  frontend::fill_text_positions(*impl);
  return frontend::FrontendPrompt(std::move(impl));
}

struct ScoringProgram {
  explicit ScoringProgram(const std::string& model = "tiny", QType format = QType::Q8_G32_FP16,
                          std::uint8_t kv_dtype = 0, std::uint32_t max_context = 256) {
    // The options come first because both the model load and the memory plan take them, and the
    // plan also needs the loaded model. The Program is then created from the same model, plan and
    // options.
    testing::ProgramOptions variation;
    variation.purpose = EnginePurpose::CausalScoring;
    variation.kv_dtype = kv_dtype;
    variation.max_context = max_context;
    options = testing::small_options(variation);
    loaded = testing::load_test_model(model, device, options, format);
    program =
        Program::create(*loaded.model, testing::plan_minimum(*loaded.model, device, options), device, {});
  }
  std::vector<float> score(std::uint32_t n, std::uint32_t first) {
    return program->score_causal(prompt_of(n), first);
  }

  // Members are destroyed in reverse order, so the Program goes before the model and the device it
  // was created from. Keep it declared last.
  CudaDevice device{0};
  EngineOptions options;
  testing::LoadedTestModel loaded;
  std::unique_ptr<Program> program;
};

struct ReferenceCase {
  const char* model;
  QType format;
  // The same KV type given twice: the number configures the engine and the name goes to the
  // reference. A pair that disagrees would compare two different computations.
  std::uint8_t kv_dtype;
  const char* kv_name;
  std::uint32_t tokens;
  // Index of the first token scored. Targets run from here to tokens - 1, which gives tokens -
  // first values.
  std::uint32_t first;
};

// Scores the case's prompt and compares every log-probability with the numpy
// reference pass's, within the tolerance the reference derives from its
// rounding points (read before the engine's values are looked at).
void expect_reference_logprobs(const ReferenceCase& c) {
  SCOPED_TRACE(std::string(c.model) + " format " + std::to_string(static_cast<int>(c.format)) + " kv " +
               c.kv_name + " tokens " + std::to_string(c.tokens));
  // The context must hold the whole prompt: 160 tokens keep the default of 256, while 1040 tokens
  // raise it to 1040.
  ScoringProgram s(c.model, c.format, c.kv_dtype, std::max<std::uint32_t>(c.tokens, 256));
  const frontend::FrontendPrompt prompt = prompt_of(c.tokens);

  tools::TestModelOptions model;
  model.model = c.model;
  model.matrix_format = c.format;
  drelix::testing::ReferenceRequest request;
  request.artifact = drelix::testing::cached_test_model(model);
  request.kv_dtype = c.kv_name;
  request.tokens.assign(prompt.impl().ids.begin(), prompt.impl().ids.end());
  request.chunk = static_cast<int>(s.options.prefill_chunk);
  request.score = true;
  // The engine normalises over every row of the output head.
  request.token_domain = static_cast<int>(s.loaded.model->config.text.vocab_size);
  const nlohmann::json reference = drelix::testing::run_reference_forward(request);
  const double tolerance = reference.at("tolerance").get<double>();
  // An infinite tolerance would let every finite comparison below pass, so it is ruled out before
  // any value is compared.
  ASSERT_TRUE(std::isfinite(tolerance) && tolerance > 0.0);
  ASSERT_TRUE(reference.at("routing_stable").get<bool>());
  const std::vector<double> expected = reference.at("logprobs").get<std::vector<double>>();
  // Token 0 has no predecessor to predict it, so n tokens have n - 1 log-probabilities and entry k
  // belongs to target k + 1.
  ASSERT_EQ(expected.size(), c.tokens - 1);

  const std::vector<float> scored = s.score(c.tokens, c.first);
  ASSERT_EQ(scored.size(), c.tokens - c.first);
  for (std::size_t i = 0; i < scored.size(); ++i) {
    // The reference starts at target 1 and the engine at c.first. With first 77, scored[0] is
    // target 77 and pairs with expected[76].
    EXPECT_NEAR(scored[i], expected[c.first - 1 + i], tolerance) << "target " << c.first + i;
  }
}

// Several weight formats, every KV element type and the sparse-MoE model,
// within one prefill chunk.
TEST(CausalScoring, LogProbabilitiesMatchTheReference) {
  const ReferenceCase cases[] = {{"tiny", QType::BF16, 0, "bf16", 160, 1},
                                 {"tiny", QType::Q4_G64_FP16, 3, "nvfp4", 160, 1},
                                 {"tiny", QType::NVFP4, 1, "int8", 160, 77},
                                 {"tiny", QType::FP8, 4, "k8v4", 160, 1},
                                 {"tiny-moe", QType::Q8_G32_FP16, 2, "fp8", 160, 1}};
  for (const ReferenceCase& c : cases) expect_reference_logprobs(c);
}

// A prompt past the 1024-token prefill chunk of a scoring Program, whose
// targets also overflow the 1024 staged columns inside the second chunk.
TEST(CausalScoring, LogProbabilitiesMatchTheReferenceAcrossPrefillChunks) {
  // Targets 10 to 1039 make 1030 columns. Each is predicted from the position before it, so the
  // first 1024 positions supply 1015 of them and the staging limit is reached nine columns into
  // the second chunk, with six still to come.
  expect_reference_logprobs({"tiny", QType::Q8_G32_FP16, 1, "int8", 1040, 10});
}

TEST(CausalScoring, ScoresEveryTargetWhateverTheChunkingAndStagingOffset) {
  ScoringProgram s;
  // Scoring max_context tokens also covers the upper end of the accepted range.
  const std::uint32_t n = s.options.max_context;
  const std::vector<float> all = s.score(n, 1);
  ASSERT_EQ(all.size(), n - 1);
  for (const float v : all) {
    EXPECT_TRUE(std::isfinite(v));
    // A probability is at most one, so its logarithm cannot be positive.
    EXPECT_LE(v, 0.0f);
  }
  // The same positions scored from a later first target, and the last alone.
  const std::vector<float> tail = s.score(n, 150);
  ASSERT_EQ(tail.size(), n - 150);
  // tail[0] is target 150, which the full run holds at index 149.
  for (std::size_t i = 0; i < tail.size(); ++i) EXPECT_FLOAT_EQ(tail[i], all[149 + i]) << i;
  // n - 1 is the largest valid first target and yields a single value.
  EXPECT_FLOAT_EQ(s.score(n, n - 1)[0], all.back());
  // Scoring a prefix gives the prefix's values: nothing leaks between calls.
  const std::vector<float> prefix = s.score(40, 1);
  // Later tokens cannot influence earlier predictions in a causal model, so the 40-token prompt
  // must reproduce the first 39 values of the 256-token run.
  for (std::size_t i = 0; i < prefix.size(); ++i) EXPECT_FLOAT_EQ(prefix[i], all[i]) << i;
  EXPECT_EQ(s.score(2, 1).size(), 1u);
  EXPECT_EQ(s.program->resource_usage(), (ProgramResourceUsage{1, 0, 0, 0, 0, 0}));
}

TEST(CausalScoring, RefusesWindowsAndMediaBeforeTakingAnything) {
  ScoringProgram s;
  const std::uint32_t cap = s.options.max_context;
  struct Case {
    std::uint32_t n, first;
    const char* message;
  };
  // Each case sits just outside a limit: one token has no target to predict, cap + 1 exceeds the
  // context, target 0 has no predecessor, and target 10 is one past the last of ten tokens.
  const Case cases[] = {{1, 1, "causal score token count must be in [2,capacity]"},
                        {cap + 1, 1, "causal score token count must be in [2,capacity]"},
                        {10, 0, "causal score first_target is outside the token window"},
                        {10, 10, "causal score first_target is outside the token window"}};
  for (const Case& c : cases) {
    try {
      s.score(c.n, c.first);
      // Reached only when nothing was thrown. An exception of an unrelated type is not caught here
      // and fails the test through gtest.
      ADD_FAILURE() << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // Starts from a ten-token prompt that would be accepted with first target 1, so the appended
  // item is the only reason to refuse it.
  auto impl = std::make_unique<frontend::FrontendPrompt::Impl>(prompt_of(10).release());
  impl->items.emplace_back();
  try {
    s.program->score_causal(frontend::FrontendPrompt(std::move(impl)), 1);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "causal scoring accepts text tokens only");
  }
  // The same usage as after the successful calls in the test above: a refused call leaves nothing
  // held.
  EXPECT_EQ(s.program->resource_usage(), (ProgramResourceUsage{1, 0, 0, 0, 0, 0}));
}

}  // namespace causal_scoring_test
}  // namespace
}  // namespace drelix::models::qwen3_5
