// The composition of a materialization's pressure: the owners a pressure
// choice names are checked against the Program as it stands and recorded on
// the candidate, their combined selection is made (what they free and need
// together and what they leave to a consumed source alone, whose copies
// then become moves: combined_pressure_selection.h), the Host KV room their
// moves ask for is fitted to the extent store once the Host copies the
// choice gives back are released, and the assessment's requirement vectors
// take in what the owners free and need and what they leave to the source
// alone. The recorded owners are what the materialization transaction later
// carries out. Scheduler thread only.
#include <algorithm>
#include <stdexcept>
#include <unordered_set>

#include "models/qwen3_5/program/facade/program.h"
#include "models/qwen3_5/program/facade/program_impl.h"
#include "models/qwen3_5/program/planning/combined_pressure_selection.h"
#include "models/qwen3_5/program/planning/pressure_owner_targets.h"
#include "models/qwen3_5/program/storage/checkpoints/pressure_kv_projection.h"
#include "models/qwen3_5/program/storage/checkpoints/pressure_owner_work.h"
#include "models/qwen3_5/program/storage/checkpoints/shared_pressure_work.h"
#include "runtime/planning/checked_arithmetic.h"

namespace drelix::models::qwen3_5 {
namespace {

using Target = runtime::PressureOwnerTarget;

constexpr std::uint8_t kMove = 0;
constexpr std::uint8_t kRelease = 1;
constexpr std::uint8_t kHostCopies = 2;

// The pages of the record's private source on one plane, which no owner's
// Device release or move may take.
std::optional<KvSourceProtection> source_protection(const SequenceStorage& storage,
                                                    const AdmissionAssessmentRecord& r, bool backend) {
  if (r.has_source_continuation == 0 || r.source_slot >= storage.config().private_capacity)
    return std::nullopt;
  const KvAddressBundle& bundle = storage.continuation(r.source_slot).bundle;
  const KvAddressSpaceTable* table = backend ? storage.stores().backend_kv : storage.stores().main_kv;
  if (!bundle.present || table == nullptr || (backend && !bundle.has_backend)) return std::nullopt;
  return KvSourceProtection{table, backend ? bundle.backend : bundle.main, (r.resume_frontier + 63) / 64};
}

// Whether an owner's option copies anything: a move of pages whose Host
// copies stand for them gives up their Device copies and copies nothing,
// though its record counts the operation.
bool copies_bytes(const Target& o) {
  return std::any_of(o.transfers.begin(), o.transfers.end(),
                     [](const ContextTransfer& t) { return t.work.bytes != 0; });
}

}  // namespace

PressureVictim private_pressure_row(const ContinuationHandle& owner, const Target& option) {
  PressureVictim row;
  row.owner = owner;
  row.disposition = option.whole_owner != 0 ? kRelease : option.row.disposition;
  if (option.whole_owner == 0) {
    row.state_actions = option.state_actions;
    row.checkpoint_drops = option.checkpoint_drops;
    row.kv_pages = option.row.kv_pages;
    row.kv_host_bytes = option.row.kv_host_bytes;
    row.backend_kv_pages = option.row.backend_kv_pages;
  }
  return row;
}

SharedPressureVictim shared_pressure_row(const SharedPrefixHandle& owner, const Target& option) {
  SharedPressureVictim row;
  row.owner = owner;
  row.disposition = option.whole_owner != 0 ? kRelease : option.row.disposition;
  if (option.whole_owner == 0) {
    row.state_actions = option.state_actions;
    row.kv_pages = option.row.kv_pages;
    row.kv_host_bytes = option.row.kv_host_bytes;
    row.backend_kv_pages = option.row.backend_kv_pages;
  }
  return row;
}

std::uint64_t ProgramImpl::pressure_host_kv_shortfall(
    const AdmissionAssessmentRecord& r, std::span<const PressureVictim> victims,
    std::span<const SharedPressureVictim> shared_victims,
    std::span<const HostKvPageRef> selection_releases) const {
  const SequenceStorage& storage = *storage_;
  HostKvExtentStore* extents = storage.stores().host_kv_extents;
  const bool host_arena = storage.stores().host_kv_arena != nullptr;
  // The owners' Host releases, and their moves' requests: the shared
  // owners' first, then the private ones', as the transaction issues them.
  // No move takes a page the materialization reuses from its source.
  const KvSourcePages reused = assessment_source_pages(storage, r);
  HostKvPressure owners;
  HostKvPressure privates;
  // False when the actions no longer apply to the owner's pages, or would
  // take the pages the materialization reuses from its source.
  const auto collect = [&](const KvAddressBundle& bundle, const PressureVictimKvActions& kv,
                           HostKvPressure& into) {
    if (!kv_actions_apply(storage.stores().main_kv, bundle.main, kv.actions, std::nullopt, extents,
                          host_arena, source_protection(storage, r, false)) ||
        !kv_actions_apply(
            storage.stores().backend_kv, bundle.has_backend ? std::optional(bundle.backend) : std::nullopt,
            kv.backend_actions, std::nullopt, extents, host_arena, source_protection(storage, r, true)))
      return false;
    collect_host_kv_pressure(*storage.stores().main_kv, bundle.main, kv.actions, into);
    if (bundle.has_backend && storage.stores().backend_kv != nullptr)
      collect_host_kv_pressure(*storage.stores().backend_kv, bundle.backend, kv.backend_actions, into);
    return true;
  };
  for (const SharedPressureVictim& v : shared_victims) {
    if (v.disposition != kMove && v.disposition != kHostCopies) continue;
    if (!storage.is_live_shared_prefix(v.owner)) continue;
    const SharedPrefix& s = storage.shared_prefix(v.owner.slot);
    const std::optional<PressureVictimKvActions> kv = shared_victim_kv(
        storage, s, v.disposition, {v.kv_pages, v.backend_kv_pages}, reused, v.kv_host_bytes);
    if (kv && !collect(s.bundle, *kv, owners)) return ~std::uint64_t{0};
  }
  for (const PressureVictim& v : victims) {
    if (v.disposition != kMove && v.disposition != kHostCopies) continue;
    PressureVictim row = v;
    row.state_actions.clear();
    const std::optional<PressureVictimKv> kv = pressure_victim_kv(row, reused);
    if (!kv) continue;
    PressureVictimKvActions actions{kv->actions, kv->backend_actions, kv->size};
    if (!collect(storage.continuation(v.owner.slot).bundle, actions, privates)) return ~std::uint64_t{0};
  }
  owners.releases.insert(owners.releases.end(), privates.releases.begin(), privates.releases.end());
  owners.requests.insert(owners.requests.end(), privates.requests.begin(), privates.requests.end());
  if (owners.requests.empty()) return 0;
  std::uint64_t requested = 0;
  for (const HostKVRequest& q : owners.requests) {
    requested = runtime::checked_add(
        requested,
        runtime::checked_mul(q.pages, q.layout->page_stride, "materialization Host KV request size overflow"),
        "materialization Host KV request total overflow");
  }
  if (extents == nullptr ||
      !extents->fits_after_page_release(owners.releases, selection_releases, owners.requests))
    return std::max<std::uint64_t>(requested, 1);
  return 0;
}

bool ProgramImpl::compose_materialization_pressure(PressurePlanningCandidate& candidate,
                                                   std::span<const ContinuationHandle* const> private_handles,
                                                   std::span<const std::int32_t> private_keys,
                                                   std::span<const Target* const> private_options,
                                                   std::span<const SharedPrefixHandle* const> shared_handles,
                                                   std::span<const std::int32_t> shared_keys,
                                                   std::span<const Target* const> shared_options) {
  if (candidate.assessment.empty() || private_handles.size() != private_keys.size() ||
      private_keys.size() != private_options.size() || shared_handles.size() != shared_keys.size() ||
      shared_keys.size() != shared_options.size() || !candidate.victims.empty() ||
      !candidate.shared_victims.empty() || candidate.assessment.impl()->host_kv_shortfall != 0)
    throw std::invalid_argument("materialization pressure composition is invalid");
  for (const Target* o : private_options) {
    if (o == nullptr) throw std::invalid_argument("materialization pressure option is null");
  }
  for (const Target* o : shared_options) {
    if (o == nullptr) throw std::invalid_argument("materialization shared pressure option is null");
  }
  AdmissionAssessmentRecord& r = *candidate.assessment.impl();
  const SequenceStorage& storage = *storage_;
  std::unordered_set<std::int32_t> keys;
  std::unordered_set<std::uint32_t> slots;
  bool moves = false;
  // What no option may take from the materialization's source.
  PressureSourceGuard guard{source_protection(storage, r, false), source_protection(storage, r, true), {}};
  if (r.has_shared_source != 0 && r.shared_slot < storage.config().shared_capacity)
    guard.state = storage.shared_prefix(r.shared_slot).checkpoint;
  candidate.victims.reserve(private_handles.size());
  for (std::size_t k = 0; k < private_handles.size(); ++k) {
    const ContinuationHandle* h = private_handles[k];
    const Target& o = *private_options[k];
    if (h == nullptr || h->program != owner_ || private_keys[k] == -1 || !keys.insert(private_keys[k]).second)
      throw std::invalid_argument("materialization pressure owner is invalid");
    if (!storage.is_live_private_continuation(*h) ||
        storage.private_header(h->slot).state != SlotState::retained)
      return false;
    if ((r.has_source_continuation != 0 && h->slot == r.source_slot &&
         h->generation == r.source_generation) ||
        !slots.insert(h->slot).second)
      throw std::invalid_argument("materialization pressure owner is duplicated");
    // The option is rebuilt from the owner as it is now: a whole release as
    // the Program makes it, a lesser option only when it still applies.
    const PrivateContinuation& c = storage.continuation(h->slot);
    if (o.whole_owner != 0) {
      if (!(make_private_pressure_owner(storage, c) == o)) return false;
    } else if (!validate_private_owner_target(storage, c, o, &guard)) {
      return false;
    }
    if (o.shared_owner != 0) return false;
    candidate.victims.push_back(private_pressure_row(*h, o));
    moves = moves || copies_bytes(o);
  }
  slots.clear();
  candidate.shared_victims.reserve(shared_handles.size());
  for (std::size_t k = 0; k < shared_handles.size(); ++k) {
    const SharedPrefixHandle* h = shared_handles[k];
    const Target& o = *shared_options[k];
    if (h == nullptr || h->program != owner_ || shared_keys[k] == -1 || !keys.insert(shared_keys[k]).second)
      throw std::invalid_argument("materialization shared pressure owner is invalid");
    if (!storage.is_live_shared_prefix(*h)) return false;
    if ((r.has_shared_source != 0 && h->slot == r.shared_slot && h->generation == r.shared_generation) ||
        !slots.insert(h->slot).second)
      throw std::invalid_argument("materialization shared pressure owner is duplicated");
    const SharedPrefix& prefix = storage.shared_prefix(h->slot);
    if (o.whole_owner != 0) {
      if (!(make_shared_pressure_owner(storage, prefix) == o)) return false;
    } else if (!validate_shared_owner_target(storage, prefix, o, &guard)) {
      return false;
    }
    if (o.shared_owner == 0) return false;
    candidate.shared_victims.push_back(shared_pressure_row(*h, o));
    moves = moves || copies_bytes(o);
  }
  // The owners' combined selection: an action that no longer applies, or
  // owners that cannot give way together, end the composition. A copy the
  // source made for owners that all give way is a move now.
  const std::optional<CombinedPressureSelection> selection =
      select_combined_pressure(storage, r, candidate.victims, candidate.shared_victims);
  if (!selection || !apply_source_move_credits(storage, r, move_credits_of(r, *selection))) return false;
  // The assessment's vectors take in what the owners free and need and what
  // they leave to the source alone; the materialization carries out its own
  // requirement and counts the pages the owners left it as they went.
  const CombinedPressureSelection& c = *selection;
  ContextRequirements& q = r.requirements;
  r.own_requirements = q;
  // The images the owners leave to the source are the lane's once they went.
  r.own_requirements->entitlement = add_context_resources(q.entitlement, c.source_exclusive_state);
  q.transferred = add_context_resources(q.transferred, c.freed);
  q.fresh_demand = add_context_resources(q.fresh_demand, c.required);
  q.net_demand = resource_shortfall(add_context_resources(q.net_demand, c.required), c.freed);
  q.released = add_context_resources(q.released, add_context_resources(c.freed, c.source_exclusive));
  q.peak_demand = add_context_resources(q.peak_demand, add_context_resources(c.required, c.source_exclusive));
  q.entitlement = add_context_resources(q.entitlement, c.source_exclusive_units);
  r.optional_states = add_context_resources(r.optional_states, c.source_exclusive_state);
  r.host_kv_shortfall =
      pressure_host_kv_shortfall(r, candidate.victims, candidate.shared_victims, c.host_releases);
  candidate.transfer_work = moves || r.needs_transfers != 0 ? 1 : 0;
  return true;
}

}  // namespace drelix::models::qwen3_5
