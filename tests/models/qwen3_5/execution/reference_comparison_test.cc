// The engine's text forward against the independent numpy reference pass:
// a prompt longer than one prefill chunk, then greedy decode steps. The
// reference is fed the engine's own tokens, so every step stays comparable.
// Its tolerance comes from the rounding points of the computation (the
// reference measures what BF16 rounding at the engine's storage points does
// to the logits), and is fixed by the reference before the engine's logits
// are compared: every logit of every step lies within it, and at every step
// whose top-1/top-2 margin exceeds twice the tolerance the engine picks the
// reference's token. A case needs at least 8 such decisive steps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "reference_oracle.h"
#include "tiny_forward.h"

namespace drelix::models::qwen3_5::execution {
namespace {

using testing::decode_step;
using testing::prefill_prompt;
using testing::TinyForward;
using testing::TinyOptions;

constexpr const char* kKvNames[] = {"bf16", "int8", "fp8", "nvfp4", "k8v4"};
constexpr std::int32_t kChunk = 16;
constexpr std::int32_t kPromptTokens = 40;
constexpr std::int32_t kSteps = 28;
constexpr std::int32_t kDecisiveSteps = 8;

struct Case {
  const char* model;
  QType format;
  std::uint8_t kv_dtype;
};

// Every weight format and every KV element type, and the sparse-MoE model
// over a full-precision and a 4-bit KV cache (its eight experts are all
// taken, so its routing is stable: no rounding can switch an expert).
const Case kCases[] = {
    {"tiny", QType::BF16, 0},        {"tiny", QType::Q4_G64_FP16, 1},     {"tiny", QType::Q5_G64_FP16, 2},
    {"tiny", QType::Q6_G64_FP16, 3}, {"tiny", QType::Q8_G32_FP16, 4},     {"tiny", QType::FP8, 2},
    {"tiny", QType::NVFP4, 3},       {"tiny-moe", QType::Q8_G32_FP16, 0}, {"tiny-moe", QType::BF16, 3}};

std::int32_t best_of(const std::vector<float>& logits, std::int32_t rows) {
  return static_cast<std::int32_t>(std::max_element(logits.begin(), logits.begin() + rows) - logits.begin());
}

TEST(ReferenceComparison, LogitsAndDecisiveGreedyTokensMatchTheReference) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.model) + " format " + std::to_string(static_cast<int>(c.format)) + " kv " +
                 kKvNames[c.kv_dtype]);
    TinyOptions options;
    options.model = c.model;
    options.format = c.format;
    options.kv_dtype = c.kv_dtype;
    TinyForward f(options);
    const std::int32_t domain = f.public_tokens();
    std::vector<std::int32_t> prompt(kPromptTokens);
    for (std::int32_t i = 0; i < kPromptTokens; ++i) prompt[i] = (i * 97 + 13 * c.kv_dtype + 5) % domain;

    // The engine: the prompt in chunks, then greedy steps in place.
    std::vector<std::vector<float>> logits{prefill_prompt(f, 0, 0, prompt, kChunk)};
    std::vector<std::int32_t> greedy{TinyForward::read_i32(f.io().step.token)[0]};
    for (std::int32_t s = 1; s < kSteps; ++s) {
      logits.push_back(decode_step(f, {0}, {greedy.back()}, {kPromptTokens + s - 1}, {0}, {0}));
      greedy.push_back(best_of(logits.back(), domain));
    }
    EXPECT_EQ(greedy[0], best_of(logits[0], domain));

    drelix::testing::ReferenceRequest request;
    request.artifact = testing::tiny_model(c.model, c.format);
    request.kv_dtype = kKvNames[c.kv_dtype];
    request.tokens = prompt;
    request.chunk = kChunk;
    request.steps = kSteps;
    request.forced.assign(greedy.begin(), greedy.end() - 1);
    request.full_logits = true;
    const nlohmann::json reference = drelix::testing::run_reference_forward(request);
    const double tolerance = reference.at("tolerance").get<double>();
    ASSERT_TRUE(std::isfinite(tolerance) && tolerance > 0.0);
    ASSERT_TRUE(reference.at("routing_stable").get<bool>());
    ASSERT_EQ(reference.at("steps").size(), static_cast<std::size_t>(kSteps));
    std::int32_t decisive = 0;
    for (std::int32_t s = 0; s < kSteps; ++s) {
      SCOPED_TRACE("step " + std::to_string(s));
      const nlohmann::json& step = reference.at("steps")[s];
      const std::vector<float> expected = step.at("logits").get<std::vector<float>>();
      ASSERT_GE(expected.size(), static_cast<std::size_t>(domain));
      double worst = 0.0;
      for (std::int32_t r = 0; r < domain; ++r) {
        worst = std::max(worst, std::fabs(static_cast<double>(logits[s][r]) - expected[r]));
      }
      EXPECT_LE(worst, tolerance);
      if (step.at("decisive").get<bool>()) {
        ++decisive;
        EXPECT_EQ(greedy[s], step.at("greedy").get<std::int32_t>());
      }
    }
    EXPECT_GE(decisive, kDecisiveSteps);
  }
}

}  // namespace
}  // namespace drelix::models::qwen3_5::execution
