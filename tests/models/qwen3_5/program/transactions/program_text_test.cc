// Requests through a Program built on the tiny model: plan, root admission,
// chunked prefill, first token, ordinary decode rounds, finish and
// settlement, on the host backend with CUDA graphs off and on.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "device/host_control.h"
#include "models/qwen3_5/frontend/frontend_prompt.h"
#include "models/qwen3_5/program/facade/program_impl.h"
#include "program_fixture.h"
#include "tiny_program.h"

namespace drelix::models::qwen3_5 {
namespace {
namespace program_text_test {

using testing::prompt_of;
using testing::TinyProgram;

TEST(ProgramText, LanesAtDifferentPositionsDecodeAsTheyWouldAlone) {
  const std::uint32_t lengths[] = {150, 40};  // 150 spans two prefill chunks of 128
  std::vector<std::vector<std::int32_t>> alone(2);
  for (std::uint32_t r = 0; r < 2; ++r) {
    TinyProgram p;
    alone[r].push_back(p.prefill(p.admit(lengths[r], r, 0)));
    for (int i = 0; i < 4; ++i) alone[r].push_back(p.round({0})[0]);
  }
  TinyProgram p;
  std::vector<std::vector<std::int32_t>> mixed(2);
  mixed[0].push_back(p.prefill(p.admit(lengths[0], 0, 0)));
  mixed[1].push_back(p.prefill(p.admit(lengths[1], 1, 1)));
  host::clear_call_log();
  host::set_call_log_enabled(true);
  for (int i = 0; i < 4; ++i) {
    const auto t = p.round({0, 1}, i == 3);
    mixed[0].push_back(t[0]);
    mixed[1].push_back(t[1]);
  }
  int uploads = 0, downloads = 0, waits = 0;
  std::map<std::string, int> calls;
  for (const host::CallRecord& r : host::call_log()) {
    if (r.function.rfind("cuda", 0) == 0) ++calls[r.function];
    if (r.function == "cudaMemcpyAsync" && r.args[2] == sizeof(OrdinaryDecodeIngress)) ++uploads;
    if (r.function == "cudaMemcpyAsync" && r.args[2] == sizeof(OrdinaryDecodeEgress)) ++downloads;
    if (r.function == "cudaStreamSynchronize") ++waits;
  }
  host::set_call_log_enabled(false);
  // Four rounds with their commits: per round one upload of the ingress
  // record, one download of the egress record and one wait, nothing else.
  EXPECT_EQ(calls, (std::map<std::string, int>{{"cudaMemcpyAsync", 8}, {"cudaStreamSynchronize", 4}}));
  EXPECT_EQ(uploads, 4);
  EXPECT_EQ(downloads, 4);
  EXPECT_EQ(waits, 4);
  EXPECT_EQ(mixed, alone);

  // Finished lanes settle and give everything back.
  for (std::uint32_t l : {0u, 1u}) {
    const SequenceCapability s{p.program.get(), l, p.program->impl()->storage().lane(l).generation};
    EXPECT_FALSE(p.program->discard_sequence(s).refused);
  }
  const ProgramResourceUsage usage = p.program->resource_usage();
  EXPECT_EQ(usage.main_kv_pages, 0u);
  EXPECT_EQ(usage.state_images, 0u);
}

// Rounds replayed from the captured graphs produce exactly the tokens of
// eager rounds, across batch sizes (topologies) and context segments
// (profiles loaded into a topology), with one graph launch per round.
TEST(ProgramText, GraphReplayEqualsEagerRounds) {
  const std::vector<std::vector<std::uint32_t>> schedule = {{1}, {1}, {0, 1}, {0, 1}, {0}, {1, 0}, {1}};
  std::vector<std::vector<std::int32_t>> tokens[2];
  for (const bool graphs : {false, true}) {
    TinyProgram p(graphs, 600);
    const DecodeGraphFamily& family = p.program->impl()->ordinary_graphs();
    std::vector<std::int32_t> first = {p.prefill(p.admit(150, 0, 0)), p.prefill(p.admit(125, 1, 1))};
    tokens[graphs].push_back(first);
    host::clear_call_log();
    host::set_call_log_enabled(true);
    for (const auto& lanes : schedule) tokens[graphs].push_back(p.round(lanes));
    std::map<std::string, int> calls;
    int record_copies = 0;
    for (const host::CallRecord& r : host::call_log()) {
      ++calls[r.function];
      const bool record = r.function == "cudaMemcpyAsync" && (r.args[2] == sizeof(OrdinaryDecodeIngress) ||
                                                              r.args[2] == sizeof(OrdinaryDecodeEgress));
      record_copies += record ? 1 : 0;
    }
    host::set_call_log_enabled(false);
    const int rounds = static_cast<int>(schedule.size());
    EXPECT_EQ(calls["cudaStreamSynchronize"], rounds);
    if (!graphs) {
      EXPECT_TRUE(family.profiles.empty());
      EXPECT_EQ(calls["cudaGraphLaunch"], 0);
      EXPECT_EQ(record_copies, 2 * rounds);
      EXPECT_TRUE(p.events.kinds(StartupPhase::CudaGraphPreparation).empty());
      continue;
    }
    // 2 lanes over [0,127], [128,511], [512,599]: 6 profiles, one topology
    // per batch size.
    ASSERT_EQ(family.profiles.size(), 6u);
    ASSERT_EQ(family.topologies.size(), 2u);
    EXPECT_EQ(family.topologies[0].id, 0u);
    EXPECT_EQ(family.topologies[1].id, 1u);
    EXPECT_EQ(family.profiles[4].batch, 2u);
    EXPECT_EQ(family.profiles[4].first, 128u);
    EXPECT_EQ(family.profiles[4].topology, 1u);
    EXPECT_EQ(p.events.kinds(StartupPhase::CudaGraphPreparation),
              (std::vector<StartupEventKind>{StartupEventKind::Begin, StartupEventKind::End}));
    // The rounds issue no record copies themselves: the graph holds them.
    EXPECT_EQ(calls["cudaGraphLaunch"], rounds);
    EXPECT_EQ(record_copies, 0);
    EXPECT_EQ(calls["cudaStreamBeginCapture"], 0);
    EXPECT_GE(calls["cudaGraphExecUpdate"], 1);  // lane 1 crossed from [0,127] to [128,511]
  }
  EXPECT_EQ(tokens[1], tokens[0]);
}

// Replayed rounds equal eager ones with every KV cache element type, whose
// attention reads and appends are captured with the rest of the round.
TEST(ProgramText, GraphReplayEqualsEagerRoundsForEveryKvDtype) {
  for (std::uint8_t kv_dtype = 0; kv_dtype <= 4; ++kv_dtype) {
    SCOPED_TRACE("kv dtype " + std::to_string(kv_dtype));
    testing::ProgramOptions variation;
    variation.kv_dtype = kv_dtype;
    std::vector<std::vector<std::int32_t>> tokens[2];
    for (const bool graphs : {false, true}) {
      TinyProgram p(graphs, 256, variation);
      tokens[graphs].push_back({p.prefill(p.admit(70, 2, 0)), p.prefill(p.admit(30, 3, 1))});
      for (const auto& lanes : std::vector<std::vector<std::uint32_t>>{{0, 1}, {1}, {0, 1}})
        tokens[graphs].push_back(p.round(lanes));
      EXPECT_EQ(p.program->impl()->ordinary_graphs().profiles.empty(), !graphs);
    }
    EXPECT_EQ(tokens[1], tokens[0]);
  }
}

TEST(ProgramText, MixedBatchLanesDecodeAsTheyWouldAlone) {
  // Request 0 finishes early and settles; request 2 is admitted mid-run into
  // the lane it freed while request 1 keeps decoding beside it.
  const std::uint32_t lengths[] = {30, 150, 40};  // request 1 spans two chunks
  const std::uint32_t seeds[] = {3, 4, 5};
  std::vector<std::vector<std::int32_t>> alone(3);
  for (std::uint32_t r = 0; r < 3; ++r) {
    TinyProgram p;
    alone[r].push_back(p.prefill(p.admit(lengths[r], seeds[r], 0)));
    for (int i = 0; i < 6; ++i) alone[r].push_back(p.round({0})[0]);
  }
  TinyProgram p;
  std::vector<std::vector<std::int32_t>> mixed(3);
  mixed[0].push_back(p.prefill(p.admit(lengths[0], seeds[0], 0)));
  mixed[1].push_back(p.prefill(p.admit(lengths[1], seeds[1], 1)));
  for (int i = 0; i < 3; ++i) {
    const auto t = p.round({0, 1}, false, i == 2 ? 0 : -1);
    mixed[0].push_back(t[0]);
    mixed[1].push_back(t[1]);
  }
  const SequenceCapability finished{p.program.get(), 0, p.program->impl()->storage().lane(0).generation};
  ASSERT_FALSE(p.program->discard_sequence(finished).refused);
  mixed[2].push_back(p.prefill(p.admit(lengths[2], seeds[2], 0)));
  for (int i = 0; i < 3; ++i) {
    const auto t = p.round({1, 0});
    mixed[1].push_back(t[0]);
    mixed[2].push_back(t[1]);
  }
  for (std::uint32_t r = 0; r < 3; ++r) {
    ASSERT_GE(mixed[r].size(), 4u);
    ASSERT_LE(mixed[r].size(), alone[r].size());
    EXPECT_EQ(mixed[r], std::vector<std::int32_t>(alone[r].begin(), alone[r].begin() + mixed[r].size()))
        << "request " << r;
  }
}

TEST(ProgramText, MtpProgramPlansBackendPagesThatFit) {
  CudaDevice device(0);
  testing::ProgramOptions variation;
  variation.speculative_backend = 1;
  variation.draft_tokens = 3;
  const EngineOptions options = testing::small_options(variation);
  const auto loaded = testing::load_test_model("tiny-mtp", device, options, QType::Q8_G32_FP16);
  const auto program =
      Program::create(*loaded.model, testing::plan_minimum(*loaded.model, device, options), device, {});
  ResolvedRequestOptions o;
  o.max_new_tokens = 8;
  const RequestPlan plan = program->plan_request(prompt_of(120, 1), o);
  // 120 + 7 positions; the MTP cache runs 3 - 1 drafts further.
  EXPECT_EQ(plan.impl()->main_kv_pages, 2u);
  EXPECT_EQ(plan.impl()->backend_kv_pages, 3u);
  EXPECT_GT(program->impl()->capacity_totals().backend_kv_pages, 0u);
  EXPECT_TRUE(program->request_fits_capacity(plan));
}

TEST(ProgramText, ForcedTokensContinueTheSequence) {
  // Forcing the tokens a request would have produced leaves it where the
  // decode rounds would have: the next token is the same.
  TinyProgram decoded;
  decoded.prefill(decoded.admit(30, 6, 0));
  const std::vector<std::int32_t> two = {decoded.round({0})[0], decoded.round({0})[0]};
  const std::int32_t after = decoded.round({0})[0];

  TinyProgram forced;
  forced.prefill(forced.admit(30, 6, 0));
  const SequenceCapability row{forced.program.get(), 0, forced.program->impl()->storage().lane(0).generation};
  const std::vector<std::optional<std::uint32_t>> splits{std::nullopt};
  forced.program->force_tokens(std::span(&row, 1), two, 2, splits, nullptr);
  EXPECT_EQ(forced.round({0})[0], after);
}

TEST(ProgramText, CancelledMaterializationAbortsAtItsNextStep) {
  TinyProgram p;
  ResolvedRequestOptions o;
  o.max_new_tokens = 4;
  const frontend::FrontendPrompt prompt = prompt_of(50, 7);
  const RequestPlan plan = p.program->plan_request(prompt, o);
  PressurePlanningCandidate candidate;
  candidate.assessment =
      p.program->assess_identity_materialization(prompt, plan, 0, nullptr, nullptr, std::nullopt, 0);
  candidate.epoch = p.program->epoch();
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  ASSERT_EQ(p.program->impl()->begin_materialization(candidate, prompt_of(50, 7), cancel), 0u);
  cancel->store(true);  // the request is cancelled while its admission runs
  EXPECT_EQ(p.program->impl()->rounds()->progress_context_transaction().status, 2u);
  p.program->release_context_transaction();
  EXPECT_FALSE(p.program->has_context_transaction());
  EXPECT_EQ(p.program->resource_usage().main_kv_pages, 0u);
  EXPECT_EQ(p.program->impl()->storage().lane(0).state, LaneState::free);
  p.prefill(p.admit(50, 7, 0));
}

TEST(ProgramText, AbortAllMidRunLeavesTheProgramUsable) {
  TinyProgram p;
  p.prefill(p.admit(60, 3, 0));
  p.round({0});
  p.admit(120, 4, 1);
  p.program->advance_prefill(
      SequenceCapability{p.program.get(), 1, p.program->impl()->storage().lane(1).generation}, nullptr);
  p.program->abort_all();
  EXPECT_EQ(p.program->resource_usage().main_kv_pages, 0u);
  EXPECT_FALSE(p.program->has_context_transaction());
  p.prefill(p.admit(20, 5, 1));
}

}  // namespace program_text_test
}  // namespace
}  // namespace drelix::models::qwen3_5
