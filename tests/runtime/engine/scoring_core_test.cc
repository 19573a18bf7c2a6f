#include "runtime/engine/scoring_core.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace drelix::runtime {
namespace {

namespace fe = models::qwen3_5::frontend;

fe::FrontendPrompt prompt_of(std::size_t tokens) {
  auto impl = std::make_unique<fe::FrontendPrompt::Impl>();
  impl->ids.assign(tokens, 1);
  return fe::FrontendPrompt(std::move(impl));
}

// Scores each target position by its index; refuses a target outside the prompt.
std::vector<float> index_scorer(fe::FrontendPrompt&& prompt, std::uint32_t first_target) {
  const std::size_t n = prompt.impl().ids.size();
  if (first_target == 0 || first_target >= n)
    throw std::invalid_argument("first_target is outside the window");
  std::vector<float> out;
  for (std::size_t i = first_target; i < n; ++i) out.push_back(-static_cast<float>(i));
  return out;
}

TEST(ScoringCore, JobsAreScoredInTurnAndFailuresReachTheirWaiter) {
  ScoringCore core(index_scorer, nullptr);
  auto bad = core.post(prompt_of(3), 5);
  auto good = core.post(prompt_of(4), 2);
  EXPECT_THROW(bad.get(), std::invalid_argument);
  EXPECT_EQ(good.get(), (std::vector<float>{-2.0f, -3.0f}));  // the worker went on
}

TEST(ScoringCore, AFailedThreadBindingFailsConstruction) {
  EXPECT_THROW(ScoringCore(index_scorer, [] { throw std::runtime_error("no device"); }), std::runtime_error);
}

// The worker waits for a job without a timeout: a stop that does not wake
// it would hang here.
TEST(ScoringCore, DestroyingAnIdleCoreReturns) {
  { ScoringCore core(index_scorer, nullptr); }
}

}  // namespace
}  // namespace drelix::runtime
