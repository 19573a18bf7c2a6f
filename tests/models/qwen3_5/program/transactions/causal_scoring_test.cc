// Causal scoring through a scoring Program on the tiny model.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "models/qwen3_5/frontend/frontend_prompt.h"
#include "models/qwen3_5/frontend/media_cache_records.h"
#include "models/qwen3_5/program/facade/program_impl.h"
#include "program_fixture.h"

namespace drelix::models::qwen3_5 {
namespace {

frontend::FrontendPrompt prompt_of(std::uint32_t n) {
  auto impl = std::make_unique<frontend::FrontendPrompt::Impl>();
  for (std::uint32_t i = 0; i < n; ++i) impl->ids.push_back(static_cast<TokenId>((i * 53 + 7) % 200));
  frontend::fill_text_positions(*impl);
  return frontend::FrontendPrompt(std::move(impl));
}

struct ScoringProgram {
  ScoringProgram() {
    testing::ProgramOptions variation;
    variation.purpose = EnginePurpose::CausalScoring;
    options = testing::small_options(variation);
    loaded = testing::load_test_model("tiny", device, options, QType::Q8_G32_FP16);
    program =
        Program::create(*loaded.model, testing::plan_minimum(*loaded.model, device, options), device, {});
  }
  std::vector<float> score(std::uint32_t n, std::uint32_t first) {
    return program->score_causal(prompt_of(n), first);
  }

  CudaDevice device{0};
  EngineOptions options;
  testing::LoadedTestModel loaded;
  std::unique_ptr<Program> program;
};

TEST(CausalScoring, ScoresEveryTargetWhateverTheChunkingAndStagingOffset) {
  ScoringProgram s;
  const std::uint32_t n = s.options.max_context;  // longer than one prefill chunk
  const std::vector<float> all = s.score(n, 1);
  ASSERT_EQ(all.size(), n - 1);
  for (const float v : all) {
    EXPECT_TRUE(std::isfinite(v));
    EXPECT_LE(v, 0.0f);
  }
  // The same positions scored from a later first target, and the last alone.
  const std::vector<float> tail = s.score(n, 150);
  ASSERT_EQ(tail.size(), n - 150);
  for (std::size_t i = 0; i < tail.size(); ++i) EXPECT_FLOAT_EQ(tail[i], all[149 + i]) << i;
  EXPECT_FLOAT_EQ(s.score(n, n - 1)[0], all.back());
  // Scoring a prefix gives the prefix's values: nothing leaks between calls.
  const std::vector<float> prefix = s.score(40, 1);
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
  const Case cases[] = {{1, 1, "causal score token count must be in [2,capacity]"},
                        {cap + 1, 1, "causal score token count must be in [2,capacity]"},
                        {10, 0, "causal score first_target is outside the token window"},
                        {10, 10, "causal score first_target is outside the token window"}};
  for (const Case& c : cases) {
    try {
      s.score(c.n, c.first);
      ADD_FAILURE() << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  auto impl = std::make_unique<frontend::FrontendPrompt::Impl>(prompt_of(10).release());
  impl->items.emplace_back();
  try {
    s.program->score_causal(frontend::FrontendPrompt(std::move(impl)), 1);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "causal scoring accepts text tokens only");
  }
  EXPECT_EQ(s.program->resource_usage(), (ProgramResourceUsage{1, 0, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace drelix::models::qwen3_5
