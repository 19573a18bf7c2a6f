#include "models/qwen3_5/program/storage/context/state_image_forks.h"

#include <limits>
#include <stdexcept>

namespace drelix::models::qwen3_5 {
namespace {

bool nothing_pending(const StateImageSlot& s) {
  return !s.pending_device_present && !s.pending_host_present && s.binding_id == 0;
}

}  // namespace

void retain_checkpoint_reference(StateImageStore& store, const StateImageHandle& h) {
  StateImageSlot& s = store.slot(h);
  if (s.state != StateImageState::checkpoint ||
      s.checkpoint_references == std::numeric_limits<std::uint32_t>::max()) {
    throw std::logic_error("StateImage checkpoint reference is not retainable");
  }
  ++s.checkpoint_references;
}

void release_checkpoint_reference(StateImageStore& store, const StateImageHandle& h) {
  StateImageSlot& s = store.slot(h);
  if (s.state != StateImageState::checkpoint || s.checkpoint_references == 0) {
    throw std::logic_error("StateImage checkpoint reference is not releasable");
  }
  --s.checkpoint_references;
}

ExecutionSlots bind_fork(StateImageStore& store, const StateImageHandle& source,
                         const StateImageHandle& destination) {
  StateImageSlot& src = store.slot(source);
  StateImageSlot& dst = store.slot(destination);
  if (source == destination || src.state != StateImageState::checkpoint || !src.device_present ||
      src.source_bindings == std::numeric_limits<std::uint32_t>::max() ||
      dst.state != StateImageState::recycled || !dst.device_present || dst.source_bindings != 0 ||
      dst.binding || !nothing_pending(dst)) {
    throw std::logic_error("StateImage fork binding is invalid");
  }
  ++src.source_bindings;
  dst.state = StateImageState::active;
  dst.binding = true;
  dst.identity = src.identity;
  return ExecutionSlots{src.device_slot, dst.device_slot};
}

bool is_restorable_pair(const StateImageStore& store, const StateImageHandle& first,
                        const StateImageHandle& second) noexcept {
  if (!store.is_live(first) || !store.is_live(second) || first == second) return false;
  const StateImageSlot& a = store.slot(first);
  const StateImageSlot& b = store.slot(second);
  return a.state == StateImageState::checkpoint && a.source_bindings > 0 &&
         b.state == StateImageState::active && b.binding && b.device_present;
}

void abort_fork(StateImageStore& store, const StateImageHandle& source, const StateImageHandle& destination) {
  store.slot(source);
  store.slot(destination);
  if (!is_restorable_pair(store, source, destination))
    throw std::logic_error("StateImage fork abort is invalid");
  StateImageSlot& src = store.slot(source);
  StateImageSlot& dst = store.slot(destination);
  --src.source_bindings;
  dst.state = StateImageState::recycled;
  dst.binding = false;
  dst.identity = 0;
}

void commit_fork(StateImageStore& store, const StateImageHandle& source,
                 const StateImageHandle& destination) {
  StateImageSlot& src = store.slot(source);
  StateImageSlot& dst = store.slot(destination);
  if (src.state != StateImageState::checkpoint || src.source_bindings == 0 ||
      dst.state != StateImageState::active || !dst.device_present || !dst.binding) {
    throw std::logic_error("StateImage fork commit is invalid");
  }
  --src.source_bindings;
  dst.binding = false;
}

ExecutionSlots bind_execution(const StateImageStore& store, const StateImageHandle& source,
                              const StateImageHandle& destination) {
  const StateImageSlot& src = store.slot(source);
  const StateImageSlot& dst = store.slot(destination);
  bool valid = src.device_present && dst.device_present;
  if (source == destination) {
    valid = valid && src.state == StateImageState::active && src.source_bindings == 0 && !src.binding;
  } else {
    valid = valid && src.state == StateImageState::checkpoint && src.source_bindings > 0 &&
            dst.state == StateImageState::active && dst.binding;
  }
  if (!valid) throw std::logic_error("StateImage execution binding is invalid");
  return ExecutionSlots{src.device_slot, dst.device_slot};
}

bool is_releasable_with(const StateImageStore& store, const HostStatePool* pool, const StateImageHandle& h,
                        std::uint32_t n) {
  const StateImageSlot& s = store.slot(h);
  if (s.checkpoint_references < n) return false;
  if (s.checkpoint_references == n) {
    if (s.source_bindings != 0 || s.binding || !nothing_pending(s)) return false;
    if (s.host_present) {
      if (pool == nullptr) return false;
      pool->resolve(s.host);
    }
  }
  return true;
}

}  // namespace drelix::models::qwen3_5
