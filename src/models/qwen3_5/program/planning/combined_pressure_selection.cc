#include "models/qwen3_5/program/planning/combined_pressure_selection.h"

#include <stdexcept>
#include <vector>

#include "models/qwen3_5/program/storage/checkpoints/owner_kv_planes.h"
#include "models/qwen3_5/program/storage/checkpoints/pressure_owner_work.h"
#include "models/qwen3_5/program/storage/checkpoints/pressure_room.h"
#include "models/qwen3_5/program/storage/checkpoints/shared_pressure_work.h"

namespace drelix::models::qwen3_5 {
namespace {

constexpr std::uint8_t kRelease = 1;

// What the owners leave to a consumed source alone: the full pages of its
// resumed prefix and the StateImages beside its resumed image that only
// they share with it, each owner giving up what it is planned to, and the
// footprint of the tail pages the Move credits take over. False when the
// shared images' references do not add up.
bool add_source_exclusive(const SequenceStorage& storage, const AdmissionAssessmentRecord& r,
                          std::span<const PressureVictim> victims,
                          std::span<const SharedPressureVictim> shared_victims,
                          const SourceMoveCredits& credits, CombinedPressureSelection& out) {
  out.source_exclusive = credited_tail_footprint(storage, r, credits);
  if (r.has_source_continuation == 0 || r.consumes_source == 0 ||
      r.source_slot >= storage.config().private_capacity || (victims.empty() && shared_victims.empty()))
    return true;
  const PrivateContinuation& c = storage.continuation(r.source_slot);
  const std::uint32_t t = r.resume_frontier;
  const DecodeBackend decode = storage.config().decode_backend;
  const std::uint32_t backend_tokens =
      decode == DecodeBackend::mtp ? (t == 0 ? 0 : t - 1) : (decode == DecodeBackend::dflash ? t : 0);
  const std::vector<SourcePageShare> shares =
      source_page_shares(storage, c, t / 64 * 64, backend_tokens / 64 * 64, victims, shared_victims);
  std::vector<std::uint8_t> removal;
  for (const PressureVictim& v : victims)
    removal.push_back(v.disposition == kRelease ? 1 : (v.checkpoint_drops.empty() ? 0 : 2));
  for (const SharedPressureVictim& v : shared_victims) removal.push_back(v.disposition == kRelease ? 1 : 0);
  const SourceExclusivePages left = source_pages_left_by_victims(storage, c, shares, removal);
  const std::optional<ContextResources> states = source_exclusive_states(storage, r, victims, shared_victims);
  if (!states) return false;
  out.source_exclusive_state = *states;
  out.source_exclusive_units = add_context_resources(left.units, *states);
  out.source_exclusive =
      add_context_resources(add_context_resources(out.source_exclusive, left.footprint), *states);
  return true;
}

// The KV the owners give up whole or past their dropped checkpoints lies
// in spaces no lane runs on: the spaces of an owner that goes whole are
// live and inactive (std::logic_error "evicted KV address is not an
// inactive publication"), and so are those whose suffix a drop gives up
// ("dropped checkpoint KV suffix is invalid"), the suffix starting within
// the space ("dropped checkpoint KV suffix exceeds its address space").
// False when an owner that goes whole has no KV (nothing to select).
bool check_given_up_spaces(const SequenceStorage& storage, std::span<const PressureVictim> victims,
                           std::span<const SharedPressureVictim> shared_victims) {
  const SequenceStorageStores& stores = storage.stores();
  const auto evicted = [&](const KvAddressBundle& bundle) {
    if (!bundle.present) return false;
    for (const bool backend : {false, true}) {
      if (backend && !bundle.has_backend) continue;
      const KvAddressSpaceTable* table = backend ? stores.backend_kv : stores.main_kv;
      if (table == nullptr) return false;
      const KvAddressSpaceHandle& space = backend ? bundle.backend : bundle.main;
      if (!table->is_live(space) || table->activity(space))
        throw std::logic_error("evicted KV address is not an inactive publication");
    }
    return true;
  };
  const auto dropped = [&](const KvAddressSpaceTable* table, const KvAddressSpaceHandle& space,
                           std::uint32_t first) {
    if (first == UINT32_MAX) return;
    if (table == nullptr || !table->is_live(space) || table->activity(space))
      throw std::logic_error("dropped checkpoint KV suffix is invalid");
    if (first > table->mapped_pages(space))
      throw std::logic_error("dropped checkpoint KV suffix exceeds its address space");
  };
  for (const PressureVictim& v : victims) {
    const PrivateContinuation& c = storage.continuation(v.owner.slot);
    if (v.disposition == kRelease) {
      if (!evicted(c.bundle)) return false;
      continue;
    }
    if (v.checkpoint_drops.empty()) continue;
    const std::optional<KvPlaneBounds> kept = pressure_victim_kept_pages(storage, c, v);
    if (!kept || !c.bundle.present) return false;
    dropped(stores.main_kv, c.bundle.main, kept->main);
    if (c.bundle.has_backend) dropped(stores.backend_kv, c.bundle.backend, kept->backend);
  }
  for (const SharedPressureVictim& v : shared_victims) {
    if (v.disposition == kRelease && !evicted(storage.shared_prefix(v.owner.slot).bundle)) return false;
  }
  return true;
}

}  // namespace

KvSourcePages assessment_source_pages(const SequenceStorage& storage, const AdmissionAssessmentRecord& r) {
  return materialization_source_pages(
      storage, r.has_source_continuation != 0 ? std::optional<std::uint32_t>(r.source_slot) : std::nullopt,
      r.has_shared_source != 0 ? std::optional<std::uint32_t>(r.shared_slot) : std::nullopt,
      r.resume_frontier);
}

std::optional<CombinedPressureSelection> select_combined_pressure(
    const SequenceStorage& storage, const AdmissionAssessmentRecord& r,
    std::span<const PressureVictim> victims, std::span<const SharedPressureVictim> shared_victims) {
  CombinedPressureSelection out;
  if (!victims.empty() || !shared_victims.empty()) {
    const std::optional<std::uint32_t> source =
        r.has_source_continuation != 0 ? std::optional<std::uint32_t>(r.source_slot) : std::nullopt;
    const std::optional<std::uint32_t> shared_source =
        r.has_shared_source != 0 ? std::optional<std::uint32_t>(r.shared_slot) : std::nullopt;
    // No move takes a page the materialization reuses from its source.
    const KvSourcePages reused = assessment_source_pages(storage, r);
    PressureVictimEffect effect = project_pressure_victims(storage, victims, source, reused);
    if (effect.code != 0) return std::nullopt;
    if (project_shared_pressure_victims(storage, shared_victims, shared_source, effect, reused) != 0 ||
        !pressure_victim_pages_apart(storage, victims, shared_victims, reused) ||
        !check_given_up_spaces(storage, victims, shared_victims))
      return std::nullopt;
    // Owners that go together also free what only they share.
    add_joint_victim_release(storage, victims, shared_victims, effect);
    out.freed = effect.released;
    out.required = effect.required;
    out.host_releases = pressure_victims_host_release(storage, victims, shared_victims);
  }
  // A copy the source made for owners that all give way is not needed.
  const SourceMoveCredits credits = source_move_credits(storage, r, victims, shared_victims);
  if (r.has_source_continuation != 0 && r.consumes_source != 0) {
    out.state_has_other_references = r.copy_source_state != 0 && !credits.state;
    out.main_tail_needs_cow = r.main_tail_cow != 0 && !credits.main_tail;
    out.backend_tail_needs_cow = r.backend_tail_cow != 0 && !credits.backend_tail;
  }
  if (!add_source_exclusive(storage, r, victims, shared_victims, credits, out)) return std::nullopt;
  return out;
}

SourceMoveCredits move_credits_of(const AdmissionAssessmentRecord& r,
                                  const CombinedPressureSelection& selection) {
  SourceMoveCredits credits;
  credits.state = r.copy_source_state != 0 && selection.state_has_other_references == false;
  credits.main_tail = r.main_tail_cow != 0 && selection.main_tail_needs_cow == false;
  credits.backend_tail = r.backend_tail_cow != 0 && selection.backend_tail_needs_cow == false;
  return credits;
}

}  // namespace drelix::models::qwen3_5
