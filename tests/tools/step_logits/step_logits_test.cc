// The greedy steps read back round by round match the engine's own
// generation of the same command line, and their logits are the model's:
// within the numpy reference forward's tolerance at every step (fed the
// traced tokens), its greedy id at every decisive step. A speculative trace
// reads each kept token's verification column: the same steps and logits.
#include "step_logits/step_logits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "cli/cli_main.h"
#include "cli/messages_file.h"
#include "reference_oracle.h"
#include "runtime/engine/engine.h"
#include "support/test_model_cache.h"

namespace drelix::tools {
namespace {

CommandLineOptions command_line(std::vector<std::string> words) {
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  return parse_command_line(static_cast<int>(argv.size()), argv.data());
}

std::vector<TokenId> engine_tokens(const CommandLineOptions& options) {
  Engine engine(make_engine_options(options, {}));
  RequestOptions request = make_request_options(options);
  request.default_stops = false;
  return engine
      .submit(engine.prepare(make_prompt_input(options.prompt, options.thinking), {}), std::move(request),
              OutputConsumerMode::Buffered, {})
      .wait(nullptr)
      .token_ids;
}

// Every step's logits within the reference forward's tolerance (the
// reference fed the traced tokens); returns the count of decisive steps,
// where the traced id must be the reference's greedy id.
int expect_reference_logits(const std::filesystem::path& artifact, const StepLogits& traced, int chunk) {
  testing::ReferenceRequest reference;
  reference.artifact = artifact;
  reference.tokens.assign(traced.prompt_ids.begin(), traced.prompt_ids.end());
  reference.chunk = chunk;
  reference.steps = static_cast<int>(traced.token_ids.size());
  reference.forced.assign(traced.token_ids.begin(), traced.token_ids.end() - 1);
  reference.full_logits = true;
  const nlohmann::json record = testing::run_reference_forward(reference);
  const double tolerance = record.at("tolerance").get<double>();
  int decisive = 0;
  for (std::size_t s = 0; s < traced.token_ids.size(); ++s) {
    SCOPED_TRACE("step " + std::to_string(s));
    const nlohmann::json& step = record.at("steps")[s];
    const std::vector<float> expected = step.at("logits").get<std::vector<float>>();
    double worst = 0.0;
    for (std::size_t r = 0; r < traced.domain; ++r) {
      worst =
          std::max(worst, std::fabs(static_cast<double>(traced.logits[s * traced.domain + r]) - expected[r]));
    }
    EXPECT_LE(worst, tolerance);
    if (!step.at("decisive").get<bool>()) continue;
    ++decisive;
    EXPECT_EQ(traced.token_ids[s], step.at("greedy").get<TokenId>());
  }
  return decisive;
}

TEST(StepLogits, StepsAreTheEnginesWithTheReferenceLogits) {
  TestModelOptions model;
  model.matrix_format = QType::Q8_G32_FP16;
  const std::filesystem::path artifact = testing::cached_test_model(model);
  std::string story;
  for (int i = 0; i < 5; ++i) story += "The sea, the wind and the lighthouse keeper. ";
  struct Case {
    std::string prompt, chunk, graphs;
  };
  // One prefill, and a prompt of two prefill chunks without graphs.
  for (const Case& c : {Case{"The sea, the wind and the lighthouse keeper.", "1024", ""},
                        Case{story, "128", "--no-cuda-graph"}}) {
    SCOPED_TRACE(c.chunk);
    std::vector<std::string> words{"drelix", artifact.string(), "--prompt",      c.prompt, "--max-new",
                                   "12",     "--greedy",        "--max-context", "512",    "--kv-capacity",
                                   "512",    "--prefill-chunk", c.chunk};
    if (!c.graphs.empty()) words.push_back(c.graphs);
    const CommandLineOptions options = command_line(words);
    const StepLogits traced = trace_greedy_steps(options);
    ASSERT_EQ(traced.token_ids.size(), 12u);
    if (c.chunk == "128") {
      ASSERT_GT(traced.prompt_ids.size(), 128u);
    }
    EXPECT_EQ(traced.token_ids, engine_tokens(options));
    ASSERT_EQ(traced.logits.size(), traced.token_ids.size() * traced.domain);

    EXPECT_EQ(traced.round_tokens, std::vector<std::uint32_t>(12, 1));
    const int decisive = expect_reference_logits(artifact, traced, std::stoi(c.chunk));
    EXPECT_GE(decisive, 3);
  }
}

// The echoing MTP head's drafts are accepted where the target repeats a
// token (once in these 32 steps): that round keeps two verified columns.
TEST(StepLogits, SpeculativeStepsAreTheGreedyStepsWithTheirVerificationLogits) {
  TestModelOptions model;
  model.model = "tiny-mtp-echo";
  model.matrix_format = QType::Q8_G32_FP16;
  const std::filesystem::path artifact = testing::cached_test_model(model);
  std::vector<std::string> words{"drelix", artifact.string(), "--prompt",      "Hello!", "--max-new",
                                 "32",     "--greedy",        "--max-context", "512",    "--kv-capacity",
                                 "512"};
  const StepLogits greedy = trace_greedy_steps(command_line(words));
  for (const char* option : {"--spec", "mtp", "--draft-tokens", "2"}) words.emplace_back(option);
  const CommandLineOptions options = command_line(words);
  const StepLogits traced = trace_greedy_steps(options);
  EXPECT_EQ(traced.token_ids, greedy.token_ids);
  EXPECT_EQ(traced.token_ids, engine_tokens(options));
  ASSERT_EQ(traced.logits.size(), traced.token_ids.size() * traced.domain);
  std::uint32_t kept = 0;
  for (const std::uint32_t n : traced.round_tokens) kept += n;
  EXPECT_EQ(kept, 32u);
  EXPECT_LT(traced.round_tokens.size(), 32u) << "no round kept an accepted draft";
  expect_reference_logits(artifact, traced, 0);
}

}  // namespace
}  // namespace drelix::tools
