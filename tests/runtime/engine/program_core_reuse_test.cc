// A seeded random workload of conversations through the engine's view of
// the program (ProgramCore over a Program on the tiny model): turns extend
// a conversation, branch from an earlier point of it, repeat an earlier
// prompt or are abandoned midway. Every answer must equal the answer of a
// program that takes no part in the context cache (up to near ties the
// reference forward confirms); enough turns must have
// resumed from a retained continuation to show reuse happened; and after
// the workload the program's accounting must equal a recount of its stores,
// with nothing left pinned.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <vector>

#include "near_tie.h"
#include "runtime/engine/program_core.h"
#include "support/test_model_cache.h"
#include "tiny_program.h"

namespace drelix::runtime {
namespace {

namespace q = models::qwen3_5;
using q::testing::TinyProgram;

q::frontend::FrontendPrompt ids_prompt(const std::vector<TokenId>& ids) {
  auto impl = std::make_unique<q::frontend::FrontendPrompt::Impl>();
  impl->ids = ids;
  q::frontend::fill_text_positions(*impl);
  return q::frontend::FrontendPrompt(std::move(impl));
}

struct Core {
  Core()
      : core(*tiny.program, tiny.options.max_concurrency,
             *tiny.options.context_cache.max_private_continuations,
             *tiny.options.context_cache.max_shared_prefixes, 0, ContextCostProfile{}) {}

  struct Answer {
    std::vector<TokenId> tokens;
    std::uint32_t reused = 0;
  };

  // Runs one request in lane 0: `tokens` new tokens, or abandoned (the
  // sequence discarded) after `abandon_after` of them.
  Answer run(const std::vector<TokenId>& ids, std::uint32_t tokens, bool cache,
             std::optional<std::uint32_t> abandon_after = std::nullopt) {
    ResolvedRequestOptions options;
    options.max_new_tokens = tokens;
    options.cache_participation = cache;
    q::frontend::FrontendPrompt prompt = ids_prompt(ids);
    const RequestPlanHandle plan = core.plan_request(prompt, options);
    const std::atomic<bool> cancel{false};
    const AdmissionPlan admission = core.plan_admission(prompt, plan, ++order, 0, PlanningBudget{});
    EXPECT_EQ(admission.status, AdmissionStatus::Ready);
    if (!admission.choice) return {};
    EXPECT_EQ(core.begin_materialization(prompt, plan, options, 0, *admission.choice, &cancel),
              BeginAnswer::Installed);
    MaterializationStep step;
    while (step.status == MaterializationStep::Status::Running)
      step = core.progress_context_transaction(&cancel);
    EXPECT_EQ(step.status, MaterializationStep::Status::Published);
    const SequenceCapability sequence = step.activation->sequence;
    Answer answer{{}, admission.choice->summary.reused_tokens};
    ProgramTimes times;
    PrefillResult prefill;
    while (!prefill.pending_token) prefill = core.advance_prefill(sequence, times);
    PendingBatch batch = std::move(prefill.batch);
    for (;;) {
      answer.tokens.push_back(batch.tokens[0]);
      const bool abandon = abandon_after && answer.tokens.size() == *abandon_after;
      const bool finish = answer.tokens.size() == tokens;
      const RowDecision decision{1, finish && !abandon, false, std::nullopt};
      const CommitResult committed = core.commit_pending_batch(batch, std::span(&decision, 1), times);
      if (abandon) {
        core.discard_sequence(sequence);
        return answer;
      }
      if (committed.rows[0].disposition == RowDisposition::Finished) break;
      const std::uint32_t budget = tokens - static_cast<std::uint32_t>(answer.tokens.size());
      batch = core.decode(std::span(&sequence, 1), std::span(&budget, 1), times);
    }
    core.finish_terminal(sequence);
    return answer;
  }

  TinyProgram tiny;
  ProgramCore core;
  std::uint64_t order = 0;
};

// Lanes, Device StateImages (the distinct images the continuations name)
// and Device KV pages and reservations, counted from the records and the
// stores' raw slots; `pinned` tells whether any page or image is still
// pinned or bound.
q::ContextResources recount(q::ProgramImpl& impl, bool& pinned) {
  q::ContextResources r;
  const q::SequenceStorage& storage = impl.storage();
  for (std::uint32_t l = 0; l < storage.config().lanes; ++l)
    r.lanes += storage.lane(l).state != q::LaneState::free;
  const q::StateImageStore& images = impl.state_store();
  std::vector<q::StateImageHandle> seen;
  for (std::uint32_t slot = 0; slot < storage.config().private_capacity; ++slot) {
    if (storage.private_header(slot).state == q::SlotState::free) continue;
    const q::PrivateContinuation& c = storage.continuation(slot);
    std::vector<q::StateImageHandle> held = {c.primary, c.execution, c.rewrite, c.reserved_destination};
    for (const q::LongAnchor& a : c.long_anchors) held.push_back(a.image);
    for (const q::StateImageHandle& h : held) {
      if (h.empty() || !images.is_live(h) || std::find(seen.begin(), seen.end(), h) != seen.end()) continue;
      seen.push_back(h);
      const q::StateImageSlot& s = images.slot(h);
      r.state_images += s.device_present ? 1 : 0;
      pinned = pinned || s.source_bindings != 0 || s.binding;
    }
  }
  const q::LogicalKvPageStore& pages = impl.main_pages();
  for (std::uint32_t i = 0; i < pages.capacity(); ++i) {
    const q::LogicalKvPageSlot& s = pages.slot_at(i);
    if (!s.live) continue;
    r.main_kv_pages += s.device_present ? 1 : 0;
    pinned = pinned || s.pin_count != 0;
  }
  q::KvAddressSpaceTable& spaces = impl.main_spaces();
  for (std::uint32_t i = 0; i < spaces.capacity(); ++i)
    r.main_kv_pages += spaces.slot_at(i).reservation.pages();
  return r;
}

TEST(ProgramCoreReuse, ARandomConversationWorkloadMatchesAProgramWithoutCache) {
  Core reuse;
  Core plain;
  tools::TestModelOptions model;
  model.matrix_format = QType::Q8_G32_FP16;
  const std::filesystem::path artifact = drelix::testing::cached_test_model(model);
  std::mt19937 rng(20261217);
  std::vector<std::vector<TokenId>> conversations;
  const auto fresh = [&](std::uint32_t n) {
    std::vector<TokenId> ids;
    for (std::uint32_t i = 0; i < n; ++i) ids.push_back(static_cast<TokenId>(3 + rng() % 190));
    return ids;
  };
  std::uint32_t hits = 0, turns = 0;
  for (int step = 0; step < 24; ++step) {
    SCOPED_TRACE(step);
    const std::uint32_t op = conversations.empty() ? 0 : rng() % 5;
    std::vector<TokenId> prompt;
    std::size_t into = conversations.size();
    if (op == 0 || op == 1) {  // a new conversation, or an extension of one
      if (op == 1) {
        into = rng() % conversations.size();
        prompt = conversations[into];
      }
      const std::vector<TokenId> more = fresh(6 + rng() % 20);
      prompt.insert(prompt.end(), more.begin(), more.end());
    } else if (op == 2) {  // a branch from an earlier point
      const std::vector<TokenId>& from = conversations[rng() % conversations.size()];
      prompt.assign(from.begin(), from.begin() + static_cast<std::ptrdiff_t>(1 + rng() % from.size()));
      const std::vector<TokenId> more = fresh(4 + rng() % 10);
      prompt.insert(prompt.end(), more.begin(), more.end());
    } else {  // a repeat of an earlier prompt (op 3), or an abandoned turn (op 4)
      into = rng() % conversations.size();
      prompt = conversations[into];
    }
    const std::uint32_t tokens = 2 + rng() % 3;
    const std::optional<std::uint32_t> abandon = op == 4 ? std::optional<std::uint32_t>(1) : std::nullopt;
    const Core::Answer a = reuse.run(prompt, tokens, true, abandon);
    const Core::Answer b = plain.run(prompt, tokens, false, abandon);
    testing::expect_same_or_near_tie(artifact, 0, prompt, a.tokens, b.tokens);
    EXPECT_EQ(b.reused, 0u);
    hits += a.reused != 0 ? 1 : 0;
    ++turns;
    if (op == 4) continue;
    prompt.insert(prompt.end(), a.tokens.begin(), a.tokens.end());
    if (into == conversations.size()) {
      conversations.push_back(prompt);
    } else {
      conversations[into] = prompt;
    }
  }
  EXPECT_GE(hits, 5u) << "of " << turns << " turns";

  q::ProgramImpl& impl = *reuse.tiny.program->impl();
  bool pinned = false;
  const q::ContextResources counted = recount(impl, pinned);
  const q::ContextResources usage = impl.storage().resource_usage();
  EXPECT_EQ(counted.lanes, usage.lanes);
  EXPECT_EQ(counted.state_images, usage.state_images);
  EXPECT_EQ(counted.main_kv_pages, usage.main_kv_pages);
  EXPECT_FALSE(pinned);
  reuse.core.abort_all();
  EXPECT_EQ(reuse.tiny.program->resource_usage().main_kv_pages, 0u);
  EXPECT_EQ(reuse.tiny.program->resource_usage().state_images, 0u);
}

}  // namespace
}  // namespace drelix::runtime
