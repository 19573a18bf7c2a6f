/*
 * Answers a pressure-planning session's queries from the Program's current state, for either a
 * list of prepared admissions or one shared capture held in capture_. An owner arrives as an ID
 * and a shared flag and is resolved to a handle through the lists given at construction. The
 * options of acting owners are used in two ways: acting_totals sums them for the shortfall
 * arithmetic, and victim_rows turns them into rows for the Program's own check. compose joins
 * both, while validate goes straight to the check. Results built for successor lists and recovery
 * stay in mutable members between calls, which relies on the Program's epoch not moving.
 */
#include "models/qwen3_5/program/planning/pressure_session_owners.h"

#include <algorithm>
#include <stdexcept>

#include "models/qwen3_5/frontend/frontend_prompt.h"
#include "models/qwen3_5/program/facade/program.h"
#include "models/qwen3_5/program/facade/program_impl.h"
#include "models/qwen3_5/program/planning/combined_pressure_selection.h"
#include "models/qwen3_5/program/planning/pressure_owner_options.h"
#include "models/qwen3_5/program/planning/pressure_owner_targets.h"
#include "models/qwen3_5/program/planning/shared_capture_selection.h"
#include "models/qwen3_5/program/planning/source_move_credits.h"
#include "models/qwen3_5/program/storage/checkpoints/pressure_kv_actions.h"
#include "models/qwen3_5/program/storage/checkpoints/pressure_kv_projection.h"
#include "models/qwen3_5/program/storage/checkpoints/pressure_room.h"
#include "models/qwen3_5/program/storage/checkpoints/pressure_state_transfers.h"
#include "runtime/planning/saturating.h"

namespace drelix::models::qwen3_5 {
namespace {

using runtime::saturating_add;
using runtime::saturating_add_u32;
using runtime::SessionOwnerId;
using Target = runtime::PressureOwnerTarget;

// Action code for the row assess_recovery builds for a private owner that has no option; such a
// row goes in with acts set to 0.
constexpr std::uint8_t kRelease = 1;

// Both sums saturate, so a very large total sticks at its type's maximum instead of wrapping round
// to a small, cheap-looking cost. Operations are counted in 32 bits, hence the separate helper.
void add_work(TransferWork& into, const TransferWork& w) noexcept {
  into.bytes = saturating_add(into.bytes, w.bytes);
  into.operations = saturating_add_u32(into.operations, w.operations);
}

}  // namespace

ProgramPressureOwners::ProgramPressureOwners(
    Program& program, std::vector<const PressurePlanningCandidate*> candidates,
    std::vector<std::pair<std::uint32_t, ContinuationHandle>> privates,
    std::vector<std::pair<std::uint32_t, SharedPrefixHandle>> shareds)
    : program_(&program),
      candidates_(std::move(candidates)),
      privates_(std::move(privates)),
      shareds_(std::move(shareds)) {}

// Leaves candidates_ empty and engages capture_. Methods that take a candidate index therefore
// have to test capture_ before they index candidates_.
ProgramPressureOwners::ProgramPressureOwners(
    Program& program, CaptureCandidate capture,
    std::vector<std::pair<std::uint32_t, ContinuationHandle>> privates,
    std::vector<std::pair<std::uint32_t, SharedPrefixHandle>> shareds)
    : program_(&program), capture_(capture), privates_(std::move(privates)), shareds_(std::move(shareds)) {}

// Read from the Program at each call and not remembered here, so comparing it with a candidate's
// stored epoch reveals a state change since that candidate was assessed.
std::uint64_t ProgramPressureOwners::epoch() const { return program_->epoch(); }

// A Program without rounds counts as busy too, so a caller that goes on after false knows that
// rounds exist and that neither a context transaction nor a batch is under way.
bool ProgramPressureOwners::busy() const {
  ProgramRounds* rounds = program_->impl()->rounds();
  return rounds == nullptr || rounds->has_context_transaction() || rounds->has_pending_batch();
}

// Linear search in which the first entry with the ID wins. The pointer refers into privates_,
// which is not modified after construction, so it stays valid as long as this object does.
const ContinuationHandle* ProgramPressureOwners::private_handle(std::uint32_t id) const noexcept {
  for (const auto& [owner, handle] : privates_) {
    if (owner == id) return &handle;
  }
  return nullptr;
}

const SharedPrefixHandle* ProgramPressureOwners::shared_handle(std::uint32_t id) const noexcept {
  for (const auto& [owner, handle] : shareds_) {
    if (owner == id) return &handle;
  }
  return nullptr;
}

// The shared flag picks the list, so the same number may name one private and one shared owner. An
// unlisted ID, a handle of another Program and a handle that is no longer live all give false.
bool ProgramPressureOwners::owner_live(SessionOwnerId owner) const {
  const SequenceStorage& storage = program_->impl()->storage();
  if (owner.shared != 0) {
    const SharedPrefixHandle* h = shared_handle(owner.id);
    return h != nullptr && h->program == program_ && storage.is_live_shared_prefix(*h);
  }
  const ContinuationHandle* h = private_handle(owner.id);
  // Being live is not enough for a private continuation: its slot must also be in the retained
  // state. The liveness test comes first so that the header is read only for a handle that still
  // matches its slot.
  return h != nullptr && h->program == program_ && storage.is_live_private_continuation(*h) &&
         storage.private_header(h->slot).state == SlotState::retained;
}

// Gate for the methods that need an up-to-date assessment: null in the capture form, for an empty
// assessment, for epoch 0 and for an epoch the Program has left. An index past the list throws
// std::out_of_range from at(), so source_pages tests the range beforehand.
const AdmissionAssessmentRecord* ProgramPressureOwners::record(std::uint32_t candidate) const {
  if (capture_) return nullptr;
  const PressurePlanningCandidate& c = *candidates_.at(candidate);
  if (c.assessment.empty() || c.epoch == 0 || c.epoch != program_->epoch()) return nullptr;
  return c.assessment.impl();
}

// Compares with the epoch the caller passes, not with the Program's, and answers false for an
// index out of range where record would throw.
bool ProgramPressureOwners::candidate_current(std::uint32_t candidate, std::uint64_t epoch) const {
  if (capture_) return candidate == 0 && capture_->epoch != 0 && capture_->epoch == epoch;
  if (candidate >= candidates_.size()) return false;
  const PressurePlanningCandidate& c = *candidates_[candidate];
  // The candidate and the record inside it each carry an epoch, and both must match. The empty
  // test has to come first because impl() is dereferenced at the end.
  return !c.assessment.empty() && c.epoch != 0 && c.epoch == epoch && c.assessment.impl()->epoch == epoch;
}

// Maps the slot and generation in the record back to a session owner ID. The generation must match
// as well, since a slot number alone does not tell an earlier occupant from a later one. A source
// that is not among the listed owners gives nullopt, the same answer as having no source.
std::optional<SessionOwnerId> ProgramPressureOwners::candidate_source(std::uint32_t candidate) const {
  if (capture_) return std::nullopt;  // a capture reuses nothing
  const AdmissionAssessmentRecord& r = *candidates_.at(candidate)->assessment.impl();
  if (r.has_source_continuation != 0) {
    for (const auto& [id, h] : privates_) {
      if (h.slot == r.source_slot && h.generation == r.source_generation) return SessionOwnerId{id, 0};
    }
  }
  if (r.has_shared_source != 0) {
    for (const auto& [id, h] : shareds_) {
      if (h.slot == r.shared_slot && h.generation == r.shared_generation) return SessionOwnerId{id, 1};
    }
  }
  return std::nullopt;
}

// Asks the storage directly instead of searching the owner lists, so a source the session was not
// given is judged too. With no source there is nothing to lose and the answer is true.
bool ProgramPressureOwners::source_protected(std::uint32_t candidate) const {
  if (capture_) return true;
  const AdmissionAssessmentRecord& r = *candidates_.at(candidate)->assessment.impl();
  const SequenceStorage& storage = program_->impl()->storage();
  if (r.has_source_continuation != 0) {
    return storage.is_live_private_continuation({program_, r.source_slot, r.source_generation});
  }
  if (r.has_shared_source != 0)
    return storage.is_live_shared_prefix({program_, r.shared_slot, r.shared_generation});
  return true;
}

// Free room is capacity less both current usage and the candidate's net demand. With a capacity of
// 100 pages, 60 in use and a demand of 30, 10 are left; with a demand of 50 there is no room left
// and the lack shows in the shortfall instead.
ContextResources ProgramPressureOwners::headroom(const AdmissionAssessmentRecord& r) const {
  const SequenceStorage& storage = program_->impl()->storage();
  const ContextResources needed = saturating_sum(storage.resource_usage(), r.requirements.net_demand);
  ContextResources free = resource_shortfall(program_->impl()->capacity_totals(), needed);
  // Host KV can be short by the resource totals or by the separate host_kv_shortfall. If either
  // says so, no Host bytes may be offered to the owners' actions as free, whatever the totals
  // leave over.
  if (r.shortfall.host_kv_bytes != 0 || r.host_kv_shortfall != 0) free.host_kv_bytes = 0;
  return free;
}

bool ProgramPressureOwners::capture_current() const {
  return capture_ && capture_->epoch != 0 && capture_->epoch == program_->epoch();
}

// Expects capture_ to be engaged; the callers test that first. The deficit is worked out from
// present usage at each call, whereas an admission candidate brings its shortfall in its record.
ContextResources ProgramPressureOwners::capture_shortfall(const ContextResources& released,
                                                          const ContextResources& required) const {
  const SequenceStorage& storage = program_->impl()->storage();
  const ContextResources& need = capture_->requirement;
  // What stays free beside the capture where it is not short, which the
  // actions' own needs (Host copies) may take first.
  const ContextResources free =
      resource_shortfall(program_->impl()->capacity_totals(), saturating_sum(storage.resource_usage(), need));
  return shortfall_after(storage.resource_deficit(need), required, free, released);
}

// Puts the acting owners' rows to the storage's own test. An empty list asks whether the capture
// fits as things stand, which is how candidate_view uses it.
bool ProgramPressureOwners::capture_fits(std::span<const runtime::ActingOwner> acting) const {
  if (!capture_current() || busy()) return false;
  std::vector<PressureVictim> privates;
  std::vector<SharedPressureVictim> shareds;
  victim_rows(acting, privates, shareds);
  return fits_after_pressure_victims(program_->impl()->storage(), capture_->requirement, privates, shareds);
}

ContextResources ProgramPressureOwners::shortfall(std::uint32_t candidate, const ContextResources& released,
                                                  const ContextResources& required) const {
  if (capture_) return capture_shortfall(released, required);
  const AdmissionAssessmentRecord& r = *candidates_.at(candidate)->assessment.impl();
  ContextResources short_now = r.shortfall;
  // The two Host figures describe the same need measured in two ways, so the larger is taken and
  // they are not added: 4096 and 6144 bytes give 6144, not 10240.
  short_now.host_kv_bytes = std::max(short_now.host_kv_bytes, r.host_kv_shortfall);
  return shortfall_after(short_now, required, headroom(r), released);
}

ContextResources ProgramPressureOwners::capacity() const { return program_->impl()->capacity_totals(); }

runtime::SessionCandidateView ProgramPressureOwners::candidate_view(std::uint32_t candidate) const {
  if (capture_) {
    // Its own transfers are no pressure work: the capture pays them anyway.
    runtime::SessionCandidateView v;
    v.shortfall = capture_shortfall({}, {});
    // A nonzero shortfall already settles the answer, so capture_fits runs only when the sums find
    // room. It can still block the capture, for instance while the Program is busy.
    v.blocked = !(v.shortfall == ContextResources{}) || !capture_fits({});
    return v;
  }
  const AdmissionAssessmentRecord& r = *candidates_.at(candidate)->assessment.impl();
  runtime::SessionCandidateView v;
  v.shortfall = shortfall(candidate, {}, {});
  v.lacking_host_kv_bytes = r.host_kv_shortfall;
  // Any nonzero code blocks the candidate, including the 1 that check returns for a record that is
  // no longer current.
  v.blocked = check(candidate, {}) != 0;
  v.cost_input.t1 = r.transfer_summary.pressure;
  v.cost_input.t2 = r.transfer_summary.materialization;
  v.cost_input.t3 = r.transfer_summary.critical;
  v.cost_input.prefill = r.remaining_work;
  v.fingerprint = r.fingerprint;
  v.reuse_path = r.view.reuse_path;
  return v;
}

std::optional<Target> ProgramPressureOwners::maximal_outcome(SessionOwnerId owner) const {
  // This test also covers the handle lookups below, which are dereferenced without a null check:
  // an owner that passes it is present in its list.
  if (!owner_live(owner)) return std::nullopt;
  const SequenceStorage& storage = program_->impl()->storage();
  if (owner.shared != 0) return make_shared_pressure_owner(storage, storage.shared_prefix(shared_handle(owner.id)->slot));
  return make_private_pressure_owner(storage, storage.continuation(private_handle(owner.id)->slot));
}

// An empty result means that no pages need to be left alone when options are built.
KvSourcePages ProgramPressureOwners::source_pages(std::uint32_t candidate) const {
  const AdmissionAssessmentRecord* r =
      capture_ || candidate >= candidates_.size() ? nullptr : record(candidate);
  return r != nullptr ? assessment_source_pages(program_->impl()->storage(), *r) : KvSourcePages{};
}

// Appends to out and leaves what it already holds. Nothing is added for an owner that is not live,
// or when the current option already gives up the whole owner, as no further step can follow that.
void ProgramPressureOwners::successor_outcomes(std::uint32_t candidate, SessionOwnerId owner,
                                               const ContextResources& basis, const Target* current,
                                               std::vector<Target>& out) const {
  if (!owner_live(owner) || (current != nullptr && current->whole_owner != 0)) return;
  // No option takes the pages the candidate reuses from its source.
  const KvSourcePages source = source_pages(candidate);
  // The reused pages are part of the key because they limit which options may be offered. Two
  // candidates with the same source pages share a list; a candidate with other pages gets its own.
  const SourceKey from{source.bundle, source.main_tokens, source.backend_tokens};
  // The Program does not change while the session lives: each list is
  // built once.
  const SuccessorKey key{from,
                         owner.id,
                         owner.shared,
                         current != nullptr ? current->owner_key : 0,
                         current != nullptr ? current->row.kv_pages : 0,
                         current != nullptr ? current->row.backend_kv_pages : 0,
                         current != nullptr ? current->row.kv_host_bytes : 0,
                         basis.lanes,
                         basis.state_images,
                         basis.main_kv_pages,
                         basis.backend_kv_pages,
                         basis.host_state_images,
                         basis.host_kv_bytes};
  auto listed = successors_.find(key);
  if (listed == successors_.end()) {
    std::vector<Target> built;
    if (owner.shared != 0) {
      shared_owner_successors(*program_, *shared_handle(owner.id), basis, current, built, source);
    } else {
      // Private owners have a second cache below the lists. The PrivateOwnerOptions object depends
      // only on the owner and the source pages, so a new current option or basis needs a new list
      // but not a new object.
      auto options = private_options_.find({owner.id, from});
      if (options == private_options_.end()) {
        options = private_options_
                      .emplace(std::pair(owner.id, from),
                               PrivateOwnerOptions(*program_, *private_handle(owner.id), source))
                      .first;
      }
      options->second.successors(current, basis, built);
    }
    // An empty list is stored as well, so an owner with no further options is not worked through
    // again for the same key.
    listed = successors_.emplace(key, std::move(built)).first;
  }
  out.insert(out.end(), listed->second.begin(), listed->second.end());
}

// Returns false for a bad index, an unlisted owner or a failed assessment, in each case before out
// is touched. Two passes over the owners fill claims in the order of the claim IDs: shared 7,
// private 3, shared 9 become claims 0 for private 3, 1 for shared 7 and 2 for shared 9.
bool ProgramPressureOwners::assess_recovery(std::uint32_t candidate,
                                            std::span<const runtime::OwnerSelection> owners,
                                            runtime::RecoveryArenas& out) const {
  if (capture_ ? candidate != 0 : candidate >= candidates_.size()) return false;
  std::vector<PrivateRecoveryOwner> privates;
  std::vector<SharedRecoveryOwner> shareds;
  std::vector<SessionOwnerId> claims;
  // Claim ids count the private owners first, then the shared ones.
  for (const runtime::OwnerSelection& s : owners) {
    if (s.owner.shared != 0) continue;
    const ContinuationHandle* h = private_handle(s.owner.id);
    if (h == nullptr) return false;
    PrivateRecoveryOwner p;
    p.action = s.option != nullptr ? private_pressure_row(*h, *s.option)
                                   : PressureVictim{*h, kRelease, {}, {}, UINT32_MAX};
    // An owner without an option still gets a row, because its checkpoints are assessed along with
    // the rest; acts tells the two cases apart.
    p.acts = s.option != nullptr ? 1 : 0;
    privates.push_back(std::move(p));
    claims.push_back(s.owner);
  }
  // A publication's lesser action keeps it: assessed as kept, the copies
  // back to the Device it adds to every way back but the rebuild.
  std::vector<std::pair<std::uint32_t, TransferWork>> restores;
  for (const runtime::OwnerSelection& s : owners) {
    if (s.owner.shared == 0) continue;
    const SharedPrefixHandle* h = shared_handle(s.owner.id);
    if (h == nullptr) return false;
    const bool released = s.option != nullptr && s.option->whole_owner != 0;
    if (s.option != nullptr && !released) {
      // Has to run before the owner is added to claims: the size at this point is the index, and
      // so the claim ID, that the owner is about to get.
      restores.emplace_back(static_cast<std::uint32_t>(claims.size()), shared_option_restore(*program_, *h, *s.option));
    }
    // Only a whole release is marked 1. A lesser action and no action at all both go in as 0, and
    // the difference between them is carried by restores.
    shareds.push_back({*h, static_cast<std::uint8_t>(released ? 1 : 0)});
    claims.push_back(s.owner);
  }
  if (!recovery_scratch_) {
    // At least 1, so that an empty owner list does not produce a scratch of size zero. The scratch
    // is built on the first call and reused afterwards.
    const std::size_t n = std::max<std::size_t>(owners.size(), 1);
    recovery_scratch_.emplace(n, 3 * n, program_->impl()->storage().config().long_anchor_capacity + 2);
  }
  const bool assessed =
      capture_ ? program_->impl()->assess_pressure_recovery(capture_->epoch, privates, shareds,
                                                            *recovery_scratch_, recovery_)
               : program_->impl()->assess_pressure_recovery(candidates_[candidate]->assessment, privates,
                                                            shareds, *recovery_scratch_, recovery_);
  if (!assessed) return false;
  for (const PressureRecoveryImpact& i : recovery_.impacts) {
    for (const auto& [claim, restore] : restores) {
      if (claim != i.claim_id) continue;
      // Starts at 1 because the first alternative of an impact is the rebuild, which copies
      // nothing back. With first 4 and count 3, the restore is added to alternatives 5 and 6 while
      // 4 stays as it was; a count of 1 changes nothing.
      for (std::uint32_t a = 1; a < i.count; ++a) add_work(recovery_.alternatives.at(i.first + a).h2d, restore);
    }
  }
  out.work = saturating_add(out.work, recovery_.work);
  // Must be read before the insert. Impacts index the alternatives of this assessment from 0,
  // while out may already hold those of earlier ones: with 10 present, an impact whose first is 4
  // is recorded as 14.
  const std::uint64_t base = out.alternatives.size();
  out.alternatives.insert(out.alternatives.end(), recovery_.alternatives.begin(), recovery_.alternatives.end());
  for (const PressureRecoveryImpact& i : recovery_.impacts) {
    if (i.claim_id >= claims.size()) throw std::logic_error("pressure recovery claim is unknown");
    // Claim IDs have meaning only within this call, so the session's owner ID is put in their
    // place before the impact leaves.
    out.impacts.push_back({claims[i.claim_id], i.key, base + i.first, i.count, i.survives});
  }
  return true;
}

// Appends rows to two separate lists, so order is kept within the private and within the shared
// owners but not between them. Each acting owner must carry an option, as the pointer is
// dereferenced at once.
void ProgramPressureOwners::victim_rows(std::span<const runtime::ActingOwner> acting,
                                        std::vector<PressureVictim>& privates,
                                        std::vector<SharedPressureVictim>& shareds) const {
  for (const runtime::ActingOwner& a : acting) {
    const Target& o = *a.option;
    if (a.owner.shared != 0) {
      const SharedPrefixHandle* h = shared_handle(a.owner.id);
      if (h == nullptr) throw std::logic_error("pressure planning owner has no capability");
      shareds.push_back(shared_pressure_row(*h, o));
      continue;
    }
    const ContinuationHandle* h = private_handle(a.owner.id);
    if (h == nullptr) throw std::logic_error("pressure planning owner has no capability");
    privates.push_back(private_pressure_row(*h, o));
  }
}

// A stale record or a Program without rounds gives 1, the same code the validation itself can
// return, so callers need no separate case for them.
std::uint8_t ProgramPressureOwners::check(std::uint32_t candidate,
                                          std::span<const runtime::ActingOwner> acting) const {
  const AdmissionAssessmentRecord* r = record(candidate);
  ProgramRounds* rounds = program_->impl()->rounds();
  if (r == nullptr || rounds == nullptr) return 1;
  std::vector<PressureVictim> privates;
  std::vector<SharedPressureVictim> shareds;
  victim_rows(acting, privates, shareds);
  return rounds->validate_pressure_choice(*r, privates, shareds);
}

std::uint64_t ProgramPressureOwners::lacking_host_kv(const AdmissionAssessmentRecord& r,
                                                     std::span<const runtime::ActingOwner> acting) const {
  std::vector<PressureVictim> privates;
  std::vector<SharedPressureVictim> shareds;
  victim_rows(acting, privates, shareds);
  // The Host copies the owners give back together count as the
  // composition counts them; owners that cannot give way together free
  // none.
  const std::optional<CombinedPressureSelection> selection =
      select_combined_pressure(program_->impl()->storage(), r, privates, shareds);
  // Without a selection the list of releases is empty, so the moves must fit the Host room there
  // is now. That can report a lack but cannot count on room the owners would not give.
  return program_->impl()->pressure_host_kv_shortfall(
      r, privates, shareds,
      selection ? std::span<const HostKvPageRef>(selection->host_releases)
                : std::span<const HostKvPageRef>());
}

// Expects owners from the lists given at construction, since their handles are dereferenced
// directly to collect slots.
ProgramPressureOwners::ActingTotals ProgramPressureOwners::acting_totals(
    std::span<const runtime::ActingOwner> acting) const {
  ActingTotals out;
  std::vector<std::uint32_t> whole_private;
  std::vector<std::uint32_t> whole_shared;
  for (const runtime::ActingOwner& a : acting) {
    out.released = saturating_sum(out.released, a.option->freed);
    out.required = saturating_sum(out.required, a.option->required);
    if (a.option->whole_owner == 0) continue;
    if (a.owner.shared != 0) {
      whole_shared.push_back(shared_handle(a.owner.id)->slot);
    } else {
      whole_private.push_back(private_handle(a.owner.id)->slot);
    }
  }
  // Owners that go whole together also free what only they share.
  if (whole_private.size() + whole_shared.size() >= 2) {
    out.released = saturating_sum(
        out.released, program_->impl()->storage().joint_owner_release(whole_private, whole_shared));
  }
  return out;
}

runtime::SessionComposition ProgramPressureOwners::compose_capture(
    std::span<const runtime::ActingOwner> acting) const {
  runtime::SessionComposition out;
  // A capture that is no longer current returns before composed is set, which sets it apart from
  // one that was worked out and found short.
  if (!capture_current()) return out;
  const ActingTotals totals = acting_totals(acting);
  out.shortfall = capture_shortfall(totals.released, totals.required);
  // The Program's own check runs only on what the sums find fitting.
  out.fits = out.shortfall == ContextResources{} && capture_fits(acting);
  out.composed = true;
  // The owners' actions are the pressure work the capture adds.
  for (const runtime::ActingOwner& a : acting) {
    const std::array<TransferWork, 3> work = runtime::option_transfer_work(*a.option);
    for (std::size_t d = 0; d < 3; ++d) add_work(out.cost_input.t1[d], work[d]);
  }
  return out;
}

// Works in stages: sum the options, credit copies that turn into moves, test the shortfall, run
// the Program's check if nothing is short, then add up the cost. A result with composed set but
// fits unset still carries its shortfall and cost.
runtime::SessionComposition ProgramPressureOwners::compose(
    std::uint32_t candidate, std::span<const runtime::ActingOwner> acting) const {
  if (capture_) return candidate == 0 ? compose_capture(acting) : runtime::SessionComposition{};
  runtime::SessionComposition out;
  const AdmissionAssessmentRecord* r = record(candidate);
  if (r == nullptr) return out;
  const ActingTotals totals = acting_totals(acting);
  // Copied because move credits may raise it below; required is not changed and stays a reference.
  ContextResources released = totals.released;
  const ContextResources& required = totals.required;
  // A copy of the consumed source that only the acting owners make
  // necessary is a move once they go: it needs nothing and costs nothing.
  std::optional<AdmissionAssessmentRecord> credited;
  // Without a source state copy or a copied tail page there is nothing a credit could turn into a
  // move, so the rows are not built here at all.
  if (r->copy_source_state != 0 || r->main_tail_cow != 0 || r->backend_tail_cow != 0) {
    std::vector<PressureVictim> privates;
    std::vector<SharedPressureVictim> shareds;
    victim_rows(acting, privates, shareds);
    const SequenceStorage& storage = program_->impl()->storage();
    const SourceMoveCredits credits = source_move_credits(storage, *r, privates, shareds);
    if (credits.any()) {
      // A copy the owners leave to the source that cannot become a move
      // makes the choice impossible.
      credited.emplace(*r);
      // Works on the copy made above, so the candidate's record stays as assessed for later
      // compositions with other owners.
      if (!apply_source_move_credits(storage, *credited, credits)) return out;
      // The credited demand counts as released because the shortfall is still taken from the
      // original record, which includes the copies that are no longer needed.
      released = saturating_sum(released, credited_demand(storage, *r, credits));
    }
  }
  out.shortfall = shortfall(candidate, released, required);
  // What the sums leave short cannot begin: the Program's own check (the
  // costly part of a composition) runs only on what they find fitting, and
  // then its answer decides.
  if (out.shortfall == ContextResources{}) {
    const std::uint8_t code = check(candidate, acting);
    // Code 2 drops everything gathered so far and returns an uncomposed result. Code 1 goes on:
    // the composition is reported with its cost, but as not fitting.
    if (code == 2) return runtime::SessionComposition{};
    // The moves' Host room must fit the extent store as it will be once
    // the Host copies the choice gives back are released.
    out.lacking_host_kv_bytes = lacking_host_kv(*r, acting);
    out.fits = code == 0 && out.lacking_host_kv_bytes == 0;
  }
  out.composed = true;
  // Credited copies are left out of the transfers through the adjusted summary. The prefill work
  // below comes from the original record, since a move in place of a copy leaves the tokens to
  // compute unchanged.
  const TransferSummary& transfers = credited ? credited->transfer_summary : r->transfer_summary;
  out.cost_input.t1 = transfers.pressure;
  out.cost_input.t2 = transfers.materialization;
  out.cost_input.t3 = transfers.critical;
  out.cost_input.prefill = r->remaining_work;
  // The owners' actions are pressure work: they add to the cost, not to
  // the materialization's critical path.
  for (const runtime::ActingOwner& a : acting) {
    const std::array<TransferWork, 3> work = runtime::option_transfer_work(*a.option);
    for (std::size_t d = 0; d < 3; ++d) add_work(out.cost_input.t1[d], work[d]);
  }
  return out;
}

std::uint8_t ProgramPressureOwners::check_prompt(const PressurePlanningCandidate& sealed,
                                                 const frontend::FrontendPrompt& prompt) const {
  return program_->impl()->check_pressure_candidate(sealed, prompt);
}

std::uint32_t ProgramPressureOwners::prefill_chunk() const { return program_->impl()->prefill_chunk(); }

// Tests a choice without working out sums or cost. The capture branch checks that the owners are
// live itself; the other needs a current record first, because lacking_host_kv takes it by
// reference.
bool ProgramPressureOwners::validate(std::uint32_t candidate,
                                     std::span<const runtime::ActingOwner> acting) const {
  if (capture_) {
    for (const runtime::ActingOwner& a : acting) {
      if (!owner_live(a.owner)) return false;
    }
    return candidate == 0 && capture_fits(acting);
  }
  const AdmissionAssessmentRecord* r = record(candidate);
  return r != nullptr && check(candidate, acting) == 0 && lacking_host_kv(*r, acting) == 0;
}

// Acting owners do not enter into the projection, so that parameter has no name. The result is
// nullopt in the capture form, for a stale candidate, and whenever set_prompt has not supplied a
// prompt for the call.
std::optional<PrefillWork> ProgramPressureOwners::project_shared_capture(
    std::uint32_t candidate, std::span<const runtime::ActingOwner>,
    std::span<const std::uint32_t> positions) const {
  const AdmissionAssessmentRecord* r = record(candidate);
  if (r == nullptr || prompt_ == nullptr) return std::nullopt;
  return qwen3_5::project_shared_capture(*r, prompt_->impl(), positions, program_->impl()->prefill_chunk(),
                                         program_->epoch());
}

}  // namespace drelix::models::qwen3_5
