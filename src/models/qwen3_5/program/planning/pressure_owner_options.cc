#include "models/qwen3_5/program/planning/pressure_owner_options.h"

#include <algorithm>
#include <span>
#include <utility>

#include "models/qwen3_5/program/facade/program.h"
#include "models/qwen3_5/program/facade/program_impl.h"
#include "models/qwen3_5/program/planning/pressure_session_owners.h"
#include "models/qwen3_5/program/storage/checkpoints/checkpoint_drop_list.h"
#include "models/qwen3_5/program/storage/checkpoints/pressure_kv_actions.h"
#include "models/qwen3_5/program/storage/checkpoints/pressure_state_transfers.h"
#include "models/qwen3_5/program/storage/checkpoints/shared_pressure_work.h"
#include "runtime/planning/saturating.h"

namespace drelix::models::qwen3_5 {
namespace {

using runtime::saturating_add;
using runtime::saturating_add_u32;
using runtime::saturating_mul;
using Target = runtime::PressureOwnerTarget;

template <typename T>
bool contains(const std::vector<T>& list, const T& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Its StateImage actions: none, its images leaving their Device slots, or
// the Host copies of those that keep a Device copy released.
constexpr std::uint8_t kStatesNone = 0;
constexpr std::uint8_t kStatesDevice = 1;
constexpr std::uint8_t kStatesHost = 2;

// What an option takes: its drops (in the order taken), its KV action
// (kOptionKeepKv: none; a move of at most `pages` pages of each plane, or
// a release of the Host copies of `pages.main` Main pages' worth of Host
// bytes) and its StateImage actions.
struct Shape {
  std::vector<CheckpointKey> drops;
  std::uint8_t disposition = kOptionKeepKv;
  std::uint8_t states = kStatesNone;
  KvPlaneBounds pages;
  std::uint64_t host_bytes = 0;   // with a move: the Host copies it releases first
  std::uint32_t state_count = 0;  // how many of its images act
};

// The page caps of an option's KV action (every page without one).
KvPlaneBounds pages_of(const Target& t) {
  if (t.row.disposition == kOptionKeepKv) return {};
  if (t.row.disposition == kOptionMoveKv) return {t.row.kv_pages, t.row.backend_kv_pages};
  return {t.row.kv_pages, UINT32_MAX};
}

Shape shape_of(const Target& t) {
  Shape s;
  s.drops = t.checkpoint_drops;
  s.disposition = t.row.disposition;
  if (!t.state_actions.empty()) {
    const bool host = std::any_of(t.state_actions.begin(), t.state_actions.end(),
                                  [](std::uint8_t k) { return k == 3 || k == 6; });
    s.states = host ? kStatesHost : kStatesDevice;
    s.state_count = static_cast<std::uint32_t>(t.state_actions.size());
  }
  s.pages = pages_of(t);
  s.host_bytes = t.row.disposition == kOptionMoveKv ? t.row.kv_host_bytes : 0;
  return s;
}

bool same_pages(const KvPlaneBounds& a, const KvPlaneBounds& b) {
  return a.main == b.main && a.backend == b.backend;
}

KvPlaneBounds add_pages(const KvPlaneBounds& a, const KvPlaneBounds& b) {
  return {saturating_add_u32(a.main, b.main), saturating_add_u32(a.backend, b.backend)};
}

bool same_option(const Target& a, const Target& b) {
  std::vector<CheckpointKey> x = a.checkpoint_drops;
  std::vector<CheckpointKey> y = b.checkpoint_drops;
  std::sort(x.begin(), x.end());
  std::sort(y.begin(), y.end());
  return a.row.disposition == b.row.disposition && a.state_actions == b.state_actions && x == y &&
         a.row.kv_pages == b.row.kv_pages && a.row.backend_kv_pages == b.row.backend_kv_pages &&
         a.row.kv_host_bytes == b.row.kv_host_bytes;
}

void add_size(std::vector<KvPlaneBounds>& sizes, const KvPlaneBounds& pages) {
  if (pages.main == 0 && pages.backend == 0) return;
  for (const KvPlaneBounds& s : sizes)
    if (same_pages(s, pages)) return;
  sizes.push_back(pages);
}

// The moves the shortfall asks for, each plane sized on its own: the whole
// need's pages of both planes, then the Main pages alone and every Main
// page, then the Backend pages alone and every Backend page.
std::vector<KvPlaneBounds> move_sizes(const ContextResources& basis) {
  std::vector<KvPlaneBounds> sizes;
  add_size(sizes, {basis.main_kv_pages, basis.backend_kv_pages});
  if (basis.main_kv_pages != 0) {
    add_size(sizes, {basis.main_kv_pages, 0});
    add_size(sizes, {UINT32_MAX, 0});
  }
  if (basis.backend_kv_pages != 0) {
    add_size(sizes, {0, basis.backend_kv_pages});
    add_size(sizes, {0, UINT32_MAX});
  }
  return sizes;
}

// The Device pages of each plane of the whole need when it also asks for
// Host KV bytes (none when it asks for only one of them).
KvPlaneBounds whole_need_pages(const ContextResources& basis) {
  if (basis.host_kv_bytes == 0) return {0, 0};
  return {basis.main_kv_pages, basis.backend_kv_pages};
}

// Whether a move that releases Host copies first is offered on a base
// whose KV action is `disposition`: for the whole need (Host KV bytes and
// Device pages), or, over a base that moves, for Host KV bytes alone (the
// room its own moves lack).
bool offers_combined(const ContextResources& basis, std::uint8_t disposition) {
  const KvPlaneBounds whole = whole_need_pages(basis);
  return basis.host_kv_bytes != 0 && (whole.main != 0 || whole.backend != 0 || disposition == kOptionMoveKv);
}

// The Host-copy releases the shortfall asks for, as Main pages' worth of
// Host bytes, then every copy.
std::vector<KvPlaneBounds> release_sizes(const SequenceStorage& storage, const ContextResources& basis) {
  std::vector<KvPlaneBounds> sizes;
  const HostKvExtentStore* extents = storage.stores().host_kv_extents;
  if (basis.host_kv_bytes != 0 && extents != nullptr && storage.stores().main_kv != nullptr) {
    const std::uint64_t bytes = pressure_host_page_bytes(*extents, storage.stores().main_kv->page_store());
    if (bytes != 0) {
      const std::uint64_t pages = basis.host_kv_bytes / bytes + (basis.host_kv_bytes % bytes != 0);
      add_size(sizes, {pages >= UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(pages), UINT32_MAX});
    }
  }
  add_size(sizes, {});
  return sizes;
}

// The KV part of an option: what its actions give back and take. A move's
// page caps are what its Device releases and moves take on each plane.
void add_kv(Target& t, std::uint8_t disposition, const std::vector<PressureKvAction>& main,
            const std::vector<PressureKvAction>& backend, const KvHostMoveSize& size) {
  t.main_kv_actions = main;
  t.backend_kv_actions = backend;
  t.row.kv_pages = disposition == kOptionMoveKv
                   ? size.device_pages
                   : std::max(pressure_action_pages(main), pressure_action_pages(backend));
  t.row.backend_kv_pages = disposition == kOptionMoveKv ? size.backend_device_pages : UINT32_MAX;
  if (disposition == kOptionMoveKv) {
    // The Host copies a move releases first.
    t.freed.host_kv_bytes = saturating_add(t.freed.host_kv_bytes, size.host_release_bytes);
    t.freed.main_kv_pages = saturating_add_u32(t.freed.main_kv_pages, size.device_pages);
    t.freed.backend_kv_pages = saturating_add_u32(t.freed.backend_kv_pages, size.backend_device_pages);
    t.required.host_kv_bytes = saturating_add(t.required.host_kv_bytes, size.host_bytes);
    // The pages' copies to Host, priced as one operation.
    std::uint32_t moved = 0;
    for (const std::vector<PressureKvAction>* plane : {&main, &backend})
      for (const PressureKvAction& a : *plane)
        if (a.kind == PressureKvKind::MoveToHost) moved = saturating_add_u32(moved, a.page_count);
    t.transfers.push_back({ContextResourceClass::MainKv,
                           TransferDirection::DeviceToHost,
                           size.host_bytes,
                           moved,
                           {size.host_bytes, 1}});
  } else {
    t.freed.host_kv_bytes = saturating_add(t.freed.host_kv_bytes, size.host_release_bytes);
  }
}

// An option's KV action as projected (`kv`; none when it cannot act):
// false when it takes nothing its kind gives back (a move no Device page, a
// release of Host copies no Host byte), or when a move asked to release
// Host copies first (`host_bytes`) releases none, the plain move being its
// own option. Otherwise adds it to `t` and its actions to `actions`.
template <typename Kv>
bool take_kv(Target& t, std::uint8_t disposition, std::uint64_t host_bytes, const std::optional<Kv>& kv,
             PressureOptionActions& actions) {
  if (!kv) return false;
  const KvHostMoveSize& size = kv->size;
  if (disposition == kOptionMoveKv && ((size.device_pages == 0 && size.backend_device_pages == 0) ||
                                       (host_bytes != 0 && size.host_release_bytes == 0)))
    return false;
  if (disposition == kOptionReleaseHostCopies && size.host_release_bytes == 0) return false;
  t.row.kv_host_bytes = disposition == kOptionMoveKv ? host_bytes : 0;
  add_kv(t, disposition, kv->actions, kv->backend_actions, size);
  actions.main = kv->actions;
  actions.backend = kv->backend_actions;
  return true;
}

void add_states(Target& t, const std::vector<std::uint8_t>& moves, const PressureStateEffect& effect,
                std::uint64_t restore_bytes) {
  t.state_actions = moves;
  t.freed = add_context_resources(t.freed, effect.released);
  t.required = add_context_resources(t.required, effect.required);
  // Only the moves copy now; a dropped Device copy leaves its Host copy.
  const std::uint32_t copies = pressure_state_copies(moves);
  if (copies != 0)
    t.transfers.push_back({ContextResourceClass::StateImage,
                           TransferDirection::DeviceToHost,
                           copies,
                           0,
                           {saturating_mul(restore_bytes, copies), copies}});
}

bool empty_actions(const PressureOptionActions& a) {
  return a.states.empty() && a.main.empty() && a.backend.empty();
}

// A private option's key: its actions folded over the base's (`base`);
// with checkpoint drops, the drop list's key joined with that fold when the
// base drops the same checkpoints (more actions over what they keep), or
// with the key of its actions alone when it adds a drop.
std::uint64_t private_option_key(const std::vector<CheckpointKey>& drops, const PressureOptionActions* base,
                                 const PressureOptionActions& actions, bool base_drops_same) {
  if (drops.empty()) return pressure_option_key(false, base, actions);
  const std::optional<std::vector<CheckpointKey>> sorted = sorted_drop_list(drops);
  const std::uint64_t dropped = sorted ? drop_list_fingerprint(*sorted) : 1;
  if (empty_actions(actions)) return dropped;
  if (base_drops_same)
    return composed_pressure_option_key(dropped, pressure_option_key(false, base, actions));
  return composed_pressure_option_key(dropped, isolated_pressure_option_key(false, actions));
}

std::vector<CheckpointKey> sorted_keys(std::vector<CheckpointKey> keys) {
  std::sort(keys.begin(), keys.end());
  return keys;
}

}  // namespace

PrivateOwnerOptions::PrivateOwnerOptions(const Program& program, const ContinuationHandle& owner,
                                         const KvSourcePages& source)
    : program_(&program),
      owner_(owner),
      source_(source),
      options_(program.impl()->continuation_pressure_options(owner)) {
  const SequenceStorage& storage = program.impl()->storage();
  const ContinuationSummary s = storage.summarize_continuation(storage.continuation(owner.slot));
  if (s.endpoint) keys_.push_back(s.endpoint->key);
  if (s.rewrite) keys_.push_back(s.rewrite->key);
  for (const CheckpointSummary& a : s.long_anchors) keys_.push_back(a.key);
}

std::optional<ContinuationPressureOptions::Drop> PrivateOwnerOptions::drop_record(
    std::span<const CheckpointKey> taken, const CheckpointKey& key) const {
  if (taken.empty()) {
    for (const ContinuationPressureOptions::Drop& d : options_.drops)
      if (d.key == key) return d;
    return std::nullopt;
  }
  return program_->impl()->continuation_drop_option(owner_, taken, key);
}

const PrivateOwnerOptions::Made& PrivateOwnerOptions::make(const std::vector<CheckpointKey>& drops,
                                                           std::uint8_t disposition, std::uint8_t states,
                                                           KvPlaneBounds pages, std::uint32_t state_count,
                                                           std::uint64_t host_bytes) const {
  if (disposition == kOptionKeepKv) pages = {};
  if (disposition == kOptionReleaseHostCopies) pages.backend = UINT32_MAX;
  if (disposition != kOptionMoveKv) host_bytes = 0;
  if (states == kStatesNone) state_count = 0;
  for (const Made& m : made_) {
    if (m.drops == drops && m.disposition == disposition && m.states == states &&
        same_pages(m.pages, pages) && m.state_count == state_count && m.host_bytes == host_bytes)
      return m;
  }
  Made m{drops, disposition, states, pages, state_count, host_bytes, std::nullopt, {}};
  m.option = build(drops, disposition, states, pages, state_count, host_bytes, m.actions);
  made_.push_back(std::move(m));
  return made_.back();
}

std::optional<Target> PrivateOwnerOptions::build(const std::vector<CheckpointKey>& drops,
                                                 std::uint8_t disposition, std::uint8_t states,
                                                 const KvPlaneBounds& pages, std::uint32_t state_count,
                                                 std::uint64_t host_bytes,
                                                 PressureOptionActions& actions) const {
  std::optional<ContinuationPressureOptions::Drop> drop;
  if (!drops.empty()) {
    drop = drop_record({drops.begin(), drops.end() - 1}, drops.back());
    if (!drop) return std::nullopt;
  }
  if (disposition == kOptionKeepKv && states == kStatesNone && !drop) return std::nullopt;
  Target t;
  t.row.disposition = disposition;
  t.row.kv_pages = UINT32_MAX;
  if (drop) {
    t.freed = drop->freed;
    t.drop_freed = drop->freed;
    t.checkpoint_drops = drop->keys;
    t.checkpoint_inventory = static_cast<std::uint32_t>(drop->keys.size());
  }
  if (disposition != kOptionKeepKv) {
    PressureVictim row;
    row.owner = owner_;
    row.disposition = disposition;
    row.checkpoint_drops = t.checkpoint_drops;
    row.kv_pages = pages.main;
    row.backend_kv_pages = pages.backend;
    row.kv_host_bytes = host_bytes;
    if (!take_kv(t, disposition, host_bytes, program_->impl()->pressure_victim_kv(row, source_), actions))
      return std::nullopt;
  }
  if (states != kStatesNone) {
    const bool device = states == kStatesDevice;
    const std::vector<std::uint8_t>& all = device ? (drop ? drop->state_moves : options_.state_moves)
                                                  : (drop ? drop->state_releases : options_.state_releases);
    if (all.empty() || state_count == 0) return std::nullopt;
    std::optional<PressureStateEffect> effect =
        device ? (drop ? drop->state_effect : options_.state_effect)
               : (drop ? drop->state_release_effect : options_.state_release_effect);
    // The images act in order (the rewrite checkpoint's first) while the
    // shortfall still asks for one.
    const std::vector<std::uint8_t> acting(all.begin(),
                                           all.begin() + std::min<std::size_t>(all.size(), state_count));
    if (acting.size() != all.size()) {
      const SequenceStorage& storage = program_->impl()->storage();
      effect = check_pressure_state_actions(storage, storage.continuation(owner_.slot), acting);
      if (!effect) return std::nullopt;
    }
    add_states(t, acting, *effect, options_.state_restore_bytes);
  }
  actions.states = t.state_actions;
  return t;
}

void PrivateOwnerOptions::successors(const Target* current, const ContextResources& basis,
                                     std::vector<Target>& out) const {
  const std::size_t first = out.size();
  const Shape base = current != nullptr ? shape_of(*current) : Shape{};
  // What the current option does, as this owner's options build it.
  const PressureOptionActions* base_actions = nullptr;
  if (current != nullptr) {
    const Made& m =
        make(base.drops, base.disposition, base.states, base.pages, base.state_count, base.host_bytes);
    if (m.option) base_actions = &m.actions;
  }
  const std::vector<CheckpointKey> base_drops = sorted_keys(base.drops);
  // Options that do the same (drops and actions) are one option.
  std::vector<const Made*> emitted;
  const auto emit = [&](const std::vector<CheckpointKey>& drops, std::uint8_t disposition,
                        std::uint8_t states, const KvPlaneBounds& pages, std::uint32_t state_count,
                        std::uint64_t host_bytes) {
    const Made& m = make(drops, disposition, states, pages, state_count, host_bytes);
    if (!m.option) return;
    const std::vector<CheckpointKey> sorted = sorted_keys(drops);
    const auto same = [&](const std::vector<CheckpointKey>& d, const PressureOptionActions& a) {
      return d == sorted && same_pressure_actions(a, m.actions);
    };
    if (current != nullptr &&
        (same_option(*current, *m.option) || (base_actions != nullptr && same(base_drops, *base_actions))))
      return;
    for (const Made* e : emitted)
      if (same(sorted_keys(e->drops), e->actions)) return;
    for (std::size_t k = first; k < out.size(); ++k)
      if (same_option(out[k], *m.option)) return;
    emitted.push_back(&m);
    out.push_back(*m.option);
    out.back().owner_key = private_option_key(drops, base_actions, m.actions, sorted == base_drops);
    out.back().row.entry = static_cast<std::uint32_t>(out.size() - first);
  };
  const bool acts = base.disposition != kOptionKeepKv || base.states != kStatesNone;
  // One more drop: alone, or with the base's actions where they still
  // apply over what the larger drop keeps.
  for (const CheckpointKey& key : keys_) {
    if (contains(base.drops, key)) continue;
    std::vector<CheckpointKey> wider = base.drops;
    wider.push_back(key);
    if (acts && current != nullptr) {
      const bool states_survive =
          std::all_of(current->state_actions.begin(), current->state_actions.end(),
                      [&](std::uint8_t kind) { return state_action_survives_drop(kind, key); });
      if (!states_survive) continue;
      if (base.disposition == kOptionMoveKv) {
        // The move must take the same pages within what the drop keeps.
        const std::optional<Target>& t =
            make(wider, base.disposition, base.states, base.pages, base.state_count, base.host_bytes).option;
        if (!t || t->row.kv_pages != current->row.kv_pages ||
            t->row.backend_kv_pages != current->row.backend_kv_pages ||
            t->main_kv_actions != current->main_kv_actions ||
            t->backend_kv_actions != current->backend_kv_actions)
          continue;
      }
    }
    emit(wider, base.disposition, base.states, base.pages, base.state_count, base.host_bytes);
  }
  // More actions over what its drops keep.
  // A KV action of the base's kind takes the pages asked for beyond the
  // base's own.
  const auto offer = [&](std::uint8_t disposition, std::uint8_t states, KvPlaneBounds pages,
                         std::uint32_t state_count, std::uint64_t host_bytes = 0) {
    if (disposition != kOptionKeepKv && base.disposition == disposition) pages = add_pages(base.pages, pages);
    if (disposition == kOptionKeepKv) pages = {};
    if (disposition == kOptionReleaseHostCopies) pages.backend = UINT32_MAX;
    // A move keeps the Host copies its base releases first.
    if (disposition == kOptionMoveKv && base.disposition == disposition)
      host_bytes = saturating_add(host_bytes, base.host_bytes);
    if (states == kStatesNone) state_count = 0;
    const bool kv = base.disposition == kOptionKeepKv || base.disposition == disposition;
    const bool state =
        base.states == kStatesNone || (states == base.states && state_count >= base.state_count);
    const bool same = base.disposition == disposition && base.states == states &&
                      same_pages(base.pages, pages) && base.state_count == state_count &&
                      base.host_bytes == host_bytes;
    if (kv && state && !same) emit(base.drops, disposition, states, pages, state_count, host_bytes);
  };
  // Its images act only while the shortfall asks for StateImages (their
  // Device slots) or Host StateImages (their Host copies), one per image
  // asked for.
  const std::uint32_t device_images = basis.state_images;
  const std::uint32_t host_images = basis.host_state_images;
  const std::vector<KvPlaneBounds> moves = move_sizes(basis);
  for (const KvPlaneBounds& n : moves) offer(kOptionMoveKv, kStatesNone, n, 0);
  // The whole need at once: the Host copies worth its Host KV bytes released
  // first, then its Device pages given up or moved.
  if (offers_combined(basis, base.disposition))
    offer(kOptionMoveKv, kStatesNone, whole_need_pages(basis), 0, basis.host_kv_bytes);
  for (const KvPlaneBounds& n : release_sizes(program_->impl()->storage(), basis))
    offer(kOptionReleaseHostCopies, kStatesNone, n, 0);
  if (device_images != 0) {
    for (const KvPlaneBounds& n : moves) offer(kOptionMoveKv, kStatesDevice, n, device_images);
    offer(kOptionKeepKv, kStatesDevice, {}, device_images);
  }
  if (host_images != 0) offer(kOptionKeepKv, kStatesHost, {}, host_images);
}

void private_owner_successors(const Program& program, const ContinuationHandle& owner,
                              const ContextResources& basis, const Target* current, std::vector<Target>& out,
                              const KvSourcePages& source) {
  PrivateOwnerOptions(program, owner, source).successors(current, basis, out);
}

namespace {

// The lesser option of a publication that takes the KV action of
// `disposition` of at most `pages` pages (kOptionKeepKv: none) and the
// StateImage action `state` (0: none); none when it takes nothing or an
// action does not apply. Fills `actions`.
std::optional<Target> shared_option(const SequenceStorage& storage, const SharedPrefix& s,
                                    const SharedPressureOptions& options, std::uint8_t disposition,
                                    const KvPlaneBounds& pages, std::uint8_t state,
                                    PressureOptionActions& actions, std::uint64_t host_bytes,
                                    const KvSourcePages& source) {
  Target t;
  t.row.disposition = disposition;
  t.shared_owner = 1;
  actions = {};
  if (state != 0) {
    const auto applies =
        std::find_if(options.state_actions.begin(), options.state_actions.end(),
                     [&](const SharedPressureOptions::StateAction& a) { return a.kind == state; });
    if (applies == options.state_actions.end()) return std::nullopt;
    // Only a move (8) copies the image to Host.
    add_states(t, {state}, applies->effect, state == 8 ? options.state_restore_bytes : 0);
    actions.states = {state};
  }
  if (disposition != kOptionKeepKv) {
    if (!take_kv(t, disposition, host_bytes,
                 shared_victim_kv(storage, s, disposition, pages, source, host_bytes), actions))
      return std::nullopt;
  } else if (state == 0) {
    return std::nullopt;
  }
  return t;
}

}  // namespace

void shared_owner_successors(const Program& program, const SharedPrefixHandle& owner,
                             const ContextResources& basis, const Target* current, std::vector<Target>& out,
                             const KvSourcePages& source) {
  const SequenceStorage& storage = program.impl()->storage();
  const SharedPrefix& s = storage.shared_prefix(owner.slot);
  const SharedPressureOptions options = shared_pressure_options(storage, s);
  const std::size_t first = out.size();
  // What the current option does; an option that no longer applies extends
  // nothing.
  PressureOptionActions base_actions;
  const std::uint8_t base_state =
      current != nullptr && !current->state_actions.empty() ? current->state_actions.front() : 0;
  if (current != nullptr) {
    if (current->whole_owner != 0 || current->state_actions.size() > 1) return;
    if (!shared_option(storage, s, options, current->row.disposition, pages_of(*current), base_state,
                       base_actions, current->row.kv_host_bytes, source))
      return;
  }
  const std::uint64_t held_host = current != nullptr ? current->row.kv_host_bytes : 0;
  // Options that do the same (by their actions) are one option.
  std::vector<PressureOptionActions> emitted;
  if (current != nullptr) emitted.push_back(base_actions);
  const auto emit = [&](std::uint8_t disposition, KvPlaneBounds pages, std::uint8_t state,
                        std::uint64_t host_bytes = 0) {
    if (disposition == kOptionKeepKv) pages = {};
    if (disposition == kOptionReleaseHostCopies) pages.backend = UINT32_MAX;
    PressureOptionActions actions;
    std::optional<Target> t =
        shared_option(storage, s, options, disposition, pages, state, actions, host_bytes, source);
    if (!t) return;
    for (const PressureOptionActions& e : emitted)
      if (same_pressure_actions(e, actions)) return;
    for (std::size_t k = first; k < out.size(); ++k)
      if (same_option(out[k], *t)) return;
    t->owner_key = pressure_option_key(true, current != nullptr ? &base_actions : nullptr, actions);
    t->row.entry = static_cast<std::uint32_t>(out.size() - first + 1);
    emitted.push_back(std::move(actions));
    out.push_back(std::move(*t));
  };
  const std::vector<KvPlaneBounds> moves = move_sizes(basis);
  const std::vector<KvPlaneBounds> releases = release_sizes(storage, basis);
  const KvPlaneBounds whole = whole_need_pages(basis);
  if (current == nullptr) {
    for (const KvPlaneBounds& n : moves) emit(kOptionMoveKv, n, 0);
    // The whole need at once: Host copies released first, then the moves.
    if (offers_combined(basis, kOptionKeepKv)) emit(kOptionMoveKv, whole, 0, basis.host_kv_bytes);
    for (const KvPlaneBounds& n : releases) emit(kOptionReleaseHostCopies, n, 0);
    for (const SharedPressureOptions::StateAction& action : options.state_actions) {
      if (action.kind == 8) {
        for (const KvPlaneBounds& n : moves) emit(kOptionMoveKv, n, 8);
      }
      emit(kOptionKeepKv, {}, action.kind);
    }
    return;
  }
  // Built on the current option: its KV action taking more pages (or a KV
  // action beside its image action), then an image action beside its KV
  // action when it has none, as the shortfall asks.
  const auto more_kv = [&](std::uint8_t disposition, const std::vector<KvPlaneBounds>& sizes) {
    if (current->row.disposition != kOptionKeepKv && current->row.disposition != disposition) return;
    const KvPlaneBounds held =
        current->row.disposition == kOptionKeepKv ? KvPlaneBounds{0, 0} : pages_of(*current);
    // A move keeps the Host copies its base releases first.
    const std::uint64_t host = disposition == kOptionMoveKv ? held_host : 0;
    for (const KvPlaneBounds& n : sizes) emit(disposition, add_pages(held, n), base_state, host);
    if (disposition == kOptionMoveKv && offers_combined(basis, current->row.disposition))
      emit(disposition, add_pages(held, whole), base_state, saturating_add(held_host, basis.host_kv_bytes));
  };
  more_kv(kOptionMoveKv, moves);
  more_kv(kOptionReleaseHostCopies, releases);
  if (base_state == 0) {
    for (const SharedPressureOptions::StateAction& action : options.state_actions) {
      const bool asked = action.kind == 9 ? basis.host_state_images != 0 : basis.state_images != 0;
      if (asked) emit(current->row.disposition, pages_of(*current), action.kind, held_host);
    }
  }
}

TransferWork shared_option_restore(const Program& program, const SharedPrefixHandle& owner, const Target& option) {
  TransferWork restore;
  if (option.whole_owner != 0) return restore;
  const SequenceStorage& storage = program.impl()->storage();
  const SharedPrefix& s = storage.shared_prefix(owner.slot);
  if (option.row.disposition == kOptionMoveKv) {
    if (std::optional<PressureVictimKvActions> kv =
            shared_victim_kv(storage, s, kOptionMoveKv, pages_of(option), {}, option.row.kv_host_bytes)) {
      restore.bytes = kv->size.restore_bytes;
      restore.operations = 1;
    }
  }
  // Its image given up on the Device (7) or moved (8) comes back from Host.
  if (contains(option.state_actions, std::uint8_t{7}) || contains(option.state_actions, std::uint8_t{8})) {
    restore.bytes = saturating_add(restore.bytes, shared_pressure_options(storage, s).state_restore_bytes);
    restore.operations = saturating_add_u32(restore.operations, 1);
  }
  return restore;
}

}  // namespace drelix::models::qwen3_5
