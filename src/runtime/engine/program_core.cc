/*
 * Drives the model Program and the ResourceManager in step, so that device work and the logical
 * record of lanes, cells and shared slots change together. An admission passes through
 * plan_admission, begin_materialization and progress_context_transaction until it publishes or
 * aborts; a published lane then runs prefill, decode and commit, and ends in finish_terminal or
 * discard_sequence. Between calls the object holds at most one planned admission, one
 * materialization, one open capture and one open batch, which later steps pick up. sequences_ maps
 * a lane to the Program's capability, and cached_ maps a private cell to its continuation handle
 * and summary.
 */
#include "runtime/engine/program_core.h"

#include <algorithm>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

#include "runtime/planning/context_planner.h"

namespace drelix::runtime {
namespace {

namespace q = models::qwen3_5;

// The handle is type-erased, so the cast relies on it coming from plan_request, which stores a
// q::RequestPlan. The returned reference is good while some handle still keeps that plan alive.
const q::RequestPlan& plan_of(const RequestPlanHandle& handle) {
  if (!handle) throw std::logic_error("target request plan has invalid admission accounting");
  return *static_cast<const q::RequestPlan*>(handle.get());
}

ProgramTimes times_of(const q::PhaseTimes& t) { return {t.submit_ns, t.wait_ns, t.post_ns}; }

// Adds instead of assigning: callers use it when the Program throws, so the time already spent in
// the failed phase still reaches the caller's totals.
void add(ProgramTimes& into, const q::PhaseTimes& t) {
  into.submit_ns += t.submit_ns;
  into.device_wait_ns += t.wait_ns;
  into.post_ns += t.post_ns;
}

LaneSummary summary_of(const q::LaneStatistics& s) {
  LaneSummary out;
  out.vision_seconds = s.vision_seconds;
  out.prefill_seconds = s.prefill_seconds;
  out.decode_seconds = s.decode_seconds;
  out.speculative.backend = s.speculative.decode_backend;
  out.speculative.present = s.speculative.speculative != 0;
  out.speculative.draft_window = s.speculative.draft_window;
  out.speculative.rounds = s.speculative.rounds;
  out.speculative.drafted_tokens = s.speculative.drafts_proposed;
  out.speculative.accepted_tokens = s.speculative.drafts_accepted;
  out.speculative.fallback_steps = s.speculative.rounds_without_drafts;
  out.speculative.accepted_per_position = s.speculative.accepted_by_position;
  return out;
}

// Length and bytes are copied even when the plan has no session key, so present has to be tested
// before they are used.
SessionKeyRecord session_key_of(const q::frontend::PromptCachePlan& plan) {
  SessionKeyRecord key;
  key.present = plan.has_session_key;
  key.length = plan.session_key_length;
  key.bytes = plan.session_key;
  return key;
}

}  // namespace

ProgramCore::ProgramCore(q::Program& program, std::uint32_t lanes, std::uint32_t private_slots,
                         std::uint32_t shared_slots, std::uint32_t long_anchors, ContextCostProfile profile)
    : program_(program),
      resources_(lanes, private_slots, shared_slots, true, long_anchors, std::move(profile)),
      cached_(private_slots) {}

// Replaces the summary of an occupied cell and rebuilds the outcome rows derived from it; rows
// left from the former summary could name checkpoints that are gone. Precondition: the cell holds
// a continuation.
void ProgramCore::keep_summary(std::uint32_t cell, const q::ContinuationSummary& summary) {
  Cached& cached = *cached_.at(cell);
  cached.summary = summary;
  resources_.rebuild_outcome_rows(cell, cached.summary, resources_.private_owner(cell).retention_kind);
}

// Built anew from the slot's record on each call, so the handle carries the generation recorded at
// that moment.
q::SharedPrefixHandle ProgramCore::shared_handle(std::uint32_t slot) const {
  const SharedPrefixCapability& c = resources_.shared_publication(slot).capability;
  return q::SharedPrefixHandle{&program_, c.slot, c.generation};
}

// Ascending slot order is part of the result, because take_capture_offer stops at the first
// publication that matches.
std::vector<std::uint32_t> ProgramCore::live_shared() const {
  std::vector<std::uint32_t> live;
  for (std::uint32_t s = 0; s < resources_.shared_slots(); ++s) {
    const SharedPublicationRecord& r = resources_.shared_publication(s);
    if (r.state == OwnerState::Live && r.published) live.push_back(s);
  }
  return live;
}

// Translates the engine's capability into the Program's. A lane number outlives its sequences, so
// the generation must agree as well: with generation 5 in lane 2, a caller still holding
// generation 4 for that lane gets the exception.
q::SequenceCapability ProgramCore::capability(const SequenceCapability& sequence) const {
  if (sequence.lane >= sequences_.size() || !sequences_[sequence.lane] ||
      sequences_[sequence.lane]->generation != sequence.lane_generation) {
    throw std::logic_error("sequence capability is stale");
  }
  return *sequences_[sequence.lane];
}

RequestPlanHandle ProgramCore::plan_request(const q::frontend::FrontendPrompt& prompt,
                                            const ResolvedRequestOptions& options) {
  return std::make_shared<q::RequestPlan>(program_.plan_request(prompt, options));
}

// Assembles the logical side of an admission and has the resource manager check it against the
// same epoch before it is returned. A private source in slot 3 with cell 3 is in place, the same
// source with cell 5 is a fork; with no private source, in_place is false whatever the cell.
ResourceChoice ProgramCore::checked_choice(std::uint32_t lane, std::uint64_t epoch,
                                           std::optional<OwnerKey> private_source, std::uint32_t cell,
                                           const q::frontend::PromptCachePlan& cache,
                                           std::uint64_t publication_order,
                                           std::vector<PressureActionChoice> private_actions,
                                           std::optional<OwnerKey> shared_source) const {
  ResourceChoice choice;
  choice.lane = lane;
  choice.candidate_present = true;
  choice.program_epoch = epoch;
  choice.private_source = private_source;
  choice.shared_source = shared_source;
  // A consumed source is its own cell; a forked one stays in its cell.
  choice.in_place = private_source.has_value() && private_source->slot == cell;
  choice.publication_cell = cell;
  choice.session_key = session_key_of(cache);
  choice.retention_kind = cache.retention;
  choice.session_continuation = cache.publish ? 1 : 0;
  choice.publication_order = publication_order;
  choice.private_actions = std::move(private_actions);
  resources_.check_resource_choice(choice, epoch);
  return choice;
}

// Walks the prefix index and has the Program assess the live entries that match the request's own
// prefix. The result may be empty and keeps index order. Entries the Program answers with an empty
// assessment are left out, not treated as errors.
std::vector<ProgramCore::Candidate> ProgramCore::collect_candidates(const q::frontend::FrontendPrompt& prompt,
                                                                    const q::RequestPlan& plan,
                                                                    std::uint32_t lane) {
  std::vector<Candidate> candidates;
  const q::frontend::PromptCachePlan& cache = prompt.impl().cache_plan;
  const SessionKeyRecord request = session_key_of(cache);
  const std::uint8_t continues = cache.publish ? 1 : 0;
  // The continuation the request's session left, when it continues it.
  std::optional<OwnerKey> session;
  if (request.present && continues != 0) session = probe_session(resources_, request);
  const std::span<const PrefixIndexEntry> index = resources_.prefix_index();
  candidates.reserve(index.size());
  for (const PrefixIndexEntry& entry : index) {
    if (!is_live_candidate(resources_, entry)) continue;
    // The entry's frontier merely selects which of the request's keys to compare; the entry
    // matches when the whole key is equal.
    const std::optional<PrefixKey> key = prefix_key_at(plan, entry.prefix.frontier);
    if (!key || !(*key == entry.prefix)) continue;
    const q::CheckpointSelector selector{entry.checkpoint.kind, entry.checkpoint.frontier,
                                         entry.checkpoint.ordinal};
    if (entry.shared) {
      const q::SharedPrefixHandle handle = shared_handle(entry.slot);
      q::IdentityMaterializationAssessment a =
          program_.assess_identity_materialization(prompt, plan, lane, nullptr, &handle, selector, 0);
      if (a.empty()) continue;
      // Resuming at 0 would reuse nothing, and a shared prefix must not be used up by one request,
      // so either answer contradicts what was asked for.
      if (a.summary().resume_frontier == 0 || a.outcome().consumes_source_copy != 0)
        throw std::logic_error("Program returned an invalid shared candidate");
      identity_.add_matched_key(*key);
      // For a shared candidate the first field is a shared slot, not a private cell. Its source is
      // kept, and it carries a session match of 0.
      candidates.push_back(Candidate{entry.slot, std::move(a), true, true, 0});
      continue;
    }
    // A continuation an active lane forked from stays its source until the
    // lane ends.
    if (resources_.is_retained_source(entry.slot) || !cached_.at(entry.slot)) continue;
    const Cached& cached = *cached_[entry.slot];
    // Another session's continuation, or one of a session the request does
    // not continue, is only forked: it stays cached for its own session.
    const bool preserve =
        preserves_source(resources_.private_owner(entry.slot).session_key, request, continues);
    q::IdentityMaterializationAssessment a = program_.assess_identity_materialization(
        prompt, plan, lane, &cached.handle, nullptr, selector, preserve ? 1 : 0);
    if (a.empty()) continue;
    // Consuming the source is an error just when the call asked for it to be preserved; otherwise
    // the Program may choose either way.
    if (a.summary().resume_frontier == 0 || (preserve && a.outcome().consumes_source_copy != 0))
      throw std::logic_error("Program returned an invalid private candidate");
    const OwnerKey owner = resources_.private_owner_key(entry.slot);
    // The slot alone does not identify an owner, so serial and generation must also agree before
    // this counts as the continuation probe_session found.
    const std::uint8_t match = session && session->slot == owner.slot && session->serial == owner.serial &&
                                       session->generation == owner.generation
                                   ? 1
                                   : 0;
    identity_.add_matched_key(*key);
    // The program may keep a continuation in place even when the request
    // could take it over (a long anchor is always forked).
    const bool keep = preserve || a.outcome().consumes_source_copy == 0;
    candidates.push_back(Candidate{entry.slot, std::move(a), keep, false, match});
  }
  return candidates;
}

// Turns one assessed identity into planned_ and the admission returned to the caller; from is null
// for the root. An empty result means the assessment is unusable or no cell is free, and a Blocked
// plan means the Program declined to prepare it. Neither of these writes planned_.
std::optional<AdmissionPlan> ProgramCore::plan_identity(const q::frontend::FrontendPrompt& prompt,
                                                        const q::RequestPlan& plan,
                                                        std::uint64_t publication_order, std::uint32_t lane,
                                                        q::IdentityMaterializationAssessment assessment,
                                                        const Candidate* from) {
  if (assessment.empty() || assessment.outcome().blocked != 0) return std::nullopt;
  // A take-over publishes in its source's cell; a fork or a root admission
  // in a free cell of its own.
  const bool own_cell = from != nullptr && !from->keeps_source && !from->shared;
  // A take-over does not ask for a free cell, so it can go ahead even when none is left.
  const std::optional<std::uint32_t> cell = own_cell ? from->cell : resources_.free_publication_cell();
  if (!cell) return std::nullopt;
  const q::frontend::PromptCachePlan& cache = prompt.impl().cache_plan;
  std::optional<OwnerKey> private_source;
  std::optional<OwnerKey> shared_source;
  // Stays empty for a shared source, whose number is a shared slot; later steps index cached_ with
  // this value, so it must be a private cell.
  std::optional<std::uint32_t> source_cell;
  if (from != nullptr && from->shared) shared_source = resources_.shared_owner_key(from->cell);
  if (from != nullptr && !from->shared) {
    private_source = resources_.private_owner_key(from->cell);
    source_cell = from->cell;
  }
  const q::AdmissionView& view = plan.admission_view();
  // A root reports 0 reused tokens and path 0 without consulting its summary. For a 900-token
  // prompt resuming from a source at frontier 640, the admission reports 900 and 640.
  const std::uint32_t reused = from != nullptr ? assessment.summary().resume_frontier : 0;
  const std::uint8_t path =
      from == nullptr ? 0 : (from->shared ? std::uint8_t{5} : assessment.summary().reuse_path);
  // Read once, so that the choice, the pressure candidate and the returned admission carry the
  // same epoch.
  const std::uint64_t epoch = program_.epoch();
  ResourceChoice choice =
      checked_choice(lane, epoch, private_source, *cell, cache, publication_order, {}, shared_source);
  // plan_admission clears search_measures_ at its start, so measures found here belong to the
  // current planning call.
  if (search_measures_) {
    choice.measures = {search_measures_->stop_reason, search_measures_->budget_exhausted,
                       search_measures_->selected_maximal_fallback};
  }
  // The shared captures it would publish are weighed on the assessment as
  // it stands; the Program prepares the candidate with them selected, or
  // refuses it as things stand, and then there is no plan.
  const q::PressurePlanningCandidate probe{std::move(assessment), epoch, 0, {}, {}};
  // The assessment argument has been moved into probe, so from here on it must be read as
  // probe.assessment.
  std::vector<ScheduledCapture> captures = shared_capture_schedule(plan, prompt, probe, source_cell);
  std::optional<q::PressurePlanningCandidate> prepared =
      program_.prepare_pressure_candidate(probe.assessment, prompt, frontiers_of(captures));
  // This has to be a Blocked plan and not an empty result, because plan_best in plan_admission
  // throws on an empty one.
  if (!prepared) return AdmissionPlan{AdmissionStatus::Blocked, std::nullopt};
  choice.identity = identity_;
  // The publication order goes into planned_ and into the returned admission, and
  // begin_materialization compares the two before starting. The last flag is true just for a
  // forked private source; a shared source is marked by the flag before the captures.
  planned_ = Planned{publication_order,
                     std::move(choice),
                     std::move(*prepared),
                     source_cell,
                     shared_source.has_value(),
                     std::move(captures),
                     from != nullptr && from->keeps_source && !from->shared};
  AdmissionChoice admission{{view.prompt_tokens, reused, path}, publication_order, epoch, {}};
  if (search_measures_) admission.measures = *search_measures_;
  return AdmissionPlan{ready_status(planned_->candidate), admission};
}

// Plans at most one admission for the free lane: it passes the gate, assesses the root and the
// cached candidates, ranks them, and turns to the pressure search where the ranking asks for it or
// has no best. A successful plan waits in planned_ for begin_materialization, and the next
// planning call discards it.
AdmissionPlan ProgramCore::plan_admission(const q::frontend::FrontendPrompt& prompt,
                                          const RequestPlanHandle& handle, std::uint64_t publication_order,
                                          std::optional<std::uint32_t> free_lane,
                                          const PlanningBudget& budget) {
  const q::RequestPlan& plan = plan_of(handle);
  const q::frontend::PromptCachePlan& cache = prompt.impl().cache_plan;
  // Cleared ahead of the gate, so a call that the gate turns away leaves no older plan that could
  // still be started.
  search_measures_.reset();
  planned_.reset();
  planned_several_ready_ = false;
  const std::optional<AdmissionPlanStatus> gate = admission_gate(
      resources_, program_.has_context_transaction(), publication_order,
      [&] { return program_.request_fits_capacity(plan); }, free_lane);
  if (gate == AdmissionPlanStatus::Never) return {AdmissionStatus::Infeasible, std::nullopt};
  if (gate) return {AdmissionStatus::Blocked, std::nullopt};
  // An empty gate result must imply that free_lane is set, since it is dereferenced here.
  const std::uint32_t lane = *free_lane;
  // Must come before collect_candidates, which reads the index and would otherwise work from
  // owners as they stood at an earlier refresh.
  resources_.refresh_prefix_index();
  // With reuse off, candidates stays empty and the root is the sole identity ranked.
  const bool reuse = resources_.prefix_reuse() && plan.admission_view().capture_enabled;
  start_identity(plan, cache, publication_order, reuse);
  q::IdentityMaterializationAssessment root =
      program_.assess_identity_materialization(prompt, plan, lane, nullptr, nullptr, std::nullopt, 0);
  // The root resumes from no source, so an empty assessment cannot mean a failed match and is
  // treated as a broken invariant.
  if (root.empty()) throw std::logic_error("Program rejected isolated root planning");
  std::vector<Candidate> candidates;
  if (reuse) candidates = collect_candidates(prompt, plan, lane);

  // Every candidate as it stands, no owner giving way, ranked by the cost
  // model; the search weighs pressure on cached owners when a candidate
  // could only be admitted so.
  PressureProblem ranked;
  ranked.candidates = ranked_candidates(root, candidates);
  ranked.cost_model = &resources_.cost_profile().model;
  const pressure_detail::IdentityRanking ranking = pressure_detail::rank_identity_outcomes(ranked);
  // The flag waits in planned_several_ready_ and is counted by begin_materialization, so a plan
  // that never starts does not raise the counter.
  const bool several_ready = ranking.admissible >= 2;
  // Moves the chosen assessment out of root or candidates, so it may run once and neither may be
  // read afterwards. Both calls below return at once, and plan_under_pressure, which still needs
  // them whole, runs before the second.
  const auto plan_best = [&] {
    // Ranking positions start with the root: best 0 is the root, and best 3 is candidates[2].
    const std::uint32_t best = *ranking.best;
    std::optional<AdmissionPlan> planned =
        best == 0 ? plan_identity(prompt, plan, publication_order, lane, std::move(root), nullptr)
                  : plan_identity(prompt, plan, publication_order, lane,
                                  std::move(candidates[best - 1].assessment), &candidates[best - 1]);
    if (!planned) throw std::logic_error("admissible candidate has no publication cell");
    planned_several_ready_ = several_ready;
    return *planned;
  };
  // needs_search keeps an admissible best from being taken before pressure on cached owners has
  // been weighed.
  if (ranking.best && !ranking.needs_search) return plan_best();
  if (std::optional<AdmissionPlan> chosen =
          plan_under_pressure(prompt, plan, publication_order, lane, root, candidates, budget)) {
    planned_several_ready_ = several_ready;
    return *chosen;
  }
  // No cached owner could give way (there is none): the best candidate
  // that fits as it stands, if any.
  if (ranking.best) return plan_best();
  // Infeasible is reserved for a gate answer of Never; having no identity to admit at the moment
  // reports Blocked.
  return {AdmissionStatus::Blocked, std::nullopt};
}

// Starts the admission planned last, provided reservation and lane still match. A mismatch changes
// nothing and leaves planned_ in place. After a match the plan is consumed whatever the answer, so
// a start that does not succeed needs a new plan_admission.
BeginAnswer ProgramCore::begin_materialization(q::frontend::FrontendPrompt& prompt,
                                               const RequestPlanHandle& handle, const ResolvedRequestOptions&,
                                               std::uint32_t lane, const AdmissionChoice& choice,
                                               const std::atomic<bool>* cancel_requested) {
  const bool cancelled = cancel_requested->load();
  if (!planned_ || planned_->publication_order != choice.reservation || planned_->choice.lane != lane) {
    return cancelled ? BeginAnswer::Cancelled : BeginAnswer::NotStarted;
  }
  Planned planned = std::move(*planned_);
  planned_.reset();
  const q::AdmissionView view = plan_of(handle).admission_view();
  // The checkpoint of the cached continuation it resumes from, whose use
  // the resource manager counts once the admission is published.
  const std::optional<q::CheckpointSelector>& resumed = planned.candidate.assessment.impl()->checkpoint;
  if (planned.source_cell && resumed)
    planned.choice.source_checkpoint = q::CheckpointKey{resumed->kind, resumed->frontier, resumed->ordinal};
  const std::uint8_t answer = resources_.begin_transaction(
      planned.choice, program_.epoch(), program_.has_context_transaction(),
      [&] {
        // Read again just before the Program starts, so a cancel raised after the first load is
        // still seen. The Program gets a pointer to a local bool, which is valid during this call
        // and no longer.
        const bool stop = cancel_requested->load();
        return program_.begin_materialization(planned.candidate, std::move(prompt), &stop);
      },
      cancelled);
  // 0 is the answer for a transaction that began. With another answer there is nothing to
  // progress, so the counter, materializing_ and the lane's captures stay as they were.
  if (answer == 0) {
    if (planned_several_ready_) ++several_ready_admissions_;
    materializing_ = Materializing{lane,
                                   view,
                                   planned.source_cell,
                                   planned.candidate.assessment.summary().step_count,
                                   planned.keeps_source,
                                   planned.choice.private_actions,
                                   planned.choice.shared_actions};
    // Kept by lane because take_capture_offer looks them up during the lane's prefill and commits,
    // when the plan itself is gone.
    lane_captures_.at(lane) = std::move(planned.captures);
  }
  return static_cast<BeginAnswer>(answer);
}

std::vector<TransferObservation> ProgramCore::observations_of(std::span<const q::TransferTimingSample> samples) {
  std::vector<TransferObservation> out;
  out.reserve(samples.size());
  for (const q::TransferTimingSample& s : samples) {
    // The casts rely on the Program numbering its classes and directions the way TransferKind and
    // TransferDirection do.
    out.push_back({static_cast<TransferKind>(s.resource_class), static_cast<TransferDirection>(s.flag),
                   s.bytes, s.figure, s.elapsed_ns});
  }
  return out;
}

// Advances the open materialization by one step. Kind 0 means it is still running and yields a
// default step; kind 1 delivers the result, which either aborted (status 2) or published the
// sequence. The caller repeats the call until one of the two is reported.
MaterializationStep ProgramCore::progress_context_transaction(const std::atomic<bool>* cancel_requested) {
  if (!materializing_) throw std::logic_error("ResourceManager has no progressable resource transaction");
  // The request's cancel flag goes with every step: a request cancelled
  // while its materialization runs aborts it at the next check point.
  q::ContextTransactionProgress progress = program_.progress_context_transaction(cancel_requested);
  if (progress.kind == 0) return {};
  if (progress.kind != 1 || !progress.materialization)
    throw std::logic_error("materialization step returned another transaction");
  const q::MaterializationResult result = std::move(*progress.materialization);
  const Materializing m = *materializing_;
  // Cleared before the result is adopted, so if adoption throws, no record is left that could be
  // progressed a second time.
  materializing_.reset();
  // The resource manager checks the whole result before anything applies.
  adopt_materialization(m, result);
  // The conditional yields a temporary optional, and binding it to this const reference keeps it
  // alive to the end of the function. private_source is dereferenced just when the admission had a
  // private source.
  const std::optional<q::ContinuationSummary>& source_summary =
      m.source_cell ? result.private_source->summary : std::nullopt;
  if (result.status == 2) {
    program_.release_context_transaction();
    // An admission from the root or from a shared prefix has no source_cell, so its abort leaves
    // cached_ untouched.
    if (m.source_cell && !source_summary) {
      // The source did not survive the abort: forget it.
      resources_.release_retained(resources_.private_owner_key(*m.source_cell));
      cached_[*m.source_cell].reset();
    } else if (m.source_cell && cached_[*m.source_cell]) {
      // The source may have been cut back to an earlier checkpoint.
      keep_summary(*m.source_cell, *source_summary);
    }
    MaterializationStep aborted;
    aborted.status = MaterializationStep::Status::Aborted;
    aborted.observations = observations_of(result.observations);
    return aborted;
  }
  if (m.source_cell) {
    if (!m.keeps_source) {
      // The taken-over continuation now lives on in the lane. The cell stays reserved as the
      // lane's publication cell, and finish_terminal fills it again if the sequence leaves a
      // continuation.
      cached_[*m.source_cell].reset();
    } else if (source_summary) {
      // The forked source stays cached; its pages are now shared.
      keep_summary(*m.source_cell, *source_summary);
    }
  }
  resources_.activate_lane(m.lane);
  program_.release_context_transaction();
  // From here on capability() accepts this lane together with this generation, the same one that
  // is returned to the caller below.
  sequences_[m.lane] = *result.published;
  // A capacity_finish code other than ContextCapacity is reported as OutputLimit.
  const FinishReason limit =
      m.view.capacity_finish == static_cast<std::uint8_t>(FinishReason::ContextCapacity)
          ? FinishReason::ContextCapacity
          : FinishReason::OutputLimit;
  // The program's view of the admission: a reused prefix shortens the steps.
  const std::uint64_t steps = m.steps != 0 ? m.steps : m.view.step_count;
  return {MaterializationStep::Status::Published,
          Materialization{SequenceCapability{m.lane, result.published->generation},
                          GenerationBudget{m.view.generated_capacity, limit}, steps},
          observations_of(result.observations)};
}

// Copies the round's tokens and counts into an engine-side batch and keeps the Program's batch in
// open_batch_ for the commit or abort that follows. The move comes last because the lines above it
// still read batch.round. produced stays empty when the round carries no counts.
PendingBatch ProgramCore::expose(q::PendingBatch batch, ProgramTimes& times) {
  PendingBatch out;
  out.rows = batch.count;
  out.stride = batch.round.stride;
  out.tokens.assign(batch.round.tokens, batch.round.tokens + batch.round.token_slots);
  if (batch.round.produced != nullptr) {
    out.produced.emplace(batch.round.produced, batch.round.produced + batch.round.produced_rows);
  }
  out.times = {batch.round.submit_ns, batch.round.wait_ns, batch.round.post_ns};
  // Assigned, not added: after a successful round the caller sees the times of that round alone.
  times = out.times;
  open_batch_ = std::move(batch);
  return out;
}

// Returns whether a capture is still open for the offer's lane; false covers an offer passed over,
// a start that was refused and a capture that ended at once. The steps build on each other: find a
// published duplicate, pick an anchor to replace, plan pressure, assess again with the final
// arguments, then begin.
bool ProgramCore::take_capture_offer(q::CaptureOffer& offer) {
  const std::uint32_t lane = offer.lane;
  // A capture needs the transaction slot; otherwise the offer is passed
  // over. (The Program passes it over itself while a lane still forks from
  // an earlier checkpoint.) The engine's record and the Program's open and
  // close together: one without the other is a broken invariant.
  const bool program_transaction = program_.has_context_transaction();
  const bool logical_transaction = resources_.transaction_kind() != TransactionKind::None;
  if (program_transaction != logical_transaction)
    throw std::logic_error("capture observes inconsistent transaction ownership");
  if (program_transaction) {
    program_.skip_capture_offer(offer);
    return false;
  }
  // A prefix already published is not published again (the capture keeps
  // only what is private): the first publication, in slot order, that holds
  // it; a new one needs a free shared slot.
  std::optional<q::SharedPrefixHandle> published;
  for (const std::uint32_t s : live_shared()) {
    if (program_.capture_offer_matches_shared_prefix(offer, shared_handle(s))) {
      published = shared_handle(s);
      break;
    }
  }
  const q::SharedPrefixHandle* dedup = published ? &*published : nullptr;
  const std::optional<std::uint32_t> vacant = resources_.free_shared_slot();
  // A duplicate or a full set of shared slots rules this out; in the second case a publication
  // that gives way can still make room below.
  const bool allow_shared = dedup == nullptr && vacant.has_value();
  // A long anchor offered to a full set takes the place of the held anchor
  // with the smallest key (the earliest).
  std::optional<q::LongAnchorReplacement> replacement;
  // Assessed without sharing or replacement, to learn the frontier and which long anchors could be
  // replaced. What the capture will take is settled by the second assessment below.
  const q::CaptureAssessment own = program_.assess_capture(offer, nullptr, nullptr, std::nullopt, false);
  for (const q::LongAnchorReplacement& c : own.long_anchor_candidates) {
    // Tuples compare field by field: with equal kinds, frontier 250 with ordinal 3 comes before
    // frontier 400 with ordinal 0. The strict comparison keeps the first of two equal keys.
    const auto key = [](const q::LongAnchorReplacement& r) {
      return std::tuple(r.kind, r.frontier, r.ordinal);
    };
    if (!replacement || key(c) < key(*replacement)) replacement = c;
  }
  std::optional<CapturePressure> pressure;
  if (dedup == nullptr) pressure = plan_capture_pressure(offer, replacement);
  CaptureRecord record;
  record.lane = lane;
  std::optional<q::SharedPrefixHandle> replaced_handle;
  if (pressure) {
    // Replaces the fresh record whole, lane included, so the fields set further down must be
    // written after this. It is a copy: pressure->record is read again when the capture begins.
    record = pressure->record;
    if (pressure->replaced) replaced_handle = shared_handle(*pressure->replaced);
  }
  const q::SharedPrefixHandle* replaced = replaced_handle ? &*replaced_handle : nullptr;
  // With a duplicate this is false, because neither a free slot nor pressure is then considered,
  // and only a private capture is asked for.
  const bool shared = allow_shared || replaced != nullptr;
  // The record says what the capture will take, as the Program's own
  // assessment in the mode it begins with says.
  const q::CaptureAssessment begun_as = program_.assess_capture(offer, dedup, replaced, replacement, shared);
  record.shared_capture = begun_as.captures_shared;
  record.private_capture = begun_as.captures_private;
  // The slot is still occupied, so serial and generation pin down which owner is to give way. A
  // vacant slot has no owner to name.
  if (pressure && pressure->replaced) {
    const OwnerKey key = resources_.shared_owner_key(*pressure->replaced);
    record.shared_slot = key.slot;
    record.expected_serial = key.serial;
    record.expected_generation = key.generation;
  } else if (record.shared_capture) {
    // vacant is set here as long as the Program captures nothing shared when shared is false:
    // without a replacement, shared is true only if a slot was free.
    record.shared_slot = *vacant;
  }
  // A prefix its admission scheduled for an explicit marker starts in
  // demand probation.
  for (const ScheduledCapture& c : lane_captures_.at(lane)) {
    // Matched by frontier against the schedule stored when the lane's materialization began.
    // Without a match the flags stay as they are; if several entries match, the last one decides.
    if (shared && c.frontier == own.frontier) record.capture_flags = c.evidence;
  }
  const std::uint8_t begun =
      resources_.begin_capture_transaction(std::move(record), program_.has_context_transaction(), [&] {
        // Reads pressure->record because record has been moved into the call. A pressure plan with
        // no actions on private or shared owners goes through the plain begin_capture.
        if (pressure && (!pressure->record.private_actions.empty() || !pressure->record.shared_actions.empty()))
          return program_.begin_assessed_capture(offer, dedup, replaced, replacement, shared, pressure->plan,
                                                 nullptr);
        return program_.begin_capture(offer, dedup, replaced, replacement, shared, nullptr);
      });
  if (begun != 0) return false;
  // Device placement publishes at once; a capture whose copies are still in
  // flight stays open, and its lane waits while the others' rounds run.
  open_capture_ = OpenCapture{lane, std::move(pressure)};
  // A capture that ended at once leaves its timed copies for the round's
  // result.
  return !step_open_capture();
}

// Takes one step of the open capture, the first from take_capture_offer and later ones from
// progress_capture. True means it has ended and open_capture_ is empty; false leaves it open for
// another step.
bool ProgramCore::step_open_capture(const std::atomic<bool>* cancel_requested) {
  if (!open_capture_) throw std::logic_error("ResourceManager has no progressable capture transaction");
  q::ContextTransactionProgress progress = program_.progress_context_transaction(cancel_requested);
  if (progress.kind == 0) return false;
  // Kind 2 is a capture, while progress_context_transaction accepts kind 1, so a mix-up between
  // the two kinds of transaction is caught on either side.
  if (progress.kind != 2 || !progress.capture) throw std::logic_error("capture step returned another transaction");
  const OpenCapture open = std::move(*open_capture_);
  open_capture_.reset();
  adopt_capture(*progress.capture, open.pressure);  // releases the Program's transaction last
  return true;
}

CaptureStep ProgramCore::progress_capture(const std::atomic<bool>* cancel_requested) {
  if (!step_open_capture(cancel_requested)) return {};
  // The exchange hands the observations over and leaves an empty list behind, so a timed copy is
  // not reported twice.
  return CaptureStep{true, std::exchange(capture_observations_, {})};
}

PrefillResult ProgramCore::advance_prefill(const SequenceCapability& sequence, ProgramTimes& times) {
  q::PhaseTimes sink;
  q::PrefillAdvance advance;
  try {
    advance = program_.advance_prefill(capability(sequence), &sink);
  } catch (...) {
    add(times, sink);
    throw;
  }
  // Handled before the result is filled in, so the copies of a capture that ends at once are
  // already among the observations collected at the end.
  const bool capture_pending = advance.offer && take_capture_offer(*advance.offer);
  PrefillResult result;
  result.capture_pending = capture_pending;
  result.begin = {advance.step.prompt_tokens, advance.step.reused_tokens, advance.step.reuse_path};
  result.processed = advance.step.advanced;
  result.completed = advance.step.sampled;
  result.times = times_of(advance.step.times);
  if (advance.pending) {
    // expose overwrites the times it is given. The step's own times are already in result.times,
    // so these are discarded and the caller's times stay unchanged on success.
    ProgramTimes ignored;
    result.batch = expose(std::move(*advance.pending), ignored);
    result.pending_token = true;
  }
  result.observations = std::exchange(capture_observations_, {});
  return result;
}

PendingBatch ProgramCore::decode(std::span<const SequenceCapability> rows,
                                 std::span<const std::uint32_t> licensed, ProgramTimes& times) {
  std::vector<q::SequenceCapability> sequences;
  // Rows are translated outside the try block: a stale capability throws before the Program runs,
  // with no time added.
  for (const SequenceCapability& row : rows) sequences.push_back(capability(row));
  q::PhaseTimes sink;
  q::PendingBatch batch;
  try {
    batch = program_.decode(sequences, licensed, &sink);
  } catch (...) {
    add(times, sink);
    throw;
  }
  return expose(std::move(batch), times);
}

// Returns the times on success and writes to times just when the Program throws. Unlike decode, it
// leaves open_batch_ alone, so no commit follows from it.
ProgramTimes ProgramCore::force_tokens(std::span<const SequenceCapability> rows,
                                       std::span<const TokenId> tokens, std::uint32_t span_length,
                                       std::span<const std::optional<std::uint32_t>> thinking_end,
                                       ProgramTimes& times) {
  std::vector<q::SequenceCapability> sequences;
  for (const SequenceCapability& row : rows) sequences.push_back(capability(row));
  q::PhaseTimes sink;
  try {
    return times_of(program_.force_tokens(sequences, tokens, span_length, thinking_end, &sink));
  } catch (...) {
    add(times, sink);
    throw;
  }
}

// Settles the batch in open_batch_, not the one passed in, whose contents are not read. Decisions
// are handed on in the order given, so they must follow the row order of that batch.
CommitResult ProgramCore::commit_pending_batch(const PendingBatch&, std::span<const RowDecision> decisions,
                                               ProgramTimes& times) {
  if (!open_batch_) throw std::logic_error("pending transaction decision is invalid");
  std::vector<std::uint32_t> lanes;
  // Noted now because the batch is moved into the Program, and the lanes are needed afterwards to
  // update their records.
  for (std::uint64_t k = 0; k < open_batch_->count; ++k) lanes.push_back(open_batch_->rows[k].lane);
  std::vector<q::PendingDecision> program_decisions;
  for (const RowDecision& d : decisions) {
    // The trailing flag tells an absent thinking_end from a real 0: no value becomes 0 with false,
    // a value of 0 becomes 0 with true.
    program_decisions.push_back(
        {d.accepted, d.finish, d.cancel, d.thinking_end.value_or(0), d.thinking_end.has_value()});
  }
  q::PhaseTimes sink;
  q::PendingCommitResult committed;
  // Taken out before the call, so after a throw no batch is open: another commit throws and an
  // abort returns false.
  q::PendingBatch batch = std::move(*open_batch_);
  open_batch_.reset();
  try {
    committed = program_.commit_pending_batch(std::move(batch), program_decisions, true, &sink);
  } catch (...) {
    add(times, sink);
    throw;
  }
  CommitResult result;
  result.times = times_of(committed.times);
  // A request that finished in this commit is settled next, which no
  // capture may hold up: then every offer of the commit is passed over.
  bool any_finished = false;
  // Needs a pass of its own, since a finish in row 3 must also stop the offer of row 0, which the
  // next loop reaches first.
  for (std::uint64_t k = 0; k < committed.count; ++k)
    any_finished = any_finished || committed.rows[k].outcome == 1;
  for (std::uint64_t k = 0; k < committed.count; ++k) {
    CommitRow row;
    if (committed.offers[k] && any_finished) {
      program_.skip_capture_offer(*committed.offers[k]);
    } else if (committed.offers[k]) {
      // Once one row's capture stays open it holds the transaction slot, so offers of later rows
      // are passed over.
      row.capture_pending = take_capture_offer(*committed.offers[k]);
    }
    row.disposition = static_cast<RowDisposition>(committed.rows[k].outcome);
    if (row.disposition != RowDisposition::Continue) row.summary = summary_of(committed.rows[k].statistics);
    // A finished lane keeps its sequence, which finish_terminal still needs; a cancelled one is
    // released and its capability cleared right here.
    if (k < lanes.size() && row.disposition == RowDisposition::Finished) resources_.mark_terminal(lanes[k]);
    if (k < lanes.size() && row.disposition == RowDisposition::Cancelled) {
      resources_.release_cancelled_lane(lanes[k]);
      sequences_[lanes[k]].reset();
    }
    result.rows.push_back(std::move(row));
  }
  result.observations = std::exchange(capture_observations_, {});
  return result;
}

// False means that no batch was open or that the Program refused; lanes and sequences change only
// on success. open_batch_ is empty afterwards in either case.
bool ProgramCore::abort_pending_batch(const PendingBatch&) {
  if (!open_batch_) return false;
  std::vector<std::uint32_t> lanes;
  for (std::uint64_t k = 0; k < open_batch_->count; ++k) lanes.push_back(open_batch_->rows[k].lane);
  q::PendingBatch batch = std::move(*open_batch_);
  open_batch_.reset();
  const q::PendingAbortResult aborted = program_.abort_pending_batch(std::move(batch));
  if (aborted.refused) return false;
  resources_.discard_cancelled_lanes(lanes, aborted.refused, aborted.rows);
  for (std::uint32_t lane : lanes) sequences_[lane].reset();
  return true;
}

// The Program settles first, and the lane and its capability are dropped only after it accepted. A
// stale capability throws before anything changes.
LaneSummary ProgramCore::discard_sequence(const SequenceCapability& sequence) {
  const q::SequenceSettlement settled = program_.discard_sequence(capability(sequence));
  if (settled.refused) throw std::logic_error("Program did not consume aborted sequence");
  resources_.release_cancelled_lane(sequence.lane);
  sequences_[sequence.lane].reset();
  return summary_of(settled.statistics);
}

LaneSummary ProgramCore::finish_terminal(const SequenceCapability& sequence) {
  // Read before the lane is settled, because the cell is needed at the end to store the
  // continuation.
  const std::uint32_t cell = resources_.lane(sequence.lane).publication_cell;
  q::TerminalRetention retention;
  q::LaneStatistics statistics;
  ResourceManager::TerminalProgram terminal;
  // The resource manager decides which of the three callbacks run. They share retention and
  // statistics by reference, so the one of retain and discard that ran last supplies the
  // statistics returned.
  terminal.retain = [&] {
    retention = program_.retain_terminal_sequence(capability(sequence));
    statistics = retention.statistics;
    ResourceManager::TerminalAnswer answer;
    answer.handled = !retention.refused;
    answer.kind = retention.released ? 1 : 0;
    if (retention.continuation) answer.continuation = retention.summary;
    return answer;
  };
  terminal.discard = [&] {
    const q::SequenceSettlement settled = program_.discard_sequence(capability(sequence));
    statistics = settled.statistics;
    return !settled.refused;
  };
  // Dereferences the continuation, so it may run only after retain has produced one.
  terminal.release_continuation = [&] { program_.release_continuation(*retention.continuation); };
  const ResourceManager::TerminalAnswer answer =
      resources_.finish_terminal(sequence.lane, program_.has_context_transaction(), terminal);
  // The callbacks look the sequence up through capability(), so it can be cleared only once they
  // are done.
  sequences_[sequence.lane].reset();
  // The resource manager's answer decides, not the Program's retention: a continuation that the
  // answer does not carry must not be entered as cached.
  if (answer.continuation) cached_.at(cell) = Cached{*retention.continuation, retention.summary};
  return summary_of(statistics);
}

// Drops this object's pending work, sequences and cached continuations, then resets the resource
// manager and the Program. Capabilities that callers still hold are stale afterwards. The
// admission counter and the transaction totals are not reset and keep running.
void ProgramCore::abort_all() {
  planned_.reset();
  materializing_.reset();
  open_capture_.reset();
  open_batch_.reset();
  sequences_.fill(std::nullopt);
  for (std::optional<Cached>& c : cached_) c.reset();
  resources_.reset_logical_state();
  program_.abort_all();
}

// Reads planned_ without consuming it, so the admission can still begin afterwards. An empty
// result also stands for a candidate that is no longer the planned one, and a stale borrower
// throws through capability().
std::optional<std::uint64_t> ProgramCore::check_persistent_backfill(
    const RequestPlanHandle& head_plan, const AdmissionChoice& candidate,
    std::span<const SequenceCapability> borrowers) {
  // Only the admission planned last can be granted, so only it is proved.
  if (!planned_ || planned_->publication_order != candidate.reservation) return std::nullopt;
  std::vector<q::SequenceCapability> persistent;
  persistent.reserve(borrowers.size());
  for (const SequenceCapability& b : borrowers) persistent.push_back(capability(b));
  return program_.check_persistent_backfill(plan_of(head_plan), planned_->candidate, persistent);
}

std::uint64_t ProgramCore::epoch() const { return program_.epoch(); }

bool ProgramCore::has_context_transaction() const { return program_.has_context_transaction(); }

// Joins the Program's current usage, the resource manager's pressure counters and the totals kept
// here into one snapshot; nothing is reset by reading it.
ResourceUsage ProgramCore::resource_usage() const {
  const q::ProgramResourceUsage usage = program_.resource_usage();
  ResourceUsage out;
  out.device_state_images = usage.state_images;
  out.host_state_images = usage.host_state_images;
  out.main_kv_pages = usage.main_kv_pages;
  out.backend_kv_pages = usage.backend_kv_pages;
  out.host_kv_bytes = usage.host_kv_bytes;
  const PressureStatistics& p = resources_.statistics();
  out.private_owners_degraded = p.private_owners_degraded;
  out.private_owners_evicted = p.private_owners_evicted;
  out.shared_owners_degraded = p.shared_owners_degraded;
  out.shared_owners_evicted = p.shared_owners_evicted;
  out.checkpoints_dropped = p.checkpoints_dropped;
  out.searches = p.searches;
  out.search_budget_exhaustions = p.search_budget_exhaustions;
  out.maximal_fallback_selections = p.maximal_fallback_selections;
  out.several_ready_admissions = several_ready_admissions_;
  std::uint64_t references = 0;
  for (std::uint32_t lane = 0; lane < resources_.lane_count(); ++lane) {
    const LogicalLaneRecord& record = resources_.lane(lane);
    // A lane with two shared sources and one private source adds 3. A source used by two active
    // lanes is counted twice, since references are counted and not owners.
    if (record.active) references += record.shared_sources.size() + (record.private_source ? 1 : 0);
  }
  // Summed in 64 bits and capped, so a count beyond 32 bits reads as 4294967295 instead of
  // wrapping to a small number.
  out.shared_active_references = static_cast<std::uint32_t>(std::min<std::uint64_t>(references, 0xFFFFFFFFu));
  out.transactions = transaction_totals_;
  return out;
}

}  // namespace drelix::runtime
