// A request that resumes from a checkpoint an earlier request captured during
// its prefill, on a Program built on the tiny model: the next chat turn
// re-renders the earlier answer differently, so only the prefix up to the
// earlier turn's rewrite checkpoint is still the same. The request takes the
// retained continuation over at that checkpoint (its endpoint and everything
// after the checkpoint are given up), prefills only the rest and produces the
// tokens a fresh prefill of its whole prompt produces.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include "device/runtime.h"
#include "models/qwen3_5/program/storage/checkpoints/state_image_checkpoints.h"
#include "tiny_program.h"

namespace drelix::models::qwen3_5 {
namespace {
namespace checkpoint_reuse_test {

using testing::TinyProgram;

constexpr std::uint32_t kRewrite = 70;  // inside the second KV page

std::vector<TokenId> synthetic(std::uint32_t n, std::uint32_t seed) {
  std::vector<TokenId> ids;
  for (std::uint32_t i = 0; i < n; ++i) ids.push_back(static_cast<TokenId>((i * 53 + seed * 29 + 3) % 190));
  return ids;
}

frontend::FrontendPrompt prompt_of(const std::vector<TokenId>& ids, std::optional<std::uint32_t> rewrite) {
  auto impl = std::make_unique<frontend::FrontendPrompt::Impl>();
  impl->ids = ids;
  frontend::fill_text_positions(*impl);
  if (rewrite) impl->rewrite_checkpoint = frontend::RewriteCheckpoint{false, *rewrite};
  return frontend::FrontendPrompt(std::move(impl));
}

SequenceCapability lane0(TinyProgram& p) {
  return SequenceCapability{p.program.get(), 0, p.program->impl()->storage().lane(0).generation};
}

struct Turn {
  std::vector<TokenId> tokens;
  std::uint32_t prefilled = 0;
  std::uint32_t reused = 0;
  MaterializationResult admission;
};

// Admits `ids` into lane 0 from `source` at `selector` (or from nothing),
// captures every checkpoint its prefill offers, and generates four tokens.
Turn run_turn(TinyProgram& p, const std::vector<TokenId>& ids, std::optional<std::uint32_t> rewrite,
              const ContinuationHandle* source = nullptr,
              std::optional<CheckpointSelector> selector = std::nullopt) {
  ResolvedRequestOptions o;
  o.max_new_tokens = 8;
  o.cache_participation = true;
  const RequestPlan plan = p.program->plan_request(prompt_of(ids, rewrite), o);
  PressurePlanningCandidate candidate;
  candidate.assessment = p.program->assess_identity_materialization(prompt_of(ids, rewrite), plan, 0, source,
                                                                    nullptr, selector, 0);
  candidate.epoch = p.program->epoch();
  Turn turn;
  EXPECT_FALSE(candidate.assessment.empty());
  if (candidate.assessment.empty()) return turn;
  EXPECT_EQ(p.program->begin_materialization(candidate, prompt_of(ids, rewrite), nullptr), 0u);
  do {  // a Host restore runs a step longer
    turn.admission = p.program->impl()->rounds()->progress_context_transaction();
  } while (turn.admission.status == 0);
  p.program->release_context_transaction();
  EXPECT_EQ(turn.admission.status, 1u);
  const SequenceCapability s = lane0(p);
  for (;;) {
    PrefillAdvance a = p.program->advance_prefill(s, nullptr);
    turn.prefilled += a.step.advanced;
    turn.reused = a.step.reused_tokens;
    if (a.offer) {
      EXPECT_EQ(p.program->begin_capture(*a.offer, nullptr, nullptr, std::nullopt, false, nullptr), 0u);
      ContextTransactionProgress done;
      do {  // a draft's state copies run a step longer
        done = p.program->progress_context_transaction();
      } while (done.kind == 0);
      EXPECT_EQ(done.kind, 2u);
      p.program->release_context_transaction();
    }
    if (!a.pending) continue;
    turn.tokens.push_back(a.pending->round.tokens[0]);
    p.keep(std::move(*a.pending));
    break;
  }
  for (std::uint32_t i = 0; i < 3; ++i) turn.tokens.push_back(p.round({0}, i == 2)[0]);
  return turn;
}

// The first turn, kept: its continuation and summary, and the next prompt,
// which shares only the first kRewrite tokens with it.
struct Kept {
  ContinuationHandle handle;
  ContinuationSummary summary;
  std::vector<TokenId> next;
};

Kept first_turn(TinyProgram& p, std::uint32_t prompt_tokens = 90) {
  const std::vector<TokenId> ids = synthetic(prompt_tokens, 1);
  run_turn(p, ids, kRewrite);
  const TerminalRetention kept = p.program->retain_terminal_sequence(lane0(p));
  EXPECT_TRUE(kept.continuation.has_value());
  std::vector<TokenId> next(ids.begin(), ids.begin() + kRewrite);
  const std::vector<TokenId> tail = synthetic(30, 7);
  next.insert(next.end(), tail.begin(), tail.end());
  return {*kept.continuation, kept.summary, next};
}

CheckpointSelector rewrite_selector(const ContinuationSummary& summary) {
  const CheckpointKey key = summary.rewrite->key;
  return CheckpointSelector{key.kind, key.frontier, key.ordinal};
}

TEST(CheckpointReuse, ATurnResumesAtTheRewriteCheckpointAndMatchesAFreshPrefill) {
  TinyProgram p;
  const Kept kept = first_turn(p);
  ASSERT_TRUE(kept.summary.rewrite.has_value());
  ASSERT_TRUE(kept.summary.endpoint.has_value());
  EXPECT_EQ(kept.summary.rewrite->key.frontier, kRewrite);
  EXPECT_EQ(kept.summary.endpoint->key.frontier, 93u);

  // The endpoint no longer matches the prompt; the rewrite checkpoint does.
  EXPECT_THROW(run_turn(p, kept.next, std::nullopt, &kept.handle,
                        CheckpointSelector{kept.summary.rewrite->key.kind, kRewrite + 1, 0}),
               std::logic_error);
  const Turn reused = run_turn(p, kept.next, std::nullopt, &kept.handle, rewrite_selector(kept.summary));
  EXPECT_EQ(reused.admission.counters.moves, 1u);
  ASSERT_TRUE(reused.admission.private_source.has_value());
  EXPECT_TRUE(reused.admission.private_source->consumed);
  EXPECT_EQ(reused.reused, kRewrite);
  EXPECT_EQ(reused.prefilled, 30u);

  TinyProgram fresh;
  const Turn whole = run_turn(fresh, kept.next, std::nullopt);
  EXPECT_EQ(whole.prefilled, kRewrite + 30);
  EXPECT_EQ(reused.tokens, whole.tokens);

  // The lane held only the checkpoint's image and its own KV; the old
  // endpoint's image and the pages after the checkpoint were given back.
  EXPECT_FALSE(p.program->discard_sequence(lane0(p)).refused);
  EXPECT_EQ(p.program->resource_usage().main_kv_pages, 0u);
  EXPECT_EQ(p.program->resource_usage().state_images, 0u);
}

// A continuation whose KV moved to Host memory under pressure still resumes
// at its rewrite checkpoint: the pages up to it come back to the Device,
// those after it give their Host bytes back, and the tokens are those of a
// fresh prefill.
TEST(CheckpointReuse, AContinuationMovedToHostResumesAtItsRewriteCheckpoint) {
  TinyProgram p;
  const Kept kept = first_turn(p, 140);
  EXPECT_EQ(p.program->impl()->rounds()->move_continuation_kv_to_host(kept.handle), 3u);  // 143 tokens
  EXPECT_EQ(p.program->resource_usage().main_kv_pages, 0u);
  const std::uint64_t page_bytes = p.program->resource_usage().host_kv_bytes / 3;
  EXPECT_GT(page_bytes, 0u);

  const Turn reused = run_turn(p, kept.next, std::nullopt, &kept.handle, rewrite_selector(kept.summary));
  EXPECT_EQ(reused.reused, kRewrite);
  EXPECT_EQ(reused.prefilled, 30u);
  // The two that hold the first 70 tokens.
  EXPECT_EQ(p.program->impl()->rounds()->kv_host_transfers().pages_restored, 2u);
  // The first page, whole inside the prefix, keeps its Host copy; the
  // second is cut back and written, the third was cut off.
  EXPECT_EQ(p.program->resource_usage().host_kv_bytes, page_bytes);
  TinyProgram fresh;
  EXPECT_EQ(reused.tokens, run_turn(fresh, kept.next, std::nullopt).tokens);
  EXPECT_FALSE(p.program->discard_sequence(lane0(p)).refused);
  EXPECT_EQ(p.program->resource_usage().main_kv_pages, 0u);
  EXPECT_EQ(p.program->resource_usage().host_kv_bytes, 0u);
}

// A rewrite checkpoint whose state image lives only in Host memory (as a
// capture places it when the Device slots are full) comes back into a
// Device slot when a turn resumes from it.
TEST(CheckpointReuse, ARewriteCheckpointOnHostComesBackToTheDevice) {
  TinyProgram p;
  const Kept kept = first_turn(p);
  SequenceStorage& storage = p.program->impl()->storage();
  StateImageStore& images = *storage.stores().state_images;
  const StateImageHandle rewrite = storage.continuation(kept.handle.slot).rewrite;
  std::optional<StateImageBinding> copy = begin_device_to_host(
      images, storage.stores().host_states, *storage.stores().state_slots, rewrite, nullptr);
  ASSERT_TRUE(copy.has_value());
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  publish_binding(images, *copy, false);
  ASSERT_EQ(images.replica_state(rewrite), 2u);
  const ProgramResourceUsage placed = p.program->resource_usage();
  EXPECT_EQ(placed.host_state_images, 1u);

  const Turn reused = run_turn(p, kept.next, std::nullopt, &kept.handle, rewrite_selector(kept.summary));
  EXPECT_EQ(reused.reused, kRewrite);
  EXPECT_EQ(reused.prefilled, 30u);
  EXPECT_EQ(p.program->resource_usage().host_state_images, 0u);
  TinyProgram fresh;
  EXPECT_EQ(reused.tokens, run_turn(fresh, kept.next, std::nullopt).tokens);
  EXPECT_FALSE(p.program->discard_sequence(lane0(p)).refused);
  EXPECT_EQ(p.program->resource_usage().state_images, 0u);
  EXPECT_EQ(p.program->resource_usage().host_state_images, 0u);
}

// Cancelled before its first step, after the source was cut back to the
// checkpoint, or after the lane's capacity was reserved: the continuation
// survives (cut back from the second stop on, as its summary says) and a
// later take-over still resumes at the checkpoint.
TEST(CheckpointReuse, AnAbortedTakeOverLeavesTheCheckpointReusable) {
  TinyProgram p;
  const Kept kept = first_turn(p);
  ResolvedRequestOptions o;
  o.max_new_tokens = 8;
  o.cache_participation = true;
  for (int stop = 0; stop < 3; ++stop) {
    SCOPED_TRACE(stop);
    const RequestPlan plan = p.program->plan_request(prompt_of(kept.next, std::nullopt), o);
    PressurePlanningCandidate candidate;
    candidate.assessment =
        p.program->assess_identity_materialization(prompt_of(kept.next, std::nullopt), plan, 0, &kept.handle,
                                                   nullptr, rewrite_selector(kept.summary), 0);
    candidate.epoch = p.program->epoch();
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    ASSERT_EQ(p.program->impl()->begin_materialization(candidate, prompt_of(kept.next, std::nullopt), cancel),
              0u);
    Materializations& m = p.program->impl()->rounds()->materializations();
    if (stop >= 1) m.prepare_source(*m.transaction());
    if (stop >= 2) m.prepare_capacity(*m.transaction());
    cancel->store(true);
    const MaterializationResult r = p.program->impl()->rounds()->progress_context_transaction();
    p.program->release_context_transaction();
    EXPECT_EQ(r.status, 2u);
    ASSERT_TRUE(r.private_source && r.private_source->summary);
    const ContinuationSummary& now = *r.private_source->summary;
    EXPECT_EQ(now.endpoint.has_value(), stop == 0);
    ASSERT_TRUE(now.rewrite.has_value());
    EXPECT_EQ(now.rewrite->key.frontier, kRewrite);
    EXPECT_TRUE(p.program->impl()->storage().is_live_private_continuation(kept.handle));
  }
  const Turn run = run_turn(p, kept.next, std::nullopt, &kept.handle, rewrite_selector(kept.summary));
  EXPECT_EQ(run.reused, kRewrite);
  TinyProgram fresh;
  EXPECT_EQ(run.tokens, run_turn(fresh, kept.next, std::nullopt).tokens);
}

// A take-over at the rewrite checkpoint that is cancelled once its source
// was cut back leaves the speculative decoder's frontiers at the cut too
// (the MTP KV one short of it, the DFlash draft context at it), and the
// checkpoint is still resumed with a fresh prefill's tokens.
TEST(CheckpointReuse, ACutSourceLowersItsSpeculativeFrontiers) {
  struct Case {
    const char* model;
    std::uint8_t backend;
  };
  for (const Case c : {Case{"tiny-mtp", 1}, Case{"tiny-dflash", 2}}) {
    SCOPED_TRACE(c.model);
    testing::ProgramOptions variation;
    variation.speculative_backend = c.backend;
    variation.draft_tokens = 4;
    TinyProgram p(false, 256, variation, c.model);
    const Kept kept = first_turn(p);
    ResolvedRequestOptions o;
    o.max_new_tokens = 8;
    o.cache_participation = true;
    const RequestPlan plan = p.program->plan_request(prompt_of(kept.next, std::nullopt), o);
    PressurePlanningCandidate candidate;
    candidate.assessment = p.program->assess_identity_materialization(
        prompt_of(kept.next, std::nullopt), plan, 0, &kept.handle, nullptr, rewrite_selector(kept.summary), 0);
    candidate.epoch = p.program->epoch();
    ASSERT_FALSE(candidate.assessment.empty());
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    ASSERT_EQ(p.program->impl()->begin_materialization(candidate, prompt_of(kept.next, std::nullopt), cancel), 0u);
    Materializations& m = p.program->impl()->rounds()->materializations();
    m.prepare_source(*m.transaction());
    cancel->store(true);
    EXPECT_EQ(p.program->impl()->rounds()->progress_context_transaction().status, 2u);
    p.program->release_context_transaction();
    const PrivateContinuation& cut = p.program->impl()->storage().continuation(kept.handle.slot);
    EXPECT_EQ(cut.committed_frontier, kRewrite);
    if (c.backend == 1) EXPECT_EQ(cut.mtp_frontier, kRewrite - 1);
    if (c.backend == 2) EXPECT_EQ(cut.dflash_frontier, kRewrite);
    const Turn run = run_turn(p, kept.next, std::nullopt, &kept.handle, rewrite_selector(kept.summary));
    EXPECT_EQ(run.reused, kRewrite);
    TinyProgram fresh(false, 256, variation, c.model);
    EXPECT_EQ(run.tokens, run_turn(fresh, kept.next, std::nullopt).tokens);
  }
}

}  // namespace checkpoint_reuse_test
}  // namespace
}  // namespace drelix::models::qwen3_5
