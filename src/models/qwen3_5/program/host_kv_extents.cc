/*
 * Moves runs of logical pages into Host extents and answers which of them could be given up. A
 * reservation takes arena room, a descriptor and one membership per page and pins the pages; it
 * then ends either in publish_extent, which turns the memberships into Host replicas, or in
 * release_reservation, which undoes it. Descriptor, membership and page replica point at each
 * other, and the checks compare them in both directions. Release planning stamps memberships and
 * extents with the current visit mark, so begin_visit has to come before any marking. The marks
 * and the touched list it leaves are what partition and partition_pending later act on.
 */
#include "models/qwen3_5/program/host_kv_extents.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <stdexcept>

namespace drelix::models::qwen3_5 {

// Every extent holds at least one page, so the smallest stride bounds both the extents and the
// memberships that can exist at once. With strides 300 and 400 and 1000 bytes the result is 1000 /
// 300 = 3. Layouts with stride 0 are passed over, since they would make the division meaningless,
// and a quotient beyond 32 bits is clamped to the largest u32.
std::uint32_t host_kv_extent_capacity(const HostKVArena& arena, std::uint64_t host_kv_bytes) {
  std::uint64_t smallest = 0;
  for (const HostKVPageLayout& layout : arena.layouts()) {
    if (layout.page_stride != 0 && (smallest == 0 || layout.page_stride < smallest))
      smallest = layout.page_stride;
  }
  const std::uint64_t capacity = smallest == 0 ? 0 : host_kv_bytes / smallest;
  if (capacity == 0) throw std::invalid_argument("Host KV extent descriptor capacity is zero");
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(capacity, std::numeric_limits<std::uint32_t>::max()));
}

// capacity() reads descriptors_.size(), so descriptors_ must stay declared ahead of every member
// that is sized from it here.
HostKvExtentStore::HostKvExtentStore(HostKVArena& arena, std::uint64_t host_kv_bytes)
    : arena_(&arena),
      descriptors_(host_kv_extent_capacity(arena, host_kv_bytes)),
      free_descriptors_(capacity()),
      memberships_(capacity()),
      free_memberships_(capacity()),
      membership_marks_(capacity(), 0),
      extent_marks_(capacity(), 0) {
  // An extent enters touched_ at most once per visit, so this reservation keeps the push_back in
  // the noexcept marking code from ever allocating.
  touched_.reserve(capacity());
  release_requests_.reserve(capacity());
}

// Checks come first, then the arena allocation, then the bookkeeping. Every nullopt return happens
// before a descriptor or membership is popped or a page is pinned, so a refusal needs no rollback.
std::optional<HostKvExtentReservation> HostKvExtentStore::reserve(
    LogicalKvPageStore& pages, std::span<const LogicalKvPageHandle> members) {
  const HostKVPageLayout& layout = arena_layout(pages);
  if (members.empty() || members.size() > free_memberships_.count() || free_descriptors_.count() == 0) {
    return std::nullopt;
  }
  // All pages are tested before any pin is taken. A page listed twice therefore passes with a pin
  // count of 0xFFFFFFFE, reaches 0xFFFFFFFF at its first membership, and is caught by the second
  // test in the loop below.
  for (const LogicalKvPageHandle& member : members) {
    if (!pages.is_live(member)) return std::nullopt;
    const LogicalKvPageSlot& s = pages.slot(member);
    if (!s.device_present || s.writer || s.lease_held || s.host_present ||
        s.pin_count == std::numeric_limits<std::uint32_t>::max()) {
      return std::nullopt;
    }
  }
  const auto count = static_cast<std::uint32_t>(members.size());
  std::optional<HostKVAllocation> allocation = arena_->allocate(layout, count);
  if (!allocation) return std::nullopt;

  const std::uint32_t index = free_descriptors_.pop();
  HostKvExtentDescriptor& d = descriptors_[index];
  d.state = 1;
  d.page_store = &pages;
  d.allocation = std::move(*allocation);
  d.allocation_present = true;
  // The chain and page_count start empty and grow together, so at any point in the loop the
  // descriptor describes exactly the members taken so far, which is what the rollback walks.
  d.first_membership = kNoMembership;
  d.last_membership = kNoMembership;
  d.page_count = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    LogicalKvPageSlot& s = pages.slot(members[i]);
    if (s.pin_count == std::numeric_limits<std::uint32_t>::max()) {
      // Only a page listed twice gets here, after its first membership: give
      // back the pins, memberships, descriptor and allocation taken so far.
      HostKvExtentReservation partial{HostKvExtentHandle{this, index, d.generation}, &pages};
      release_reservation(partial);
      throw std::overflow_error("logical KV source pin count overflow");
    }
    const std::uint32_t m = free_memberships_.pop();
    // The version and coverage are recorded now, so that publish_extent can tell whether the page
    // still holds the content the copy was reserved for.
    memberships_[m] =
        HostKvMembership{members[i], s.content_version, s.committed_coverage, index, i, kNoMembership};
    if (d.last_membership == kNoMembership) {
      d.first_membership = m;
    } else {
      memberships_[d.last_membership].next = m;
    }
    d.last_membership = m;
    ++d.page_count;
    ++s.pin_count;
  }
  return HostKvExtentReservation{HostKvExtentHandle{this, index, d.generation}, &pages};
}

// The first loop only checks and the second only writes, so an exception leaves the reservation,
// its pins and the pages as they were and the caller can still release it.
HostKvExtentHandle HostKvExtentStore::publish_extent(HostKvExtentReservation& reservation) {
  live_reservation(reservation);
  HostKvExtentDescriptor& d = descriptors_[reservation.extent.slot];
  LogicalKvPageStore& pages = *d.page_store;
  std::uint32_t m = d.first_membership;
  for (std::uint32_t i = 0; i < d.page_count; ++i, m = memberships_[m].next) {
    if (m >= memberships_.size()) std::terminate();  // reserve built the chain
    const HostKvMembership& member = memberships_[m];
    if (!pages.is_live(member.page)) throw std::invalid_argument("logical KV page handle is stale");
    if (!pages.is_host_publishable(member.page, member.content_version, member.committed_coverage)) {
      throw std::logic_error("logical KV Host replica is not publishable");
    }
    if (pages.slot(member.page).pin_count == 0) throw std::logic_error("logical KV source is not pinned");
  }
  // The chain must end exactly after page_count members; a longer one means the store's own
  // bookkeeping is broken.
  if (m != kNoMembership) std::terminate();
  // Publishing keeps the generation, so the handle from the reservation names the live extent. Any
  // leftover copy of the reservation stops being live because the state is no longer 1.
  d.state = 2;
  const HostKvExtentHandle handle = reservation.extent;
  for (m = d.first_membership; m != kNoMembership; m = memberships_[m].next) {
    const HostKvMembership& member = memberships_[m];
    LogicalKvPageSlot& s = pages.slot(member.page);
    // The replica records the extent handle, the ordinal and the membership index, which lets
    // replica_consistent go from a page straight to its membership without walking the chain.
    s.host_replica = LogicalKvHostReplica{handle, member.page_ordinal, m, member.content_version,
                                          member.committed_coverage};
    s.host_present = true;
    --s.pin_count;
  }
  reservation = HostKvExtentReservation{};
  return handle;
}

const HostKvExtentDescriptor& HostKvExtentStore::live_reservation(const HostKvExtentReservation& r) const {
  if (!is_reservation_live(r)) throw std::logic_error("Host KV extent reservation is stale");
  return descriptors_[r.extent.slot];
}

// Each page is written at its recorded ordinal, so out[i] corresponds to page i of the extent. The
// size is checked before the first write.
void HostKvExtentStore::device_sources(const HostKvExtentReservation& reservation,
                                       std::span<PagedKVPageHandle> out) const {
  const HostKvExtentDescriptor& d = live_reservation(reservation);
  if (out.size() != d.page_count)
    throw std::invalid_argument("Host KV device-source output has the wrong size");
  std::uint32_t m = d.first_membership;
  for (std::uint32_t i = 0; i < d.page_count; ++i, m = memberships_[m].next) {
    if (m >= memberships_.size()) std::terminate();
    out[memberships_[m].page_ordinal] = d.page_store->device_page(memberships_[m].page);
  }
}

HostKVView HostKvExtentStore::reservation_view(const HostKvExtentReservation& reservation) const {
  return arena_->view(live_reservation(reservation).allocation);
}

const HostKVPageLayout& HostKvExtentStore::arena_layout(const LogicalKvPageStore& pages) const {
  const HostKVPageLayout* layout = arena_->find_layout(pages.cache().geometry());
  if (layout == nullptr) throw std::invalid_argument("Host KV page store has no arena layout");
  return *layout;
}

// Slot bounds are tested before the descriptor is read. The generation rejects handles made before
// the descriptor was freed, and state 1 rejects extents already published.
bool HostKvExtentStore::is_reservation_live(const HostKvExtentReservation& r) const noexcept {
  if (r.extent.owner != this || r.extent.slot >= descriptors_.size() || r.page_store == nullptr) return false;
  const HostKvExtentDescriptor& d = descriptors_[r.extent.slot];
  return d.state == 1 && d.generation == r.extent.generation && d.page_store == r.page_store &&
         d.allocation_present && d.page_count > 0 && d.first_membership != kNoMembership &&
         d.last_membership != kNoMembership;
}

// A reservation that is not live is only cleared, so releasing twice, or releasing after
// publication, changes no extent, pin or membership.
void HostKvExtentStore::release_reservation(HostKvExtentReservation& reservation) noexcept {
  if (is_reservation_live(reservation)) {
    const std::uint32_t index = reservation.extent.slot;
    HostKvExtentDescriptor& d = descriptors_[index];
    LogicalKvPageStore& pages = *d.page_store;
    std::uint32_t m = d.first_membership;
    for (std::uint32_t i = 0; i < d.page_count; ++i) {
      if (m == kNoMembership || !pages.is_live(memberships_[m].page)) std::terminate();
      LogicalKvPageSlot& s = pages.slot(memberships_[m].page);
      if (s.pin_count > 0) --s.pin_count;
      m = memberships_[m].next;
    }
    m = d.first_membership;
    for (std::uint32_t i = 0; i < d.page_count; ++i) {
      // The link has to be read before the membership is reset, because the reset overwrites next
      // with kNoMembership.
      const std::uint32_t next = memberships_[m].next;
      memberships_[m] = HostKvMembership{};
      free_memberships_.push(m);
      m = next;
    }
    d.state = 0;
    d.page_store = nullptr;
    d.allocation.release();
    d.allocation_present = false;
    d.first_membership = kNoMembership;
    d.last_membership = kNoMembership;
    d.page_count = 0;
    // Advancing the generation before the slot goes back on the stack keeps old handles from
    // matching when the slot is reused, which can be as soon as the next reserve.
    d.generation = next_generation(d.generation);
    free_descriptors_.push(index);
  }
  reservation = HostKvExtentReservation{};
}

// Raising the mark unselects everything at once without touching the arrays. When it stands at
// 0xFFFFFFFF the arrays are zeroed and counting restarts at 1; otherwise a stamp left from an
// early visit could equal a new mark. Zero thus stays free to mean unmarked.
void HostKvExtentStore::begin_visit() noexcept {
  touched_.clear();
  if (visit_mark_ == std::numeric_limits<std::uint32_t>::max()) {
    std::fill(membership_marks_.begin(), membership_marks_.end(), 0u);
    std::fill(extent_marks_.begin(), extent_marks_.end(), 0u);
    visit_mark_ = 1;
  } else {
    ++visit_mark_;
  }
}

// Reads the slot without a liveness test, so callers must have established that the page is live.
// Bounds are tested before either index is used, and then the membership must name this very page,
// extent and ordinal.
bool HostKvExtentStore::replica_consistent(const LogicalKvPageStore& pages,
                                           const LogicalKvPageHandle& page) const noexcept {
  const LogicalKvPageSlot& s = pages.slot_at(page.slot);
  const LogicalKvHostReplica& r = s.host_replica;
  if (r.extent.owner != this || r.extent.slot >= descriptors_.size() || r.membership >= memberships_.size()) {
    return false;
  }
  const HostKvExtentDescriptor& d = descriptors_[r.extent.slot];
  const HostKvMembership& m = memberships_[r.membership];
  return d.state == 2 && d.generation == r.extent.generation && d.page_store == &pages &&
         r.page_ordinal < d.page_count && m.page == page && m.descriptor == r.extent.slot &&
         m.page_ordinal == r.page_ordinal;
}

// Dropping the Host copy must not take the last copy of a page still in use: either a Device
// replica remains or nobody references the page. A pinned page never qualifies.
bool HostKvExtentStore::is_host_replica_releasable(const LogicalKvPageStore& pages,
                                                   const LogicalKvPageHandle& page) const noexcept {
  if (!pages.is_live(page)) return false;
  const LogicalKvPageSlot& s = pages.slot_at(page.slot);
  return s.host_present && s.pin_count == 0 && (s.device_present || s.reference_count == 0) &&
         replica_consistent(pages, page);
}

bool HostKvExtentStore::mark_page(const LogicalKvPageStore& pages, const LogicalKvPageHandle& page,
                                  bool sole_reference) noexcept {
  return mark_page_with(pages, page, sole_reference ? 1 : 0);
}

// With references 0 the ordinary rule applies. Otherwise the page must hold exactly that many
// references, and a Device replica is not asked for: a page with 2 references passes for 2 and
// fails for 1 or 3.
bool HostKvExtentStore::mark_page_with(const LogicalKvPageStore& pages, const LogicalKvPageHandle& page,
                                       std::uint32_t references) noexcept {
  bool eligible = false;
  if (references != 0) {
    if (pages.is_live(page)) {
      const LogicalKvPageSlot& s = pages.slot_at(page.slot);
      eligible = s.host_present && s.pin_count == 0 && s.reference_count == references;
    }
  } else {
    eligible = is_host_replica_releasable(pages, page);
  }
  if (!eligible || !replica_consistent(pages, page)) return false;
  const LogicalKvHostReplica& r = pages.slot_at(page.slot).host_replica;
  // A page already marked in this visit is refused, so a page listed twice fails the whole
  // selection rather than being counted twice.
  if (membership_marks_[r.membership] == visit_mark_) return false;
  membership_marks_[r.membership] = visit_mark_;
  if (extent_marks_[r.extent.slot] != visit_mark_) {
    extent_marks_[r.extent.slot] = visit_mark_;
    touched_.push_back(r.extent.slot);
  }
  return true;
}

// Starts a new visit, so any earlier selection is lost. On failure the pages before the failing
// one remain marked.
bool HostKvExtentStore::mark_releasable_pages(const LogicalKvPageStore& pages,
                                              std::span<const LogicalKvPageHandle> list) noexcept {
  begin_visit();
  for (const LogicalKvPageHandle& page : list) {
    if (!mark_page(pages, page, false)) return false;
  }
  return true;
}

bool HostKvExtentStore::select_release_pages(std::span<const HostKvPageRef> pages) noexcept {
  begin_visit();
  for (const HostKvPageRef& ref : pages) {
    if (ref.store == nullptr || !mark_page(*ref.store, ref.page, false)) return false;
  }
  return true;
}

bool HostKvExtentStore::fits_after_page_release(std::span<const HostKvPageRef> ordinary,
                                                std::span<const HostKvPageRef> sole,
                                                const HostKVRequest& request) {
  return fits_after_page_release(ordinary, sole, std::span<const HostKVRequest>(&request, 1));
}

// A query that releases nothing, yet it shares the visit marks with real selections: it replaces
// any selection made earlier and leaves its own pages marked and their extents touched. Call
// select_release_pages after it, not before, when partition_pending is to follow.
bool HostKvExtentStore::fits_after_page_release(std::span<const HostKvPageRef> ordinary,
                                                std::span<const HostKvPageRef> sole,
                                                std::span<const HostKVRequest> requests) {
  begin_visit();
  release_requests_.clear();
  for (const HostKvPageRef& ref : ordinary) {
    if (ref.store == nullptr || !mark_page_with(*ref.store, ref.page, 0)) return false;
  }
  for (const HostKvPageRef& ref : sole) {
    if (ref.store == nullptr || ref.references == 0 || !mark_page_with(*ref.store, ref.page, ref.references))
      return false;
  }
  for (const auto& list : {ordinary, sole}) {
    for (const HostKvPageRef& ref : list) {
      // The slot is read without another liveness test because marking has already accepted each
      // page in both lists.
      const LogicalKvHostReplica& r = ref.store->slot_at(ref.page.slot).host_replica;
      if (r.extent.owner != this || r.extent.slot >= descriptors_.size()) {
        throw std::invalid_argument("Host KV extent is stale");
      }
      const HostKvExtentDescriptor& d = descriptors_[r.extent.slot];
      if (d.state != 2 || d.generation != r.extent.generation)
        throw std::invalid_argument("Host KV extent is stale");
      if (!d.allocation_present) return false;
      // Each page is offered as a release of one page at its ordinal, so pages scattered over an
      // extent need not be adjacent. The allocation is only borrowed; the descriptor goes on
      // owning it.
      release_requests_.push_back(HostKVRelease{d.allocation.borrow(), r.page_ordinal, 1});
    }
  }
  const bool fits =
      arena_->fits_after_release(release_requests_, requests);
  // The entries borrow from the descriptors' allocations, so they are dropped as soon as the
  // answer is known.
  release_requests_.clear();
  return fits;
}

}  // namespace drelix::models::qwen3_5
