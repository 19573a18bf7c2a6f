/*
 * Turns a resource shortfall into the pressure options of one owner and checks such options again
 * before they are used. A collect function splits the shortfall into goals, a builder tries each
 * goal over a copy of the base option's actions, and duplicates are filtered out. Drops and
 * actions are accounted apart: a private builder returns actions without the base's drops, and
 * composition joins the two, so drop_freed and drop_required must stay exact for a later step to
 * subtract them again. Owner keys are folded step by step alongside the action lists, so a change
 * to one needs the matching change to the other. The functions read storage and return new
 * targets; the validators rebuild what an option relies on from current storage.
 */
#include "models/qwen3_5/program/planning/pressure_owner_targets.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "models/qwen3_5/program/state_image_store.h"
#include "models/qwen3_5/program/storage/checkpoints/checkpoint_drop_list.h"
#include "models/qwen3_5/program/storage/checkpoints/pressure_kv_projection.h"
#include "models/qwen3_5/program/storage/checkpoints/pressure_state_transfers.h"
#include "models/qwen3_5/program/storage/context/pressure_state_actions.h"
#include "runtime/planning/context_transfers.h"
#include "runtime/planning/saturating.h"

namespace drelix::models::qwen3_5 {
namespace {

using Target = runtime::PressureOwnerTarget;

// The shared path starts from kSharedStart and multiplies by kPrivateStart, while the private path
// starts from kPrivateStart and multiplies by kPrime. base_key and the builders that extend its
// result have to use the same pair for an owner kind, or an extended key stops being a
// continuation of the base's key.
constexpr std::uint64_t kPrivateStart = 0x14650fb0739d0383ull;
constexpr std::uint64_t kSharedStart = 0x100000001b3ull;
constexpr std::uint64_t kPrime = 0x100000001b3ull;
constexpr std::uint64_t kIsolatedPrivate = 0x5052495641544550ull;  // PRIVATEP
constexpr std::uint64_t kIsolatedShared = 0x5348415245445052ull;   // SHAREDPR
constexpr std::uint64_t kCombined = 0x434f4d42494e4544ull;         // COMBINED

// Each field is xored in and then multiplied, so the result depends on field order and on the
// order in which actions are folded. The tag goes first so that the same page range on the Main
// and Backend planes gives different keys.
std::uint64_t fold_kv(std::uint64_t h, std::uint64_t tag, const PressureKvAction& a, std::uint64_t m) {
  h = (h ^ tag) * m;
  h = (h ^ a.first_page) * m;
  h = (h ^ a.page_count) * m;
  return (h ^ static_cast<std::uint64_t>(a.kind)) * m;
}

// The running key of an option built from `base`: the base's actions
// folded from the owner kind's start.
std::uint64_t base_key(const Target* base, bool shared) {
  // The multiplier must match the one the builders use for later actions: kPrivateStart for a
  // shared owner, kPrime for a private one.
  const std::uint64_t m = shared ? kPrivateStart : kPrime;
  std::uint64_t h = shared ? kSharedStart : kPrivateStart;
  if (base == nullptr) return h;
  // The key is refolded from the action lists and not taken from base->owner_key, because that key
  // may already have the base's drops mixed in. The drops come back when the caller composes the
  // result.
  for (const std::uint8_t k : base->state_actions) h = (h ^ k) * m;
  for (const PressureKvAction& a : base->main_kv_actions)
    h = fold_kv(h, shared ? kSharedMainPlaneTag : kMainPlaneTag, a, m);
  for (const PressureKvAction& a : base->backend_kv_actions)
    h = fold_kv(h, shared ? kSharedBackendPlaneTag : kBackendPlaneTag, a, m);
  return h;
}

// Builders compare this count before and after their work to learn whether they added something.
// Drops are left out on purpose, since they are not added there.
std::size_t action_count(const Target& t) {
  return t.state_actions.size() + t.main_kv_actions.size() + t.backend_kv_actions.size();
}

bool has_kv_actions(const Target& t) { return !t.main_kv_actions.empty() || !t.backend_kv_actions.empty(); }

// Goals that coincide would build the same option twice, so equal ones are merged. The first
// occurrence keeps its place, which fixes the order in which options are offered.
void add_goal(std::vector<ContextResources>& goals, const ContextResources& goal) {
  if (std::find(goals.begin(), goals.end(), goal) == goals.end()) goals.push_back(goal);
}

// Each short KV class gives two goals, one of the exact size and one unbounded. A need of 5 Main
// pages yields a goal of 5 and a goal of UINT32_MAX, the second asking for as much as the
// projection can give. The brace order is lanes, StateImages, Main pages, Backend pages, Host
// StateImages, Host KV bytes.
void add_kv_goals(std::vector<ContextResources>& goals, const ContextResources& need) {
  if (need.main_kv_pages != 0) {
    add_goal(goals, {0, 0, need.main_kv_pages, 0, 0, 0});
    add_goal(goals, {0, 0, UINT32_MAX, 0, 0, 0});
  }
  if (need.backend_kv_pages != 0) {
    add_goal(goals, {0, 0, 0, need.backend_kv_pages, 0, 0});
    add_goal(goals, {0, 0, 0, UINT32_MAX, 0, 0});
  }
  if (need.host_kv_bytes != 0) {
    add_goal(goals, {0, 0, 0, 0, 0, need.host_kv_bytes});
    add_goal(goals, {0, 0, 0, 0, 0, UINT64_MAX});
  }
}

// The option under construction from `base` (or empty): its actions and
// transfers, what they free and need without the base's drops.
Target start_from(const Target* base, bool shared) {
  // checkpoint_drops, drop_freed and drop_required stay at their defaults, so the result is an
  // action-only target that compose_pressure_targets accepts.
  Target t;
  t.shared_owner = shared ? 1 : 0;
  if (base != nullptr) {
    t.state_actions = base->state_actions;
    t.main_kv_actions = base->main_kv_actions;
    t.backend_kv_actions = base->backend_kv_actions;
    // The transfers can be copied whole because projecting a drop adds none; they belong to the
    // actions.
    t.transfers = base->transfers;
    // If the base freed 14 Main pages, 10 of them through its drops, the work starts from 4.
    // Starting from 14 would count the drops twice once the target is composed with them again.
    t.freed = subtract_context_resources(base->freed, base->drop_freed);
    t.required = subtract_context_resources(base->required, base->drop_required);
  }
  t.owner_key = base_key(base, shared);
  return t;
}

// The projection receives the actions already on this plane, so new ones are chosen beside them.
const std::vector<PressureKvAction>& plane_actions(const Target& t, ContextResourceClass plane) {
  return plane == ContextResourceClass::BackendKv ? t.backend_kv_actions : t.main_kv_actions;
}

// Projects the KV pressure of one plane of an owner into `t`: the actions
// beside those `t` already holds on the plane, what they free and need,
// their transfers, and the key extended by each (multiplier `m`).
void project_owner_kv(const SequenceStorage& storage, Target& t, const KvAddressSpaceTable& table,
                      const KvAddressSpaceHandle& space, std::optional<std::uint32_t> retained,
                      std::uint32_t device_pages, ContextResourceClass plane, std::uint64_t tag,
                      std::uint64_t m, std::uint64_t& host_bytes, std::uint32_t& released,
                      const std::optional<KvSourceProtection>& source) {
  // host_bytes goes in as the Host bytes still wanted and comes out as what this plane left
  // uncovered; released is added to. Callers can therefore run the planes one after another over
  // the same Host shortfall.
  const SequenceStorageStores& stores = storage.stores();
  // Moves to Host need both the arena and the extent table; with either absent the projection is
  // told that moves are unavailable.
  const bool host_moves = stores.host_kv_arena != nullptr && stores.host_kv_extents != nullptr;
  const KvPressureProjection p = project_kv_pressure(
      table, stores.host_kv_extents, host_moves, space,
      KvPressureRequest{retained, device_pages, host_bytes, plane}, plane_actions(t, plane), source);
  host_bytes = p.host_bytes_still_needed;
  t.freed.host_kv_bytes = runtime::saturating_add(t.freed.host_kv_bytes, p.host_bytes_released);
  t.required.host_kv_bytes = runtime::saturating_add(t.required.host_kv_bytes, p.host_bytes_required);
  released = runtime::saturating_add_u32(released, p.device_pages_released);
  t.transfers.insert(t.transfers.end(), p.transfers.begin(), p.transfers.end());
  std::vector<PressureKvAction>& list =
      plane == ContextResourceClass::BackendKv ? t.backend_kv_actions : t.main_kv_actions;
  for (const PressureKvAction& a : p.actions) {
    // The key is folded in the same loop that appends the action, which keeps key and list in
    // step.
    t.owner_key = fold_kv(t.owner_key, tag, a, m);
    list.push_back(a);
  }
}

// An empty result means that no drop limits the plane, which differs from a limit of zero pages.
std::optional<std::uint32_t> retained_pages(const std::optional<RetainedKvExtent>& r, bool backend) {
  if (!r) return std::nullopt;
  return backend ? r->backend_kv_pages : r->main_kv_pages;
}

const StateImageStore* images_of(const SequenceStorage& storage) { return storage.stores().state_images; }

// An image qualifies while it is live, in the checkpoint state and without source bindings.
// Liveness is tested first, so the slot of a dead handle is not read.
bool settled_checkpoint(const StateImageStore& images, const StateImageHandle& h) {
  return images.is_live(h) && images.slot(h).state == StateImageState::checkpoint &&
         images.slot(h).source_bindings == 0;
}

}  // namespace

// The whole release of a private continuation. Its key is a constant, so it tells this choice from
// other choices on the same owner but does not tell two owners apart.
Target make_private_pressure_owner(const SequenceStorage& storage, const PrivateContinuation& c) {
  Target t;
  t.owner_key = kWholePrivateOwnerKey;
  t.freed = storage.sequence_owner_resources(c);
  const ContinuationSummary s = storage.summarize_continuation(c);
  // A summary with fewer or more long anchors than the continuation would give a wrong inventory,
  // so this is treated as a broken invariant and throws instead of returning a partial target.
  if (s.long_anchors.size() != c.long_anchors.size() || !c.bundle.present)
    throw std::logic_error("eviction owner checkpoint inventory is incomplete");
  // Three long anchors with a rewrite checkpoint and an endpoint count as 5. The sum is made in 64
  // bits and clamped before it is narrowed.
  const std::uint64_t n = std::uint64_t{s.long_anchors.size()} + (s.rewrite ? 1 : 0) + (s.endpoint ? 1 : 0);
  t.checkpoint_inventory = static_cast<std::uint32_t>(std::min<std::uint64_t>(n, 0xFFFFFFFFu));
  t.whole_owner = 1;
  return t;
}

// A shared prefix has one checkpoint, hence the fixed inventory of 1.
Target make_shared_pressure_owner(const SequenceStorage& storage, const SharedPrefix& s) {
  Target t;
  t.owner_key = kWholeSharedOwnerKey;
  t.freed = storage.shared_owner_resources(s);
  t.checkpoint_inventory = 1;
  t.whole_owner = 1;
  t.shared_owner = 1;
  return t;
}

// Builds the goals tried for a private owner: the full need first, then each short class alone, so
// that an owner unable to serve the mix can still offer a part. An all-zero need gives no goals,
// which leaves the collector with drop variants alone.
std::vector<ContextResources> private_pressure_goals(const ContextResources& need) {
  std::vector<ContextResources> goals;
  // This is a starting capacity and not a limit: with all classes except lanes short, the list can
  // hold nine goals.
  goals.reserve(8);
  if (!(need == ContextResources{})) add_goal(goals, need);
  if (need.state_images != 0) add_goal(goals, {0, need.state_images, 0, 0, 0, 0});
  if (need.host_state_images != 0) add_goal(goals, {0, 0, 0, 0, need.host_state_images, 0});
  add_kv_goals(goals, need);
  return goals;
}

// The shared counterpart adds a goal with the Device classes alone. With a need of one StateImage
// and one Host StateImage and an image held in both places, the full need picks kind 9, while the
// Device goal picks kind 7, so both choices are offered.
std::vector<ContextResources> shared_pressure_goals(const ContextResources& need) {
  std::vector<ContextResources> goals;
  goals.reserve(8);
  if (!(need == ContextResources{})) add_goal(goals, need);
  if (need.lanes != 0 || need.state_images != 0 || need.main_kv_pages != 0 || need.backend_kv_pages != 0)
    add_goal(goals, {need.lanes, need.state_images, need.main_kv_pages, need.backend_kv_pages, 0, 0});
  // The count is 1 whatever the need, because the prefix has a single checkpoint image to give.
  if (need.state_images != 0) add_goal(goals, {0, 1, 0, 0, 0, 0});
  if (need.host_state_images != 0) add_goal(goals, {0, 0, 0, 0, 1, 0});
  add_kv_goals(goals, need);
  return goals;
}

// Adds at most one state action for one image to the target and returns whether it did. The
// refusals come before the first change, so on false the target is as it was.
bool choose_private_state_action(const SequenceStorage& storage, Target& t,
                                 const ContextResources& base_freed, const ContextResources& base_required,
                                 const ContextResources& requested, std::span<const CheckpointKey> drops,
                                 std::span<const StateImageHandle> excluded,
                                 const PressureSourceGuard* source, const PrivateContinuation& c,
                                 bool rewrite, const StateImageHandle& image) {
  // Kinds 4 to 6 act on the rewrite image and 1 to 3 on the primary one. Within each triple the
  // order is give up the Device copy, move to Host, release the Host copy.
  const std::uint8_t first = rewrite ? 4 : 1;
  const bool drop_conflict = std::any_of(drops.begin(), drops.end(), [&](const CheckpointKey& d) {
    return d.kind == 0 || (rewrite && (d.kind == 1 || d.kind == 2));
  });
  // An image takes at most one action, so a base that already holds one of this triple blocks a
  // second.
  const bool action_conflict = std::any_of(t.state_actions.begin(), t.state_actions.end(),
                                           [&](std::uint8_t k) { return k >= first && k < first + 3; });
  // The goal is the shortfall left after the base, so the base's own amounts are taken out and
  // what this build has added so far is kept. The second image therefore sees the effect of the
  // first: with one StateImage wanted, a rewrite action that frees it leaves nothing for the
  // primary.
  const ContextResources own_required = subtract_context_resources(t.required, base_required);
  const ContextResources own_freed = subtract_context_resources(t.freed, base_freed);
  const ContextResources still = resource_shortfall(saturating_sum(requested, own_required), own_freed);
  if ((still.state_images == 0 && still.host_state_images == 0) || drop_conflict || action_conflict)
    return false;
  const StateImageStore* images = images_of(storage);
  if (images == nullptr || !settled_checkpoint(*images, image) ||
      std::find(excluded.begin(), excluded.end(), image) != excluded.end())
    return false;
  const std::uint8_t r = images->replica_state(image);
  std::uint8_t kind = 0;
  // Replica state 3 means copies on both Device and Host, 1 a Device copy alone. Host need is
  // served first. If the rewrite image has just chosen a move, that move's Host slot counts as
  // need, and a primary image in state 3 then releases its Host copy (kind 3) to make room.
  if (still.host_state_images != 0 && r == 3) {
    kind = first + 2;
    t.freed.host_state_images = runtime::saturating_add_u32(t.freed.host_state_images, 1);
  } else {
    // The remaining choices take the image off the Device, which must not happen to the image the
    // candidate is about to read. Releasing a Host copy leaves the Device copy in place and so is
    // not held to this.
    if (source != nullptr && source->state && *source->state == image) return false;
    // A Device slot is offered as freed only if this continuation owns the image.
    const bool owns = storage.owns_state_image(c, image);
    if (owns && still.state_images != 0 && r == 3) {
      kind = first;
    } else if (owns && still.state_images != 0 && r == 1 && storage.stores().host_states != nullptr &&
               storage.stores().state_slots != nullptr) {
      kind = first + 1;
      t.required.host_state_images = runtime::saturating_add_u32(t.required.host_state_images, 1);
      const ContextTransfer copy = make_state_transfer_work(storage.stores().state_slots->host_layout_,
                                                            TransferDirection::DeviceToHost, false);
      if (copy.amount != 0) t.transfers.push_back(copy);
    } else {
      return false;
    }
    // Both Device choices free one slot; the Host release does not reach this line.
    t.freed.state_images = runtime::saturating_add_u32(t.freed.state_images, 1);
  }
  t.state_actions.push_back(kind);
  t.owner_key = (t.owner_key ^ kind) * kPrime;
  return true;
}

// Strips the drops from an option and keys what is left from its actions alone, so that it can be
// joined to a larger drop. This key has its own start values and uses kPrime and the private plane
// tags for both owner kinds; it is not the key base_key would give.
Target isolate_pressure_target(const Target& o) {
  Target t;
  t.state_actions = o.state_actions;
  t.main_kv_actions = o.main_kv_actions;
  t.backend_kv_actions = o.backend_kv_actions;
  t.transfers = o.transfers;
  t.freed = subtract_context_resources(o.freed, o.drop_freed);
  t.required = subtract_context_resources(o.required, o.drop_required);
  t.shared_owner = o.shared_owner;
  std::uint64_t h = o.shared_owner != 0 ? kIsolatedShared : kIsolatedPrivate;
  for (const std::uint8_t k : t.state_actions) h = (h ^ k) * kPrime;
  for (const PressureKvAction& a : t.main_kv_actions) h = fold_kv(h, kMainPlaneTag, a, kPrime);
  for (const PressureKvAction& a : t.backend_kv_actions) h = fold_kv(h, kBackendPlaneTag, a, kPrime);
  // Zero is kept out of use as a key, because the validators reject it.
  t.owner_key = h == 0 ? 1 : h;
  return t;
}

// Joins a drops-only target with an actions-only target. Other mixes throw, since adding their
// amounts would count something twice or lose a list.
Target compose_pressure_targets(const Target& c, const Target& i) {
  if (c.checkpoint_drops.empty() || !c.state_actions.empty() || has_kv_actions(c) ||
      !i.checkpoint_drops.empty() || c.whole_owner != 0 || i.whole_owner != 0 ||
      c.shared_owner != i.shared_owner)
    throw std::logic_error("pressure owner target composition is structurally invalid");
  // Starting from the drop side keeps its drop list, inventory, drop_freed and drop_required. With
  // drops freeing 10 pages and actions freeing 4, the result frees 14 and still records 10 as the
  // drops' share, which is what start_from and isolate_pressure_target subtract later.
  Target t = c;
  t.state_actions = i.state_actions;
  t.main_kv_actions = i.main_kv_actions;
  t.backend_kv_actions = i.backend_kv_actions;
  t.freed = add_context_resources(c.freed, i.freed);
  t.required = add_context_resources(c.required, i.required);
  t.transfers.insert(t.transfers.end(), i.transfers.begin(), i.transfers.end());
  // The mix is not symmetric, so the drop key and the action key cannot trade places.
  std::uint64_t a = c.owner_key ^ kCombined;
  a = a ^ ((a << 6) + (a >> 2) + i.owner_key + 0x9e3779b97f4a7c15ull);
  t.owner_key = a == 0 ? 1 : a;
  return t;
}

// An option equal to the base would be a step that changes nothing, so it is skipped along with
// repeats.
void add_pressure_option(const Target* base, std::vector<Target>& list, Target option) {
  if (base != nullptr && option == *base) return;
  if (std::find(list.begin(), list.end(), option) != list.end()) return;
  list.push_back(std::move(option));
}

// Projects a list of drops with no other actions. The last key is the new drop and those before it
// count as already taken, so the order of the list matters for the amounts.
std::optional<Target> project_private_pressure_action(const SequenceStorage& storage,
                                                      const PrivateContinuation& c,
                                                      std::span<const CheckpointKey> drops) {
  if (drops.empty()) return std::nullopt;
  const std::optional<ContinuationPressureOptions::Drop> drop =
      continuation_drop_option(storage, c, drops.first(drops.size() - 1), drops.back());
  if (!drop) return std::nullopt;
  const std::optional<std::vector<CheckpointKey>> sorted = sorted_drop_list(drop->keys);
  if (!sorted) return std::nullopt;
  Target t;
  // The list comes from the returned record, not from the argument; validation later compares
  // against this same form.
  t.checkpoint_drops = drop->keys;
  t.freed = drop->freed;
  // All that is freed here comes from drops, so both fields hold the same amount and removing the
  // drops leaves zero.
  t.drop_freed = drop->freed;
  t.checkpoint_inventory = static_cast<std::uint32_t>(drop->keys.size());
  // The fingerprint is taken over the sorted keys, so the same set dropped in another order gets
  // the same key, while checkpoint_drops keeps the order taken.
  t.owner_key = drop_list_fingerprint(*sorted);
  return t;
}

// Offers the base with one more checkpoint dropped. The base's actions are carried over unchanged
// or the variant is left out; they are not trimmed to fit.
void add_checkpoint_drop_variants(const SequenceStorage& storage, const CheckpointKey& drop,
                                  std::span<const CheckpointKey> taken, const Target* base,
                                  const PrivateContinuation& c, const ContinuationSummary& summary,
                                  std::vector<Target>& list) {
  if (std::find(taken.begin(), taken.end(), drop) != taken.end()) return;
  std::vector<CheckpointKey> drops;
  if (base != nullptr) drops = base->checkpoint_drops;
  drops.push_back(drop);
  const std::optional<Target> dropped = project_private_pressure_action(storage, c, drops);
  if (!dropped) return;
  if (base == nullptr || (base->state_actions.empty() && !has_kv_actions(*base))) {
    add_pressure_option(base, list, *dropped);
    return;
  }
  const Target isolated = isolate_pressure_target(*base);
  const auto holds = [&](std::uint8_t lo) {
    return std::any_of(isolated.state_actions.begin(), isolated.state_actions.end(),
                       [&](std::uint8_t k) { return k >= lo && k < lo + 3; });
  };
  // A state action on an image whose checkpoint the new drop removes would no longer have its
  // target: kind 0 goes with the primary actions, kinds 1 and 2 with the rewrite actions.
  if (drop.kind == 0 && holds(1)) return;
  if ((drop.kind == 1 || drop.kind == 2) && holds(4)) return;
  // The extents the remaining checkpoints still need after the larger drop; the carried KV actions
  // have to lie within them.
  const std::optional<RetainedKvExtent> kept =
      summarize_owner_pressure_actions(summary, dropped->checkpoint_drops);
  if (!kept) return;
  const auto within = [](const std::vector<PressureKvAction>& actions, std::uint32_t limit) {
    return std::all_of(actions.begin(), actions.end(), [&](const PressureKvAction& a) {
      // The sum is made in 64 bits so that it cannot wrap. An action on pages 8 to 11 ends at 12
      // and fits a limit of 12, but not one of 11.
      return std::uint64_t{a.first_page} + a.page_count <= limit;
    });
  };
  if (!within(isolated.main_kv_actions, kept->main_kv_pages) ||
      !within(isolated.backend_kv_actions, kept->backend_kv_pages))
    return;
  add_pressure_option(base, list, compose_pressure_targets(*dropped, isolated));
}

// Extends the base's actions toward one goal and returns the result without the base's drops, even
// when drops are given; those serve to detect conflicts, and the caller composes them back in. The
// state images go first, then Main, then Backend.
std::optional<Target> build_private_owner_target(
    const SequenceStorage& storage, const PrivateContinuation& c, const ContextResources& goal,
    const PressureSourceGuard* source, const std::optional<RetainedKvExtent>& retained,
    std::span<const CheckpointKey> drops, std::span<const StateImageHandle> chosen, const Target* base) {
  // No lesser action frees a lane, so a goal that asks for one gets no option here. When lanes are
  // short, the full need is refused and the single-class goals still run.
  if (!c.bundle.present || goal.lanes != 0 || (base != nullptr && base->whole_owner != 0))
    return std::nullopt;
  Target t = start_from(base, false);
  const std::size_t before = action_count(t);
  // Taken before the first action is added, as the baseline that choose_private_state_action
  // subtracts.
  const ContextResources base_freed = t.freed;
  const ContextResources base_required = t.required;
  if (c.rewrite_present && c.rewrite_checkpoint.rewrite)
    choose_private_state_action(storage, t, base_freed, base_required, goal, drops, chosen, source, c, true,
                                c.rewrite);
  choose_private_state_action(storage, t, base_freed, base_required, goal, drops, chosen, source, c, false,
                              c.primary);
  const SequenceStorageStores& stores = storage.stores();
  // One Host byte count runs through both planes: if Main leaves 40 of 100 bytes uncovered,
  // Backend is asked for 40.
  std::uint64_t host_bytes = goal.host_kv_bytes;
  std::uint32_t main_released = 0;
  std::uint32_t backend_released = 0;
  if (stores.main_kv != nullptr)
    project_owner_kv(storage, t, *stores.main_kv, c.bundle.main, retained_pages(retained, false),
                     goal.main_kv_pages, ContextResourceClass::MainKv, kMainPlaneTag, kPrime, host_bytes,
                     main_released, source != nullptr ? source->main : std::nullopt);
  if (c.bundle.has_backend && stores.backend_kv != nullptr)
    project_owner_kv(storage, t, *stores.backend_kv, c.bundle.backend, retained_pages(retained, true),
                     goal.backend_kv_pages, ContextResourceClass::BackendKv, kBackendPlaneTag, kPrime,
                     host_bytes, backend_released, source != nullptr ? source->backend : std::nullopt);
  t.freed.main_kv_pages = runtime::saturating_add_u32(t.freed.main_kv_pages, main_released);
  t.freed.backend_kv_pages = runtime::saturating_add_u32(t.freed.backend_kv_pages, backend_released);
  // The base's own actions do not count as a result; without this test a goal nobody can serve
  // would return the base again.
  if (action_count(t) == before) return std::nullopt;
  if (t.owner_key == 0) t.owner_key = 1;
  return t;
}

// A pinned prefix offers nothing. Unlike the private builder there are no drops to leave out, so
// the returned target is complete.
std::optional<Target> build_shared_owner_target(const SequenceStorage& storage, const SharedPrefix& s,
                                                const ContextResources& goal,
                                                const PressureSourceGuard* source, const Target* base) {
  if (!s.bundle.present || s.pin_count != 0 || goal.lanes != 0 ||
      (base != nullptr && (base->whole_owner != 0 || base->shared_owner == 0)))
    return std::nullopt;
  Target t = start_from(base, true);
  const std::size_t before = action_count(t);
  const StateImageStore* images = images_of(storage);
  // A shared owner takes one image action at most, so a base that already has one goes straight on
  // to KV.
  if (t.state_actions.empty() && (goal.state_images != 0 || goal.host_state_images != 0) &&
      images != nullptr && settled_checkpoint(*images, s.checkpoint)) {
    const std::uint8_t r = images->replica_state(s.checkpoint);
    const bool guarded = source != nullptr && source->state && *source->state == s.checkpoint;
    std::uint8_t kind = 0;
    if (goal.host_state_images != 0 && r == 3) {
      kind = 9;
      t.freed.host_state_images = runtime::saturating_add_u32(t.freed.host_state_images, 1);
    } else if (!guarded && images->checkpoint_references(s.checkpoint) == 1 && goal.state_images != 0) {
      if (r == 3) {
        kind = 7;
      } else if (r == 1 && storage.stores().host_states != nullptr &&
                 storage.stores().state_slots != nullptr) {
        kind = 8;
        t.required.host_state_images = runtime::saturating_add_u32(t.required.host_state_images, 1);
        t.transfers.push_back(make_state_transfer_work(storage.stores().state_slots->host_layout_,
                                                       TransferDirection::DeviceToHost, false));
      }
      // A plain assignment is enough: this branch runs when no image action was held, and the
      // prefix has one image.
      if (kind != 0) t.freed.state_images = 1;
    }
    if (kind != 0) {
      t.state_actions.push_back(kind);
      // The multiplier is the shared one from base_key, not kPrime.
      t.owner_key = (t.owner_key ^ kind) * kPrivateStart;
    }
  }
  const SequenceStorageStores& stores = storage.stores();
  std::uint64_t host_bytes = goal.host_kv_bytes;
  std::uint32_t main_released = 0;
  std::uint32_t backend_released = 0;
  if (stores.main_kv != nullptr)
    project_owner_kv(storage, t, *stores.main_kv, s.bundle.main, std::nullopt, goal.main_kv_pages,
                     ContextResourceClass::MainKv, kSharedMainPlaneTag, kPrivateStart, host_bytes,
                     main_released, source != nullptr ? source->main : std::nullopt);
  if (s.bundle.has_backend && stores.backend_kv != nullptr)
    project_owner_kv(storage, t, *stores.backend_kv, s.bundle.backend, std::nullopt, goal.backend_kv_pages,
                     ContextResourceClass::BackendKv, kSharedBackendPlaneTag, kPrivateStart, host_bytes,
                     backend_released, source != nullptr ? source->backend : std::nullopt);
  t.freed.main_kv_pages = runtime::saturating_add_u32(t.freed.main_kv_pages, main_released);
  t.freed.backend_kv_pages = runtime::saturating_add_u32(t.freed.backend_kv_pages, backend_released);
  if (action_count(t) == before) return std::nullopt;
  if (t.owner_key == 0) t.owner_key = 1;
  return t;
}

// Lists the successors of a private base: first the variants with one more drop, in the order
// endpoint, rewrite, long anchors, then the base extended by actions for each goal.
std::vector<Target> collect_private_pressure_targets(const SequenceStorage& storage,
                                                     const PrivateContinuation& c,
                                                     const ContextResources& need,
                                                     const PressureSourceGuard* source, const Target* base) {
  std::vector<Target> out;
  if (!c.bundle.present || (base != nullptr && base->whole_owner != 0)) return out;
  const ContinuationSummary summary = storage.summarize_continuation(c);
  const std::vector<CheckpointKey> drops =
      base != nullptr ? base->checkpoint_drops : std::vector<CheckpointKey>{};
  const auto variant = [&](const CheckpointSummary& k) {
    add_checkpoint_drop_variants(storage, k.key, drops, base, c, summary, out);
  };
  if (summary.endpoint) variant(*summary.endpoint);
  if (summary.rewrite) variant(*summary.rewrite);
  for (const CheckpointSummary& a : summary.long_anchors) variant(a);
  std::optional<RetainedKvExtent> retained;
  std::optional<Target> dropped;
  if (!drops.empty()) {
    // With drops in the base, further KV actions may only touch what the kept checkpoints retain.
    // If that extent cannot be found, the drop variants gathered so far are still returned.
    retained = summarize_owner_pressure_actions(summary, drops);
    if (!retained) return out;
    dropped = project_private_pressure_action(storage, c, drops);
  }
  std::vector<StateImageHandle> chosen;
  for (const ContextResources& goal : private_pressure_goals(need)) {
    std::optional<Target> t =
        build_private_owner_target(storage, c, goal, source, retained, drops, chosen, base);
    if (!t) continue;
    if (!drops.empty()) {
      if (!dropped) continue;
      // The builder left the drops out, so they are joined back here. Without this step the option
      // would lose the base's drops and understate what it frees.
      t = compose_pressure_targets(*dropped, *t);
    }
    add_pressure_option(base, out, std::move(*t));
  }
  return out;
}

// There is no comparison with the base because the builder returns a target only if it added an
// action; equal results from different goals are filtered here.
std::vector<Target> collect_shared_pressure_targets(const SequenceStorage& storage, const SharedPrefix& s,
                                                    ContextResources need, const PressureSourceGuard* source,
                                                    const Target* base) {
  std::vector<Target> out;
  for (const ContextResources& goal : shared_pressure_goals(need)) {
    std::optional<Target> t = build_shared_owner_target(storage, s, goal, source, base);
    if (t && std::find(out.begin(), out.end(), *t) == out.end()) out.push_back(std::move(*t));
  }
  return out;
}

// Checks a chosen option against current storage, since images, extents and checkpoints may have
// changed since it was built. The tests mirror those of the builders, so a new condition there
// usually needs its partner here.
bool validate_private_owner_target(const SequenceStorage& storage, const PrivateContinuation& c,
                                   const Target& option, const PressureSourceGuard* source) {
  if (!c.bundle.present || option.whole_owner != 0 || option.shared_owner != 0 || option.owner_key == 0 ||
      option.checkpoint_inventory != option.checkpoint_drops.size())
    return false;
  std::optional<RetainedKvExtent> retained;
  if (option.checkpoint_drops.empty()) {
    if (!(option.drop_freed == ContextResources{}) || !(option.drop_required == ContextResources{}))
      return false;
  } else {
    // The drops are projected again and must give the same list and the same amounts. A checkpoint
    // that now frees a different amount makes the option stale.
    const std::optional<Target> dropped =
        project_private_pressure_action(storage, c, option.checkpoint_drops);
    if (!dropped || dropped->checkpoint_drops != option.checkpoint_drops ||
        !(dropped->drop_freed == option.drop_freed) || !(dropped->drop_required == option.drop_required))
      return false;
    retained = summarize_owner_pressure_actions(storage.summarize_continuation(c), option.checkpoint_drops);
    if (!retained) return false;
  }
  const StateImageStore* images = images_of(storage);
  // Collects the images already acted on, so that two kinds cannot name the same image.
  std::vector<StateImageHandle> named;
  for (const std::uint8_t kind : option.state_actions) {
    std::optional<StateImageHandle> h;
    try {
      // A kind that does not fit a private owner raises logic_error, which is turned into a
      // refusal here.
      h = pressure_state_action_target(kind, &c, nullptr);
    } catch (const std::logic_error&) {
      return false;
    }
    if (!h || images == nullptr || !settled_checkpoint(*images, *h) ||
        std::find(named.begin(), named.end(), *h) != named.end())
      return false;
    named.push_back(*h);
    const std::uint8_t r = images->replica_state(*h);
    switch (pressure_state_operation(kind)) {
      case 1:
      case 2:
        // Operations 1 and 2 take the image off the Device, so ownership and the source guard
        // apply to them alone.
        if (!storage.owns_state_image(c, *h) || (source != nullptr && source->state && *source->state == *h))
          return false;
        // The conditional binds more loosely than the alternatives joined by or, so the whole
        // first group belongs to the move: a Device copy alone and both Host stores present.
        // Operation 1 needs copies in both places.
        if (pressure_state_operation(kind) == 2
                ? r != 1 || storage.stores().host_states == nullptr || storage.stores().state_slots == nullptr
                : r != 3)
          return false;
        break;
      default:
        if (r != 3) return false;
        break;
    }
  }
  const SequenceStorageStores& stores = storage.stores();
  const bool arena = stores.host_kv_arena != nullptr;
  // The retained limit is the one left by the option's drops, or none when it has no drops.
  if (!kv_actions_apply(stores.main_kv, c.bundle.main, option.main_kv_actions,
                        retained_pages(retained, false), stores.host_kv_extents, arena,
                        source != nullptr ? source->main : std::nullopt))
    return false;
  const std::optional<KvAddressSpaceHandle> backend =
      c.bundle.has_backend ? std::optional<KvAddressSpaceHandle>(c.bundle.backend) : std::nullopt;
  if (!kv_actions_apply(stores.backend_kv, backend, option.backend_kv_actions, retained_pages(retained, true),
                        stores.host_kv_extents, arena, source != nullptr ? source->backend : std::nullopt))
    return false;
  // An option that does nothing is refused, even when its other fields are consistent.
  return !option.state_actions.empty() || has_kv_actions(option) || !option.checkpoint_drops.empty();
}

// The shared form of the check: no drops, at most one image action and no pin on the prefix. A pin
// taken after the option was built makes it invalid.
bool validate_shared_owner_target(const SequenceStorage& storage, const SharedPrefix& s, const Target& option,
                                  const PressureSourceGuard* source) {
  if (!s.bundle.present || s.pin_count != 0 || option.whole_owner != 0 || option.shared_owner == 0 ||
      option.owner_key == 0 || !option.checkpoint_drops.empty() || option.state_actions.size() > 1)
    return false;
  if (!option.state_actions.empty()) {
    const std::uint8_t kind = option.state_actions.front();
    std::optional<StateImageHandle> h;
    try {
      h = pressure_state_action_target(kind, nullptr, &s);
    } catch (const std::logic_error&) {
      return false;
    }
    const StateImageStore* images = images_of(storage);
    if (!h || images == nullptr || !settled_checkpoint(*images, *h)) return false;
    const std::uint8_t operation = pressure_state_operation(kind);
    // Operation 3 releases the Host copy and leaves the Device copy, so further references or use
    // as the source do not rule it out.
    if (operation != 3 && (images->checkpoint_references(*h) != 1 ||
                           (source != nullptr && source->state && *source->state == *h)))
      return false;
    const std::uint8_t r = images->replica_state(*h);
    // A move needs an image held on the Device alone with both Host stores present; the other two
    // operations need copies in both places, since one must remain.
    if (operation == 2
            ? r != 1 || storage.stores().host_states == nullptr || storage.stores().state_slots == nullptr
            : r != 3)
      return false;
  }
  const SequenceStorageStores& stores = storage.stores();
  const bool arena = stores.host_kv_arena != nullptr;
  // No retained limit is passed, because a shared prefix has no checkpoint drops that could
  // shorten its extent.
  if (!kv_actions_apply(stores.main_kv, s.bundle.main, option.main_kv_actions, std::nullopt,
                        stores.host_kv_extents, arena, source != nullptr ? source->main : std::nullopt))
    return false;
  const std::optional<KvAddressSpaceHandle> backend =
      s.bundle.has_backend ? std::optional<KvAddressSpaceHandle>(s.bundle.backend) : std::nullopt;
  if (!kv_actions_apply(stores.backend_kv, backend, option.backend_kv_actions, std::nullopt,
                        stores.host_kv_extents, arena, source != nullptr ? source->backend : std::nullopt))
    return false;
  return !option.state_actions.empty() || has_kv_actions(option);
}

}  // namespace drelix::models::qwen3_5
