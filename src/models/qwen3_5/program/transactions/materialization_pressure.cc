// The memory-pressure steps of a materialization: the victims it names are
// checked and their moves planned, and before any move is issued, shared
// victims first, those that go whole go, the Host copies the others release
// (a move's own Host releases among them) are given back (their Device
// copies stay) and their checkpoint drops applied, so that any move may
// take their room; then their moves (KV pages and StateImages) are
// issued, and only once every copy completed do the victims that stay give
// up their Device copies. A move the Host cannot hold after all fails the
// step: nothing takes its place. An abort after the first step leaves
// released what went and dropped what was dropped; it gives back only the
// moves' Host reservations, so the victims that stay keep their Device
// copies.
#include <algorithm>
#include <stdexcept>

#include "device/runtime.h"
#include "models/qwen3_5/program/planning/combined_pressure_selection.h"
#include "models/qwen3_5/program/planning/source_move_credits.h"
#include "models/qwen3_5/program/storage/checkpoints/owner_kv_planes.h"
#include "models/qwen3_5/program/storage/checkpoints/pressure_room.h"
#include "models/qwen3_5/program/storage/checkpoints/shared_pressure_work.h"
#include "models/qwen3_5/program/transactions/materializations.h"

namespace drelix::models::qwen3_5 {

std::uint8_t Materializations::validate_pressure(const AdmissionAssessmentRecord& a,
                                                 std::span<const PressureVictim> victims,
                                                 std::span<const SharedPressureVictim> shared_victims) const {
  const SequenceStorage& storage = *env_->storage;
  if (victims.empty() && shared_victims.empty()) return storage.fits_resources(a.requirements.net_demand) ? 0 : 1;
  const std::optional<std::uint32_t> source =
      a.has_source_continuation ? std::optional<std::uint32_t>(a.source_slot) : std::nullopt;
  const std::optional<std::uint32_t> shared_source =
      a.has_shared_source ? std::optional<std::uint32_t>(a.shared_slot) : std::nullopt;
  // No move takes a page the materialization reuses from its source.
  const KvSourcePages reused = assessment_source_pages(storage, a);
  PressureVictimEffect effect = project_pressure_victims(storage, victims, source, reused);
  if (effect.code != 0) return effect.code;
  if (const std::uint8_t code =
          project_shared_pressure_victims(storage, shared_victims, shared_source, effect, reused);
      code != 0)
    return code;
  // A page several owners map moves, or gives up its Host copy, for all of
  // them: only one victim may hold it.
  if (!pressure_victim_pages_apart(storage, victims, shared_victims, reused)) return 1;
  if (!a.own_requirements) add_joint_victim_release(storage, victims, shared_victims, effect);
  if (!a.has_source_continuation) {
    // The new continuation needs a slot: a free one, or a victim's.
    bool destination = std::any_of(victims.begin(), victims.end(),
                                   [](const PressureVictim& v) { return v.disposition == 1; });
    for (std::uint32_t s = 0; s < storage.config().private_capacity && !destination; ++s)
      destination = storage.private_header(s).state == SlotState::free;
    if (!destination) return 1;
  }
  // A composed assessment's net demand already counts what its owners
  // free and need, and its credited copies.
  if (a.own_requirements) return storage.fits_resources(a.requirements.net_demand) ? 0 : 1;
  // The copies the victims' going makes unnecessary need nothing; one that
  // cannot become a move makes the choice impossible.
  const SourceMoveCredits credits = source_move_credits(storage, a, victims, shared_victims);
  if (credits.any()) {
    AdmissionAssessmentRecord credited = a;
    if (!apply_source_move_credits(storage, credited, credits)) return 1;
  }
  const ContextResources credited = credited_demand(storage, a, credits);
  const ContextResources need =
      resource_shortfall(add_context_resources(a.requirements.net_demand, effect.required), credited);
  return fits_after_release(need, storage.resource_usage(), effect.released, storage.capacity_totals()) ? 0 : 1;
}

namespace {

constexpr PressureVictimMessages kVictimMessages{
    "shared pressure victim changed before release", "shared pressure victim is not strictly releasable",
    "materialization eviction changed after reservation", "materialization victim is not strictly releasable",
    "shared pressure eviction acknowledgement is invalid"};

}  // namespace

void Materializations::check_shared_victims(const MaterializationTransaction& tx) const {
  check_shared_pressure_victims(*env_->storage, tx.shared_victims, kVictimMessages);
}

void Materializations::release_whole_victims(MaterializationTransaction& tx, const KvSourcePages& reused) {
  SequenceStorage& storage = *env_->storage;
  check_and_plan_pressure_victims(storage, tx.shared_victims, tx.pressure_owners, reused, kVictimMessages);
  release_pressure_victims_ahead_of_moves(storage, tx.shared_victims, tx.pressure_owners, kVictimMessages);
  // The new sequence takes over the slot it waited for; held from now on,
  // it is freed again by an abort.
  if (!tx.continuation.present || !tx.continuation.awaits_victim) return;
  for (const PressureOwnerWork& w : tx.pressure_owners) {
    if (!w.released || w.handle.slot != tx.continuation.slot) continue;
    storage.private_header(w.handle.slot).state = SlotState::reserved;
    tx.continuation.awaits_victim = false;
  }
}

void Materializations::prepare_pressure(MaterializationTransaction& tx) {
  // The moves leave the pages the materialization reuses, as planned.
  const KvSourcePages reused = materialization_source_pages(
      *env_->storage,
      tx.has_private_source != 0 ? std::optional<std::uint32_t>(tx.source_slot) : std::nullopt,
      tx.has_shared_source != 0 ? std::optional<std::uint32_t>(tx.shared_slot) : std::nullopt,
      tx.resume_frontier);
  release_whole_victims(tx, reused);
  PressureStreams streams;
  if (env_->device != nullptr)
    streams = {true, env_->device->stream(), env_->device->transfer_stream(), compute_done_};
  // Each class the moves copy is timed over the whole batch.
  time_pressure_moves(tx, true);
  bool issued = false;
  try {
    // Shared victims first, as the plan's Host KV fit placed their moves.
    issued = issue_shared_pressure_moves(*env_->storage, streams, tx.shared_victims);
    issued = issue_pressure_owner_moves(*env_->storage, streams, tx.pressure_owners) || issued;
  } catch (...) {
    for (std::uint8_t c = 0; c < 3; ++c) {
      if ((tx.pressure_classes & (1u << c)) != 0) timers_.stop(c);
    }
    tx.pressure_classes = 0;
    throw;
  }
  time_pressure_moves(tx, false);
  if (!issued) tx.pressure_classes = 0;
  if (issued && transfer_done_ != nullptr) {
    transfer_done_->record(streams.transfer);
    tx.pressure_in_flight = true;
  } else if (issued && streams.transfer != nullptr) {
    cudaStreamSynchronize(streams.transfer);
  }
}

void Materializations::commit_pressure(MaterializationTransaction& tx) noexcept {
  SequenceStorage& storage = *env_->storage;
  tx.pressure_in_flight = false;
  MovedKvPages moved = commit_shared_pressure_work(storage, tx.shared_victims);
  moved += commit_pressure_owner_work(storage, tx.pressure_owners);
  // Every page spilled counts; the Main KV pages also as Main KV moves.
  kv_moved_pages_ += moved.main;
  tx.counters.main_kv_pages_to_host += moved.main;
  tx.counters.spill_pages += moved.total();
  try {
    observe_pressure_moves(tx);
  } catch (...) {
    tx.pressure_classes = 0;  // the moves stand; only their timing is lost
  }
  tx.pressure_settled = true;
}

void Materializations::report_pressure(const MaterializationTransaction& tx, MaterializationResult& result) const {
  result.pressure_owners.clear();
  const SequenceStorage& storage = *env_->storage;
  for (const PressureOwnerWork& owner : tx.pressure_owners) {
    // An owner that stays after its action reports what it holds now.
    // One whose drops were applied or whose Host state copies went changed
    // even when the transaction aborted.
    const bool changed = owner.committed || owner.changed_ahead();
    const bool dropped = owner.committed || owner.drops_applied;
    std::optional<ContinuationSummary> after;
    if (changed && !owner.released)
      after = storage.summarize_continuation(storage.continuation(owner.handle.slot));
    result.pressure_owners.push_back({changed, owner.released,
                                      dropped ? static_cast<std::uint32_t>(owner.checkpoint_drops.size()) : 0,
                                      std::move(after)});
  }
  result.shared_owners.clear();
  for (const SharedPressureWork& owner : tx.shared_victims) {
    PressureOwnerOutcome o{owner.committed || owner.host_states_released, owner.released,
                           owner.released ? 1u : 0u, std::nullopt};
    if (!owner.released && storage.is_live_shared_prefix(owner.handle)) {
      try {
        o.summary.emplace();
        o.summary->endpoint = storage.shared_prefix_summary(storage.shared_prefix(owner.handle.slot)).checkpoint;
      } catch (...) {
        // Reported without its checkpoint: the engine finds it changed.
        o.summary.reset();
      }
    }
    result.shared_owners.push_back(std::move(o));
  }
}

}  // namespace drelix::models::qwen3_5
