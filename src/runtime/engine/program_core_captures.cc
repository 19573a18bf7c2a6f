// The admission identity the planner records of each admission, and the
// shared-capture schedule of a planned admission.
#include <algorithm>
#include <utility>
#include <vector>

#include "runtime/engine/program_core.h"
#include "runtime/planning/context_planner.h"
#include "runtime/planning/pressure/shared_capture_schedule.h"

namespace drelix::runtime {
namespace {

namespace q = models::qwen3_5;

q::CheckpointSelector selector_of(const q::CheckpointKey& key) {
  return q::CheckpointSelector{key.kind, key.frontier, key.ordinal};
}

}  // namespace

// Empty when the plan's shortlist has no entry at this position; callers pass that on as "no key"
// instead of failing. The key takes its position from the entry found.
std::optional<PrefixKey> ProgramCore::prefix_key_at(const q::RequestPlan& plan, std::uint32_t position) {
  const std::optional<q::ShortlistEntry> entry = plan.shortlist_entry(position);
  if (!entry) return std::nullopt;
  return PrefixKey{entry->prefix_hash.h0, entry->prefix_hash.h1, entry->position, entry->identity_flags};
}

// Replaces the whole identity, so no marker key or chosen prefix of an earlier admission carries
// over. It has to run before shared_capture_schedule, which reads the identity and fills in its
// chosen prefix; run afterwards, it would wipe that choice.
void ProgramCore::start_identity(const q::RequestPlan& plan, const q::frontend::PromptCachePlan& cache,
                                 std::uint64_t publication_order, bool reuse) {
  SessionKeyRecord session;
  session.present = cache.has_session_key;
  session.length = cache.session_key_length;
  session.bytes = cache.session_key;
  const SessionHashes hashes = admission_session_hashes(session, publication_order);
  identity_ = AdmissionIdentity{hashes.a, hashes.b, {}, {}, std::nullopt};
  // Without reuse the identity holds the session hashes alone, with no marker keys.
  if (!reuse) return;
  for (const q::frontend::PlannedCacheMarker& marker : cache.markers) {
    // Only markers of kind 0 that are on the shortlist add a key; the schedule below looks at
    // markers of every kind.
    if (marker.kind != 0) continue;
    if (const std::optional<PrefixKey> key = prefix_key_at(plan, marker.token))
      identity_.add_marker_key(*key);
  }
}

std::vector<ProgramCore::ScheduledCapture> ProgramCore::shared_capture_schedule(
    const q::RequestPlan& plan, const q::frontend::FrontendPrompt& prompt,
    const q::PressurePlanningCandidate& candidate, std::optional<std::uint32_t> source_cell) {
  const std::uint32_t reused =
      candidate.assessment.empty() ? 0 : candidate.assessment.summary().resume_frontier;
  // Set ahead of the early returns, so an admission that schedules no capture still records the
  // prefix it resumes from. plan_sealed copies the identity after this has run.
  identity_.chosen = reused == 0 ? std::nullopt : prefix_key_at(plan, reused);
  std::vector<ScheduledCapture> captures;
  // The empty check also protects the later read through the assessment's impl().
  if (resources_.shared_slots() == 0 || candidate.assessment.empty()) return captures;

  std::vector<SharedCaptureMarker> markers;
  for (const q::frontend::PlannedCacheMarker& m : plan.cache_plan().markers) {
    markers.push_back(
        {m.kind, m.evidence, m.token, prefix_key_at(plan, m.token), plan.capture_opportunity_at(m.token)});
  }
  const std::vector<std::uint32_t> live = live_shared();
  std::vector<PrefixKey> published;
  for (const std::uint32_t s : live) published.push_back(resources_.shared_publication(s).checkpoint.prefix);
  SharedCandidateContext context;
  context.reused_tokens = reused;
  // Stays empty without a private source: plan_under_pressure passes no cell for the root or for a
  // shared source.
  if (source_cell) context.own_source_key = identity_.chosen;
  context.published = published;
  context.free_shared_slots = resources_.vacant_shared_slots();
  const PressureHistory& history = resources_.history();
  const ContextCostModel& model = resources_.cost_profile().model;
  const std::vector<PreparedSharedCandidate> prepared =
      prepare_shared_candidates(markers, context, identity_, history, model);
  if (prepared.empty()) return captures;

  // The cached checkpoints as they stand: no action touches them, so each
  // keeps its recovery cost.
  std::vector<PortfolioPolicy> policies;
  std::vector<PortfolioCheckpoint> checkpoints;
  const auto add_checkpoint = [&](std::uint32_t owner, const q::CheckpointSummary& c, std::uint64_t cost) {
    const std::uint64_t value = model.prefill_cost(c.rebuild_work);
    checkpoints.push_back({owner, history.find_outcome_slot(c.prefix, identity_), value, cost, cost});
  };
  for (std::uint32_t cell = 0; cell < cached_.size(); ++cell) {
    // The admission's own source is left out; with no source cell the comparison is false for
    // every cell. Unlike is_private_pressure_owner, this does not skip retained sources.
    if (!cached_[cell] || cell == source_cell ||
        !resources_.is_live_retained(resources_.private_owner_key(cell))) {
      continue;
    }
    const Cached& cached = *cached_[cell];
    // Owner IDs are positions in `policies`, taken just before the push. If cells 0 and 3 qualify
    // they become owners 0 and 1, and the first shared publication becomes owner 2. Keep the ID
    // and the push together, or checkpoints would point at the wrong policy.
    const auto owner = static_cast<std::uint32_t>(policies.size());
    policies.push_back({owner, retention_weight(resources_.private_owner(cell).retention_kind), 0});
    const auto add = [&](const q::CheckpointSummary& c) {
      add_checkpoint(owner, c,
                     model.cheapest_recovery_cost(
                         program_.checkpoint_recovery_alternatives(cached.handle, selector_of(c.key))));
    };
    if (cached.summary.endpoint) add(*cached.summary.endpoint);
    if (cached.summary.rewrite) add(*cached.summary.rewrite);
    for (const q::CheckpointSummary& anchor : cached.summary.long_anchors) add(anchor);
  }
  for (const std::uint32_t s : live) {
    const SharedPublicationRecord& shared = resources_.shared_publication(s);
    const auto owner = static_cast<std::uint32_t>(policies.size());
    policies.push_back({owner, 0, static_cast<std::uint8_t>(shared.probation ? 1 : 0)});
    add_checkpoint(owner, shared.checkpoint,
                   model.cheapest_recovery_cost(program_.shared_checkpoint_recovery_alternatives(
                       shared_handle(s), selector_of(shared.checkpoint.key))));
  }

  // The prefill this admission still has to do without any shared capture, the baseline for the
  // extra cost below.
  const std::uint64_t base = model.prefill_cost(candidate.assessment.impl()->remaining_work);
  SharedCaptureScheduleInput input;
  input.prepared = prepared;
  input.base_policies = policies;
  input.base_checkpoints = checkpoints;
  input.shared_slots = resources_.shared_slots();
  input.free_shared_slots = context.free_shared_slots;
  input.extra_cost = [&](std::span<const std::uint32_t> positions) -> std::uint64_t {
    const std::uint64_t projected =
        model.prefill_cost(program_.project_shared_capture(candidate, prompt, positions));
    // Unsigned, so clamped at zero: with a base of 100, a projection of 130 costs 30 extra, while
    // 90 costs 0 where a plain subtraction would wrap to a huge cost.
    return projected > base ? projected - base : 0;
  };
  for (const std::uint32_t frontier : choose_shared_capture_schedule(input)) {
    // The schedule returns bare positions, so each one's flags are looked up again among the
    // prepared candidates; a position not found there gets flags 0.
    const auto c = std::find_if(prepared.begin(), prepared.end(),
                                [&](const PreparedSharedCandidate& p) { return p.position == frontier; });
    captures.push_back({frontier, c == prepared.end() ? std::uint8_t{0} : c->flags});
  }
  return captures;
}

// Keeps the order of the captures, so entry k here belongs to capture k; plan_under_pressure seals
// with this list and hands the captures themselves to plan_sealed.
std::vector<std::uint32_t> ProgramCore::frontiers_of(std::span<const ScheduledCapture> captures) {
  std::vector<std::uint32_t> frontiers;
  for (const ScheduledCapture& c : captures) frontiers.push_back(c.frontier);
  return frontiers;
}

}  // namespace drelix::runtime
