// The greedy steps read back round by round match the engine's own
// generation of the same command line, and their logits are the model's:
// within the numpy reference forward's tolerance at every step (fed the
// traced tokens), its greedy id at every decisive step.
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

    testing::ReferenceRequest reference;
    reference.artifact = artifact;
    reference.tokens.assign(traced.prompt_ids.begin(), traced.prompt_ids.end());
    reference.chunk = std::stoi(c.chunk);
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
        worst = std::max(worst,
                         std::fabs(static_cast<double>(traced.logits[s * traced.domain + r]) - expected[r]));
      }
      EXPECT_LE(worst, tolerance);
      if (!step.at("decisive").get<bool>()) continue;
      ++decisive;
      EXPECT_EQ(traced.token_ids[s], step.at("greedy").get<TokenId>());
    }
    EXPECT_GE(decisive, 3);
  }
}

}  // namespace
}  // namespace drelix::tools
