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

q::frontend::FrontendPrompt ids_prompt(const std::vector<TokenId>& ids,
                                       const std::vector<q::frontend::PlannedCacheMarker>& markers) {
  auto impl = std::make_unique<q::frontend::FrontendPrompt::Impl>();
  impl->ids = ids;
  q::frontend::fill_text_positions(*impl);
  impl->cache_plan.markers = markers;
  return q::frontend::FrontendPrompt(std::move(impl));
}

struct Core {
  Core()
      : core(*tiny.program, tiny.options.max_concurrency,
             *tiny.options.context_cache.max_private_continuations,
             *tiny.options.context_cache.max_shared_prefixes, 0,
             ContextCostProfile{generic_context_cost_model()}) {}

  struct Answer {
    std::vector<TokenId> tokens;
    std::uint32_t reused = 0;
    std::uint8_t path = 0;  // 5: a fork of a shared prefix
  };

  // Runs one request in lane 0: `tokens` new tokens, or abandoned (the
  // sequence discarded) after `abandon_after` of them.
  Answer run(const std::vector<TokenId>& ids, std::uint32_t tokens, bool cache,
             std::optional<std::uint32_t> abandon_after = std::nullopt,
             const std::vector<q::frontend::PlannedCacheMarker>& markers = {}) {
    ResolvedRequestOptions options;
    options.max_new_tokens = tokens;
    options.cache_participation = cache;
    q::frontend::FrontendPrompt prompt = ids_prompt(ids, markers);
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
    Answer answer{{}, admission.choice->summary.reused_tokens, admission.choice->summary.reuse_path};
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

// Lanes, Device StateImages (the distinct images the continuations and
// shared prefixes name)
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
  std::vector<q::StateImageHandle> held;
  for (std::uint32_t slot = 0; slot < storage.config().private_capacity; ++slot) {
    if (storage.private_header(slot).state == q::SlotState::free) continue;
    const q::PrivateContinuation& c = storage.continuation(slot);
    held.insert(held.end(), {c.primary, c.execution, c.rewrite, c.reserved_destination});
    for (const q::LongAnchor& a : c.long_anchors) held.push_back(a.image);
  }
  for (std::uint32_t slot = 0; slot < storage.config().shared_capacity; ++slot) {
    if (storage.shared_header(slot).state == q::SlotState::free) continue;
    const q::SharedPrefix& s = storage.shared_prefix(slot);
    held.push_back(s.checkpoint);
    pinned = pinned || s.pin_count != 0;
  }
  for (const q::StateImageHandle& h : held) {
    if (h.empty() || !images.is_live(h) || std::find(seen.begin(), seen.end(), h) != seen.end()) continue;
    seen.push_back(h);
    const q::StateImageSlot& s = images.slot(h);
    r.state_images += s.device_present ? 1 : 0;
    pinned = pinned || s.source_bindings != 0 || s.binding;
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

struct WorkloadCounts {
  std::uint32_t turns = 0;
  std::uint32_t hits = 0;   // turns that reused a cached prefix
  std::uint32_t forks = 0;  // of which forks of a shared prefix
};

// Runs the seeded workload on `reuse` and on `plain` (no cache) and compares
// every answer. With `system_prompts`, most new conversations begin with
// one of two system prompts, which every prompt that begins with it marks
// for shared caching (explicitly, or as a default automatic marker).
WorkloadCounts run_workload(Core& reuse, Core& plain, std::uint32_t seed, int steps, bool system_prompts) {
  tools::TestModelOptions model;
  model.matrix_format = QType::Q8_G32_FP16;
  const std::filesystem::path artifact = drelix::testing::cached_test_model(model);
  std::mt19937 rng(seed);
  std::vector<std::vector<TokenId>> conversations;
  const auto fresh = [&](std::uint32_t n) {
    std::vector<TokenId> ids;
    for (std::uint32_t i = 0; i < n; ++i) ids.push_back(static_cast<TokenId>(3 + rng() % 190));
    return ids;
  };
  std::vector<std::vector<TokenId>> systems;
  std::vector<std::uint8_t> evidence;
  if (system_prompts) {
    systems = {fresh(40), fresh(70)};
    evidence = {1, 4};
  }
  WorkloadCounts counts;
  for (int step = 0; step < steps; ++step) {
    SCOPED_TRACE(step);
    const std::uint32_t op = conversations.empty() ? 0 : rng() % 5;
    std::vector<TokenId> prompt;
    std::size_t into = conversations.size();
    if (op == 0 && !systems.empty() && rng() % 3 != 0) prompt = systems[rng() % systems.size()];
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
    std::vector<q::frontend::PlannedCacheMarker> markers;
    for (std::size_t k = 0; k < systems.size(); ++k) {
      const std::vector<TokenId>& system = systems[k];
      if (prompt.size() > system.size() && std::equal(system.begin(), system.end(), prompt.begin()))
        markers.push_back({0, evidence[k], static_cast<std::uint32_t>(system.size()), 0});
    }
    const std::uint32_t tokens = 2 + rng() % 3;
    const std::optional<std::uint32_t> abandon = op == 4 ? std::optional<std::uint32_t>(1) : std::nullopt;
    const Core::Answer a = reuse.run(prompt, tokens, true, abandon, markers);
    const Core::Answer b = plain.run(prompt, tokens, false, abandon, markers);
    testing::expect_same_or_near_tie(artifact, 0, prompt, a.tokens, b.tokens);
    EXPECT_EQ(b.reused, 0u);
    counts.hits += a.reused != 0 ? 1 : 0;
    counts.forks += a.reused != 0 && a.path == 5 ? 1 : 0;
    ++counts.turns;
    if (op == 4) continue;
    prompt.insert(prompt.end(), a.tokens.begin(), a.tokens.end());
    if (into == conversations.size()) {
      conversations.push_back(prompt);
    } else {
      conversations[into] = prompt;
    }
  }
  return counts;
}

// After the workload the program's accounting equals a recount of its
// stores, nothing is pinned, and an abort gives everything back.
void expect_consistent_and_released(Core& reuse) {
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

TEST(ProgramCoreReuse, ARandomConversationWorkloadMatchesAProgramWithoutCache) {
  Core reuse;
  Core plain;
  const WorkloadCounts counts = run_workload(reuse, plain, 20261217, 24, false);
  EXPECT_GE(counts.hits, 5u) << "of " << counts.turns << " turns";
  expect_consistent_and_released(reuse);
}

TEST(ProgramCoreReuse, SharedSystemPromptsAreForkedAndMatchAProgramWithoutCache) {
  Core reuse;
  Core plain;
  const WorkloadCounts counts = run_workload(reuse, plain, 20261218, 24, true);
  EXPECT_GE(counts.hits, 8u) << "of " << counts.turns << " turns";
  EXPECT_GE(counts.forks, 3u) << "of " << counts.hits << " hits";
  expect_consistent_and_released(reuse);
}

}  // namespace
}  // namespace drelix::runtime
