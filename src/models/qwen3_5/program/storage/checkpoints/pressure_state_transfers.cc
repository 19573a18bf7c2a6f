/*
 * Decides which StateImage copies a retained private continuation can give up, then carries that
 * decision out in a transaction. Planning starts at the option builders, which try lists of action
 * kinds against check_pressure_state_actions and attach what survives to each possible checkpoint
 * drop; nothing in storage changes there. A transaction turns the chosen kinds into records,
 * releases duplicate Host copies, issues the Device-to-Host copies, and then either settles or
 * aborts. The records carry the progress between these steps (the open binding, the released
 * flag), while the image slots are looked up again and rechecked before a copy is given up.
 */
#include "models/qwen3_5/program/storage/checkpoints/pressure_state_transfers.h"

#include <algorithm>
#include <exception>
#include <new>
#include <stdexcept>

#include "models/qwen3_5/program/storage/checkpoints/checkpoint_drop.h"
#include "models/qwen3_5/program/storage/checkpoints/owner_kv_planes.h"
#include "models/qwen3_5/program/storage/checkpoints/pressure_kv_actions.h"
#include "models/qwen3_5/program/storage/checkpoints/state_image_checkpoints.h"
#include "models/qwen3_5/program/storage/context/pressure_state_actions.h"

namespace drelix::models::qwen3_5 {
namespace {

// No reader, open binding or pending copy touches the image. Giving up either copy depends on
// this, because a transfer in flight may still be using the slot.
bool settled(const StateImageSlot& s) {
  return s.source_bindings == 0 && !s.binding && !s.pending_device_present && !s.pending_host_present &&
         s.binding_id == 0;
}

// Gives the image's Device slot back; its Host copy holds the state.
void drop_device_copy(StateImageStore& images, const StateImageHandle& h) {
  StateImageSlot& s = images.slot(h);
  // Everything is tested before the first write, so a throw leaves the slot as it was. Without a
  // Host copy present, giving the Device slot back would lose the state.
  if (s.state != StateImageState::checkpoint || !s.device_present || !s.host_present || !settled(s))
    throw std::logic_error("pressure StateImage Device copy is no longer droppable");
  images.push_free_device_slot(s.device_slot);
  s.device_present = false;
}

}  // namespace

// Each kind is checked against storage as it stands now, not as the earlier kinds in the list
// would leave it. That is sound only because two actions may never name the same image, which the
// checks on triples and handles enforce.
std::optional<PressureStateEffect> check_pressure_state_actions(const SequenceStorage& storage,
                                                                const PrivateContinuation& c,
                                                                std::span<const std::uint8_t> kinds) {
  const StateImageStore* images = storage.stores().state_images;
  if (images == nullptr) return std::nullopt;
  PressureStateEffect out;
  std::vector<StateImageHandle> named;
  // One flag per image group: kinds 1-3 give index 0 and kinds 4-6 index 1, as in (5 - 1) / 3 = 1.
  // A list such as {1, 3} is refused because both fall in group 0.
  bool triples[2] = {false, false};
  for (const std::uint8_t kind : kinds) {
    // The range test has to come first: kind 7 would index element 2, past the end of the array.
    if (kind == 0 || kind > 6 || triples[(kind - 1) / 3]) return std::nullopt;
    triples[(kind - 1) / 3] = true;
    // Endpoint actions also need the endpoint present, no fork pending, and the primary equal to
    // the execution. Rewrite actions (4-6) skip this test.
    if (kind <= 3 && (!c.endpoint_present || c.fork_pending || !(c.primary == c.execution)))
      return std::nullopt;
    std::optional<StateImageHandle> h;
    // An action without a valid target is an ordinary "does not apply" answer here, so the
    // exception becomes an empty result. build_pressure_state_transfers lets the same exception
    // through.
    try {
      h = pressure_state_action_target(kind, &c, nullptr);
    } catch (const std::logic_error&) {
      return std::nullopt;
    }
    if (!h || !images->is_live(*h)) return std::nullopt;
    // Kinds from different groups can still resolve to one image. Acting on it twice would count
    // the same slot as released twice.
    for (const StateImageHandle& earlier : named) {
      if (earlier == *h) return std::nullopt;
    }
    named.push_back(*h);
    const StateImageSlot& s = images->slot(*h);
    if (s.state != StateImageState::checkpoint || !settled(s)) return std::nullopt;
    // The value 3 means Device and Host copies both exist, 1 means the Device copy alone.
    const std::uint8_t replicas = images->replica_state(*h);
    switch (pressure_state_operation(kind)) {
      case 1:
        // Giving up the Device copy affects every checkpoint that refers to the image, so the
        // continuation must own all the references. The Host release in the default case has no
        // such test, since the Device copy stays for the others.
        if (replicas != 3 || !storage.owns_state_image(c, *h)) return std::nullopt;
        ++out.released.state_images;
        break;
      case 2:
        if (replicas != 1 || !storage.owns_state_image(c, *h) || storage.stores().host_states == nullptr ||
            storage.stores().state_slots == nullptr) {
          return std::nullopt;
        }
        ++out.released.state_images;
        ++out.required.host_state_images;
        break;
      default:
        if (replicas != 3) return std::nullopt;
        ++out.released.host_state_images;
        break;
    }
  }
  // An empty list reaches this point with a zero effect, which callers must tell apart from the
  // empty optional that means refusal.
  return out;
}

// Only resolves handles and the kind range; copies, ownership and readers are not looked at, so
// the later steps recheck the slots themselves.
std::vector<PressureStateTransfer> build_pressure_state_transfers(const PrivateContinuation& c,
                                                                  std::span<const std::uint8_t> kinds) {
  std::vector<PressureStateTransfer> out;
  out.reserve(kinds.size());
  for (const std::uint8_t kind : kinds) {
    if (kind == 0 || kind > 6) throw std::logic_error("pressure StateImage action is invalid");
    const std::optional<StateImageHandle> h = pressure_state_action_target(kind, &c, nullptr);
    if (!h) throw std::logic_error("pressure StateImage action is invalid");
    out.push_back(PressureStateTransfer{kind, *h, std::nullopt, false});
  }
  return out;
}

// Records already marked released are skipped, so calling this again does not release a slot
// twice. If a later record throws, the earlier ones stay released and marked.
void release_pressure_state_duplicates(StateImageStore& images, std::span<PressureStateTransfer> records) {
  for (PressureStateTransfer& r : records) {
    if (pressure_state_operation(r.kind) != 3 || r.host_released) continue;
    HostStateSlots* pool = images.host_slots();
    if (!images.is_live(r.image) || pool == nullptr)
      throw std::logic_error("pressure Host State duplicate is no longer releasable");
    StateImageSlot& s = images.slot(r.image);
    // The pool release stands last in the condition so that it runs only once every other test has
    // passed.
    if (s.state != StateImageState::checkpoint || !s.device_present || !s.host_present || !settled(s) ||
        !pool->release(s.host)) {
      throw std::logic_error("pressure Host State duplicate is no longer releasable");
    }
    // The handle is cleared together with the flag, so the image no longer names a Host slot that
    // the pool may hand out again.
    s.host = HostStateHandle{};
    s.host_present = false;
    r.host_released = true;
  }
}

bool released_state_duplicates(std::span<const PressureStateTransfer> records) noexcept {
  for (const PressureStateTransfer& r : records)
    if (r.host_released) return true;
  return false;
}

void issue_pressure_state_moves(StateImageStore& images, HostStatePool* pool, const StateImageSlots& slots,
                                std::span<PressureStateTransfer> records, cudaStream_t stream) {
  for (PressureStateTransfer& r : records) {
    if (pressure_state_operation(r.kind) != 2) continue;
    if (r.binding) throw std::logic_error("pressure State transfer was prepared more than once");
    if (!images.is_live(r.image)) throw std::logic_error("pressure State transfer has no source");
    // The binding goes straight into its record, so if a later copy in the loop fails,
    // abort_pressure_state_transfers still finds this one.
    r.binding = begin_device_to_host(images, pool, slots, r.image, stream);
    if (!r.binding) throw std::bad_alloc();
  }
}

// Handles all three operations in one pass and counts only the moves. Records of kinds 4 and 2,
// for example, drop one Device copy, publish one Host copy and return 1.
std::uint32_t settle_pressure_state_actions(StateImageStore& images,
                                            std::span<PressureStateTransfer> records) noexcept {
  std::uint32_t moved = 0;
  try {
    for (PressureStateTransfer& r : records) {
      switch (pressure_state_operation(r.kind)) {
        case 1:
          drop_device_copy(images, r.image);
          break;
        case 2:
          if (!r.binding) throw std::logic_error("pressure State move was never issued");
          publish_binding(images, *r.binding, false);
          r.binding.reset();
          ++moved;
          break;
        default:
          // Normally released before the moves were issued; a record that was not is released now,
          // alone, through a span of one.
          if (!r.host_released) release_pressure_state_duplicates(images, std::span(&r, 1));
          break;
      }
    }
  } catch (...) {
    // The copies landed and other owners may already have changed.
    std::terminate();
  }
  return moved;
}

namespace {

// Every image of the continuation that can give up its Device slot, the
// rewrite checkpoint's first, then the endpoint's, each by the action its
// copies allow: the Device copy goes where a Host copy already holds the
// state (kinds 4 and 1), the image moves where it is on the Device alone
// (5 and 2).
std::vector<std::uint8_t> continuation_state_moves(const SequenceStorage& storage, const PrivateContinuation& c) {
  std::vector<std::uint8_t> moves;
  // For each image the plain drop is tried before the move, and the first kind accepted ends the
  // inner loop. A rewrite image with both copies and an endpoint on the Device alone give {4, 2},
  // if the other checks pass.
  for (const std::uint8_t first : {std::uint8_t{4}, std::uint8_t{1}}) {
    for (const std::uint8_t kind : {first, static_cast<std::uint8_t>(first + 1)}) {
      // The whole trial list is checked, not just the new kind, so an endpoint image that is also
      // the rewrite image is not taken twice. Working on a copy leaves the accepted list intact
      // when the trial fails.
      std::vector<std::uint8_t> with = moves;
      with.push_back(kind);
      if (!check_pressure_state_actions(storage, c, with)) continue;
      moves = std::move(with);
      break;
    }
  }
  return moves;
}

// Every Host copy of the continuation's images that may go while the
// Device copy stays, the rewrite checkpoint's first (kinds 6 and 3).
std::vector<std::uint8_t> continuation_state_releases(const SequenceStorage& storage,
                                                      const PrivateContinuation& c) {
  std::vector<std::uint8_t> releases;
  for (const std::uint8_t kind : {std::uint8_t{6}, std::uint8_t{3}}) {
    // As with the moves, the new kind is tried together with those already accepted; a refusal of
    // 6 does not stop 3 from being tried.
    std::vector<std::uint8_t> with = releases;
    with.push_back(kind);
    if (check_pressure_state_actions(storage, c, with)) releases = std::move(with);
  }
  return releases;
}

// The actions of `kinds` that still apply once `keys` are dropped, and
// their effect; empty when they no longer check.
std::vector<std::uint8_t> surviving_actions(const SequenceStorage& storage, const PrivateContinuation& c,
                                            std::span<const CheckpointKey> keys,
                                            std::span<const std::uint8_t> kinds,
                                            PressureStateEffect& effect) {
  std::vector<std::uint8_t> out;
  for (const std::uint8_t kind : kinds) {
    // An action must survive every dropped key. With actions {4, 2}, dropping the endpoint (key
    // kind 0) leaves {4}, and dropping the rewrite checkpoint leaves {2}.
    const bool survives = std::all_of(keys.begin(), keys.end(), [&](const CheckpointKey& k) {
      return state_action_survives_drop(kind, k);
    });
    if (survives) out.push_back(kind);
  }
  if (out.empty()) return out;
  // The effect of the full list no longer fits a shortened one, so it is worked out again for the
  // survivors. When nothing survives or the check fails, `effect` is left untouched.
  if (std::optional<PressureStateEffect> checked = check_pressure_state_actions(storage, c, out)) {
    effect = *checked;
    return out;
  }
  return {};
}

// Without a Host extent store the sizes keep their default values. With one, the Main KV store
// must exist, while the Backend store is optional.
HostKvPageBytes host_page_bytes(const SequenceStorage& storage) {
  const HostKvExtentStore* extents = storage.stores().host_kv_extents;
  HostKvPageBytes page_bytes;
  if (extents != nullptr) {
    page_bytes.main = pressure_host_page_bytes(*extents, storage.stores().main_kv->page_store());
    if (storage.stores().backend_kv != nullptr)
      page_bytes.backend = pressure_host_page_bytes(*extents, storage.stores().backend_kv->page_store());
  }
  return page_bytes;
}

// The drop of `keys` (the last one `key`), with the moves of what it keeps
// among `state_moves` and the Host releases among `state_releases`.
std::optional<ContinuationPressureOptions::Drop> drop_option(const SequenceStorage& storage,
                                                             const PrivateContinuation& c,
                                                             std::vector<CheckpointKey> keys,
                                                             const HostKvPageBytes& page_bytes,
                                                             std::span<const std::uint8_t> state_moves,
                                                             std::span<const std::uint8_t> state_releases) {
  const std::optional<CheckpointDropProjection> drop = project_checkpoint_drop(storage, c, keys, page_bytes);
  if (!drop) return std::nullopt;
  // Braced initializers are evaluated left to right, so keys.back() is copied before `keys` is
  // moved into the same object. From here on only d.keys may be read.
  ContinuationPressureOptions::Drop d{keys.back(), drop->freed, {}, {}, {}, std::move(keys)};
  // The move is bounded by the Main and Backend pages the drop keeps. Pages the drop frees would
  // otherwise be counted a second time as moved.
  d.kept_move = size_owner_kv_actions(
      storage, plan_owner_kv_moves(storage, c.bundle, {drop->main_pages_kept, drop->backend_pages_kept}));
  d.state_moves = surviving_actions(storage, c, d.keys, state_moves, d.state_effect);
  d.state_releases = surviving_actions(storage, c, d.keys, state_releases, d.state_release_effect);
  return d;
}

}  // namespace

ContinuationPressureOptions continuation_pressure_options(const SequenceStorage& storage,
                                                          const PrivateContinuation& c) {
  ContinuationPressureOptions out;
  out.state_moves = continuation_state_moves(storage, c);
  if (!out.state_moves.empty()) {
    // Dereferenced without a test because the same check has just accepted this very list and
    // storage has not changed in between.
    out.state_effect = *check_pressure_state_actions(storage, c, out.state_moves);
    if (storage.stores().host_states != nullptr)
      out.state_restore_bytes = storage.stores().host_states->layout().image_bytes;
  }
  out.state_releases = continuation_state_releases(storage, c);
  if (!out.state_releases.empty())
    out.state_release_effect = *check_pressure_state_actions(storage, c, out.state_releases);
  const HostKvPageBytes page_bytes = host_page_bytes(storage);
  const ContinuationSummary summary = storage.summarize_continuation(c);
  std::vector<CheckpointKey> keys;
  for_each_checkpoint(summary, [&](const CheckpointSummary& checkpoint) { keys.push_back(checkpoint.key); });
  for (const CheckpointKey& key : keys) {
    // Each checkpoint is projected as a drop on its own, and one that cannot be projected is
    // simply left out of the options.
    if (std::optional<ContinuationPressureOptions::Drop> d =
            drop_option(storage, c, {key}, page_bytes, out.state_moves, out.state_releases))
      out.drops.push_back(std::move(*d));
  }
  return out;
}

std::optional<ContinuationPressureOptions::Drop> continuation_drop_option(const SequenceStorage& storage,
                                                                          const PrivateContinuation& c,
                                                                          std::span<const CheckpointKey> taken,
                                                                          const CheckpointKey& key) {
  if (std::find(taken.begin(), taken.end(), key) != taken.end()) return std::nullopt;
  std::vector<CheckpointKey> keys(taken.begin(), taken.end());
  // The new key must be last, since drop_option reports the last one as the key this option adds.
  keys.push_back(key);
  // The state lists are built again from storage on each call, so the option reflects the
  // continuation as it stands now rather than an earlier set of options.
  return drop_option(storage, c, std::move(keys), host_page_bytes(storage),
                     continuation_state_moves(storage, c), continuation_state_releases(storage, c));
}

// Counts copies, not actions: {5, 2} gives 2 and {4, 2} gives 1, because kind 4 finds its Host
// copy already there.
std::uint32_t pressure_state_copies(std::span<const std::uint8_t> kinds) noexcept {
  return static_cast<std::uint32_t>(std::count_if(
      kinds.begin(), kinds.end(), [](std::uint8_t k) { return pressure_state_operation(k) == 2; }));
}

bool pressure_state_leaves_host_only(std::span<const std::uint8_t> kinds, bool rewrite) noexcept {
  // The two kinds that remove the Device copy are `first` and `first + 1`. For {5, 3} the rewrite
  // answer is true (5 is 4 + 1), but the endpoint answer is false, since 3 keeps the Device copy.
  const std::uint8_t first = rewrite ? 4 : 1;
  return std::find(kinds.begin(), kinds.end(), first) != kinds.end() ||
         std::find(kinds.begin(), kinds.end(), first + 1) != kinds.end();
}

// Only open copies are undone. A Host copy already released by kinds 3/6 stays released, and the
// state remains on the Device. Clearing the binding makes a second call do nothing.
void abort_pressure_state_transfers(StateImageStore& images, std::span<PressureStateTransfer> records) noexcept {
  for (PressureStateTransfer& r : records) {
    if (r.binding) images.release_binding(*r.binding);
    r.binding.reset();
  }
}

}  // namespace drelix::models::qwen3_5
