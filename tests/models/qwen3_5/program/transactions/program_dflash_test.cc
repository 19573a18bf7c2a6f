// Requests through a Program that decodes with the tiny model's DFlash
// block draft head: with greedy sampling the tokens at every draft window
// (the smallest, a middle and the largest) equal the plain greedy tokens of
// the same model, for two lanes at
// different positions (one prefilling while the other decodes), and drafts
// are accepted along the way; the same for the DFlash2 head. Drafts whose
// layers are all sliding or all full run batch-1 rounds too.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "device/host_control.h"
#include "kept_token_lanes.h"
#include "models/qwen3_5/frontend/frontend_prompt.h"
#include "models/qwen3_5/program/decode/dflash_decode.h"
#include "models/qwen3_5/program/facade/program_impl.h"
#include "program_fixture.h"

namespace drelix::models::qwen3_5 {
namespace {

using testing::prompt_of;

// The tiny DFlash model's draft, optionally with every layer of one type.
enum class DraftLayers { as_generated, all_sliding, all_full };

enum class Drafter { dflash, dflash2 };

// A tiny-dflash (or tiny-dflash2) Program that decodes with K drafts per
// round (K = 0: ordinary rounds) and keeps every token it produces.
struct DFlashProgram : testing::KeptTokenLanes<DFlashProgram> {
  explicit DFlashProgram(std::uint32_t window, DraftLayers layers = DraftLayers::as_generated,
                         bool graphs = false, std::uint32_t max_context = 256,
                         Drafter drafter = Drafter::dflash, std::uint8_t kv_dtype = 0)
      : options(dflash_options(window, graphs, max_context, drafter, kv_dtype)),
        loaded(testing::load_test_model(drafter == Drafter::dflash2 ? "tiny-dflash2" : "tiny-dflash", device,
                                        options, QType::Q8_G32_FP16)) {
    if (layers != DraftLayers::as_generated) {
      DraftConfig& draft = *loaded.model->config.draft;
      draft.layer_types.assign(draft.layer_types.size(), layers == DraftLayers::all_sliding ? 1 : 0);
      if (layers == DraftLayers::all_full) draft.sliding_window.reset();
    }
    program =
        Program::create(*loaded.model, testing::plan_minimum(*loaded.model, device, options), device, {});
  }

  static EngineOptions dflash_options(std::uint32_t window, bool graphs, std::uint32_t max_context,
                                      Drafter drafter, std::uint8_t kv_dtype) {
    testing::ProgramOptions variation;
    variation.kv_dtype = kv_dtype;
    variation.max_context = max_context;
    variation.kv_tokens = 2 * max_context;
    variation.speculative_backend = window == 0 ? 0 : drafter == Drafter::dflash2 ? 3 : 2;
    variation.draft_tokens = window;
    EngineOptions options = testing::small_options(variation);
    options.cuda_graph = graphs;
    return options;
  }

  // Admits a prompt of `n` tokens that may generate `generate` tokens into
  // `lane`; `steps` prefill steps run (all when 0). Returns whether the
  // prompt reached its first token.
  bool start(std::uint32_t n, std::uint32_t seed, std::uint32_t lane, std::uint32_t generate,
             std::uint32_t steps = 0) {
    const PressurePlanningCandidate candidate =
        testing::admission_candidate(*program, n, seed, lane, generate, sampling);
    EXPECT_EQ(program->begin_materialization(candidate, prompt_of(n, seed), nullptr), 0u);
    const MaterializationResult r = program->impl()->rounds()->progress_context_transaction();
    program->release_context_transaction();
    EXPECT_EQ(r.status, 1u);
    published[lane] = *r.published;
    targets[lane] = generate;
    return advance(lane, steps);
  }

  // Runs up to `steps` prefill steps of `lane` (all when 0).
  bool advance(std::uint32_t lane, std::uint32_t steps = 0) {
    for (std::uint32_t s = 0; steps == 0 || s < steps; ++s) {
      PrefillAdvance a = program->advance_prefill(published[lane], nullptr);
      if (!a.pending) continue;
      tokens[lane].push_back(a.pending->round.tokens[0]);
      const PendingDecision d{1, targets[lane] == 1, false, 0, false};
      program->commit_pending_batch(std::move(*a.pending), std::span(&d, 1), false, nullptr);
      return true;
    }
    return false;
  }

  std::vector<std::uint8_t> ring_keys(std::uint32_t lane, std::uint32_t n) {
    return testing::dflash_ring_keys(*program->impl(), lane, n);
  }

  // The lanes' token counts (I32 over the public token domain), as the
  // penalties read them.
  std::vector<std::int32_t> token_counts(std::uint32_t lane) {
    ProgramImpl& impl = *program->impl();
    impl.device().synchronize();
    const std::uint64_t column = impl.storage().lane(lane).sampling.token_counts;
    if (column == 0) return {};
    const auto* counts = reinterpret_cast<const std::int32_t*>(column);
    return std::vector<std::int32_t>(counts, counts + loaded.model->frontend.public_token_count);
  }

  ops::SamplingConfig sampling = ops::default_sampling_row();
  CudaDevice device{0};
  EngineOptions options;
  testing::LoadedTestModel loaded;
  std::unique_ptr<Program> program;
  SequenceCapability published[2];
};

constexpr std::uint32_t kLengths[] = {150, 41};  // 150 spans two prefill chunks
constexpr std::uint32_t kGenerate[] = {18, 16};

std::uint64_t accepted_drafts(DFlashProgram& p) {
  std::uint64_t accepted = 0;
  for (std::uint32_t l = 0; l < 2; ++l) {
    const SpeculativeStatistics& s = p.statistics(l);
    EXPECT_LE(s.drafts_accepted, s.drafts_proposed);
    std::uint64_t by_position = 0;
    for (std::uint64_t count : s.accepted_by_position) by_position += count;
    EXPECT_EQ(by_position, s.drafts_accepted);
    accepted += s.drafts_accepted;
  }
  return accepted;
}

TEST(ProgramDFlash, GreedyTokensAtEveryDraftWindowEqualPlainGreedy) {
  DFlashProgram plain(0);
  for (std::uint32_t l = 0; l < 2; ++l) ASSERT_TRUE(plain.start(kLengths[l], l, l, kGenerate[l]));
  plain.run();
  // The draft context each prompt leaves when its lane runs alone.
  std::vector<std::uint8_t> alone_keys[2];
  {
    DFlashProgram alone(4);
    for (std::uint32_t l = 0; l < 2; ++l) {
      ASSERT_TRUE(alone.start(kLengths[l], l, l, kGenerate[l]));
      alone_keys[l] = alone.ring_keys(l, kLengths[l]);
    }
  }
  for (std::uint32_t window : {1u, 4u, 15u}) {
    SCOPED_TRACE("draft window " + std::to_string(window));
    DFlashProgram p(window);
    // Lane 0 prefills its first chunk, lane 1 prefills whole and decodes,
    // then lane 0 finishes its prefill between lane 1's rounds: each lane's
    // prompt features reach its own draft context only.
    ASSERT_FALSE(p.start(kLengths[0], 0, 0, kGenerate[0], 1));
    ASSERT_TRUE(p.start(kLengths[1], 1, 1, kGenerate[1]));
    EXPECT_TRUE(p.ring_keys(1, kLengths[1]) == alone_keys[1]);
    p.round({1});
    ASSERT_TRUE(p.advance(0));
    EXPECT_TRUE(p.ring_keys(0, kLengths[0]) == alone_keys[0]);
    p.round({1});
    p.run();
    for (std::uint32_t l = 0; l < 2; ++l) EXPECT_EQ(p.tokens[l], plain.tokens[l]) << "lane " << l;
    EXPECT_GT(accepted_drafts(p), 0u);
  }
}

TEST(ProgramDFlash, AllSlidingAndAllFullDraftsRunBatchOneRounds) {
  DFlashProgram plain(0);
  ASSERT_TRUE(plain.start(kLengths[1], 1, 0, kGenerate[1]));
  plain.run();
  for (const DraftLayers layers : {DraftLayers::all_sliding, DraftLayers::all_full}) {
    SCOPED_TRACE(layers == DraftLayers::all_sliding ? "all sliding" : "all full");
    DFlashProgram p(3, layers);
    EXPECT_EQ(p.program->impl()->masked_draft()->has_full_kv(), layers == DraftLayers::all_full);
    ASSERT_TRUE(p.start(kLengths[1], 1, 0, kGenerate[1]));
    p.run();
    EXPECT_EQ(p.tokens[0], plain.tokens[0]);
  }
}

// The DFlash2 drafter: its context materialises through the fused
// operation and its drafts come from the candidate selector.
TEST(ProgramDFlash, DFlash2GreedyTokensEqualPlainGreedy) {
  DFlashProgram plain(0, DraftLayers::as_generated, false, 256, Drafter::dflash2);
  for (std::uint32_t l = 0; l < 2; ++l) ASSERT_TRUE(plain.start(kLengths[l], l, l, kGenerate[l]));
  plain.run();
  // The smallest block (two columns) and the largest.
  for (std::uint32_t window : {1u, 15u}) {
    SCOPED_TRACE("draft window " + std::to_string(window));
    DFlashProgram p(window, DraftLayers::as_generated, false, 256, Drafter::dflash2);
    ASSERT_FALSE(p.start(kLengths[0], 0, 0, kGenerate[0], 1));
    ASSERT_TRUE(p.start(kLengths[1], 1, 1, kGenerate[1]));
    p.round({1});
    ASSERT_TRUE(p.advance(0));
    p.run();
    for (std::uint32_t l = 0; l < 2; ++l) EXPECT_EQ(p.tokens[l], plain.tokens[l]) << "lane " << l;
    EXPECT_GT(accepted_drafts(p), 0u);
  }
}

// Forced tokens after decode rounds: the draft context first takes the
// features the last round left out, then those of the forced tokens, and
// decoding goes on with the tokens of a lane that decoded them itself.
TEST(ProgramDFlash, ForcedTokensContinueTheSequence) {
  for (const Drafter drafter : {Drafter::dflash, Drafter::dflash2}) {
    SCOPED_TRACE(drafter == Drafter::dflash2 ? "DFlash2" : "DFlash");
    DFlashProgram decoded(3, DraftLayers::as_generated, false, 256, drafter);
    ASSERT_TRUE(decoded.start(kLengths[0], 0, 0, kGenerate[0]));
    decoded.run();
    DFlashProgram forced(3, DraftLayers::as_generated, false, 256, drafter);
    ASSERT_TRUE(forced.start(kLengths[0], 0, 0, kGenerate[0]));
    forced.round({0});
    forced.round({0});
    const PrivateContinuation& c = forced.program->impl()->storage().active_sequence(0);
    ASSERT_LT(c.dflash_frontier, c.verified_frontier);
    const std::uint32_t before = c.verified_frontier;
    const std::size_t m = forced.tokens[0].size();
    ASSERT_LE(m + 2, decoded.tokens[0].size());
    const std::vector<std::int32_t> two(decoded.tokens[0].begin() + static_cast<std::ptrdiff_t>(m),
                                        decoded.tokens[0].begin() + static_cast<std::ptrdiff_t>(m + 2));
    const SequenceCapability row{forced.program.get(), 0,
                                 forced.program->impl()->storage().lane(0).generation};
    const std::vector<std::optional<std::uint32_t>> splits{std::nullopt};
    forced.program->force_tokens(std::span(&row, 1), two, 2, splits, nullptr);
    forced.tokens[0].insert(forced.tokens[0].end(), two.begin(), two.end());
    EXPECT_EQ(c.dflash_frontier, c.verified_frontier);
    forced.run();
    EXPECT_EQ(forced.tokens[0], decoded.tokens[0]);
    EXPECT_GT(forced.statistics(0).drafts_accepted, 0u);
    // The context of the positions before the forced tokens is the one the
    // decoding lane built.
    EXPECT_TRUE(forced.ring_keys(0, before) == decoded.ring_keys(0, before));
  }
}

// With a frequency penalty the DFlash2 rounds count the tokens they commit
// (their acceptance does not), so the penalised greedy tokens equal those of
// plain decoding and each lane's counts are its generated tokens.
TEST(ProgramDFlash, DFlash2CountsCommittedTokensForPenalties) {
  ops::SamplingConfig penalised = ops::default_sampling_row();
  penalised.frequency_penalty = 1.5f;
  std::vector<std::int32_t> expected[2];
  for (const std::uint32_t window : {0u, 4u}) {
    SCOPED_TRACE("draft window " + std::to_string(window));
    DFlashProgram p(window, DraftLayers::as_generated, false, 256, Drafter::dflash2);
    p.sampling = penalised;
    for (std::uint32_t l = 0; l < 2; ++l) ASSERT_TRUE(p.start(kLengths[l], l, l, kGenerate[l]));
    p.run();
    for (std::uint32_t l = 0; l < 2; ++l) {
      if (window == 0) {
        expected[l] = p.tokens[l];
        continue;
      }
      EXPECT_EQ(p.tokens[l], expected[l]) << "lane " << l;
      std::vector<std::int32_t> histogram(p.loaded.model->frontend.public_token_count, 0);
      for (const std::int32_t t : p.tokens[l]) ++histogram[static_cast<std::size_t>(t)];
      EXPECT_EQ(p.token_counts(l), histogram) << "lane " << l;
    }
  }
}

// Rounds replayed from the captured DFlash graphs produce exactly the tokens
// and accepted drafts of eager rounds, across batch sizes and context classes
// (topologies) and segments of one class (profiles loaded into a topology),
// with one graph launch and no record copies of their own per round. A round
// whose graph update the runtime refuses runs eagerly with the same tokens,
// and the report counts it. DFlash2 has one segment per class, so its
// topologies never change profile.
TEST(ProgramDFlash, GraphReplayEqualsEagerRounds) {
  constexpr std::uint32_t kWindow = 7;
  enum Mode { eager, graphs, refused_update };
  struct Case {
    Drafter drafter;
    std::vector<Mode> modes;
    std::size_t profiles, topologies;
  };
  // max_context 600. DFlash: segments [0,96] [97,120] [121,127] [128,504]
  // [505,511] [512,599] per batch size, classes 0,1,1,1,3,3 at batch 1 (the
  // reach of the last two passes 512) and 2,3,3,3,3,3 at batch 2. DFlash2:
  // [0,96] [97,511] [512,599] in classes 0, 1, 2.
  const Case cases[] = {{Drafter::dflash, {eager, graphs, refused_update}, 12, 5},
                        {Drafter::dflash2, {eager, graphs}, 6, 6}};
  const std::vector<std::vector<std::uint32_t>> schedule = {{1}, {1}, {0, 1}, {0, 1}, {0}, {1, 0}, {1}};
  const int rounds = static_cast<int>(schedule.size());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.drafter == Drafter::dflash ? "DFlash" : "DFlash2");
    std::vector<std::int32_t> tokens[3][2];
    std::uint64_t accepted[3] = {0, 0, 0};
    for (const Mode mode : c.modes) {
      SCOPED_TRACE(mode);
      DFlashProgram p(kWindow, DraftLayers::as_generated, mode != eager, 600, c.drafter);
      const DecodeGraphFamily& family = p.program->impl()->dflash_graphs();
      // The captures' workspace is in the report before any round runs.
      const EngineStatistics loaded = p.program->memory_report();
      EXPECT_EQ(loaded.workspace.peak_used_bytes > 0, mode != eager);
      EXPECT_LE(loaded.workspace.peak_used_bytes, loaded.workspace.capacity_bytes);
      ASSERT_TRUE(p.start(150, 0, 0, 40));
      // Lane 1 starts in [97, 120] and crosses into [121, 127] and
      // [128, 504], segments of one DFlash class at batch 1.
      ASSERT_TRUE(p.start(118, 1, 1, 40));
      host::clear_call_log();
      host::set_call_log_enabled(true);
      if (mode == refused_update)
        host::inject_fault("cudaGraphExecUpdate", 1, cudaErrorGraphExecUpdateFailure);
      for (const auto& lanes : schedule) p.round(lanes);
      host::clear_faults();
      std::map<std::string, int> calls;
      int record_copies = 0;
      for (const host::CallRecord& r : host::call_log()) {
        ++calls[r.function];
        const bool record = r.function == "cudaMemcpyAsync" && (r.args[2] == sizeof(DFlashDecodeIngress) ||
                                                                r.args[2] == sizeof(DFlashDecodeEgress));
        record_copies += record ? 1 : 0;
      }
      host::set_call_log_enabled(false);
      for (std::uint32_t l = 0; l < 2; ++l) tokens[mode][l] = p.tokens[l];
      accepted[mode] = accepted_drafts(p);
      const std::uint64_t fallbacks = p.program->memory_report().cuda_graph_update_fallbacks;
      if (mode == eager) {
        EXPECT_TRUE(family.profiles.empty());
        EXPECT_EQ(calls["cudaGraphLaunch"], 0);
        EXPECT_EQ(record_copies, 2 * rounds);
        EXPECT_EQ(fallbacks, 0u);
        continue;
      }
      ASSERT_EQ(family.profiles.size(), c.profiles);
      EXPECT_EQ(family.topologies.size(), c.topologies);
      EXPECT_EQ(calls["cudaStreamBeginCapture"], 0);
      if (c.drafter == Drafter::dflash) {
        EXPECT_GE(calls["cudaGraphExecUpdate"], 2);
      } else {
        EXPECT_EQ(calls["cudaGraphExecUpdate"], 0);
      }
      const int refused = mode == refused_update ? 1 : 0;
      EXPECT_EQ(fallbacks, static_cast<std::uint64_t>(refused));
      EXPECT_EQ(calls["cudaGraphLaunch"], rounds - refused);
      EXPECT_EQ(record_copies, 2 * refused);
    }
    for (const Mode mode : c.modes) {
      EXPECT_EQ(tokens[mode][0], tokens[eager][0]);
      EXPECT_EQ(tokens[mode][1], tokens[eager][1]);
      EXPECT_EQ(accepted[mode], accepted[eager]);
    }
  }
}

// The same over the int8 and compressed target caches, for both drafters:
// replayed rounds give the eager rounds' tokens, one graph launch per round.
TEST(ProgramDFlash, GraphReplayEqualsEagerRoundsForEveryKvDtype) {
  const std::vector<std::vector<std::uint32_t>> schedule = {{1}, {0, 1}, {0}, {1, 0}};
  for (const Drafter drafter : {Drafter::dflash, Drafter::dflash2}) {
    for (std::uint8_t kv_dtype = 1; kv_dtype <= 4; ++kv_dtype) {
      SCOPED_TRACE(std::string(drafter == Drafter::dflash ? "DFlash" : "DFlash2") + ", kv dtype " +
                   std::to_string(kv_dtype));
      std::vector<std::int32_t> tokens[2][2];
      for (const bool graphs : {false, true}) {
        DFlashProgram p(7, DraftLayers::as_generated, graphs, 256, drafter, kv_dtype);
        ASSERT_TRUE(p.start(60, 0, 0, 20));
        ASSERT_TRUE(p.start(40, 1, 1, 20));
        host::clear_call_log();
        host::set_call_log_enabled(true);
        for (const auto& lanes : schedule) p.round(lanes);
        int launches = 0;
        for (const host::CallRecord& r : host::call_log())
          launches += r.function == "cudaGraphLaunch" ? 1 : 0;
        host::set_call_log_enabled(false);
        EXPECT_EQ(launches, graphs ? static_cast<int>(schedule.size()) : 0);
        for (std::uint32_t l = 0; l < 2; ++l) tokens[graphs][l] = p.tokens[l];
      }
      EXPECT_EQ(tokens[1][0], tokens[0][0]);
      EXPECT_EQ(tokens[1][1], tokens[0][1]);
    }
  }
}

std::string logic_error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::logic_error& e) {
    return e.what();
  }
  return "accepted";
}

// Rounds and appends check every row before any device work.
TEST(ProgramDFlash, RoundsAndAppendsRefuseRowsOutsideTheirContract) {
  constexpr std::uint32_t kWindow = 3;
  DFlashProgram p(kWindow);
  ASSERT_TRUE(p.start(kLengths[1], 1, 0, kGenerate[1]));
  RoundEnvironment& env = p.program->impl()->rounds()->environment();
  PrivateContinuation& c = p.program->impl()->storage().active_sequence(0);
  const std::uint32_t f = c.verified_frontier;
  using Rows = std::vector<std::uint32_t>;
  const auto append = [&](Rows lanes, Rows frontiers, Rows counts) {
    return logic_error_of([&] { append_dflash_context(env, *env.dflash, lanes, frontiers, counts); });
  };
  EXPECT_EQ(append({0}, {f}, {0}), "DFlash context append contains an invalid row");
  EXPECT_EQ(append({0}, {f}, {kWindow + 2}), "DFlash context append contains an invalid row");
  EXPECT_EQ(append({0, 0}, {f, f}, {1, 1}), "DFlash context append contains an invalid row");
  EXPECT_EQ(append({0}, {f, f}, {1}), "DFlash context append has invalid membership");
  EXPECT_EQ(append({0}, {p.options.max_context - 1}, {2}),
            "DFlash context append is outside retained target storage");

  // The refused appends left the lane as it was: it runs a round. Then a
  // draft context that lags its target by more than one round's append.
  p.round({0});
  c.dflash_frontier = c.verified_frontier - (kWindow + 2);
  EXPECT_EQ(logic_error_of([&] { p.round({0}); }), "DFlash batch row is not decode-ready");
}

}  // namespace
}  // namespace drelix::models::qwen3_5
