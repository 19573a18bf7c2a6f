// Checkpoint summaries of cached owners and the resources that dropping an
// owner would free. Summaries are values: nothing in the stores changes.
#include <algorithm>
#include <limits>
#include <stdexcept>
#include <vector>

#include "models/qwen3_5/program/storage/context/owner_resources.h"
#include "models/qwen3_5/program/storage/context/sequence_storage.h"

namespace drelix::models::qwen3_5 {
namespace {

// Maps replica states 1, 2 and 3 to residencies 0, 1 and 2. Another state throws with the caller's
// message, so the error names the kind of checkpoint that failed.
std::uint8_t residency_of(std::uint8_t replica_state, const char* message) {
  switch (replica_state) {
    case 1:
      return 0;
    case 2:
      return 1;
    case 3:
      return 2;
    default:
      throw std::logic_error(message);
  }
}

// One space's pages from `first` on.
struct SpaceSuffix {
  KvAddressSpaceHandle space;
  std::uint32_t first = 0;
};

// The Main and Backend KV address spaces of the owners, each from the first
// page it gives up: private owners whole, then the truncated ones' suffixes,
// then shared owners whole (the order a Host release list keeps).
struct OwnerSpaces {
  // Main and Backend stay in separate lists because each is looked up in its own table, and page
  // slots are compared within one store.
  std::vector<SpaceSuffix> main;
  std::vector<SpaceSuffix> backend;
};
// Each owner should be named once over the three lists. A repeated slot would add its pages twice,
// and the joint tallies would then no longer match the pages' reference counts.
OwnerSpaces owner_spaces(const SequenceStorage& storage, std::span<const std::uint32_t> private_slots,
                         std::span<const std::uint32_t> shared_slots, std::span<const TruncatedKvOwner> truncated) {
  OwnerSpaces out;
  const auto add = [&](const KvAddressBundle& bundle, std::uint32_t main_from, std::uint32_t backend_from) {
    if (!bundle.present) throw std::logic_error("stale KV address space");
    out.main.push_back({bundle.main, main_from});
    if (bundle.has_backend) out.backend.push_back({bundle.backend, backend_from});
  };
  for (const std::uint32_t slot : private_slots) add(storage.continuation(slot).bundle, 0, 0);
  // A truncated owner gives up the tail alone: with main_from 3 and 5 mapped pages, pages 3 and 4
  // take part. A start at or past the mapped count adds nothing.
  for (const TruncatedKvOwner& t : truncated) add(storage.continuation(t.slot).bundle, t.main_from, t.backend_from);
  for (const std::uint32_t slot : shared_slots) add(storage.shared_prefix(slot).bundle, 0, 0);
  return out;
}

// Adds the pages of `spaces` (each from its first page given on) that only
// these references hold, and more than one of them, to `pages` (with a
// Device replica) and their Host page bytes to `host_bytes`.
void count_joint_kv(const KvAddressSpaceTable& table, const HostKvExtentStore* extents,
                    std::span<const SpaceSuffix> spaces, std::uint32_t& pages, std::uint64_t& host_bytes) {
  const LogicalKvPageStore& store = table.page_store();
  // Only pages with several references: the others are counted alone.
  std::vector<std::uint32_t> members;
  for (const auto& [h, first] : spaces) {
    if (!table.is_live(h)) throw std::logic_error("stale KV address space");
    const std::uint32_t mapped = table.mapped_pages(h);
    for (std::uint32_t i = first; i < mapped; ++i) {
      const std::uint32_t slot = table.page_at(h, i).slot;
      // Pushes one entry per membership, so a page mapped by three of the given spaces appears
      // three times.
      if (store.slot_at(slot).reference_count > 1) members.push_back(slot);
    }
  }
  // Sorting turns the entries of one page into a run whose length is the number of references
  // these spaces hold. Slots 7, 3, 7 become 3, 7, 7: page 7 counts if its reference count is 2,
  // while page 3, with a count above 1, still has a holder elsewhere.
  std::sort(members.begin(), members.end());
  for (std::size_t i = 0; i < members.size();) {
    std::size_t j = i;
    while (j < members.size() && members[j] == members[i]) ++j;
    const std::uint64_t references = j - i;
    const LogicalKvPageSlot& page = store.slot_at(members[i]);
    // Moves on before the tests below, because a `continue` must not leave the loop on the same
    // run.
    i = j;
    // A run shorter than the reference count means that some other holder keeps the page. Pinned
    // pages and pages with a writer are left out even when all references are given up.
    if (page.reference_count != references || page.pin_count != 0 || page.writer) continue;
    if (page.device_present) {
      if (pages == std::numeric_limits<std::uint32_t>::max())
        throw std::overflow_error("joint owner KV page count overflow");
      // Adds one per page, not one per reference.
      ++pages;
    }
    if (page.host_present) {
      const std::uint64_t stride = host_replica_page_bytes(extents, page.host_replica);
      if (host_bytes > std::numeric_limits<std::uint64_t>::max() - stride)
        throw std::overflow_error("joint owner Host KV byte count overflow");
      host_bytes += stride;
    }
  }
}

// Appends the pages of `spaces` (each from its first page given on) that
// only these references hold and that have a Host copy, neither pinned nor
// written, once each in the order first met, with their references.
void list_joint_host_pages(KvAddressSpaceTable& table, std::span<const SpaceSuffix> spaces,
                           std::vector<HostKvPageRef>& out) {
  // The store is taken as mutable because each listed entry carries a pointer to it.
  LogicalKvPageStore& store = table.page_store();
  struct Member {
    std::uint32_t slot;
    // Position at which the membership was met; it breaks ties in the first sort and restores the
    // order in the second.
    std::size_t order;
    LogicalKvPageHandle page;
  };
  std::vector<Member> members;
  for (const auto& [h, first] : spaces) {
    if (!table.is_live(h)) throw std::logic_error("stale KV address space");
    const std::uint32_t mapped = table.mapped_pages(h);
    for (std::uint32_t i = first; i < mapped; ++i) {
      const LogicalKvPageHandle page = table.page_at(h, i);
      // Unlike the joint count, this keeps pages with a single reference, so the list also covers
      // Host copies that one owner holds alone.
      if (store.slot_at(page.slot).host_present) members.push_back({page.slot, members.size(), page});
    }
  }
  // Ordering by slot and then by position puts the earliest meeting of each page at the front of
  // its run, and that entry stands for the page.
  std::sort(members.begin(), members.end(), [](const Member& a, const Member& b) {
    return a.slot != b.slot ? a.slot < b.slot : a.order < b.order;
  });
  std::vector<Member> released;
  for (std::size_t i = 0; i < members.size();) {
    std::size_t j = i;
    while (j < members.size() && members[j].slot == members[i].slot) ++j;
    const LogicalKvPageSlot& page = store.slot_at(members[i].slot);
    if (page.reference_count == j - i && page.pin_count == 0 && !page.writer) released.push_back(members[i]);
    i = j;
  }
  // Returns to the order of meeting: slots met as 9, 4, 9 group as 4 then 9, and come out as 9
  // then 4.
  std::sort(released.begin(), released.end(),
            [](const Member& a, const Member& b) { return a.order < b.order; });
  // The reference count equals the length of the page's run, so it tells how many memberships have
  // to go before the page is free.
  for (const Member& m : released) out.push_back({&store, m.page, store.slot_at(m.slot).reference_count});
}

// The checkpoint StateImages that several of the owners reference and that
// lose every reference with them, added to `out` (Device and Host replicas).
void count_joint_state_images(const SequenceStorage& storage, std::span<const std::uint32_t> private_slots,
                              std::span<const std::uint32_t> shared_slots, ContextResources& out) {
  const StateImageStore* store = storage.stores().state_images;
  if (store == nullptr) return;
  // The checkpoint references each owner holds on each image: a
  // continuation's rewrite checkpoint and long anchors, a shared prefix's
  // checkpoint.
  struct Held {
    StateImageHandle image;
    // References are compared with the image's own count, while owners tell whether the image is
    // shared among the given owners. One owner can hold several references.
    std::uint32_t references = 0;
    std::uint32_t owners = 0;
  };
  std::vector<Held> held;
  // Must run once per owner and image, since each call on a known image counts one more owner.
  // Stale handles and zero references are passed over without an error.
  const auto hold = [&](const StateImageHandle& h, std::uint32_t references) {
    if (references == 0 || !store->is_live(h)) return;
    const auto at = std::find_if(held.begin(), held.end(), [&](const Held& e) { return e.image == h; });
    if (at == held.end()) {
      held.push_back({h, references, 1});
    } else {
      at->references += references;
      ++at->owners;
    }
  };
  for (const std::uint32_t slot : private_slots) {
    const PrivateContinuation& c = storage.continuation(slot);
    std::vector<StateImageHandle> seen;
    // The rewrite checkpoint and several anchors may name the same image. Without this filter, one
    // continuation would look like several owners and its references would be added repeatedly.
    const auto once = [&](const StateImageHandle& h) {
      if (std::find(seen.begin(), seen.end(), h) != seen.end()) return;
      seen.push_back(h);
      hold(h, storage.references_state_image(c, h));
    };
    if (c.rewrite_present) once(c.rewrite);
    for (const LongAnchor& anchor : c.long_anchors) once(anchor.image);
  }
  // A shared prefix contributes exactly one reference, for its checkpoint.
  for (const std::uint32_t slot : shared_slots) hold(storage.shared_prefix(slot).checkpoint, 1);
  // An image one owner holds alone is counted with that owner; one that
  // several hold goes with the last of them, unless a continuation that
  // stays still runs on it or a fork reads it.
  const auto given_up = [&](std::uint32_t slot) {
    return std::find(private_slots.begin(), private_slots.end(), slot) != private_slots.end();
  };
  for (const Held& e : held) {
    const StateImageSlot& image = store->slot(e.image);
    // For a continuation with 2 references and a shared prefix with 1, the tally is 3 references
    // and 2 owners, and the image passes if its checkpoint count is 3. A higher count means that a
    // holder outside the given owners remains.
    if (e.owners < 2 || image.checkpoint_references != e.references || image.source_bindings != 0 ||
        image.binding) {
      continue;
    }
    bool in_use = false;
    // Looks at every private slot that is neither free nor given up, because a continuation that
    // stays can use the image as primary or execution without appearing in the tally. The scan
    // stops at the first such use.
    for (std::uint32_t slot = 0; slot < storage.config().private_capacity && !in_use; ++slot) {
      if (storage.private_header(slot).state == SlotState::free || given_up(slot)) continue;
      const PrivateContinuation& c = storage.continuation(slot);
      in_use = c.primary == e.image || c.execution == e.image;
    }
    if (in_use) continue;
    // Pairs each replica flag with its counter so that both go through the same overflow test; an
    // image with both replicas raises both counts.
    for (auto [present, count] : {std::pair{image.device_present, &out.state_images},
                                  std::pair{image.host_present, &out.host_state_images}}) {
      if (!present) continue;
      if (*count == std::numeric_limits<std::uint32_t>::max())
        throw std::overflow_error("joint owner StateImage count overflow");
      ++*count;
    }
  }
}

}  // namespace

// Builds the summary of one checkpoint from its key, image and work. The caller picks the matching
// three; the continuation supplies the KV bundle test and the token identity.
CheckpointSummary SequenceStorage::checkpoint_summary(const PrivateContinuation& c, const CheckpointKey& key,
                                                      const StateImageHandle& h,
                                                      const PrefillWork& work) const {
  if (!c.bundle.present) throw std::logic_error("checkpoint summary has no KV address space");
  // Zero must be refused before the mtp case below, where subtracting 1 would wrap to the largest
  // value.
  if (key.frontier == 0) throw std::logic_error("checkpoint summary has an empty frontier");
  const StateImageStore* store = stores_.state_images;
  if (store == nullptr || !store->is_live(h))
    throw std::logic_error("checkpoint summary has a stale StateImage");
  CheckpointSummary out;
  out.residency = residency_of(store->replica_state(h), "checkpoint StateImage has no published replica");
  out.key = key;
  out.shared = false;
  // The identity is looked up at this checkpoint's own frontier, so checkpoints of one
  // continuation at different lengths get different keys. The config tag makes the key depend on
  // the decode backend and execution options too.
  const IdentityHash identity = prefix_shortlist_entry(c.shortlist, key.frontier);
  out.prefix = PrefixKey{identity.h0, identity.h1, key.frontier, config_tag(config_)};
  out.main_kv_frontier = key.frontier;
  switch (config_.decode_backend) {
    case DecodeBackend::mtp:
      // With mtp the Backend frontier is one token behind Main: 65 in Main gives 64 here, and 1
      // gives 0.
      out.backend_kv_frontier = key.frontier - 1;
      break;
    case DecodeBackend::dflash:
      out.backend_kv_frontier = key.frontier;
      break;
    default:
      out.backend_kv_frontier = 0;
  }
  // Page counts are derived from the frontiers, not from the pages the space has mapped, which may
  // reach beyond this checkpoint.
  out.main_kv_pages = bitset_words(out.main_kv_frontier);
  out.backend_kv_pages = bitset_words(out.backend_kv_frontier);
  out.reserved = 0;
  out.rebuild_work = checkpoint_rebuild_work(work, key.frontier);
  return out;
}

// Refills a summary that the caller owns, so its anchor storage can be reused between calls. A
// throw after the resets leaves `out` partly filled, and it must not be read then.
void SequenceStorage::continuation_summary(const PrivateContinuation& c, ContinuationSummary& out) const {
  LongAnchorSet<LongAnchor>{c.long_anchors.data(), c.long_anchors.size()}.validate(
      config_.long_anchor_capacity);
  // Tested before the first change to `out`. With enough capacity, the push_back calls below do
  // not reallocate.
  if (out.long_anchors.capacity() < c.long_anchors.size()) {
    throw std::logic_error("continuation summary backing was not reserved");
  }
  out.endpoint.reset();
  out.rewrite.reset();
  out.long_anchors.clear();
  out.bound = 0;
  if (c.endpoint_present) {
    // The first key field tells the kinds apart: 0 for the endpoint, 1 or 2 for a rewrite, 3 for a
    // shared prefix and 4 for a long anchor. The last field is an anchor's ordinal and 0 for the
    // others.
    out.endpoint =
        checkpoint_summary(c, CheckpointKey{0, c.verified_frontier, 0}, c.primary, c.endpoint_work);
  }
  if (c.rewrite_checkpoint.rewrite) {
    if (!c.rewrite_present) throw std::logic_error("rewrite checkpoint has no StateImage");
    const std::uint8_t kind = c.rewrite_checkpoint.rewrite_kind ? 2 : 1;
    out.rewrite = checkpoint_summary(c, CheckpointKey{kind, c.rewrite_checkpoint.frontier, 0}, c.rewrite,
                                     c.rewrite_checkpoint.work);
  }
  for (const LongAnchor& anchor : c.long_anchors) {
    out.long_anchors.push_back(
        checkpoint_summary(c, CheckpointKey{4, anchor.frontier, anchor.ordinal}, anchor.image, anchor.work));
  }
  // An empty result is an error, so a returned summary holds at least one checkpoint.
  if (!out.endpoint && !out.rewrite && out.long_anchors.empty()) {
    throw std::logic_error("private continuation has no checkpoint");
  }
  const std::uint32_t slot = slot_of(c);
  // The range test comes first and guards the header lookup; a slot outside the private capacity
  // reports 0.
  out.bound = slot < config_.private_capacity && private_headers_[slot].state == SlotState::bound ? 1 : 0;
}

// Reserves exactly the anchor count first, because continuation_summary refuses a vector that is
// too small.
ContinuationSummary SequenceStorage::summarize_continuation(const PrivateContinuation& c) const {
  ContinuationSummary out;
  out.long_anchors.reserve(c.long_anchors.size());
  continuation_summary(c, out);
  return out;
}

// Takes the prefix key and the Backend frontier as stored in the shared prefix, where a
// continuation's summary derives both from its shortlist and the decode backend.
SharedPrefixSummary SequenceStorage::shared_prefix_summary(const SharedPrefix& s) const {
  const StateImageStore* store = stores_.state_images;
  if (!s.bundle.present || !s.key_present || s.frontier == 0 || store == nullptr ||
      !store->is_live(s.checkpoint)) {
    throw std::logic_error("shared-prefix summary source is incomplete");
  }
  SharedPrefixSummary out;
  CheckpointSummary& cs = out.checkpoint;
  cs.residency =
      residency_of(store->replica_state(s.checkpoint), "shared-prefix StateImage has no published replica");
  cs.key = CheckpointKey{3, s.frontier, 0};
  cs.shared = true;
  cs.prefix = s.key;
  cs.main_kv_frontier = s.frontier;
  cs.backend_kv_frontier = s.backend_frontier;
  cs.main_kv_pages = bitset_words(cs.main_kv_frontier);
  cs.backend_kv_pages = bitset_words(cs.backend_kv_frontier);
  cs.reserved = 0;
  cs.rebuild_work = checkpoint_rebuild_work(s.work, s.frontier);
  out.pin_count = s.pin_count;
  return out;
}

ContextResources SequenceStorage::owned_state_image_resources(const PrivateContinuation& c) const {
  const StateImageStore* store = stores_.state_images;
  if (store == nullptr) throw std::logic_error("sequence StateImage resources have no physical store");
  // Primary and execution are either both set or both empty.
  if (c.primary.empty() != c.execution.empty()) {
    throw std::logic_error("sequence owner has a partial primary StateImage pair");
  }
  // A borrowed primary belongs to the fork source, so it needs a pending fork and an execution
  // image distinct from it.
  if (c.fork_source != ForkSource::none && (!c.fork_pending || c.primary == c.execution)) {
    throw std::logic_error("sequence has an invalid borrowed StateImage source");
  }
  ContextResources out;
  OwnedImageCounter counter{*store, out};
  // Liveness is tested before ownership, so a stale handle is an error even for an image this
  // owner would not count. The counter drops repeats, such as a primary that is also the execution
  // image.
  auto count = [&](const StateImageHandle& h) {
    if (!store->is_live(h)) throw std::logic_error("sequence owner has a stale StateImage");
    if (owns_state_image(c, h)) counter.add(h);
  };
  // A primary borrowed from a fork source is not counted here; the execution image below still is.
  if (!c.primary.empty() && (c.fork_source == ForkSource::none || c.primary == c.execution)) count(c.primary);
  if (!c.execution.empty()) count(c.execution);
  if (c.rewrite_present) count(c.rewrite);
  if (c.reserved_destination_present) count(c.reserved_destination);
  // Anchors repeat the steps of `count` to report a stale image with a message of their own.
  for (const LongAnchor& anchor : c.long_anchors) {
    if (!store->is_live(anchor.image))
      throw std::logic_error("sequence owner has a stale long-anchor StateImage");
    if (owns_state_image(c, anchor.image)) counter.add(anchor.image);
  }
  return out;
}

// Checks StateImages first, then adds the KV of the Main space and, when present, the Backend
// space. Both spaces add to the same Host byte total, so the overflow test in the second call
// covers their sum.
ContextResources SequenceStorage::sequence_owner_resources(const PrivateContinuation& c) const {
  if (stores_.state_images == nullptr || stores_.main_kv == nullptr) {
    throw std::logic_error("sequence owner resources have no physical stores");
  }
  ContextResources out = owned_state_image_resources(c);
  if (!c.bundle.present) throw std::logic_error("sequence owner has no KV address bundle");
  const KvResourceMessages messages = owner_kv_messages();
  count_kv_resources(*stores_.main_kv, stores_.host_kv_extents, c.bundle.main, messages, out.main_kv_pages,
                     out.host_kv_bytes);
  if (c.bundle.has_backend) {
    if (stores_.backend_kv == nullptr) throw std::logic_error("missing Backend KV stores");
    count_kv_resources(*stores_.backend_kv, stores_.host_kv_extents, c.bundle.backend, messages,
                       out.backend_kv_pages, out.host_kv_bytes);
  }
  return out;
}

ContextResources SequenceStorage::shared_owner_resources(const SharedPrefix& s) const {
  const StateImageStore* store = stores_.state_images;
  if (store == nullptr || stores_.main_kv == nullptr) {
    throw std::logic_error("shared owner resources have no physical stores");
  }
  if (!s.bundle.present || !s.key_present || !store->is_live(s.checkpoint)) {
    throw std::logic_error("shared prefix has incomplete resident physical state");
  }
  const StateImageSlot& image = store->slot(s.checkpoint);
  if (image.checkpoint_references == 0)
    throw std::logic_error("shared prefix StateImage has no checkpoint reference");
  ContextResources out;
  // With two or more checkpoint references, dropping this prefix alone would not free the image,
  // so both image counts stay 0. joint_owner_release covers the case where the other holders go as
  // well.
  if (image.checkpoint_references == 1) {
    out.state_images = image.device_present ? 1 : 0;
    out.host_state_images = image.host_present ? 1 : 0;
  }
  // These messages turn off the reserved pages, which an active private owner does include.
  const KvResourceMessages messages = shared_kv_messages();
  count_kv_resources(*stores_.main_kv, stores_.host_kv_extents, s.bundle.main, messages, out.main_kv_pages,
                     out.host_kv_bytes);
  if (s.bundle.has_backend) {
    if (stores_.backend_kv == nullptr) throw std::logic_error("missing shared Backend KV stores");
    count_kv_resources(*stores_.backend_kv, stores_.host_kv_extents, s.bundle.backend, messages,
                       out.backend_kv_pages, out.host_kv_bytes);
  }
  return out;
}

// Reports what is freed because the owners go together: pages and images with several references,
// all held by them. Pages with a single reference are left out, so this result adds to the
// per-owner figures and does not replace them.
ContextResources SequenceStorage::joint_owner_release(std::span<const std::uint32_t> private_slots,
                                                      std::span<const std::uint32_t> shared_slots,
                                                      std::span<const TruncatedKvOwner> truncated) const {
  if (stores_.main_kv == nullptr) throw std::logic_error("joint owner resources have no physical stores");
  const auto [main, backend] = owner_spaces(*this, private_slots, shared_slots, truncated);
  ContextResources out;
  count_joint_kv(*stores_.main_kv, stores_.host_kv_extents, main, out.main_kv_pages, out.host_kv_bytes);
  if (!backend.empty()) {
    if (stores_.backend_kv == nullptr) throw std::logic_error("missing Backend KV stores");
    count_joint_kv(*stores_.backend_kv, stores_.host_kv_extents, backend, out.backend_kv_pages, out.host_kv_bytes);
  }
  // Truncated owners are not passed on: they give up KV pages but keep their StateImages, and so
  // count as continuations that stay.
  count_joint_state_images(*this, private_slots, shared_slots, out);
  return out;
}

// Uses the same owner spaces as joint_owner_release but returns the Host pages themselves,
// including those with a single reference. Main pages come before Backend pages, each group in the
// order met.
std::vector<HostKvPageRef> SequenceStorage::joint_owner_host_release(
    std::span<const std::uint32_t> private_slots, std::span<const std::uint32_t> shared_slots,
    std::span<const TruncatedKvOwner> truncated) const {
  if (stores_.main_kv == nullptr) throw std::logic_error("joint owner resources have no physical stores");
  const auto [main, backend] = owner_spaces(*this, private_slots, shared_slots, truncated);
  std::vector<HostKvPageRef> out;
  list_joint_host_pages(*stores_.main_kv, main, out);
  if (!backend.empty()) {
    // Backend stores are required here when at least one owner has a Backend space; otherwise a
    // null store is accepted.
    if (stores_.backend_kv == nullptr) throw std::logic_error("missing Backend KV stores");
    list_joint_host_pages(*stores_.backend_kv, backend, out);
  }
  return out;
}

}  // namespace drelix::models::qwen3_5
