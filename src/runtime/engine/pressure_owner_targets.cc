/*
 * Builds the graph of lesser actions open on one cached owner short of releasing it whole:
 * checkpoint drops, KV moves, Host copy releases and state image moves, alone or combined. Options
 * sit in one list, and each names by index the options that go one step further. The search starts
 * from no action and expands the list in order while it grows; merging equal options and capping
 * their number make it end. Drops come from the Program's records, and the moves combined with
 * them cover what those drops keep.
 */
#include "runtime/engine/pressure_owner_targets.h"

#include <algorithm>

#include "runtime/engine/pressure_owner_variants.h"

namespace drelix::runtime {
namespace {

namespace q = models::qwen3_5;

// Takes the list by value, so the caller's own order is left as it is.
std::vector<q::CheckpointKey> sorted(std::vector<q::CheckpointKey> keys) {
  std::sort(keys.begin(), keys.end());
  return keys;
}

template <typename T>
bool contains(const std::vector<T>& list, const T& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// A set of KV and StateImage actions taken together: `disposition`'s KV
// action (none for kDispositionKeepKv) and every state move that applies.
struct ActionSet {
  std::uint8_t disposition = kDispositionKeepKv;
  bool states = false;
  bool operator==(const ActionSet&) const = default;
};

// Whether `wider` takes every action of `narrower` and more.
bool extends(const ActionSet& narrower, const ActionSet& wider) {
  // A KV action once chosen is never swapped for another, only added where there was none. From
  // {kDispositionMove, false} the one wider set in kActionSets is {kDispositionMove, true}; from
  // {kDispositionKeepKv, true} it is that same set.
  const bool kv = narrower.disposition == kDispositionKeepKv || narrower.disposition == wider.disposition;
  return kv && (!narrower.states || wider.states) && !(narrower == wider);
}

// In the order the owner lists them: its KV moved, its Host copies
// released, KV and images moved together, images moved.
constexpr ActionSet kActionSets[] = {
    {kDispositionMove, false}, {kDispositionHostCopies, false}, {kDispositionMove, true}, {kDispositionKeepKv, true}};

// Runs one search over one owner. It keeps references to the constructor's arguments, which must
// outlive it and stay unchanged meanwhile. run() moves the result out, so a collector serves for
// one call.
class Collector {
 public:
  Collector(q::Program& program, const ContextCostModel& model, const CachedContinuationView& cached,
            const PressureOwner& whole, std::uint32_t whole_id)
      : program_(program), model_(model), cached_(cached), whole_(whole), whole_id_(whole_id),
        move_(program.continuation_kv_move_size(cached.handle)),
        options_(program.continuation_pressure_options(cached.handle)) {
    for (const OwnerCheckpoint& c : whole.checkpoints) keys_.push_back(c.key);
  }

  PrivateOwnerCollection run() {
    out_.initial = collect(nullptr);
    // The list doubles as the work queue, so its size is read anew on each pass. With two
    // droppable checkpoints A and B and no moves, the start yields {A} and {B} at 0 and 1;
    // expanding 0 appends {A, B} at 2 if the Program has a record for it, and expanding 1 finds
    // that same entry.
    for (std::size_t i = 0; i < out_.options.size(); ++i) {
      // A copy, because collect() appends to the list and may reallocate it while the base is
      // still being read. The successors are stored through the index for the same reason.
      const PrivateOwnerOption base = out_.options[i];
      std::vector<std::uint32_t> successors = collect(&base);
      out_.options[i].successors = std::move(successors);
    }
    return std::move(out_);
  }

 private:
  // The successors of `base` (none: no action chosen).
  std::vector<std::uint32_t> collect(const PrivateOwnerOption* base) {
    std::vector<std::uint32_t> successors;
    const auto add = [&](PrivateOwnerOption o) {
      const std::optional<std::uint32_t> at = add_pressure_option(base, out_, std::move(o));
      if (at && !contains(successors, *at)) successors.push_back(*at);
    };
    const std::vector<q::CheckpointKey> taken = base != nullptr ? base->drops : std::vector<q::CheckpointKey>{};
    // with_actions() takes the applicable state moves all together, so a non-empty list is enough
    // to show that they were chosen.
    const ActionSet current = base != nullptr ? ActionSet{base->disposition, !base->state_actions.empty()}
                                              : ActionSet{};
    // One more drop: alone, or with the base's actions isolated from its
    // drops, where they still apply over what the larger drop keeps.
    for (const q::CheckpointKey& key : keys_) {
      if (contains(taken, key)) continue;
      const std::optional<q::ContinuationPressureOptions::Drop> drop = drop_record(taken, key);
      if (!drop) continue;
      if (current == ActionSet{}) {
        add(drop_only(*drop));
        continue;
      }
      // A Host copy release never joins a drop, and no entry of kActionSets extends it, so such an
      // option ends up without successors.
      if (!state_actions_compose_with_drop(base->state_actions, key) || current.disposition == kDispositionHostCopies)
        continue;
      const bool states_apply = std::all_of(base->state_actions.begin(), base->state_actions.end(),
                                            [&](std::uint8_t kind) { return contains(drop->state_moves, kind); });
      // Its KV move stays within the pages the larger drop keeps.
      if (!states_apply || (current.disposition == kDispositionMove && drop->kept_move.device_pages != base->moved_pages))
        continue;
      // The copy keeps the base's disposition, state actions and moved page count, which the
      // checks above found unchanged under the larger drop. A base that moved 12 pages is passed
      // over when that drop's kept_move has 10.
      PrivateOwnerOption o = *base;
      o.owner = compose_pressure_targets(drop_only(*drop).owner, isolate_pressure_target(base->owner));
      o.drops = drop->keys;
      o.drop = drop;
      o.successors.clear();
      add(std::move(o));
    }
    // More actions over what its drops keep.
    for (const ActionSet& wider : kActionSets) {
      if (!extends(current, wider) || (wider.disposition == kDispositionHostCopies && !taken.empty())) continue;
      if (std::optional<PrivateOwnerOption> o = with_actions(base != nullptr ? base->drop : std::nullopt, wider))
        add(std::move(*o));
    }
    return successors;
  }

  // The Program's record of `taken` and `key` dropped together.
  std::optional<q::ContinuationPressureOptions::Drop> drop_record(const std::vector<q::CheckpointKey>& taken,
                                                                   const q::CheckpointKey& key) {
    if (taken.empty()) {
      for (const q::ContinuationPressureOptions::Drop& d : options_.drops) {
        if (d.key == key) return d;
      }
      return std::nullopt;
    }
    std::vector<q::CheckpointKey> all = taken;
    all.push_back(key);
    all = sorted(std::move(all));
    // Keyed by the sorted set, so A then B and B then A share one record. An absent answer is kept
    // too, which spares asking the Program again.
    for (const auto& [set, record] : drops_) {
      if (set == all) return record;
    }
    drops_.emplace_back(all, program_.continuation_drop_option(cached_.handle, taken, key));
    return drops_.back().second;
  }

  PrivateOwnerOption drop_only(const q::ContinuationPressureOptions::Drop& drop) const {
    PrivateOwnerOption o;
    // Starts from the whole owner, not from the base, because the record covers all its dropped
    // keys at once.
    o.owner = checkpoint_drop_variant(whole_, whole_id_, drop.freed, drop.keys);
    o.drops = drop.keys;
    o.drop = drop;
    return o;
  }

  // `actions` taken over what `drop` keeps (everything without a drop),
  // composed with the drop; none when they would do nothing.
  std::optional<PrivateOwnerOption> with_actions(const std::optional<q::ContinuationPressureOptions::Drop>& drop,
                                                 const ActionSet& actions) const {
    const q::KvHostMoveSize& kv_size = drop ? drop->kept_move : move_;
    q::ContinuationPressureOptions states_options;
    states_options.state_moves = drop ? drop->state_moves : options_.state_moves;
    states_options.state_effect = drop ? drop->state_effect : options_.state_effect;
    states_options.state_restore_bytes = options_.state_restore_bytes;
    // The checkpoints a state move makes dearer: the endpoint's and the
    // rewrite checkpoint's images move, long anchors stay.
    std::vector<std::uint8_t> moved(keys_.size(), 0);
    for (std::size_t k = 0; k < keys_.size(); ++k) {
      // Kind 0 goes with image 2 and the other kinds with image 5. Kind 4 also computes 5 here,
      // but the next line leaves it unmoved. With state_moves holding only 2, just the kind 0
      // entries are marked. Entries stay parallel to the owner's checkpoints.
      const std::uint8_t image = keys_[k].kind == 0 ? 2 : 5;
      moved[k] = keys_[k].kind != 4 && contains(states_options.state_moves, image);
    }
    std::optional<PressureOwner> kv;
    if (actions.disposition == kDispositionMove) {
      kv = moved_kv_variant(whole_, whole_id_, kv_size, model_);
      // A set is refused as soon as one of its parts has no variant; otherwise a combined set
      // would be listed while doing no more than a smaller one.
      if (!kv) return std::nullopt;
    } else if (actions.disposition == kDispositionHostCopies) {
      kv = host_copy_release_variant(whole_, whole_id_, move_);
      if (!kv) return std::nullopt;
    }
    std::optional<PressureOwner> states;
    if (actions.states) {
      states = state_move_variant(whole_, whole_id_, states_options, moved, model_);
      if (!states) return std::nullopt;
    }
    PrivateOwnerOption o;
    o.disposition = actions.disposition;
    if (actions.states) o.state_actions = states_options.state_moves;
    if (actions.disposition == kDispositionMove) o.moved_pages = kv_size.device_pages;
    // At least one of the two is present here, since kActionSets has no entry without any action.
    // A new entry that had neither would dereference an empty optional.
    o.owner = kv && states ? combined_move_variant(whole_, whole_id_, *kv, *states) : kv ? *kv : *states;
    if (drop) {
      o.owner = compose_pressure_targets(drop_only(*drop).owner, o.owner);
      o.drops = drop->keys;
      o.drop = drop;
    }
    return o;
  }

  q::Program& program_;
  const ContextCostModel& model_;
  const CachedContinuationView& cached_;
  const PressureOwner& whole_;
  std::uint32_t whole_id_;
  q::KvHostMoveSize move_;
  q::ContinuationPressureOptions options_;
  std::vector<q::CheckpointKey> keys_;  // of whole_.checkpoints, in order
  std::vector<std::pair<std::vector<q::CheckpointKey>, std::optional<q::ContinuationPressureOptions::Drop>>> drops_;
  PrivateOwnerCollection out_;
};

}  // namespace

// Identity is the actions alone: the order of drops does not matter, while that of state actions
// does. The owner figures, moved pages and successors are not compared.
bool same_private_option(const PrivateOwnerOption& a, const PrivateOwnerOption& b) {
  return a.disposition == b.disposition && a.state_actions == b.state_actions && sorted(a.drops) == sorted(b.drops);
}

std::optional<std::uint32_t> add_pressure_option(const PrivateOwnerOption* base, PrivateOwnerCollection& collection,
                                                 PrivateOwnerOption option) {
  if (base != nullptr && same_private_option(*base, option)) return std::nullopt;
  // Duplicates are looked up before the limit is checked, so a full collection still links to
  // options it already holds. An absent result means the option equals its base or there was no
  // room for it.
  for (std::uint32_t k = 0; k < collection.options.size(); ++k) {
    if (same_private_option(collection.options[k], option)) return k;
  }
  if (collection.options.size() >= kMaxPrivateOwnerOptions) return std::nullopt;
  collection.options.push_back(std::move(option));
  return static_cast<std::uint32_t>(collection.options.size() - 1);
}

PrivateOwnerCollection collect_pressure_owner_targets(q::Program& program, const ContextCostModel& model,
                                                      const CachedContinuationView& cached, const PressureOwner& whole,
                                                      std::uint32_t whole_id) {
  return Collector(program, model, cached, whole, whole_id).run();
}

}  // namespace drelix::runtime
