// StateImage bindings of a private continuation: the execution binding, the
// continuation-hidden views, the reset before a fresh start, the exact
// StateImage entitlement, fork settlement and the reference inventory the
// materialization paths consume.
#include <limits>
#include <stdexcept>

#include "models/qwen3_5/program/storage/context/sequence_storage.h"
#include "models/qwen3_5/program/storage/context/state_image_forks.h"

namespace drelix::models::qwen3_5 {
namespace {

bool host_only(const StateImageStore& store, const StateImageHandle& h) {
  return store.replica_state(h) == 2;
}

}  // namespace

ExecutionSlots SequenceStorage::active_state_binding(const PrivateContinuation& c) const {
  const StateImageStore* store = stores_.state_images;
  if (store == nullptr || !store->is_live(c.primary) || !store->is_live(c.execution)) {
    throw std::logic_error("sequence has no active StateImage binding");
  }
  return bind_execution(*store, c.primary, c.execution);
}

void SequenceStorage::bind_continuation_hidden(PrivateContinuation& c) const {
  c.execution_hidden = Tensor{};
  c.rewrite_hidden = Tensor{};
  const StateImageStore* store = stores_.state_images;
  if (store == nullptr || stores_.state_slots == nullptr) return;
  Tensor execution_hidden;
  Tensor rewrite_hidden;
  if (store->is_live(c.primary) && store->is_live(c.execution) && !host_only(*store, c.primary) &&
      !host_only(*store, c.execution)) {
    const StateImageHandle& source = c.fork_pending ? c.primary : c.execution;
    execution_hidden = stores_.state_slots->hidden_row(static_cast<std::int32_t>(store->device_slot(source)));
  }
  if (c.rewrite_present && store->is_live(c.rewrite) && !host_only(*store, c.rewrite)) {
    rewrite_hidden =
        stores_.state_slots->hidden_row(static_cast<std::int32_t>(store->device_slot(c.rewrite)));
  }
  c.execution_hidden = execution_hidden;
  c.rewrite_hidden = rewrite_hidden;
}

void SequenceStorage::reset_state_image(PrivateContinuation& c) {
  const StateImageStore* store = stores_.state_images;
  if (store == nullptr || !store->is_live(c.execution)) {
    throw std::logic_error("pre-reset StateImage reservation is missing");
  }
  if (c.fork_pending || !(c.primary == c.execution) ||
      store->slot(c.execution).state != StateImageState::active) {
    throw std::logic_error("StateImage reset requires a private mutable destination");
  }
  bind_continuation_hidden(c);
  if (device_.scratch != nullptr) device_.scratch->reset();
  for (const Tensor* scalar : {&device_.step_token, &device_.step_position, &device_.step_rope_delta,
                               &device_.mtp_prefill_position}) {
    if (scalar->data != 0) upload_device_scalar(device_.stream, *scalar, 0);
  }
  c.committed_frontier = 0;
  c.mtp_frontier = 0;
  c.dflash_frontier = 0;
}

void SequenceStorage::check_state_entitlement(PrivateContinuation& c, std::uint32_t entitled) {
  const std::uint32_t owned = owned_state_image_resources(c).state_images;
  if (entitled == 0 || entitled < owned)
    throw std::logic_error("sequence StateImage entitlement is inconsistent");
  if (entitled == owned) return;
  if (entitled != owned + 1 || c.reserved_destination_present) {
    throw std::logic_error("sequence StateImage reservation is not a single destination");
  }
  const std::optional<StateImageHandle> reserved = stores_.state_images->reserve_device_destination();
  if (!reserved) throw std::bad_alloc();
  c.reserved_destination = *reserved;
  c.reserved_destination_present = true;
  if (owned_state_image_resources(c).state_images != entitled) {
    throw std::logic_error("sequence StateImage entitlement did not materialize exactly");
  }
}

void SequenceStorage::settle_state_fork(PrivateContinuation& c) {
  if (!c.fork_pending) return;
  if (transaction_open())
    throw std::logic_error("StateImage Fork settlement overlaps a resource transaction");
  StateImageStore& store = *stores_.state_images;
  commit_fork(store, c.primary, c.execution);
  const StateImageHandle source = c.primary;
  const bool borrowed = c.fork_source == ForkSource::borrowed;
  c.primary = c.execution;
  c.fork_pending = false;
  c.fork_source = ForkSource::none;
  if (!borrowed && store.is_live(source) && store.checkpoint_references(source) == 0) {
    if (!store.release(source))
      throw std::logic_error("unreferenced StateImage fork source could not be released");
  }
  bind_continuation_hidden(c);
}

std::uint32_t SequenceStorage::references_state_image(const PrivateContinuation& c,
                                                      const StateImageHandle& h) const noexcept {
  std::uint32_t count = c.rewrite_present && c.rewrite == h ? 1 : 0;
  for (const LongAnchor& anchor : c.long_anchors) {
    if (anchor.image == h) ++count;
  }
  return count;
}

bool SequenceStorage::owns_state_image(const PrivateContinuation& c,
                                       const StateImageHandle& h) const noexcept {
  const StateImageStore* store = stores_.state_images;
  if (store == nullptr || !store->is_live(h)) return false;
  return store->slot(h).checkpoint_references == references_state_image(c, h);
}

StateImageHandle SequenceStorage::materialization_path_state(
    const PrivateContinuation& c, std::uint8_t path,
    const std::optional<SelectedCheckpoint>& selected) const {
  const StateImageStore* store = stores_.state_images;
  auto live = [&](const StateImageHandle& h) { return store != nullptr && store->is_live(h); };
  if (path == 1) {
    if (!c.endpoint_present || !live(c.primary))
      throw std::logic_error("private endpoint StateImage is stale");
    return c.primary;
  }
  if ((path == 2 || path == 3) && c.rewrite_present && live(c.rewrite)) return c.rewrite;
  if (path == 4) {
    if (!selected || selected->kind != 4) {
      throw std::logic_error("long-anchor materialization has no selected checkpoint");
    }
    for (const LongAnchor& anchor : c.long_anchors) {
      if (anchor.frontier == selected->frontier && anchor.ordinal == selected->ordinal) {
        if (live(anchor.image)) return anchor.image;
        break;
      }
    }
  }
  throw std::logic_error("materialization path has no selected StateImage");
}

std::uint32_t SequenceStorage::consume_state_references(const PrivateContinuation& c, std::uint8_t path,
                                                        bool consume_rewrite,
                                                        const std::optional<SelectedCheckpoint>& selected,
                                                        std::uint32_t target_frontier) const {
  const StateImageHandle s = materialization_path_state(c, path, selected);
  std::uint32_t count = 0;
  if ((path == 2 || path == 3) && consume_rewrite) {
    if (!c.rewrite_present || !(c.rewrite == s))
      throw std::logic_error("selected rewrite StateImage is unavailable");
    count = 1;
  } else if (path == 1 && consume_rewrite && c.rewrite_present && c.rewrite == s) {
    count = 1;
  }
  for (const LongAnchor& anchor : c.long_anchors) {
    if (anchor.frontier > target_frontier && anchor.image == s) {
      if (count == std::numeric_limits<std::uint32_t>::max()) {
        throw std::overflow_error("consumed StateImage reference inventory overflow");
      }
      ++count;
    }
  }
  if (stores_.state_images->checkpoint_references(s) < count) {
    throw std::logic_error("selected StateImage reference inventory is inconsistent");
  }
  return count;
}

bool SequenceStorage::materialization_state_source(const PrivateContinuation& c, std::uint8_t path,
                                                   bool consume_rewrite,
                                                   const std::optional<SelectedCheckpoint>& selected,
                                                   std::uint32_t target_frontier) const {
  const StateImageHandle s = materialization_path_state(c, path, selected);
  const std::uint32_t consumed =
      consume_state_references(c, path, consume_rewrite, selected, target_frontier);
  return stores_.state_images->checkpoint_references(s) != consumed;
}

bool SequenceStorage::can_reuse_rewrite_checkpoint(const PreparedPromptContents& prompt,
                                                   std::uint32_t target_frontier,
                                                   const PrivateContinuation& c, std::uint8_t path,
                                                   std::uint32_t frontier) const {
  const StateImageStore* store = stores_.state_images;
  if (!c.rewrite_checkpoint.rewrite || !c.rewrite_present || store == nullptr || !store->is_live(c.rewrite)) {
    return false;
  }
  const std::uint32_t rewrite_frontier = c.rewrite_checkpoint.frontier;
  if (!prompt_matches_resident_prefix(prompt, c.candidate_tokens, c.identity, rewrite_frontier)) return false;
  if (rewrite_frontier == target_frontier) return true;
  return (path == 2 || path == 3) && rewrite_frontier == frontier && target_frontier <= frontier;
}

}  // namespace drelix::models::qwen3_5
