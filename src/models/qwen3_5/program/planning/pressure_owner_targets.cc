#include "models/qwen3_5/program/planning/pressure_owner_targets.h"

#include <algorithm>

#include "models/qwen3_5/program/facade/program_impl.h"
#include "models/qwen3_5/program/planning/pressure_owner_variants.h"
#include "models/qwen3_5/program/storage/checkpoints/pressure_owner_work.h"

namespace drelix::runtime {
namespace {

namespace q = models::qwen3_5;

std::vector<q::CheckpointKey> sorted(std::vector<q::CheckpointKey> keys) {
  std::sort(keys.begin(), keys.end());
  return keys;
}

template <typename T>
bool contains(const std::vector<T>& list, const T& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// A set of KV and StateImage actions taken together: `disposition`'s KV
// action (none for kDispositionKeepKv; a move or a release of Host copies
// takes at most `pages` pages), every state image leaving its Device slot
// that applies (`states`), or else every Host copy of a state image that
// keeps its Device copy released (`host_states`).
struct ActionSet {
  std::uint8_t disposition = kDispositionKeepKv;
  bool states = false;
  std::uint32_t pages = UINT32_MAX;
  bool host_states = false;
  bool operator==(const ActionSet&) const = default;
};

// Whether `wider` takes every action of `narrower` and more.
bool extends(const ActionSet& narrower, const ActionSet& wider) {
  const bool kv = narrower.disposition == kDispositionKeepKv ||
                  (narrower.disposition == wider.disposition && wider.pages >= narrower.pages);
  return kv && (!narrower.states || wider.states) && (!narrower.host_states || wider.host_states) &&
         !(narrower == wider);
}

// Whether an option's state actions release Host copies (kinds 3 and 6).
bool releases_host_states(std::span<const std::uint8_t> kinds) {
  return std::any_of(kinds.begin(), kinds.end(), [](std::uint8_t k) { return k == 3 || k == 6; });
}

bool same_actions(std::span<const q::PressureKvAction> a, std::span<const q::PressureKvAction> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    return x.first_page == y.first_page && x.page_count == y.page_count && x.kind == y.kind;
  });
}

void add_size(std::vector<std::uint32_t>& sizes, std::uint32_t pages) {
  if (pages != 0 && !contains(sizes, pages)) sizes.push_back(pages);
}

}  // namespace

std::uint32_t kv_row_pages(std::span<const q::PressureKvAction> main, std::span<const q::PressureKvAction> backend) {
  return std::max(q::pressure_action_pages(main), q::pressure_action_pages(backend));
}

std::uint64_t host_page_bytes(const q::SequenceStorage& storage) {
  const q::HostKvExtentStore* extents = storage.stores().host_kv_extents;
  if (extents == nullptr || storage.stores().main_kv == nullptr) return 0;
  return q::pressure_host_page_bytes(*extents, storage.stores().main_kv->page_store());
}

GoalSizes goal_sizes(std::span<const q::ContextResources> needs, std::uint64_t host_page_bytes, bool shared) {
  GoalSizes out;
  for (const q::ContextResources& need : needs) {
    for (const q::ContextResources& goal : shared ? shared_owner_goals(need) : private_owner_goals(need)) {
      if (goal.lanes != 0) continue;  // no owner gives up an active lane
      add_size(out.move, goal.main_kv_pages);
      add_size(out.move, goal.backend_kv_pages);  // a move takes as many of each plane
      if (goal.host_state_images != 0) out.host_states = true;
      if (goal.host_kv_bytes == 0 || host_page_bytes == 0) continue;
      const std::uint64_t pages = goal.host_kv_bytes / host_page_bytes + (goal.host_kv_bytes % host_page_bytes != 0);
      add_size(out.release, pages >= UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(pages));
    }
  }
  std::sort(out.move.begin(), out.move.end());
  std::sort(out.release.begin(), out.release.end());
  return out;
}

namespace {

// In the order the owner lists them: its KV moved (each size), its Host
// copies released (each size, and all of them: another owner's move may
// need the room), KV and images moved together, images moved, and the
// Host copies of its images released when Host state slots are short.
std::vector<ActionSet> action_sets(GoalSizes sizes) {
  std::vector<ActionSet> sets;
  add_size(sizes.release, UINT32_MAX);
  for (const std::uint32_t n : sizes.move) sets.push_back({kDispositionMove, false, n});
  for (const std::uint32_t n : sizes.release) sets.push_back({kDispositionHostCopies, false, n});
  for (const std::uint32_t n : sizes.move) sets.push_back({kDispositionMove, true, n});
  sets.push_back({kDispositionKeepKv, true});
  if (sizes.host_states) sets.push_back({kDispositionKeepKv, false, UINT32_MAX, true});
  return sets;
}

class Collector {
 public:
  Collector(q::Program& program, const ContextCostModel& model, const CachedContinuationView& cached,
            const PressureOwner& whole, std::uint32_t whole_id, std::span<const q::ContextResources> needs)
      : program_(program),
        model_(model),
        cached_(cached),
        whole_(whole),
        whole_id_(whole_id),
        action_sets_(action_sets(goal_sizes(needs, host_page_bytes(program.impl()->storage()), false))),
        options_(program.impl()->continuation_pressure_options(cached.handle)) {
    for (const OwnerCheckpoint& c : whole.checkpoints) keys_.push_back(c.key);
  }

  PrivateOwnerCollection run() {
    out_.initial = collect(nullptr);
    for (std::size_t i = 0; i < out_.options.size(); ++i) {
      const PrivateOwnerOption base = out_.options[i];
      std::vector<std::uint32_t> successors = collect(&base);
      out_.options[i].successors = std::move(successors);
    }
    for (PrivateOwnerOption& o : out_.options) o.owner_key = private_option_key(o.drops, o.state_actions, o.main_actions, o.backend_actions);
    return std::move(out_);
  }

  // The option that drops `drops` (in the order taken), takes
  // `disposition`'s KV action of at most `pages` pages over what they keep,
  // and its state moves when `states`.
  std::optional<PrivateOwnerOption> sized(std::uint8_t disposition, std::span<const q::CheckpointKey> drops,
                                          bool states, std::uint32_t pages) {
    std::optional<q::ContinuationPressureOptions::Drop> drop;
    if (!drops.empty()) {
      drop = drop_record({drops.begin(), drops.end() - 1}, drops.back());
      if (!drop) return std::nullopt;
    }
    std::optional<PrivateOwnerOption> o = with_actions(drop, ActionSet{disposition, states, pages});
    if (o) o->owner_key = private_option_key(o->drops, o->state_actions, o->main_actions);
    return o;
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
    ActionSet current;
    if (base != nullptr) {
      const bool host_states = releases_host_states(base->state_actions);
      current = {base->disposition, !host_states && !base->state_actions.empty(),
                 base->disposition == kDispositionKeepKv ? UINT32_MAX : base->kv_pages, host_states};
    }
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
      if (current.disposition == kDispositionHostCopies) {
        // Its Host copies released again within what the larger drop
        // keeps: the drop gives back those of the pages it takes.
        if (std::optional<PrivateOwnerOption> o = with_actions(drop, current)) add(std::move(*o));
        continue;
      }
      if (!state_actions_compose_with_drop(base->state_actions, key)) continue;
      const bool states_apply =
          std::all_of(base->state_actions.begin(), base->state_actions.end(), [&](std::uint8_t kind) {
            return contains(drop->state_moves, kind) || contains(drop->state_releases, kind);
          });
      // Its KV move takes the same pages within what the larger drop keeps.
      if (!states_apply || (current.disposition == kDispositionMove && !same_move_within(*drop, *base))) continue;
      PrivateOwnerOption o = *base;
      o.owner = compose_pressure_targets(drop_only(*drop).owner, isolate_pressure_target(base->owner));
      o.drops = drop->keys;
      o.drop = drop;
      o.successors.clear();
      add(std::move(o));
    }
    // More actions over what its drops keep.
    for (const ActionSet& wider : action_sets_) {
      if (!extends(current, wider)) continue;
      if (std::optional<PrivateOwnerOption> o = with_actions(base != nullptr ? base->drop : std::nullopt, wider))
        add(std::move(*o));
    }
    return successors;
  }

  // The KV actions of a victim row of this continuation, and their size.
  std::optional<q::ProgramImpl::PressureVictimKv> victim_kv(std::uint8_t disposition,
                                                            const std::vector<q::CheckpointKey>& drops,
                                                            std::uint32_t pages) const {
    q::PressureVictim row;
    row.owner = cached_.handle;
    row.disposition = disposition;
    row.checkpoint_drops = drops;
    row.kv_pages = pages;
    return program_.impl()->pressure_victim_kv(row);
  }

  // Whether `base`'s move takes the same pages over what `drop` keeps.
  bool same_move_within(const q::ContinuationPressureOptions::Drop& drop, const PrivateOwnerOption& base) const {
    const std::optional<q::ProgramImpl::PressureVictimKv> kv =
        victim_kv(kDispositionMove, drop.keys, base.kv_pages);
    return kv && same_actions(kv->actions, base.main_actions) &&
           same_actions(kv->backend_actions, base.backend_actions);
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
    for (const auto& [set, record] : drops_) {
      if (set == all) return record;
    }
    drops_.emplace_back(all, program_.impl()->continuation_drop_option(cached_.handle, taken, key));
    return drops_.back().second;
  }

  PrivateOwnerOption drop_only(const q::ContinuationPressureOptions::Drop& drop) const {
    PrivateOwnerOption o;
    o.owner = checkpoint_drop_variant(whole_, whole_id_, drop.freed, drop.keys);
    o.drops = drop.keys;
    o.drop = drop;
    return o;
  }

  // `actions` taken over what `drop` keeps (everything without a drop),
  // composed with the drop; none when they would do nothing.
  std::optional<PrivateOwnerOption> with_actions(const std::optional<q::ContinuationPressureOptions::Drop>& drop,
                                                 const ActionSet& actions) const {
    q::ContinuationPressureOptions states_options;
    states_options.state_moves = drop ? drop->state_moves : options_.state_moves;
    states_options.state_effect = drop ? drop->state_effect : options_.state_effect;
    states_options.state_restore_bytes = options_.state_restore_bytes;
    // The checkpoints a state action makes dearer: the endpoint's and the
    // rewrite checkpoint's images leave the Device, long anchors stay.
    std::vector<std::uint8_t> moved(keys_.size(), 0);
    for (std::size_t k = 0; k < keys_.size(); ++k) {
      moved[k] = keys_[k].kind != 4 &&
                 q::pressure_state_leaves_host_only(states_options.state_moves, keys_[k].kind != 0);
    }
    std::optional<PressureOwner> kv;
    std::optional<q::ProgramImpl::PressureVictimKv> kv_actions;
    if (actions.disposition != kDispositionKeepKv) {
      kv_actions = victim_kv(actions.disposition, drop ? drop->keys : std::vector<q::CheckpointKey>{}, actions.pages);
      if (!kv_actions) return std::nullopt;
      kv = actions.disposition == kDispositionMove ? moved_kv_variant(whole_, whole_id_, kv_actions->size, model_)
                                                   : host_copy_release_variant(whole_, whole_id_, kv_actions->size);
      if (!kv) return std::nullopt;
    }
    std::optional<PressureOwner> states;
    if (actions.states) {
      states = state_move_variant(whole_, whole_id_, states_options, moved, model_);
      if (!states) return std::nullopt;
    }
    const std::vector<std::uint8_t>& releases = drop ? drop->state_releases : options_.state_releases;
    if (actions.host_states) {
      states = state_host_release_variant(whole_, whole_id_, releases,
                                          drop ? drop->state_release_effect : options_.state_release_effect);
      if (!states) return std::nullopt;
    }
    PrivateOwnerOption o;
    o.disposition = actions.disposition;
    if (actions.states) o.state_actions = states_options.state_moves;
    if (actions.host_states) o.state_actions = releases;
    if (kv_actions) {
      o.main_actions = kv_actions->actions;
      o.backend_actions = kv_actions->backend_actions;
      o.kv_pages = kv_row_pages(o.main_actions, o.backend_actions);
    }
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
  std::vector<ActionSet> action_sets_;
  q::ContinuationPressureOptions options_;
  std::vector<q::CheckpointKey> keys_;  // of whole_.checkpoints, in order
  std::vector<std::pair<std::vector<q::CheckpointKey>, std::optional<q::ContinuationPressureOptions::Drop>>> drops_;
  PrivateOwnerCollection out_;
};

}  // namespace

bool same_private_option(const PrivateOwnerOption& a, const PrivateOwnerOption& b) {
  return a.disposition == b.disposition && a.state_actions == b.state_actions && sorted(a.drops) == sorted(b.drops) &&
         a.kv_pages == b.kv_pages;
}

namespace {

// Appends `goal` unless an equal goal is listed.
void add_goal(std::vector<q::ContextResources>& goals, const q::ContextResources& goal) {
  if (!contains(goals, goal)) goals.push_back(goal);
}

// The Main, Backend and Host KV goals: the need's amount, then no limit.
void add_kv_goals(std::vector<q::ContextResources>& goals, const q::ContextResources& need) {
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

}  // namespace

std::vector<q::ContextResources> private_owner_goals(const q::ContextResources& need) {
  std::vector<q::ContextResources> goals;
  goals.reserve(8);
  if (need == q::ContextResources{}) return goals;
  add_goal(goals, need);
  if (need.state_images != 0) add_goal(goals, {0, need.state_images, 0, 0, 0, 0});
  if (need.host_state_images != 0) add_goal(goals, {0, 0, 0, 0, need.host_state_images, 0});
  add_kv_goals(goals, need);
  return goals;
}

std::vector<q::ContextResources> shared_owner_goals(const q::ContextResources& need) {
  std::vector<q::ContextResources> goals;
  goals.reserve(8);
  if (need == q::ContextResources{}) return goals;
  add_goal(goals, need);
  if (need.lanes != 0 || need.state_images != 0 || need.main_kv_pages != 0 || need.backend_kv_pages != 0)
    add_goal(goals, {need.lanes, need.state_images, need.main_kv_pages, need.backend_kv_pages, 0, 0});
  if (need.state_images != 0) add_goal(goals, {0, 1, 0, 0, 0, 0});
  if (need.host_state_images != 0) add_goal(goals, {0, 0, 0, 0, 1, 0});
  add_kv_goals(goals, need);
  return goals;
}

std::optional<std::uint32_t> add_pressure_option(const PrivateOwnerOption* base, PrivateOwnerCollection& collection,
                                                 PrivateOwnerOption option) {
  if (base != nullptr && same_private_option(*base, option)) return std::nullopt;
  for (std::uint32_t k = 0; k < collection.options.size(); ++k) {
    if (same_private_option(collection.options[k], option)) return k;
  }
  if (collection.options.size() >= kMaxPrivateOwnerOptions) return std::nullopt;
  collection.options.push_back(std::move(option));
  return static_cast<std::uint32_t>(collection.options.size() - 1);
}

std::optional<PrivateOwnerOption> size_pressure_option(q::Program& program, const ContextCostModel& model,
                                                       const CachedContinuationView& cached, const PressureOwner& whole,
                                                       std::uint32_t whole_id, std::uint8_t disposition,
                                                       std::span<const q::CheckpointKey> drops, bool states,
                                                       std::uint32_t pages) {
  if (disposition != kDispositionMove && disposition != kDispositionHostCopies) return std::nullopt;
  return Collector(program, model, cached, whole, whole_id, {}).sized(disposition, drops, states, pages);
}

PrivateOwnerCollection collect_pressure_owner_targets(q::Program& program, const ContextCostModel& model,
                                                      const CachedContinuationView& cached, const PressureOwner& whole,
                                                      std::uint32_t whole_id,
                                                      std::span<const q::ContextResources> needs) {
  return Collector(program, model, cached, whole, whole_id, needs).run();
}

}  // namespace drelix::runtime
