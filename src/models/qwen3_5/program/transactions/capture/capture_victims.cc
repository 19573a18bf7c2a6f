// The pressure victims of a capture: checked when it is begun (the plan's
// requirement must fit once they gave way) and settled by its first steps,
// before its own preparation takes their room, shared victims first each
// time: the moves are planned, those that go whole go, the Host copies the
// others release go (a move's own first releases among them) and their
// checkpoint drops are applied, then the copies of their moves are
// issued, and only once those completed are the others changed in place.
// The moves' copies are timed per class (State, Main KV, Backend KV) over
// the victims' batch, and each class used gives one Device-to-Host timing
// sample once they completed.
#include <array>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

#include "device/runtime.h"
#include "models/qwen3_5/program/storage/checkpoints/owner_kv_planes.h"
#include "models/qwen3_5/program/storage/checkpoints/pressure_room.h"
#include "models/qwen3_5/program/storage/checkpoints/shared_pressure_work.h"
#include "models/qwen3_5/program/transactions/capture/captures.h"
#include "runtime/planning/saturating.h"

namespace drelix::models::qwen3_5 {
namespace {

// What the victims' moves copy Device to Host, per class (State, Main KV,
// Backend KV): bytes and copies, and the images or pages moved.
struct VictimCopies {
  std::array<TransferWork, 3> work{};
  std::array<std::uint32_t, 3> units{};
};

void add_work(VictimCopies& out, std::size_t c, std::uint64_t bytes, std::uint32_t operations,
              std::uint32_t units) {
  out.work[c].bytes = runtime::saturating_add(out.work[c].bytes, bytes);
  out.work[c].operations = runtime::saturating_add_u32(out.work[c].operations, operations);
  out.units[c] = runtime::saturating_add_u32(out.units[c], units);
}

// Adds one victim's copies to `out`: its images (its projected effect) and,
// for a KV move, each plane's pages its planned actions copy to Host.
void add_victim_copies(VictimCopies& out, const SequenceStorage& storage, std::uint8_t disposition,
                       const PressureVictimEffect& e, const std::optional<OwnerKvActions>& planned) {
  if (e.code != 0) return;  // the issue refuses it
  const std::uint32_t images = e.required.host_state_images;
  if (images != 0 && storage.stores().host_states != nullptr) {
    add_work(out, 0, runtime::saturating_mul(images, storage.stores().host_states->layout().image_bytes), images,
             images);
  }
  if (disposition != 0 || e.required.host_kv_bytes == 0 || !planned) return;
  const OwnerKvActions& moves = *planned;
  const auto add_plane = [&](std::size_t c, std::span<const PressureKvAction> actions,
                             const KvAddressSpaceTable* table) {
    std::uint32_t copied = 0;
    std::uint32_t given_up = 0;  // the Device pages
    for (const PressureKvAction& a : actions) {
      copied += a.kind == PressureKvKind::MoveToHost ? a.page_count : 0;
      given_up += a.kind != PressureKvKind::ReleaseHost ? a.page_count : 0;
    }
    if (copied == 0 || table == nullptr) return;
    const std::uint64_t stride = pressure_host_page_bytes(*storage.stores().host_kv_extents, table->page_store());
    add_work(out, c, runtime::saturating_mul(copied, stride), 1, given_up);
  };
  add_plane(1, moves.main, storage.stores().main_kv);
  add_plane(2, moves.backend, storage.stores().backend_kv);
}

VictimCopies victim_copies(const SequenceStorage& storage, std::span<const SharedPressureWork> shared,
                           std::span<const PressureOwnerWork> victims) {
  VictimCopies out;
  for (const SharedPressureWork& w : shared) {
    if (w.disposition == 1) continue;
    const SharedPressureVictim row{w.handle,   w.disposition,   w.state_actions,
                                   w.kv_pages, w.kv_host_bytes, w.backend_kv_pages};
    PressureVictimEffect e;
    e.code = project_shared_pressure_victims(storage, std::span(&row, 1), std::nullopt, e);
    add_victim_copies(out, storage, w.disposition, e, w.planned_moves);
  }
  for (const PressureOwnerWork& w : victims) {
    if (w.disposition == 1) continue;
    const PressureVictim row{w.handle,   w.disposition,   w.state_actions,   w.checkpoint_drops,
                             w.kv_pages, w.kv_host_bytes, w.backend_kv_pages};
    add_victim_copies(out, storage, w.disposition,
                      project_pressure_victims(storage, std::span(&row, 1), std::nullopt), w.planned_moves);
  }
  return out;
}

}  // namespace

void Captures::check_victim_rows(const CapturePressurePlan& plan, const SharedPrefixHandle* replaced) const {
  bool malformed = false;
  for (std::size_t k = 0; k < plan.private_victims.size(); ++k) {
    malformed = malformed || plan.private_victims[k].disposition > 3;
    for (std::size_t j = 0; j < k; ++j)
      malformed = malformed || plan.private_victims[j].owner.slot == plan.private_victims[k].owner.slot;
  }
  for (std::size_t k = 0; k < plan.shared_victims.size(); ++k) {
    const SharedPressureVictim& v = plan.shared_victims[k];
    // A whole release takes no action with it; disposition 3 is its action.
    malformed = malformed || (replaced != nullptr && v.owner.slot == replaced->slot) || v.disposition > 3 ||
                (v.disposition == 1 && !v.state_actions.empty()) ||
                (v.disposition == 3 && v.state_actions.empty());
    for (std::size_t j = 0; j < k; ++j)
      malformed = malformed || plan.shared_victims[j].owner.slot == v.owner.slot;
  }
  if (malformed) throw std::logic_error("capture pressure plan is malformed");
}

bool Captures::fits_after_victims(const CapturePressurePlan& plan) const {
  return fits_after_pressure_victims(*env_->storage, plan.requirement, plan.private_victims,
                                     plan.shared_victims);
}

bool Captures::victim_moves_place(const CaptureTransaction& tx) const {
  std::vector<PressureVictim> privates;
  for (const PressureOwnerWork& w : tx.private_victims)
    privates.push_back({w.handle, w.disposition, w.state_actions, w.checkpoint_drops, w.kv_pages,
                        w.kv_host_bytes, w.backend_kv_pages});
  std::vector<SharedPressureVictim> shareds;
  for (const SharedPressureWork& w : tx.shared_victims)
    shareds.push_back(
        {w.handle, w.disposition, w.state_actions, w.kv_pages, w.kv_host_bytes, w.backend_kv_pages});
  return pressure_victim_moves_place(*env_->storage, privates, shareds);
}

bool Captures::advance_victims(CaptureTransaction& tx) {
  SequenceStorage& storage = *env_->storage;
  const cudaStream_t transfer = env_->device != nullptr ? env_->device->transfer_stream() : nullptr;
  const auto give_back = [&] {
    if (transfer != nullptr) cudaStreamSynchronize(transfer);
    abort_shared_pressure_work(storage, tx.shared_victims);
    abort_pressure_owner_work(storage, tx.private_victims);
    tx.victims_in_flight = false;
  };
  static constexpr PressureVictimMessages kMessages{
      "capture shared pressure victim changed before release",
      "capture shared pressure victim is not strictly releasable",
      "capture private pressure victim changed before release",
      "capture private victim is not strictly releasable", "capture shared pressure eviction changed"};
  try {
    if (!tx.victims_in_flight) {
      PressureStreams streams;
      if (env_->device != nullptr) streams = {true, env_->device->stream(), transfer, device_.compute_done};
      // Checked, and their moves planned, as they stand; each class the
      // moves copy is timed over the victims' batch. Then the victims give
      // way ahead of the moves.
      check_and_plan_pressure_victims(storage, tx.shared_victims, tx.private_victims, {}, kMessages);
      const VictimCopies copies = victim_copies(storage, tx.shared_victims, tx.private_victims);
      release_pressure_victims_ahead_of_moves(storage, tx.shared_victims, tx.private_victims, kMessages);
      std::uint8_t classes = 0;
      for (std::uint8_t c = 0; c < 3; ++c) {
        if (copies.work[c].bytes == 0) continue;
        classes |= static_cast<std::uint8_t>(1u << c);
        if (device_.start_timer) device_.start_timer(c);
      }
      bool issued = issue_shared_pressure_moves(storage, streams, tx.shared_victims);
      issued = issue_pressure_owner_moves(storage, streams, tx.private_victims) || issued;
      for (std::uint8_t c = 0; c < 3; ++c) {
        if ((classes & (1u << c)) != 0 && device_.stop_timer) device_.stop_timer(c);
      }
      tx.victim_classes = issued ? classes : 0;
      tx.victim_work = copies.work;
      tx.victim_units = copies.units;
      if (issued) {
        if (device_.transfer_done != nullptr) {
          device_.transfer_done->record(transfer);
          tx.victims_in_flight = true;
          return false;
        }
        if (transfer != nullptr) cudaStreamSynchronize(transfer);
      }
    } else if (device_.transfer_done != nullptr && !device_.transfer_done->is_complete()) {
      return false;
    }
    check_shared_pressure_victims(storage, tx.shared_victims, kMessages);
  } catch (...) {
    give_back();
    throw;
  }
  tx.victims_in_flight = false;
  // The copies completed: one observation per class they used (the State
  // payload is the images moved).
  for (std::uint8_t c = 0; c < 3; ++c) {
    if ((tx.victim_classes & (1u << c)) == 0 || !device_.sample) continue;
    tx.observations.push_back(device_.sample(c, static_cast<std::uint8_t>(TransferDirection::DeviceToHost),
                                             tx.victim_work[c], tx.victim_units[c], tx.victim_units[c]));
  }
  tx.victim_classes = 0;
  std::uint64_t moved = commit_shared_pressure_work(storage, tx.shared_victims).total();
  moved = runtime::saturating_add(moved, commit_pressure_owner_work(storage, tx.private_victims).total());
  tx.counters.spill_pages = runtime::saturating_add(tx.counters.spill_pages, moved);
  tx.private_victim_summaries.assign(tx.private_victims.size(), std::nullopt);
  for (std::size_t k = 0; k < tx.private_victims.size(); ++k) {
    const PressureOwnerWork& w = tx.private_victims[k];
    if (!w.released) tx.private_victim_summaries[k] = storage.summarize_continuation(storage.continuation(w.handle.slot));
  }
  tx.victims_settled = true;
  return true;
}

void Captures::report_victims(const CaptureTransaction& tx, CaptureOutcome& out) const {
  const SequenceStorage& storage = *env_->storage;
  out.private_victims_released.clear();
  out.private_victims_committed.clear();
  for (const PressureOwnerWork& w : tx.private_victims) {
    out.private_victims_released.push_back(w.released ? 1 : 0);
    // One whose drops or Host state copies went ahead of the moves changed
    // even when the capture aborted.
    out.private_victims_committed.push_back(w.committed || w.changed_ahead() ? 1 : 0);
  }
  out.shared_victims_released.clear();
  out.private_victim_summaries = tx.private_victim_summaries;
  out.private_victim_summaries.resize(tx.private_victims.size());
  for (std::size_t k = 0; k < tx.private_victims.size(); ++k) {
    const PressureOwnerWork& w = tx.private_victims[k];
    if (w.changed_ahead() && !w.committed && !out.private_victim_summaries[k])
      out.private_victim_summaries[k] = storage.summarize_continuation(storage.continuation(w.handle.slot));
  }
  out.shared_victims_committed.clear();
  out.shared_victim_checkpoints.clear();
  for (const SharedPressureWork& w : tx.shared_victims) {
    out.shared_victims_released.push_back(w.released ? 1 : 0);
    out.shared_victims_committed.push_back(w.committed || w.host_states_released ? 1 : 0);
    std::optional<CheckpointSummary> checkpoint;
    if (!w.released && storage.is_live_shared_prefix(w.handle)) {
      try {
        checkpoint = storage.shared_prefix_summary(storage.shared_prefix(w.handle.slot)).checkpoint;
      } catch (...) {
        // Reported without its checkpoint: the engine finds it changed.
      }
    }
    out.shared_victim_checkpoints.push_back(std::move(checkpoint));
  }
}

}  // namespace drelix::models::qwen3_5
