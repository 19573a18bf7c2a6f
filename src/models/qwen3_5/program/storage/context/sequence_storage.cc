/*
 * Sets up the lane and slot tables and decides whether a token still names what it was issued for.
 * A continuation or shared-prefix token is matched by Program, slot, generation and slot state; a
 * lane token also follows the lane's binding to a private slot, which must be in the bound state.
 * Range tests come before the table reads because the tables are indexed unchecked here.
 * Abandoning a lane unbinds its continuation and then advances the lane's generation, which is
 * what makes earlier tokens fail these tests.
 */
#include "models/qwen3_5/program/storage/context/sequence_storage.h"

#include <chrono>
#include <exception>
#include <limits>
#include <stdexcept>

#include "core/cuda_check.h"

namespace drelix::models::qwen3_5 {
namespace {

// Named so that a failed copy reports the call as the Program writes it.
struct ScalarDevice {
  cudaStream_t stream;
};
struct ScalarTensor {
  void* data;
};

}  // namespace

void upload_device_scalar(cudaStream_t stream, const Tensor& target, std::int32_t value) {
  const ScalarDevice device{stream};
  const ScalarTensor tensor{reinterpret_cast<void*>(target.data)};
  // The source is this call's own parameter on the stack. The runtime stages pageable host memory
  // before it returns, so the value need not outlive the call, while the device write still takes
  // its turn in the stream.
  CUDA_CHECK(cudaMemcpyAsync(tensor.data, &value, sizeof(value), cudaMemcpyHostToDevice, device.stream));
}

// The clock is monotonic with an arbitrary epoch, so only the difference of two readings means
// anything, as advance_prefill uses it.
std::uint64_t steady_nanoseconds() noexcept {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

SequenceStorage::SequenceStorage(const Program* owner, const SequenceStorageConfig& config,
                                 const SequenceStorageStores& stores, const SequenceStorageDevice& device,
                                 const SequenceStorageHooks* hooks)
    : owner_(owner), config_(config), stores_(stores), device_(device), hooks_(hooks) {
  if (config.lanes < 1 || config.lanes > kMaxRequestLanes) {
    throw std::invalid_argument("sequence storage lane count must be in [1,8]");
  }
  constexpr std::uint32_t kLimit = std::numeric_limits<std::uint32_t>::max();
  if (config.private_capacity >= kLimit || config.shared_capacity >= kLimit) {
    throw std::invalid_argument("sequence storage capacity is too large");
  }
  private_headers_.resize(config.private_capacity);
  continuations_.resize(config.private_capacity);
  shared_headers_.resize(config.shared_capacity);
  shared_.resize(config.shared_capacity);
  // A default binding of 0 would name a real slot. With a private capacity of 4, the slots are 0
  // to 3 and 4 marks an unbound lane. Lanes beyond the configured count are marked too.
  for (RequestLane& lane : lanes_) lane.binding = unbound();
}

std::uint32_t SequenceStorage::slot_of(const PrivateContinuation& c) const noexcept {
  if (continuations_.empty()) return unbound();
  const PrivateContinuation* first = continuations_.data();
  // The test is by address, so a copy of a record yields the unbound marker even when its contents
  // match a slot.
  if (&c < first || &c >= first + continuations_.size()) return unbound();
  return static_cast<std::uint32_t>(&c - first);
}

bool SequenceStorage::is_live_sequence(const SequenceCapability& capability) const noexcept {
  if (capability.program != owner_ || capability.lane >= config_.lanes) return false;
  const RequestLane& lane = lanes_[capability.lane];
  // The binding test also guards the header lookup below, since an unbound lane holds an index one
  // past the table.
  if (lane.generation != capability.generation || lane.binding >= config_.private_capacity) return false;
  if (private_headers_[lane.binding].state != SlotState::bound) return false;
  // A terminal lane still counts as live: its request has ended, but retain or discard must still
  // be able to name it.
  return lane.state != LaneState::free && static_cast<std::uint8_t>(lane.state) <= 4;
}

bool SequenceStorage::is_live_private_continuation(const ContinuationHandle& handle) const noexcept {
  return handle.program == owner_ && handle.slot < config_.private_capacity &&
         private_headers_[handle.slot].generation == handle.generation &&
         private_headers_[handle.slot].state == SlotState::retained;
}

bool SequenceStorage::is_live_shared_prefix(const SharedPrefixHandle& handle) const noexcept {
  return handle.program == owner_ && handle.slot < config_.shared_capacity &&
         shared_headers_[handle.slot].generation == handle.generation &&
         shared_headers_[handle.slot].state == SlotState::retained;
}

bool SequenceStorage::is_live_capture_offer(const Program* program, std::uint32_t lane,
                                            std::uint64_t generation, std::uint64_t offer_id) const noexcept {
  if (program != owner_ || lane >= config_.lanes) return false;
  const RequestLane& l = lanes_[lane];
  if (l.generation != generation ||
      (l.state != LaneState::prefilling && l.state != LaneState::decode_ready) || !l.staged) {
    return false;
  }
  const StagedPrefill& staged = *l.staged;
  // Zero means that no offer is outstanding, so it is rejected before the comparison; otherwise an
  // offer id of 0 would match a lane that has none.
  if (staged.pending_offer == 0 || staged.pending_offer != offer_id) return false;
  const CaptureOpportunity* current = staged.current_capture();
  return current != nullptr && current->frontier == staged.cursor;
}

bool SequenceStorage::are_live_pending_rows(std::span<const SequenceCapability> rows,
                                            std::span<const std::uint32_t> lanes,
                                            std::span<const std::uint64_t> generations) const noexcept {
  // Three empty spans pass and give true, so a true result does not show that there are any rows.
  if (rows.size() != lanes.size() || rows.size() != generations.size()) return false;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Liveness is tested first because it also proves the row's lane in range before that lane
    // indexes the table.
    if (!is_live_sequence(rows[i]) || rows[i].lane != lanes[i] || rows[i].generation != generations[i] ||
        lanes_[rows[i].lane].state != LaneState::pending) {
      return false;
    }
  }
  return true;
}

PrivateContinuation& SequenceStorage::active_sequence(std::uint32_t lane) {
  if (lane >= config_.lanes) throw std::out_of_range("active lane is out of range");
  const std::uint32_t binding = lanes_[lane].binding;
  // Only the binding is checked, not a generation, so a caller holding a token has to test its
  // liveness separately.
  if (binding >= config_.private_capacity || private_headers_[binding].state != SlotState::bound) {
    throw std::logic_error("active lane has no continuation binding");
  }
  return continuations_[binding];
}

void SequenceStorage::check_prefill_capability(const SequenceCapability& capability) const {
  if ((hooks_ != nullptr && hooks_->has_pending_batch()) || !is_live_sequence(capability)) {
    throw std::logic_error("prefill sequence capability is invalid");
  }
  if (lanes_[capability.lane].state != LaneState::prefilling) {
    throw std::logic_error("prefill advance requires a prefilling sequence");
  }
}

void SequenceStorage::abandon_lanes(std::span<const std::uint32_t> lanes) noexcept {
  if (transaction_open()) return;
  for (const std::uint32_t lane : lanes) {
    // Lanes out of range or unbound are skipped with their generation unchanged, whereas a binding
    // to a slot that is not bound is a broken invariant and ends the process.
    if (lane >= config_.lanes) continue;
    const std::uint32_t binding = lanes_[lane].binding;
    if (binding >= config_.private_capacity) continue;
    if (private_headers_[binding].state != SlotState::bound) std::terminate();
    unbind_lane(continuations_[binding], lane);
    advance_lane_generation(lane);
  }
}

void SequenceStorage::advance_lane_generation(std::uint32_t lane) noexcept {
  if (lane >= config_.lanes) return;
  lanes_[lane].generation = next_slot_generation(lanes_[lane].generation);
}

bool SequenceStorage::has_busy_active_continuation() const noexcept {
  for (std::uint32_t i = 0; i < config_.lanes; ++i) {
    const std::uint32_t binding = lanes_[i].binding;
    // The range test skips unbound lanes, whose binding is no valid index into the continuations.
    if (binding < config_.private_capacity && continuations_[binding].fork_pending) return true;
  }
  return false;
}

bool SequenceStorage::is_claimed_by_materialization(std::uint32_t slot,
                                                    std::uint64_t generation) const noexcept {
  // Without hooks there is no materialization to ask about, so nothing is claimed.
  return hooks_ != nullptr && hooks_->is_claimed_by_materialization(slot, generation);
}

const PagedKVCache* SequenceStorage::backend_kv_cache() const noexcept {
  return stores_.backend_kv != nullptr ? &stores_.backend_kv->page_store().cache() : nullptr;
}

std::uint32_t SequenceStorage::backend_frontier(const PrivateContinuation& c) const noexcept {
  switch (config_.decode_backend) {
    case DecodeBackend::mtp:
      return c.mtp_frontier;
    case DecodeBackend::dflash:
      // A draft without full layers keeps no Backend KV to commit.
      return stores_.backend_kv != nullptr ? c.dflash_frontier : 0;
    // Both ordinary and dflash2 end up here and report no Backend frontier.
    default:
      return 0;
  }
}

void SequenceStorage::reset_lane(std::uint32_t lane) noexcept {
  // The bound is the full lane array, not the configured count, so an unused lane may be reset as
  // well.
  if (lane >= kMaxRequestLanes) std::terminate();
  // The generation is carried over because a fresh record starts at 1: a lane at generation 7
  // would fall back to 1, and an old token of generation 1 could match again. The binding is set
  // afterwards for a similar reason, as its default of 0 can be a real slot.
  const std::uint64_t generation = lanes_[lane].generation;
  lanes_[lane] = RequestLane{};
  lanes_[lane].generation = generation;
  lanes_[lane].binding = unbound();
}

}  // namespace drelix::models::qwen3_5
