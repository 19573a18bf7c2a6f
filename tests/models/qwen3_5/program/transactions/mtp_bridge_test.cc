// A request that resumes a kept continuation of an MTP Program: the kept MTP
// KV entry of the prefix's last position paired that position with the
// token that followed it then; the MTP bridge writes it again with the token
// that follows it in the new prompt, so the MTP KV equals that of a fresh
// prefill of the whole prompt (up to the rounding of the two paths).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "models/qwen3_5/frontend/frontend_prompt.h"
#include "models/qwen3_5/program/decode/round_environment.h"
#include "models/qwen3_5/program/facade/program_impl.h"
#include "program_fixture.h"

namespace drelix::models::qwen3_5 {
namespace {

// `rewrite`: the prompt's rewrite checkpoint, 0 for none.
frontend::FrontendPrompt ids_prompt(const std::vector<TokenId>& ids, std::uint32_t rewrite = 0) {
  auto impl = std::make_unique<frontend::FrontendPrompt::Impl>();
  impl->ids = ids;
  frontend::fill_text_positions(*impl);
  if (rewrite != 0) impl->rewrite_checkpoint = frontend::RewriteCheckpoint{false, rewrite};
  return frontend::FrontendPrompt(std::move(impl));
}

std::vector<TokenId> synthetic(std::uint32_t n, std::uint32_t seed) {
  std::vector<TokenId> ids;
  for (std::uint32_t i = 0; i < n; ++i) ids.push_back(static_cast<TokenId>((i * 53 + seed * 29 + 3) % 190));
  return ids;
}

float bf16_value(const unsigned char* p) {
  std::uint16_t bits = 0;
  std::memcpy(&bits, p, sizeof bits);
  const std::uint32_t word = std::uint32_t{bits} << 16;
  float f = 0.0f;
  std::memcpy(&f, &word, sizeof f);
  return f;
}

// A Program with the random (non-echoing) MTP head of the tiny model, two
// drafts per round, one lane.
struct MtpReuseProgram {
  MtpReuseProgram()
      : options(mtp_options()),
        loaded(testing::load_test_model("tiny-mtp", device, options, QType::Q8_G32_FP16)),
        program(Program::create(*loaded.model, testing::plan_minimum(*loaded.model, device, options), device,
                                {})) {}

  static EngineOptions mtp_options() {
    testing::ProgramOptions variation;
    variation.speculative_backend = 1;
    variation.draft_tokens = 2;
    return testing::small_options(variation);
  }

  SequenceCapability lane0() const {
    return SequenceCapability{program.get(), 0, program->impl()->storage().lane(0).generation};
  }

  // Admits `ids` into lane 0, from `source` at `selector` when given, and
  // prefills it, capturing every checkpoint it offers; returns the first
  // token.
  TokenId admit_and_prefill(const std::vector<TokenId>& ids, const ContinuationHandle* source,
                            std::optional<CheckpointSelector> selector, std::uint32_t rewrite = 0) {
    ResolvedRequestOptions o;
    o.max_new_tokens = 8;
    o.cache_participation = true;
    const RequestPlan plan = program->plan_request(ids_prompt(ids, rewrite), o);
    PressurePlanningCandidate candidate;
    candidate.assessment = program->assess_identity_materialization(ids_prompt(ids, rewrite), plan, 0, source,
                                                                    nullptr, selector, 0);
    candidate.epoch = program->epoch();
    EXPECT_FALSE(candidate.assessment.empty());
    EXPECT_EQ(candidate.assessment.outcome().blocked, 0u);
    EXPECT_EQ(program->begin_materialization(candidate, ids_prompt(ids, rewrite), nullptr), 0u);
    const MaterializationResult r = program->impl()->rounds()->progress_context_transaction();
    program->release_context_transaction();
    EXPECT_EQ(r.status, 1u);
    for (;;) {
      PrefillAdvance a = program->advance_prefill(lane0(), nullptr);
      if (a.offer) {
        EXPECT_EQ(program->begin_capture(*a.offer, nullptr, nullptr, std::nullopt, false, nullptr), 0u);
        EXPECT_EQ(program->progress_context_transaction().kind, 2u);
        program->release_context_transaction();
      }
      if (!a.pending) continue;
      const TokenId token = a.pending->round.tokens[0];
      const PendingDecision d{1, false, false, 0, false};
      program->commit_pending_batch(std::move(*a.pending), std::span(&d, 1), false, nullptr);
      return token;
    }
  }

  // One MTP round of lane 0, keeping every token; returns them.
  std::vector<TokenId> round(bool finish) {
    const SequenceCapability row = lane0();
    const std::uint32_t budget = 100;
    PendingBatch batch = program->decode(std::span(&row, 1), std::span(&budget, 1), nullptr);
    const std::vector<TokenId> tokens(batch.round.tokens, batch.round.tokens + batch.round.produced[0]);
    const PendingDecision d{static_cast<std::uint32_t>(batch.round.produced[0]), finish, false, 0, false};
    program->commit_pending_batch(std::move(batch), std::span(&d, 1), false, nullptr);
    return tokens;
  }

  // The MTP KV of lane 0 at `position`: every plane's rows of that token.
  std::vector<float> mtp_entry(std::uint32_t position) {
    device.synchronize();
    SequenceStorage& storage = program->impl()->storage();
    const std::int32_t row = backend_kv_row(storage, storage.active_sequence(0));
    const execution::PagedKVLayerCache& cache = *program->impl()->backend_kv_layer_cache();
    const Tensor& table = cache.tables().table();
    const auto* entries = reinterpret_cast<const std::int32_t*>(table.data + table.nb[1] * row);
    const std::int64_t page = entries[position / 64];
    const std::int64_t t = position % 64;
    std::vector<float> values;
    for (const Tensor& plane : cache.pool().planes()) {
      const int page_dim = plane.ne[3] == static_cast<std::int32_t>(cache.pool().physical_pages()) ? 3 : 2;
      const int head_dim = page_dim == 3 ? 2 : 3;
      const auto* base = reinterpret_cast<const unsigned char*>(plane.data) + page * plane.nb[page_dim];
      for (std::int32_t h = 0; h < plane.ne[head_dim]; ++h) {
        const unsigned char* at = base + h * plane.nb[head_dim] + t * plane.nb[1];
        for (std::int32_t e = 0; e < plane.ne[0]; ++e) values.push_back(bf16_value(at + 2 * e));
      }
    }
    return values;
  }

  CudaDevice device{0};
  EngineOptions options;
  testing::LoadedTestModel loaded;
  std::unique_ptr<Program> program;
};

float max_difference(const std::vector<float>& a, const std::vector<float>& b) {
  EXPECT_EQ(a.size(), b.size());
  float worst = 0.0f;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) worst = std::max(worst, std::fabs(a[i] - b[i]));
  return worst;
}

TEST(MtpBridge, AResumedPrefixsLastMtpEntryPairsItWithTheNewPromptsNextToken) {
  MtpReuseProgram kept;
  std::vector<TokenId> ids = synthetic(30, 1);
  std::vector<TokenId> answer = {kept.admit_and_prefill(ids, nullptr, std::nullopt)};
  for (int r = 0; r < 3; ++r) {
    const std::vector<TokenId> t = kept.round(r == 2);
    answer.insert(answer.end(), t.begin(), t.end());
  }
  const std::uint32_t end = static_cast<std::uint32_t>(ids.size() + answer.size()) - 1;
  // The entry of the last position that was run, paired with the answer's
  // last token.
  const std::vector<float> stale = kept.mtp_entry(end - 1);
  const TerminalRetention retained = kept.program->retain_terminal_sequence(kept.lane0());
  ASSERT_FALSE(retained.refused);
  ASSERT_TRUE(retained.continuation.has_value());
  const std::uint32_t frontier = retained.summary.endpoint->key.frontier;
  ASSERT_EQ(frontier, end);
  // The next prompt follows the kept prefix with another token than the
  // answer's last one, which the kept MTP entry at frontier - 1 paired with.
  std::vector<TokenId> next = ids;
  next.insert(next.end(), answer.begin(), answer.end() - 1);
  const TokenId other = static_cast<TokenId>((answer.back() + 7) % 190);
  next.push_back(other);
  const std::vector<TokenId> more = synthetic(6, 4);
  next.insert(next.end(), more.begin(), more.end());
  const TokenId first =
      kept.admit_and_prefill(next, &*retained.continuation, CheckpointSelector{0, frontier, 0});

  MtpReuseProgram fresh;
  EXPECT_EQ(fresh.admit_and_prefill(next, nullptr, std::nullopt), first);
  const std::vector<float> bridged = kept.mtp_entry(frontier - 1);
  const std::vector<float> expected = fresh.mtp_entry(frontier - 1);
  // The entries before it were kept; they differ from a fresh prefill's only
  // by the rounding of decode steps against a prompt chunk.
  float kept_rounding = 0.0f;
  for (std::uint32_t p = frontier - 4; p < frontier - 1; ++p)
    kept_rounding = std::max(kept_rounding, max_difference(kept.mtp_entry(p), fresh.mtp_entry(p)));
  const float stale_difference = max_difference(stale, expected);
  EXPECT_GT(stale_difference, 4 * kept_rounding);
  EXPECT_LE(max_difference(bridged, expected), kept_rounding + stale_difference / 8);
}

// A turn that resumes at the last turn's rewrite checkpoint, captured during
// that turn's prefill: the checkpoint kept the hidden state of its last
// position, from which the bridge pairs it with the new prompt's token.
TEST(MtpBridge, AResumedRewriteCheckpointsLastMtpEntryPairsItWithTheNewPromptsNextToken) {
  constexpr std::uint32_t kRewrite = 70;
  MtpReuseProgram kept;
  const std::vector<TokenId> ids = synthetic(90, 1);
  kept.admit_and_prefill(ids, nullptr, std::nullopt, kRewrite);
  for (int r = 0; r < 2; ++r) kept.round(r == 1);
  const std::vector<float> stale = kept.mtp_entry(kRewrite - 1);  // paired with ids[kRewrite]
  const TerminalRetention retained = kept.program->retain_terminal_sequence(kept.lane0());
  ASSERT_TRUE(retained.continuation.has_value());
  ASSERT_TRUE(retained.summary.rewrite.has_value());
  const CheckpointKey key = retained.summary.rewrite->key;
  ASSERT_EQ(key.frontier, kRewrite);
  std::vector<TokenId> next(ids.begin(), ids.begin() + kRewrite);
  next.push_back(static_cast<TokenId>((ids[kRewrite] + 7) % 190));
  const std::vector<TokenId> tail = synthetic(20, 7);
  next.insert(next.end(), tail.begin(), tail.end());
  const TokenId first = kept.admit_and_prefill(next, &*retained.continuation,
                                               CheckpointSelector{key.kind, key.frontier, key.ordinal});

  MtpReuseProgram fresh;
  EXPECT_EQ(fresh.admit_and_prefill(next, nullptr, std::nullopt), first);
  const std::vector<float> expected = fresh.mtp_entry(kRewrite - 1);
  float kept_rounding = 0.0f;
  for (std::uint32_t p = kRewrite - 4; p < kRewrite - 1; ++p)
    kept_rounding = std::max(kept_rounding, max_difference(kept.mtp_entry(p), fresh.mtp_entry(p)));
  const float stale_difference = max_difference(stale, expected);
  EXPECT_GT(stale_difference, 4 * kept_rounding);
  EXPECT_LE(max_difference(kept.mtp_entry(kRewrite - 1), expected), kept_rounding + stale_difference / 8);
}

}  // namespace
}  // namespace drelix::models::qwen3_5
