// Requests through a Program that decodes with an MTP head: with greedy
// sampling the tokens at every draft window equal the plain greedy tokens of
// the same model, for two lanes at different positions. The echoing test
// head drafts the target's last token, so drafts are accepted where the
// target repeats a token (both lanes do once).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device/host_control.h"
#include "kept_token_lanes.h"
#include "models/qwen3_5/frontend/frontend_prompt.h"
#include "models/qwen3_5/program/facade/program_impl.h"
#include "program_fixture.h"

namespace drelix::models::qwen3_5 {
namespace {
namespace program_mtp_test {

using testing::prompt_of;

EngineOptions mtp_options(std::uint32_t window, bool graphs, std::uint32_t chunk, std::uint32_t max_context,
                          std::uint8_t kv_dtype) {
  testing::ProgramOptions variation;
  variation.kv_dtype = kv_dtype;
  variation.max_context = max_context;
  variation.kv_tokens = 2 * max_context;
  variation.speculative_backend = window > 0 ? 1 : 0;
  variation.draft_tokens = window;
  EngineOptions options = testing::small_options(variation);
  options.cuda_graph = graphs;
  options.prefill_chunk = chunk;
  return options;
}

// A tiny-mtp Program that decodes with K drafts per round (K = 0: ordinary
// rounds) and keeps every token it produces.
struct MtpProgram : testing::KeptTokenLanes<MtpProgram> {
  explicit MtpProgram(std::uint32_t window, bool graphs = false, std::uint32_t chunk = 128,
                      const char* model = "tiny-mtp-echo", std::uint32_t max_context = 256,
                      std::uint8_t kv_dtype = 0)
      : options(mtp_options(window, graphs, chunk, max_context, kv_dtype)),
        loaded(testing::load_test_model(model, device, options, QType::Q8_G32_FP16)),
        program(Program::create(*loaded.model, testing::plan_minimum(*loaded.model, device, options), device,
                                {})) {}

  // Admits a prompt of `n` tokens that may generate `generate` tokens into
  // `lane` and runs its prefill; returns the first token.
  void start(std::uint32_t n, std::uint32_t seed, std::uint32_t lane, std::uint32_t generate) {
    const PressurePlanningCandidate candidate =
        testing::admission_candidate(*program, n, seed, lane, generate);
    ASSERT_EQ(program->begin_materialization(candidate, prompt_of(n, seed), nullptr), 0u);
    const MaterializationResult r = program->impl()->rounds()->progress_context_transaction();
    program->release_context_transaction();
    ASSERT_EQ(r.status, 1u);
    // The prefill's host-to-device copies are logged, to check which host
    // bytes they read.
    const std::vector<TokenId>& ids = program->impl()->storage().lane(lane).staged->prompt.ids;
    prompt_bytes = {reinterpret_cast<std::uint64_t>(ids.data()),
                    reinterpret_cast<std::uint64_t>(ids.data() + ids.size())};
    host::clear_call_log();
    host::set_call_log_enabled(true);
    for (;;) {
      PrefillAdvance a = program->advance_prefill(*r.published, nullptr);
      if (!a.pending) continue;
      host::set_call_log_enabled(false);
      tokens[lane].push_back(a.pending->round.tokens[0]);
      targets[lane] = generate;
      const PendingDecision d{1, generate == 1, false, 0, false};
      program->commit_pending_batch(std::move(*a.pending), std::span(&d, 1), false, nullptr);
      return;
    }
  }

  CudaDevice device{0};
  EngineOptions options;
  testing::LoadedTestModel loaded;
  std::unique_ptr<Program> program;
  std::pair<std::uint64_t, std::uint64_t> prompt_bytes;  // the last started prompt's ids
};

// Host-to-device copies of the last prefill that read from the prompt's ids,
// as {first byte, end byte}.
std::vector<std::pair<std::uint64_t, std::uint64_t>> prompt_reads(const MtpProgram& p) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reads;
  for (const host::CallRecord& r : host::call_log()) {
    if (r.function != "cudaMemcpyAsync" || r.args[3] != cudaMemcpyHostToDevice) continue;
    const std::uint64_t begin = r.args[1], end = r.args[1] + r.args[2];
    if (begin <= p.prompt_bytes.second && end > p.prompt_bytes.first) reads.emplace_back(begin, end);
  }
  return reads;
}

constexpr std::uint32_t kLengths[] = {150, 41};  // 150 spans two prefill chunks
constexpr std::uint32_t kGenerate[] = {22, 20};

TEST(ProgramMtp, GreedyTokensAtEveryDraftWindowEqualPlainGreedy) {
  MtpProgram plain(0);
  for (std::uint32_t l = 0; l < 2; ++l) plain.start(kLengths[l], l, l, kGenerate[l]);
  plain.run();
  for (std::uint32_t window = 1; window <= 5; ++window) {
    SCOPED_TRACE("draft window " + std::to_string(window));
    MtpProgram p(window);
    // Lane 1 starts once lane 0 has decoded, so the lanes run at different
    // positions and batch sizes.
    p.start(kLengths[0], 0, 0, kGenerate[0]);
    p.round({0});
    p.start(kLengths[1], 1, 1, kGenerate[1]);
    p.run();
    std::uint64_t accepted = 0;
    for (std::uint32_t l = 0; l < 2; ++l) {
      EXPECT_EQ(p.tokens[l], plain.tokens[l]) << "lane " << l;
      const SpeculativeStatistics& s = p.statistics(l);
      EXPECT_EQ(s.draft_window, window);
      EXPECT_LE(s.drafts_accepted, s.drafts_proposed);
      std::uint64_t by_position = 0;
      for (std::uint64_t count : s.accepted_by_position) by_position += count;
      EXPECT_EQ(by_position, s.drafts_accepted);
      accepted += s.drafts_accepted;
    }
    EXPECT_GT(accepted, 0u);
  }
}

// Forcing tokens the request would have produced fills the MTP KV cache of
// their positions: the rounds after them continue exactly as without.
TEST(ProgramMtp, ForcedTokensContinueTheSequence) {
  MtpProgram decoded(3);
  decoded.start(kLengths[1], 1, 0, kGenerate[1]);
  decoded.run();
  MtpProgram forced(3);
  forced.start(kLengths[1], 1, 0, kGenerate[1]);
  const std::vector<std::int32_t> two(decoded.tokens[0].begin() + 1, decoded.tokens[0].begin() + 3);
  const SequenceCapability row{forced.program.get(), 0, forced.program->impl()->storage().lane(0).generation};
  const std::vector<std::optional<std::uint32_t>> splits{std::nullopt};
  forced.program->force_tokens(std::span(&row, 1), two, 2, splits, nullptr);
  forced.tokens[0].insert(forced.tokens[0].end(), two.begin(), two.end());
  EXPECT_EQ(forced.program->impl()->storage().active_sequence(0).mtp_frontier,
            forced.program->impl()->storage().active_sequence(0).verified_frontier);
  forced.run();
  EXPECT_EQ(forced.tokens[0], decoded.tokens[0]);
  EXPECT_GT(forced.statistics(0).drafts_accepted, 0u);
}

// Rounds replayed from the captured MTP graphs produce exactly the tokens
// and drafts of eager rounds, across batch sizes (topologies) and context
// segments (profiles loaded into a topology), with one graph launch and no
// record copies of their own per round.
TEST(ProgramMtp, GraphReplayEqualsEagerRounds) {
  const std::vector<std::vector<std::uint32_t>> schedule = {{1}, {1}, {0, 1}, {0, 1}, {0}, {1, 0}, {1}};
  std::vector<std::int32_t> tokens[2][2];
  std::uint64_t accepted[2] = {0, 0};
  for (const bool graphs : {false, true}) {
    MtpProgram p(3, graphs, 128, "tiny-mtp-echo", 600);
    const DecodeGraphFamily& family = p.program->impl()->mtp_graphs();
    p.start(150, 0, 0, 40);
    p.start(118, 1, 1, 40);  // lane 1 crosses a segment boundary of the family
    host::clear_call_log();
    host::set_call_log_enabled(true);
    for (const auto& lanes : schedule) p.round(lanes);
    std::map<std::string, int> calls;
    int record_copies = 0;
    for (const host::CallRecord& r : host::call_log()) {
      ++calls[r.function];
      const bool record = r.function == "cudaMemcpyAsync" &&
                          (r.args[2] == sizeof(MtpDecodeIngress) || r.args[2] == sizeof(MtpDecodeEgress));
      record_copies += record ? 1 : 0;
    }
    host::set_call_log_enabled(false);
    for (std::uint32_t l = 0; l < 2; ++l) {
      tokens[graphs][l] = p.tokens[l];
      accepted[graphs] += p.statistics(l).drafts_accepted;
    }
    const int rounds = static_cast<int>(schedule.size());
    if (!graphs) {
      EXPECT_TRUE(family.profiles.empty());
      EXPECT_EQ(calls["cudaGraphLaunch"], 0);
      EXPECT_EQ(record_copies, 2 * rounds);
      continue;
    }
    ASSERT_FALSE(family.profiles.empty());
    EXPECT_EQ(family.topologies.size(), 2u);  // one per batch size
    EXPECT_EQ(calls["cudaGraphLaunch"], rounds);
    EXPECT_EQ(record_copies, 0);
    EXPECT_EQ(calls["cudaStreamBeginCapture"], 0);
    EXPECT_GE(calls["cudaGraphExecUpdate"], 1);
  }
  EXPECT_EQ(tokens[1][0], tokens[0][0]);
  EXPECT_EQ(tokens[1][1], tokens[0][1]);
  EXPECT_EQ(accepted[1], accepted[0]);
}

// The same over the compressed and int8 caches: replayed rounds give the
// eager rounds' tokens, one graph launch per round.
TEST(ProgramMtp, GraphReplayEqualsEagerRoundsForEveryKvDtype) {
  const std::vector<std::vector<std::uint32_t>> schedule = {{1}, {0, 1}, {0}, {1, 0}};
  for (std::uint8_t kv_dtype = 1; kv_dtype <= 4; ++kv_dtype) {
    SCOPED_TRACE("kv dtype " + std::to_string(kv_dtype));
    std::vector<std::int32_t> tokens[2][2];
    for (const bool graphs : {false, true}) {
      MtpProgram p(3, graphs, 128, "tiny-mtp-echo", 256, kv_dtype);
      p.start(60, 0, 0, 20);
      p.start(40, 1, 1, 20);
      host::clear_call_log();
      host::set_call_log_enabled(true);
      for (const auto& lanes : schedule) p.round(lanes);
      int launches = 0;
      for (const host::CallRecord& r : host::call_log()) launches += r.function == "cudaGraphLaunch" ? 1 : 0;
      host::set_call_log_enabled(false);
      EXPECT_EQ(launches, graphs ? static_cast<int>(schedule.size()) : 0);
      for (std::uint32_t l = 0; l < 2; ++l) tokens[graphs][l] = p.tokens[l];
    }
    EXPECT_EQ(tokens[1][0], tokens[0][0]);
    EXPECT_EQ(tokens[1][1], tokens[0][1]);
  }
}

// The MTP head pairs each prompt position with the next prompt token; the
// last position of a prompt-ending chunk pairs with the sampled token. A
// prompt whose last chunk is that one token (no prompt token to pair) and
// one whose last chunk has more leave the MTP state a single chunk does: the
// same drafts and the same proposal hidden state.
TEST(ProgramMtp, PromptChunkingLeavesTheDraftsOfOneChunk) {
  for (const std::uint32_t length : {129u, 140u}) {  // last chunks of 1 and 12 tokens
    SCOPED_TRACE("prompt " + std::to_string(length));
    std::vector<std::uint32_t> drafts[2];
    std::vector<float> hidden[2];
    for (const std::uint32_t chunk : {128u, 256u}) {
      MtpProgram p(3, false, chunk, "tiny-mtp");
      p.start(length, 2, 0, 8);
      // Every upload of prompt tokens stays inside the prompt; the MTP ids
      // of the last chunk are its tokens after the first (none for one).
      const auto reads = prompt_reads(p);
      for (const auto& [begin, end] : reads) EXPECT_LE(end, p.prompt_bytes.second);
      const std::uint64_t last = length - (length - 1) / chunk * chunk;
      const std::uint64_t last_chunk = p.prompt_bytes.first + (length - last) * sizeof(TokenId);
      const auto tail_reads = std::count_if(reads.begin(), reads.end(), [&](const auto& r) {
        return r.first >= last_chunk && r.second == p.prompt_bytes.second;
      });
      EXPECT_EQ(tail_reads, last == 1 ? 1 : 2);  // the chunk's ids, and its MTP ids when it has any
      const PrivateContinuation& c = p.program->impl()->storage().active_sequence(0);
      const std::size_t at = chunk == 128 ? 0 : 1;
      drafts[at].assign(c.mtp_drafts.begin(), c.mtp_drafts.begin() + c.mtp_draft_count);
      const Tensor& h = p.program->impl()->round_state().mtp->ar_hidden;
      const auto* bits = reinterpret_cast<const std::uint16_t*>(h.data);
      for (std::int64_t i = 0; i < h.elements(); ++i) {
        const std::uint32_t word = std::uint32_t{bits[i]} << 16;
        float value;
        std::memcpy(&value, &word, sizeof value);
        hidden[at].push_back(value);
      }
    }
    EXPECT_EQ(drafts[0].size(), 3u);
    EXPECT_EQ(drafts[0], drafts[1]);
    ASSERT_EQ(hidden[0].size(), hidden[1].size());
    float largest = 0;
    for (std::size_t i = 0; i < hidden[0].size(); ++i)
      largest = std::max(largest, std::abs(hidden[0][i] - hidden[1][i]));
    EXPECT_LT(largest, 0.05f);
  }
}

}  // namespace program_mtp_test
}  // namespace
}  // namespace drelix::models::qwen3_5
