/*
 * Turns the committed prefix of a running KV address space into a frozen one and moves the running
 * lane to a bare destination space. The two share the full pages, while a partly filled last page
 * gets a separate page for the destination. reserve_active_snapshot pins the source pages and
 * obtains that tail page, the two page accessors then name both ends of the tail copy, and
 * publish_active_snapshot checks everything again before it commits. Until publication, cancel()
 * undoes the reservation; afterwards the reservation is empty and cancelling it has no effect on
 * the spaces.
 */
#include "models/qwen3_5/program/storage/checkpoints/active_kv_snapshot.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "models/qwen3_5/program/kv_prefix_sharing.h"

namespace drelix::models::qwen3_5 {
namespace {

constexpr std::uint32_t kPageTokens = 64;
constexpr std::uint32_t kMaxCount = std::numeric_limits<std::uint32_t>::max();

// The usual tokens + 63 could overflow near 2^32, and 0 needs its own case because tokens - 1
// would wrap. 64 tokens give 1 page, 65 give 2.
std::uint32_t pages_for(std::uint32_t tokens) { return tokens == 0 ? 0 : (tokens - 1) / kPageTokens + 1; }

bool is_bare(const KvAddressSpaceSlot& s) {
  return !s.active && !s.row_present && s.reservation.cache() == nullptr && s.mapped_pages == 0 &&
         s.committed_frontier == 0;
}

// Gives an unpublished tail destination's Device page back and frees it.
void discard_tail(LogicalKvPageStore& pages, LogicalKvPageHandle& tail,
                  PagedKVReservation& reservation) noexcept {
  if (pages.is_live(tail)) {
    LogicalKvPageSlot& t = pages.slot(tail);
    // Only a leased, Device-only page that nothing references, writes or pins is freed. A page in
    // any other state is left alone and just the handle is dropped.
    if (t.lease_held && t.device_present && !t.host_present && t.reference_count == 0 &&
        t.active_reference_count == 0 && !t.writer && t.pin_count == 0) {
      // The function is noexcept, so if the cache throws, the page handle is released directly
      // instead.
      try {
        pages.cache().dematerialize_single_page(reservation, t.device_page);
      } catch (...) {
        t.device_page.release();
      }
      t.device_present = false;
      t.lease_held = false;
      pages.free_slot(tail.slot);
    }
  }
  tail = LogicalKvPageHandle{};
}

}  // namespace

ActiveKvSnapshotReservation::ActiveKvSnapshotReservation(ActiveKvSnapshotReservation&& other) noexcept {
  *this = std::move(other);
}

ActiveKvSnapshotReservation& ActiveKvSnapshotReservation::operator=(
    ActiveKvSnapshotReservation&& other) noexcept {
  if (this == &other) return *this;
  // Gives up what this object holds first; overwriting table would lose track of its pins and tail
  // page.
  cancel();
  // A null table tells cancel() that the moved-from object has no pins, so the same pages are not
  // unpinned twice.
  table = std::exchange(other.table, nullptr);
  source = other.source;
  destination = other.destination;
  frontier = other.frontier;
  shape = other.shape;
  page_budget = other.page_budget;
  reservation = std::move(other.reservation);
  tail_destination = std::exchange(other.tail_destination, LogicalKvPageHandle{});
  return *this;
}

void ActiveKvSnapshotReservation::cancel() noexcept {
  if (table == nullptr) {
    reservation.release();
    return;
  }
  unpin_prefix_pages(*table, source, frontier, std::nullopt);
  // Runs before the reservation is released, because the tail's page is given back through it.
  discard_tail(table->page_store(), tail_destination, reservation);
  reservation.release();
  table = nullptr;
}

ActiveKvSnapshotShape plan_active_snapshot(const KvAddressSpaceTable& table,
                                           const KvAddressSpaceHandle& source, std::uint32_t frontier) {
  const KvAddressSpaceSlot& s = table.slot_at(table.active_slot(source));
  if (frontier == 0 || frontier != s.committed_frontier)
    throw std::logic_error("active KV snapshot frontier is invalid");
  const std::uint64_t budget = std::uint64_t{s.mapped_pages} + s.reservation.pages();
  if (s.mapped_pages < pages_for(frontier) || budget < pages_for(frontier))
    throw std::logic_error("active KV snapshot frontier is not fully materialized");
  ActiveKvSnapshotShape shape;
  // A frontier of 130 gives 2 full pages and 2 tail tokens; 128 gives 2 full pages and no tail.
  shape.full_pages = frontier / kPageTokens;
  shape.tail_tokens = frontier % kPageTokens;
  const LogicalKvPageStore& store = table.page_store();
  bool seen_writer = false;
  for (std::uint32_t i = 0; i < shape.full_pages; ++i) {
    const LogicalKvPageHandle member = table.page_at(source, i);
    if (!store.is_live(member)) throw std::invalid_argument("logical KV page handle is stale");
    const LogicalKvPageSlot& p = store.slot_at(member.slot);
    // A reference count at the maximum is refused because sharing the page adds a reference, which
    // would wrap.
    if (!p.device_present || p.reference_count == 0 || p.reference_count == kMaxCount ||
        p.committed_coverage < kPageTokens || p.lease_held) {
      throw std::logic_error("active KV snapshot full page is not stable");
    }
    // Pages without a writer must come before those with one. A page with no writer and a single
    // reference counts as both shared and unique: one page with 2 references, one with 1 and then
    // a writer page give 2 shared and 2 unique.
    if (!p.writer) {
      if (seen_writer || p.pin_count == kMaxCount)
        throw std::logic_error("active KV snapshot page ownership is not ordered");
      ++shape.shared_full_pages;
      if (p.reference_count == 1) ++shape.unique_full_pages;
    } else {
      if (p.reference_count != 1 || p.pin_count == kMaxCount)
        throw std::logic_error("active KV snapshot full page ownership is invalid");
      seen_writer = true;
      ++shape.unique_full_pages;
    }
  }
  if (shape.tail_tokens > 0) {
    const LogicalKvPageHandle member = table.page_at(source, shape.full_pages);
    if (!store.is_live(member)) throw std::invalid_argument("logical KV page handle is stale");
    const LogicalKvPageSlot& p = store.slot_at(member.slot);
    // Publication clears the writer mark of this page, so no other space may hold it.
    if (!p.device_present || !p.writer || p.reference_count != 1 ||
        p.committed_coverage < shape.tail_tokens || p.lease_held || p.pin_count == kMaxCount) {
      throw std::logic_error("active KV snapshot tail is not a unique writer");
    }
  }
  return shape;
}

ActiveKvSnapshotReservation reserve_active_snapshot(KvAddressSpaceTable& table,
                                                    const KvAddressSpaceHandle& source,
                                                    const KvAddressSpaceHandle& destination,
                                                    std::uint32_t frontier) {
  const KvAddressSpaceSlot& s = table.slot_at(table.active_slot(source));
  if (!table.is_live(destination)) throw std::invalid_argument("KV address-space handle is stale");
  if (destination == source || !is_bare(table.slot_at(destination.slot)) || frontier == 0 ||
      frontier != s.committed_frontier) {
    throw std::logic_error("active KV snapshot endpoints are invalid");
  }
  const ActiveKvSnapshotShape shape = plan_active_snapshot(table, source, frontier);
  const std::uint32_t pages = pages_for(frontier);
  // The plan accepts more mapped pages than the frontier needs, but a snapshot does not. A
  // frontier of 130 needs exactly 3 pages, so 4 mapped ones are refused.
  if (s.mapped_pages != pages) throw std::logic_error("active KV snapshot source has untrimmed suffix pages");

  LogicalKvPageStore& store = table.page_store();
  ActiveKvSnapshotReservation snapshot;
  snapshot.reservation = PagedKVReservation(&store.cache());
  if (shape.tail_tokens > 0) {
    // snapshot.table is still null here, so a cancel() after a failed tail allocation releases the
    // reservation and touches no pins.
    store.cache().resize_reservation(snapshot.reservation, 1);
    snapshot.tail_destination = make_tail_destination(store, snapshot.reservation, shape.tail_tokens);
  }
  // Pin counts were checked below 2^32 - 1 by the plan; nothing below throws.
  pin_prefix_pages(table, source, pages);
  snapshot.table = &table;
  snapshot.source = source;
  snapshot.destination = destination;
  snapshot.frontier = frontier;
  snapshot.shape = shape;
  // Mapped plus reserved pages, kept so that publication can tell whether the source's total
  // changed in between.
  snapshot.page_budget = s.mapped_pages + s.reservation.pages();
  return snapshot;
}

void check_active_snapshot(const KvAddressSpaceTable& table, const ActiveKvSnapshotReservation& snapshot) {
  if (snapshot.table != &table || !table.is_live(snapshot.source) || !table.is_live(snapshot.destination))
    throw std::logic_error("active KV snapshot reservation is stale");
}

PagedKVPageHandle snapshot_tail_source_page(const KvAddressSpaceTable& table,
                                            const ActiveKvSnapshotReservation& snapshot) {
  check_active_snapshot(table, snapshot);
  if (snapshot.shape.tail_tokens == 0)
    throw std::logic_error("page-aligned active KV snapshot has no tail source");
  // The partial page follows the full ones, so its zero-based index equals full_pages: 2 for a
  // frontier of 130.
  return table.page_store().device_page(table.page_at(snapshot.source, snapshot.shape.full_pages));
}

PagedKVPageHandle snapshot_tail_destination_page(const KvAddressSpaceTable& table,
                                                 const ActiveKvSnapshotReservation& snapshot) {
  check_active_snapshot(table, snapshot);
  if (snapshot.tail_destination.empty())
    throw std::logic_error("page-aligned active KV snapshot has no tail destination");
  return table.page_store().device_page(snapshot.tail_destination);
}

void publish_active_snapshot(KvAddressSpaceTable& table, ActiveKvSnapshotReservation& snapshot,
                             cudaStream_t stream) {
  check_active_snapshot(table, snapshot);
  const std::uint32_t src_slot = table.active_slot(snapshot.source);
  const std::uint32_t frontier = snapshot.frontier;
  const std::uint32_t pages = pages_for(frontier);
  // The source may have changed since the reservation, so the plan is run again and must match the
  // stored shape.
  const ActiveKvSnapshotShape shape = plan_active_snapshot(table, snapshot.source, frontier);
  const KvAddressSpaceSlot& s = table.slot_at(src_slot);
  if (shape != snapshot.shape || s.mapped_pages != pages || s.committed_frontier != frontier ||
      std::uint64_t{s.reservation.pages()} + pages != snapshot.page_budget ||
      !is_bare(table.slot_at(snapshot.destination.slot)) || snapshot.reservation.pages() != 0) {
    throw std::logic_error("active KV snapshot changed before publication");
  }
  LogicalKvPageStore& store = table.page_store();
  for (std::uint32_t i = 0; i < pages; ++i) {
    const LogicalKvPageHandle member = table.page_at(snapshot.source, i);
    if (!store.is_live(member)) throw std::invalid_argument("logical KV page handle is stale");
    const LogicalKvPageSlot& p = store.slot_at(member.slot);
    // The commit lowers each pin count by one, so a count of 0 would wrap there.
    if (p.pin_count == 0 || !p.device_present)
      throw std::logic_error("active KV snapshot source changed before publication");
  }
  if (shape.tail_tokens > 0 && !store.is_live(snapshot.tail_destination))
    throw std::logic_error("active KV snapshot tail destination is stale");

  // Commit: nothing below can fail once the checks above passed (the plan
  // checked every full page's coverage and reference count).
  share_prefix_pages(table, snapshot.source, snapshot.destination.slot, shape.full_pages,
                     shape.tail_tokens > 0 ? snapshot.tail_destination : LogicalKvPageHandle{},
                     s.execution_row, stream);
  if (shape.tail_tokens > 0) {
    LogicalKvPageSlot& source_tail = store.slot(table.page_at(snapshot.source, shape.full_pages));
    // The source keeps its partial page as part of the frozen prefix, no longer as its writer.
    // Taking the maximum avoids lowering a protection that is already higher.
    source_tail.writer = false;
    source_tail.protection = std::max(source_tail.protection, shape.tail_tokens);
  }
  KvAddressSpaceSlot& src = table.slot_at(src_slot);
  KvAddressSpaceSlot& dst = table.slot_at(snapshot.destination.slot);
  dst.mapped_pages = pages;
  dst.committed_frontier = frontier;
  dst.protected_tokens = 0;
  // The source's unused reservation follows the running lane, so the lane keeps its page budget.
  dst.reservation = std::move(src.reservation);
  // Moved only now, because share_prefix_pages above is given the row through s, which is the
  // source slot.
  dst.execution_row = std::move(src.execution_row);
  dst.row_present = true;
  dst.active = true;
  if (shape.tail_tokens > 0) {
    // The running lane swaps one tail page for the other, so its active reference moves with it.
    --store.slot(table.page_at(snapshot.source, shape.full_pages)).active_reference_count;
    ++store.slot(snapshot.tail_destination).active_reference_count;
  }
  src.reservation = PagedKVReservation();
  src.row_present = false;
  src.active = false;
  src.protected_tokens = frontier;
  // The pins taken by the reservation are dropped only after the destination shares the full
  // pages.
  for (std::uint32_t i = 0; i < pages; ++i) --store.slot(table.page_at(snapshot.source, i)).pin_count;
  // Clearing the handle and the table keeps a later cancel() from discarding the published tail or
  // unpinning pages again.
  snapshot.tail_destination = LogicalKvPageHandle{};
  snapshot.reservation.release();
  snapshot.table = nullptr;
}

}  // namespace drelix::models::qwen3_5
