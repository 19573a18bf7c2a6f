// A prompt with a short video and an image through a Program on the
// tiny-vision model: the root admission opens the lane's vision session,
// the staged prefill's passes, cut where the items start, encode each item
// once and sample the first token,
// and ordinary decode rounds continue at the prompt's RoPE delta. Given the
// encoder's rows and the prompt's MRoPE positions, the numpy text reference
// holds every logit of every step within its tolerance and the Program's
// greedy token at every decisive step.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "core/numeric_codecs.h"
#include "models/qwen3_5/frontend/frontend_prompt.h"
#include "models/qwen3_5/program/facade/program_impl.h"
#include "program_fixture.h"
#include "reference_oracle.h"
#include "vision_fixture.h"

namespace drelix::models::qwen3_5 {
namespace {

constexpr int kRounds = 10;

// Column 0 of a BF16 logits buffer (host memory on the host backend).
std::vector<float> first_column(const Tensor& logits) {
  const auto* bits = reinterpret_cast<const std::uint16_t*>(logits.data);
  std::vector<float> values(static_cast<std::size_t>(logits.ne[0]));
  std::transform(bits, bits + values.size(), values.begin(), bf16_to_float);
  return values;
}

frontend::FrontendPrompt copy_of(const PreparedPromptContents& prompt) {
  return frontend::FrontendPrompt(std::make_unique<PreparedPromptContents>(prompt));
}

TEST(ProgramMediaPrompt, MediaPromptTokensMatchTheTextReference) {
  execution::testing::VisionFixture v(64);
  PreparedPromptContents prompt = execution::testing::media_prompt(v);
  const nlohmann::json media = execution::testing::reference_media(v, prompt);

  CudaDevice device{0};
  testing::EventLog events;
  EngineOptions options = testing::small_options({});
  options.vision = true;
  const testing::LoadedTestModel loaded = testing::load_test_model("tiny-vision", device, options);
  auto program = Program::create(*loaded.model, testing::plan_minimum(*loaded.model, device, options), device,
                                 events.observer());

  ResolvedRequestOptions request;
  request.max_new_tokens = kRounds + 1;
  request.cache_participation = false;  // no capture offers stop the prefill
  const RequestPlan plan = program->plan_request(copy_of(prompt), request);
  ASSERT_TRUE(program->request_fits_capacity(plan));
  PressurePlanningCandidate candidate;
  candidate.assessment =
      program->assess_identity_materialization(copy_of(prompt), plan, 0, nullptr, nullptr, std::nullopt, 0);
  candidate.epoch = program->epoch();
  ASSERT_EQ(program->begin_materialization(candidate, copy_of(prompt), nullptr), 0u);
  const MaterializationResult materialized = program->impl()->rounds()->progress_context_transaction();
  program->release_context_transaction();
  ASSERT_EQ(materialized.status, 1u);
  const SequenceCapability sequence = *materialized.published;

  const auto keep = [&](PendingBatch batch) {
    const std::vector<PendingDecision> d(batch.count, PendingDecision{1, false, false, 0, false});
    program->commit_pending_batch(std::move(batch), d, false, nullptr);
  };
  RoundState& io = program->impl()->round_state();
  std::vector<std::int32_t> tokens;
  std::vector<std::vector<float>> logits;
  for (;;) {
    PrefillAdvance a = program->advance_prefill(sequence, nullptr);
    if (a.offer) program->skip_capture_offer(*a.offer);  // nothing is kept here
    if (!a.pending) continue;
    tokens.push_back(a.pending->round.tokens[0]);
    logits.push_back(first_column(io.step.logits));
    keep(std::move(*a.pending));
    break;
  }
  EXPECT_GT(program->impl()->storage().lane(0).statistics.vision_seconds, 0.0);
  for (int r = 0; r < kRounds; ++r) {
    const std::vector<SequenceCapability> rows{
        SequenceCapability{program.get(), 0, program->impl()->storage().lane(0).generation}};
    const std::vector<std::uint32_t> budgets{100};
    PendingBatch batch = program->decode(rows, budgets, nullptr);
    tokens.push_back(batch.round.tokens[0]);
    logits.push_back(first_column(io.ordinary->logits));
    // The decoded token rotates at its position plus the prompt's delta.
    const auto* rope = reinterpret_cast<const std::int32_t*>(io.ordinary->views.rope_position.data);
    EXPECT_EQ(rope[0], static_cast<std::int32_t>(prompt.ids.size()) + r + prompt.position_delta);
    keep(std::move(batch));
  }

  drelix::testing::ReferenceRequest reference_request;
  reference_request.artifact = v.artifact();
  reference_request.tokens.assign(prompt.ids.begin(), prompt.ids.end());
  reference_request.chunk = static_cast<int>(options.prefill_chunk);
  reference_request.forced.assign(tokens.begin(), tokens.end() - 1);
  reference_request.token_domain = static_cast<int>(loaded.model->frontend.public_token_count);
  reference_request.full_logits = true;
  reference_request.media = media;
  const nlohmann::json reference = drelix::testing::run_reference_forward(reference_request);
  const double tolerance = reference.at("tolerance").get<double>();
  const std::size_t domain = loaded.model->frontend.public_token_count;
  ASSERT_EQ(reference.at("steps").size(), tokens.size());
  int decisive = 0;
  for (std::size_t s = 0; s < tokens.size(); ++s) {
    SCOPED_TRACE("step " + std::to_string(s));
    const nlohmann::json& step = reference.at("steps")[s];
    const std::vector<float> expected = step.at("logits").get<std::vector<float>>();
    double worst = 0.0;
    for (std::size_t r = 0; r < domain; ++r)
      worst = std::max(worst, std::fabs(static_cast<double>(logits[s][r]) - expected[r]));
    EXPECT_LE(worst, tolerance);
    if (!step.at("decisive").get<bool>()) continue;
    ++decisive;
    EXPECT_EQ(tokens[s], step.at("greedy").get<std::int32_t>());
  }
  EXPECT_GE(decisive, 4);
}

}  // namespace
}  // namespace drelix::models::qwen3_5
