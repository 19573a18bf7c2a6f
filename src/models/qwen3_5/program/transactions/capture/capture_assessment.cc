// Capture offers: liveness, skipping, the exact dedup test against a shared
// prefix and the assessment of what a capture would keep and need.
#include <algorithm>
#include <limits>
#include <stdexcept>

#include "core/host_kv_layout.h"
#include "models/qwen3_5/program/storage/checkpoints/state_image_checkpoints.h"
#include "models/qwen3_5/program/storage/context/checkpoint_recovery.h"
#include "models/qwen3_5/program/storage/context/owner_resources.h"
#include "models/qwen3_5/program/transactions/capture/captures.h"
#include "runtime/planning/context_transfers.h"

namespace drelix::models::qwen3_5 {
namespace {

bool long_anchors_enabled(const SequenceStorage& storage) {
  return storage.config().long_anchor_capacity > 0;
}

// Publication fills a new prefix's key from the same four values, so a change to either place must
// be made in both or equal captures stop matching.
PrefixKey key_of(const SequenceStorage& storage, const PreparedCaptureIdentity& identity) {
  return PrefixKey{identity.prefix_hash.h0, identity.prefix_hash.h1, identity.frontier,
                   config_tag(storage.config())};
}

// The token count a backing holds for a key: 0 when the backing is shorter.
std::uint32_t backed_tokens(const PreparedCaptureIdentity& identity) {
  // With 300 backed tokens a frontier of 128 gives 128, with 100 backed tokens it gives 0. The
  // dedup test treats 0 as no match, so an empty prefix is never deduplicated either.
  if (!identity.backing || identity.backing->token_ids.size() < identity.frontier) return 0;
  return identity.frontier;
}

// Resources a checkpoint frees once `dropped` references go: its replicas,
// when those are all its references.
ContextResources freed_by(const StateImageStore& store, const StateImageHandle& h, std::uint32_t dropped) {
  ContextResources r;
  // The count must equal `dropped` exactly. A checkpoint held by two owners, with one reference
  // going, stays alive and frees nothing.
  if (!store.is_live(h) || store.checkpoint_references(h) != dropped) return r;
  const std::uint8_t replicas = store.replica_state(h);
  // Bit 0 is the Device replica and bit 1 the Host one, so a checkpoint with both (3) frees one
  // image of each kind.
  r.state_images = (replicas & 1) != 0 ? 1 : 0;
  r.host_state_images = (replicas & 2) != 0 ? 1 : 0;
  return r;
}

ContextTransfer kv_copy_item(const KvAddressSpaceTable& table, ContextResourceClass resource_class) {
  return make_kv_transfer_work(resource_class, TransferDirection::DeviceToDevice,
                               make_host_kv_page_layout(table.page_store().cache().geometry()), 1, 1);
}

}  // namespace

// Only the addresses are kept, so the environment, the epoch and the hooks must outlive this
// object, whose destructor still aborts what is open.
Captures::Captures(RoundEnvironment& env, ProgramEpoch& epoch, const SequenceStorageHooks& hooks)
    : env_(&env), epoch_(&epoch), hooks_(&hooks) {}

Captures::~Captures() { abort_all(); }

bool Captures::live_offer(const CaptureOffer& offer) const noexcept {
  return env_->storage->is_live_capture_offer(offer.owner, offer.lane, offer.generation, offer.offer_id);
}

// Both a skipped and a published offer end here. An unknown lane or one without staging is
// ignored, as this cannot throw.
void Captures::close_offer(std::uint32_t lane) noexcept {
  SequenceStorage& storage = *env_->storage;
  if (lane >= env_->lane_count()) return;
  RequestLane& l = storage.lane(lane);
  if (!l.staged) return;
  ++l.staged->capture_cursor;
  l.staged->pending_offer = 0;
  // Staging goes only once the whole prompt is consumed and the lane has left prefilling.
  // References into it dangle after this call, so callers finish reading staged data first.
  if (l.staged->cursor == l.staged->prompt_tokens && l.state != LaneState::prefilling) l.staged.reset();
}

void Captures::skip(CaptureOffer& offer) {
  if (!live_offer(offer)) throw std::logic_error("capture offer is not skippable");
  const std::uint32_t lane = offer.lane;
  offer.owner = nullptr;
  offer.offer_id = 0;
  close_offer(lane);
}

// Runs from the cheapest test to the dearest and answers false for anything that does not hold;
// `assess` turns that false into an exception when the caller asked for dedup.
bool Captures::matches_shared_prefix(const CaptureOffer& offer,
                                     const SharedPrefixHandle& shared) const noexcept {
  const SequenceStorage& storage = *env_->storage;
  if (!live_offer(offer) || !storage.is_live_shared_prefix(shared)) return false;
  const CaptureOpportunity* at = storage.lane(offer.lane).staged->current_capture();
  if (at == nullptr || !at->shared_marker || !at->identity) return false;
  const SharedPrefix& prefix = storage.shared_prefix(shared.slot);
  if (!prefix.identity || prefix.frontier != at->frontier) return false;
  const PreparedCaptureIdentity& mine = *at->identity;
  const PreparedCaptureIdentity& theirs = *prefix.identity;
  // Equal keys only say that hashes, frontier and configuration agree. Hashes can collide, hence
  // the token comparison below.
  if (!(key_of(storage, mine) == key_of(storage, theirs))) return false;
  const std::uint32_t n = backed_tokens(mine);
  // Also keeps the comparison in bounds: `std::equal` is given no end for the second range, so
  // both backings must hold at least n tokens.
  if (n == 0 || n != backed_tokens(theirs)) return false;
  const auto& a = mine.backing->token_ids;
  const auto& b = theirs.backing->token_ids;
  if (!std::equal(a.begin(), a.begin() + n, b.begin())) return false;
  // Equal token ids are not enough: the identities of the two backings must agree over the same n
  // tokens as well.
  return resident_prefixes_match(mine.backing->identity, theirs.backing->identity, n);
}

// Changes nothing in storage, so one offer can be assessed repeatedly with other choices. It
// validates the choices, decides what is kept, works out what is released and when, picks Device
// or Host, and finally derives the net requirement and the transfers.
CaptureAssessment Captures::assess(const CaptureOffer& offer, const SharedPrefixHandle* dedup,
                                   const SharedPrefixHandle* replaced,
                                   const std::optional<LongAnchorReplacement>& replacement,
                                   bool allow_shared) const {
  const SequenceStorage& storage = *env_->storage;
  if (!live_offer(offer)) throw std::logic_error("capture offer is stale");
  if (dedup != nullptr) {
    if (replaced != nullptr)
      throw std::invalid_argument("capture cannot deduplicate and replace simultaneously");
    if (!matches_shared_prefix(offer, *dedup)) throw std::logic_error("capture dedup source is not exact");
  } else if (replaced != nullptr) {
    if (!storage.is_live_shared_prefix(*replaced))
      throw std::logic_error("capture replacement capability is stale");
    // A published prefix starts with one pin, held by the continuation that captured it, and
    // cannot be replaced until its pin count is back to 0.
    if (storage.shared_prefix(replaced->slot).pin_count != 0)
      throw std::logic_error("active-referenced shared prefix is not replaceable");
  }
  const RequestLane& lane = storage.lane(offer.lane);
  const CaptureOpportunity& at = *lane.staged->current_capture();
  if (!at.identity) throw std::logic_error("capture identity backing is missing");

  const std::uint32_t anchor_slots = storage.config().long_anchor_capacity;
  CaptureAssessment a;
  // The presence of the rewrite tag decides, not its value: a tag of 0 still captures, even where
  // long anchors are disabled.
  a.captures_private = at.rewrite_tag.has_value() || (at.private_marker && long_anchors_enabled(storage));
  a.captures_shared =
      at.shared_marker && allow_shared && dedup == nullptr && storage.config().shared_capacity > 0;
  a.key = key_of(storage, *at.identity);
  a.marker_evidence = at.shared_evidence;
  a.rebuild_work = checkpoint_rebuild_work(at.identity->rebuild_work, at.frontier);
  a.frontier = at.frontier;
  // The assessment shares this object as const while the code below goes on filling it. The early
  // returns therefore hand out a non-null set of untouched entries.
  auto resources = std::make_shared<CaptureResources>();
  a.resources = resources;
  // Reached, for example, when a purely shared marker is deduplicated against an exact prefix.
  // Nothing is needed, so it fits.
  if (!a.captures_private && !a.captures_shared) {
    if (replacement) throw std::invalid_argument("empty capture has a private replacement");
    a.fits = true;
    return a;
  }

  // Lane and continuation are checked by the offer's liveness.
  const PrivateContinuation& c = storage.continuation(lane.binding);
  if (!c.bundle.present) throw std::logic_error("capture source has no KV bundle");
  const StateImageStore& store = *storage.stores().state_images;
  const bool anchor = at.private_marker && anchor_slots > 0;
  // With a capacity of 4, four held anchors demand a replacement, while three leave room and make
  // a given replacement an error.
  const bool full_set = anchor && c.long_anchors.size() >= anchor_slots;
  const LongAnchor* replaced_anchor = nullptr;
  if (full_set) {
    for (const LongAnchor& held : c.long_anchors)
      a.long_anchor_candidates.push_back({4, held.frontier, held.ordinal});
    // `fits` is still false here and no requirement is set, so this result only carries the
    // candidates.
    if (!replacement) return a;  // the caller chooses a candidate and assesses again
    for (const LongAnchor& held : c.long_anchors) {
      if (replacement->kind == 4 && held.frontier == replacement->frontier &&
          held.ordinal == replacement->ordinal)
        replaced_anchor = &held;
    }
    if (replaced_anchor == nullptr) throw std::logic_error("private capture replacement is stale");
  } else if (replacement) {
    throw std::invalid_argument("capture has no replaceable private anchor");
  }

  // The old rewrite checkpoint can become the destination only if it is not the image the lane
  // executes from.
  a.recycled_rewrite = at.rewrite_tag.has_value() && c.rewrite_present && c.rewrite_checkpoint.rewrite &&
                       !(c.rewrite == c.execution) && is_recyclable_checkpoint(store, c.rewrite);

  ActiveKvSnapshotShape main_shape;
  ActiveKvSnapshotShape backend_shape;
  if (a.captures_shared) {
    main_shape = plan_active_snapshot(*storage.stores().main_kv, c.bundle.main, c.committed_frontier);
    if (c.bundle.has_backend) {
      if (storage.stores().backend_kv == nullptr) throw std::logic_error("missing shared Backend KV stores");
      backend_shape =
          plan_active_snapshot(*storage.stores().backend_kv, c.bundle.backend, storage.backend_frontier(c));
    }
  }

  // Checkpoints the capture stops referencing: the rewrite checkpoint it
  // replaces and the chosen long anchor.
  ContextResources private_release;
  if (at.rewrite_tag && c.rewrite_present) {
    // Rewrite checkpoint and replaced anchor may be one image. Then two references go together:
    // with a count of 2, asking about one drop at a time would report nothing freed.
    const std::uint32_t drops =
        1 + (replaced_anchor != nullptr && replaced_anchor->image == c.rewrite ? 1 : 0);
    private_release = add_context_resources(private_release, freed_by(store, c.rewrite, drops));
  }
  // Skipped when the branch above already counted this image, which would otherwise be credited
  // twice.
  if (replaced_anchor != nullptr &&
      !(at.rewrite_tag && c.rewrite_present && replaced_anchor->image == c.rewrite))
    private_release = add_context_resources(private_release, freed_by(store, replaced_anchor->image, 1));
  ContextResources shared_release;
  if (a.captures_shared && replaced != nullptr)
    shared_release = storage.shared_owner_resources(storage.shared_prefix(replaced->slot));

  const std::uint32_t device_slots = storage.stores().state_slots != nullptr
                                         ? storage.stores().state_slots->slot_count()
                                         : store.free_device_slot_count();
  const std::uint32_t used = device_slots - store.free_device_slot_count();
  // Guards the unsigned subtraction in the placement test below.
  if (used < shared_release.state_images)
    throw std::logic_error("shared capture replacement exceeds Device State occupancy");
  // With 8 slots all used, a replaced prefix that frees one leaves 7 and the image stays on the
  // Device; if nothing is freed, it goes to the Host. Without a Host store it stays a Device
  // requirement, and `fits` decides.
  a.host_placement = !a.recycled_rewrite && used - shared_release.state_images >= device_slots &&
                     storage.stores().host_states != nullptr;

  CaptureResources& r = *resources;
  if (a.host_placement) {
    r.requirement.host_state_images = 1;
  } else {
    r.requirement.state_images = 1;
  }
  if (a.captures_shared) {
    // Full pages are shared rather than copied; only a partly filled last page needs a page of its
    // own.
    r.requirement.main_kv_pages = main_shape.tail_tokens > 0 ? 1 : 0;
    r.requirement.backend_kv_pages = backend_shape.tail_tokens > 0 ? 1 : 0;
  }
  // Only what goes before the destination is reserved may count here. The private release happens
  // at publication, too late to make room, so it enters the replacement release alone.
  r.preparation_release = shared_release;
  r.replacement_release = add_context_resources(private_release, shared_release);
  r.requirement_again = r.requirement;
  r.shared_release = shared_release;
  if (a.recycled_rewrite) {
    if (a.host_placement) throw std::logic_error("recycled rewrite capture selected Host placement");
    if (private_release.state_images == 0)
      throw std::logic_error("recycled rewrite capture has no Device state replacement");
    if (r.preparation_release.state_images == std::numeric_limits<std::uint32_t>::max())
      throw std::overflow_error("capture StateImage reservation credit overflow");
    // The recycled image cancels the one Device image required, so such a capture needs no free
    // slot.
    ++r.preparation_release.state_images;
  }
  r.net_requirement = resource_shortfall(r.requirement, r.preparation_release);
  // Publication takes this entry off the lane's entitlement: the pages now held by the prefix and
  // the private checkpoints that went.
  r.retention.main_kv_pages = main_shape.unique_full_pages;
  r.retention.backend_kv_pages = backend_shape.unique_full_pages;
  r.retention = add_context_resources(r.retention, private_release);
  if (a.captures_private && !a.captures_shared) r.private_only = r.requirement;

  const StateImageHostLayout& layout = storage.stores().state_slots->host_layout_;
  const bool dflash =
      env_->decode_backend() == DecodeBackend::dflash || env_->decode_backend() == DecodeBackend::dflash2;
  // Device placement with other decode backends adds no state item, so a private capture there can
  // have no transfers at all.
  if (a.host_placement) {
    a.transfers.push_back(make_state_transfer_work(layout, TransferDirection::DeviceToHost, false));
  } else if (dflash) {
    a.transfers.push_back(make_state_transfer_work(layout, TransferDirection::DeviceToDevice, true));
  }
  std::vector<ContextTransfer> kv_items;
  if (a.captures_shared && main_shape.tail_tokens > 0)
    kv_items.push_back(kv_copy_item(*storage.stores().main_kv, ContextResourceClass::MainKv));
  if (a.captures_shared && backend_shape.tail_tokens > 0)
    kv_items.push_back(kv_copy_item(*storage.stores().backend_kv, ContextResourceClass::BackendKv));
  a.transfers.insert(a.transfers.end(), kv_items.begin(), kv_items.end());
  a.has_transfers = !a.transfers.empty();
  a.fits = storage.fits_resources(r.net_requirement);

  if (a.captures_shared) {
    // The first way back copies nothing and repeats the prefill up to the frontier; the second,
    // below, copies state and tail pages back and needs no prefill.
    a.recovery_alternatives.push_back(make_recovery_alternative({}, a.rebuild_work));
    std::vector<ContextTransfer> restore;
    if (a.host_placement) {
      restore.push_back(make_state_transfer_work(layout, TransferDirection::HostToDevice, false));
    } else if (dflash) {
      restore.push_back(make_state_transfer_work(layout, TransferDirection::DeviceToDevice, true));
    }
    restore.insert(restore.end(), kv_items.begin(), kv_items.end());
    a.recovery_alternatives.push_back(make_recovery_alternative(restore, PrefillWork{}));
  }
  return a;
}

}  // namespace drelix::models::qwen3_5
