// The transfer observations of a materialization: each timed batch (the
// pressure moves, the Host restores, the fork tail copies, a retained tail's
// Host copy) marks the classes whose timers ran over it, and once its copies
// are known complete every marked class gives one observation of the work
// the batch planned and the time its timer measured.
#include <exception>
#include <stdexcept>

#include "core/host_kv_layout.h"
#include "models/qwen3_5/program/storage/checkpoints/kv_device_restores.h"
#include "models/qwen3_5/program/transactions/materializations.h"
#include "runtime/planning/saturating.h"

namespace drelix::models::qwen3_5 {
namespace {

constexpr std::uint8_t kState = 0;
constexpr std::uint8_t kMainKv = 1;
constexpr std::uint8_t kBackendKv = 2;
constexpr std::uint8_t kDeviceToHost = 0;
constexpr std::uint8_t kHostToDevice = 1;
constexpr std::uint8_t kDeviceToDevice = 2;

std::uint8_t bit(std::uint8_t resource_class) { return static_cast<std::uint8_t>(1u << resource_class); }

// One StateImage's copy: its regions, one copy per layer component.
TransferWork state_image_work(const SequenceStorage& storage) {
  if (storage.stores().host_states == nullptr) return {};
  const StateImageTransferWork w = state_image_transfer_work(storage.stores().host_states->layout());
  return {w.payload_bytes, w.operations};
}

HostKVPageLayout page_layout(const PagedKVCache& cache) { return make_host_kv_page_layout(cache.geometry()); }

TransferWork host_pages_work(const PagedKVCache& cache, std::uint32_t pages, std::uint32_t runs) {
  const HostKVTransferPlan plan = plan_host_kv_transfers(page_layout(cache), pages, runs);
  return {plan.bytes, plan.operations};
}

TransferWork device_page_work(const PagedKVCache& cache) {
  const DeviceKVCopyPlan plan = plan_device_kv_copies(page_layout(cache), 1);
  return {plan.bytes, plan.operations};
}

void add_work(TransferWork& total, std::uint32_t& units, const TransferWork& work, std::uint32_t count) {
  total.bytes = runtime::saturating_add(total.bytes, work.bytes);
  total.operations = runtime::saturating_add_u32(total.operations, work.operations);
  units = runtime::saturating_add_u32(units, count);
}

bool moves_state(std::uint8_t kind) { return kind == 2 || kind == 5 || kind == 8; }

bool moves_kv(std::span<const PressureKvAction> actions) {
  for (const PressureKvAction& a : actions) {
    if (a.kind == PressureKvKind::MoveToHost) return true;
  }
  return false;
}

}  // namespace

void Materializations::start_timer(std::uint8_t resource_class) {
  if (timers_.start) timers_.start(resource_class);
}

void Materializations::stop_timer(MaterializationTransaction& tx, std::uint8_t resource_class) {
  if (!timers_.stop) return;
  timers_.stop(resource_class);
  tx.batch_classes |= bit(resource_class);
}

void Materializations::record_observation(MaterializationTransaction& tx, std::uint8_t resource_class,
                                          std::uint8_t direction, const TransferWork& work, std::uint32_t units) {
  if ((tx.batch_classes & bit(resource_class)) == 0 || !timers_.sample) return;
  tx.observations.push_back(timers_.sample(resource_class, direction, work, units, 1));
  tx.batch_classes &= static_cast<std::uint8_t>(~bit(resource_class));
}

void Materializations::require_batch_complete(bool in_flight) const {
  if (!in_flight || (transfer_done_ != nullptr && !transfer_done_->is_complete()))
    throw std::logic_error("materialization transfer observation is not complete");
}

void Materializations::observe_restore_batch(MaterializationTransaction& tx) {
  require_batch_complete(tx.restores_in_flight);
  const SequenceStorage& storage = *env_->storage;
  if (tx.state_restore) record_observation(tx, kState, kHostToDevice, state_image_work(storage), 1);
  const auto observe = [&](std::uint8_t resource_class, const KvAddressSpaceTable* table,
                           const KvDeviceRestores& restores) {
    if (restores.empty() || table == nullptr) return;
    const PagedKVCache& cache = table->page_store().cache();
    const auto pages = static_cast<std::uint32_t>(restores.rows.size());
    record_observation(tx, resource_class, kHostToDevice,
                       host_pages_work(cache, pages, count_kv_restore_operations(restores, cache)), pages);
  };
  observe(kMainKv, storage.stores().main_kv, tx.main_restores);
  observe(kBackendKv, storage.stores().backend_kv, tx.backend_restores);
  tx.batch_classes = 0;
}

void Materializations::observe_fork_batch(MaterializationTransaction& tx) {
  require_batch_complete(tx.fork_copies_in_flight);
  const SequenceStorage& storage = *env_->storage;
  if (!tx.main_fork.empty() && tx.main_fork.tail_tokens != 0)
    record_observation(tx, kMainKv, kDeviceToDevice, device_page_work(storage.stores().main_kv->page_store().cache()),
                       1);
  if (!tx.backend_fork.empty() && tx.backend_fork.tail_tokens != 0 && storage.stores().backend_kv != nullptr) {
    record_observation(tx, kBackendKv, kDeviceToDevice,
                       device_page_work(storage.stores().backend_kv->page_store().cache()), 1);
  }
  tx.batch_classes = 0;
}

void Materializations::observe_tail_batch(MaterializationTransaction& tx) {
  require_batch_complete(tx.tail_copies_in_flight);
  const SequenceStorage& storage = *env_->storage;
  if (tx.main_tail.reservation)
    record_observation(tx, kMainKv, kDeviceToHost, host_pages_work(storage.stores().main_kv->page_store().cache(), 1, 1),
                       1);
  if (tx.backend_tail.reservation && storage.stores().backend_kv != nullptr) {
    record_observation(tx, kBackendKv, kDeviceToHost,
                       host_pages_work(storage.stores().backend_kv->page_store().cache(), 1, 1), 1);
  }
  tx.batch_classes = 0;
}

void Materializations::time_pressure_moves(MaterializationTransaction& tx, bool start) {
  if (start) {
    // The classes some victim moves Device to Host: a KV move's planned
    // actions.
    tx.pressure_classes = 0;
    const bool backend = env_->storage->stores().backend_kv != nullptr;
    const auto add_classes = [&](std::uint8_t disposition, std::span<const std::uint8_t> state_actions,
                                 const std::optional<OwnerKvActions>& planned) {
      if (disposition == 1) return;
      for (std::uint8_t kind : state_actions) tx.pressure_classes |= moves_state(kind) ? bit(kState) : 0;
      if (disposition != 0) return;
      if (planned && moves_kv(planned->main)) tx.pressure_classes |= bit(kMainKv);
      if (backend && planned && moves_kv(planned->backend)) tx.pressure_classes |= bit(kBackendKv);
    };
    for (const PressureOwnerWork& w : tx.pressure_owners)
      add_classes(w.disposition, w.state_actions, w.planned_moves);
    for (const SharedPressureWork& w : tx.shared_victims)
      add_classes(w.disposition, w.state_actions, w.planned_moves);
    if (!timers_.start || !timers_.stop) tx.pressure_classes = 0;
    for (std::uint8_t c = kState; c <= kBackendKv; ++c) {
      if ((tx.pressure_classes & bit(c)) != 0) timers_.start(c);
    }
    return;
  }
  for (std::uint8_t c = kState; c <= kBackendKv; ++c) {
    if ((tx.pressure_classes & bit(c)) != 0) timers_.stop(c);
  }
  // The totals of what was issued: the images opened for their Host copy
  // and the pages given a Host reservation.
  tx.pressure_work = {};
  tx.pressure_units = {};
  const SequenceStorage& storage = *env_->storage;
  const TransferWork image = state_image_work(storage);
  const auto add_plane = [&](std::uint8_t resource_class, const KvAddressSpaceTable* table,
                             std::span<const PressureKvTransfer> transfers) {
    for (const PressureKvTransfer& t : transfers) {
      if (table == nullptr || !t.holds_reservation() || t.pages().empty()) continue;
      const auto pages = static_cast<std::uint32_t>(t.pages().size());
      add_work(tx.pressure_work[resource_class], tx.pressure_units[resource_class],
               host_pages_work(table->page_store().cache(), pages, 1), pages);
    }
  };
  const auto add_owner = [&](std::span<const PressureStateTransfer> states, const KvPlaneWork& main,
                             const KvPlaneWork& backend) {
    for (const PressureStateTransfer& t : states) {
      if (t.binding) add_work(tx.pressure_work[kState], tx.pressure_units[kState], image, 1);
    }
    add_plane(kMainKv, storage.stores().main_kv, main.transfers);
    add_plane(kBackendKv, storage.stores().backend_kv, backend.transfers);
  };
  for (const SharedPressureWork& w : tx.shared_victims) add_owner(w.state_transfers, w.main_kv, w.backend_kv);
  for (const PressureOwnerWork& w : tx.pressure_owners) add_owner(w.state_transfers, w.main_kv, w.backend_kv);
  // A class whose victims had nothing to copy after all is not observed.
  for (std::uint8_t c = kState; c <= kBackendKv; ++c) {
    if (tx.pressure_units[c] == 0) tx.pressure_classes &= static_cast<std::uint8_t>(~bit(c));
  }
}

void Materializations::observe_pressure_moves(MaterializationTransaction& tx) {
  for (std::uint8_t c = kState; c <= kBackendKv; ++c) {
    if ((tx.pressure_classes & bit(c)) == 0 || !timers_.sample) continue;
    // The State payload is the images moved.
    tx.observations.push_back(
        timers_.sample(c, kDeviceToHost, tx.pressure_work[c], tx.pressure_units[c], tx.pressure_units[c]));
  }
  tx.pressure_classes = 0;
}

}  // namespace drelix::models::qwen3_5
