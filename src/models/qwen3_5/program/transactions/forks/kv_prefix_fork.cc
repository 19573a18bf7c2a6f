/*
 * Builds a prefix fork as a record that owns its pins, reservation, row and tail page, and undoes
 * it if it is dropped while engaged. Preparation validates everything first, then acquires, and
 * sets the table pointer last; that pointer marks the record as engaged. A staged fork reserves
 * one page at first, then goes through settling the tail pin, the move of the source tail to Host,
 * and finishing, in that order. The accessors and stage steps recheck that the record belongs to
 * the table and its spaces are live.
 */
#include "models/qwen3_5/program/transactions/forks/kv_prefix_fork.h"

#include <algorithm>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

#include "models/qwen3_5/program/kv_prefix_sharing.h"

namespace drelix::models::qwen3_5 {
namespace {

constexpr std::uint32_t kPageTokens = 64;
constexpr std::uint32_t kMaxCount = std::numeric_limits<std::uint32_t>::max();

// Rounds up without the overflow that adding 63 could cause: 64 tokens give 1 page, 65 give 2.
// Zero is handled apart because tokens - 1 would wrap.
std::uint32_t pages_for(std::uint32_t tokens) { return tokens == 0 ? 0 : (tokens - 1) / kPageTokens + 1; }

bool holds_binding_or_reservation(const KvAddressSpaceSlot& s) {
  return s.active || s.row_present || s.reservation.cache() != nullptr;
}

}  // namespace

// The default member values leave table null, so the abort() inside the assignment has nothing to
// undo.
KvPrefixForkReservation::KvPrefixForkReservation(KvPrefixForkReservation&& other) noexcept {
  *this = std::move(other);
}

KvPrefixForkReservation& KvPrefixForkReservation::operator=(KvPrefixForkReservation&& other) noexcept {
  if (this == &other) return *this;
  // Gives back what this record holds before its fields are overwritten; otherwise its pins would
  // stay on the old source pages.
  abort();
  // Nulling the other table turns the other record's abort() into a no-op, so the pins are not
  // dropped twice.
  table = std::exchange(other.table, nullptr);
  source = other.source;
  destination = other.destination;
  prefix_tokens = other.prefix_tokens;
  tail_page = other.tail_page;
  tail_tokens = other.tail_tokens;
  entitlement = other.entitlement;
  reservation = std::move(other.reservation);
  row_binding = std::move(other.row_binding);
  tail_destination = std::exchange(other.tail_destination, LogicalKvPageHandle{});
  staged = other.staged;
  tail_settled = other.tail_settled;
  return *this;
}

void KvPrefixForkReservation::abort() noexcept {
  if (table == nullptr) return;
  LogicalKvPageStore& pages = table->page_store();
  // A settled tail's pin was dropped already.
  unpin_prefix_pages(
      *table, source, prefix_tokens,
      tail_settled && tail_tokens > 0 ? std::optional<std::uint32_t>(tail_page) : std::nullopt);
  if (pages.is_live(tail_destination)) {
    LogicalKvPageSlot& tail = pages.slot(tail_destination);
    // A tail page that has gained a reference belongs to an address space by now and is left
    // alone.
    if (tail.reference_count == 0 && tail.active_reference_count == 0) {
      if (tail.device_present) {
        try {
          // Has to come before reservation.release() below, because the Device page is handed back
          // into that reservation. If this throws, the page handle is released directly, as
          // abort() is noexcept.
          pages.cache().dematerialize_single_page(reservation, tail.device_page);
        } catch (...) {
          tail.device_page.release();
        }
        tail.device_present = false;
      }
      tail.lease_held = false;
      pages.free_slot(tail_destination.slot);
    }
  }
  tail_destination = LogicalKvPageHandle{};
  reservation.release();
  row_binding.release();
  table = nullptr;
}

KvPrefixForkReservation prepare_prefix_fork(KvAddressSpaceTable& table, const KvAddressSpaceHandle& source,
                                            const KvAddressSpaceHandle& destination,
                                            std::uint32_t prefix_tokens, std::uint32_t entitlement,
                                            std::uint32_t row, bool staged) {
  if (!table.is_live(source) || !table.is_live(destination))
    throw std::invalid_argument("KV address-space handle is stale");
  const KvAddressSpaceSlot& src = table.slot_at(source.slot);
  const KvAddressSpaceSlot& dst = table.slot_at(destination.slot);
  if (holds_binding_or_reservation(src)) throw std::logic_error("KV retained-prefix source is still active");
  if (holds_binding_or_reservation(dst) || dst.mapped_pages != 0 || dst.committed_frontier != 0)
    throw std::logic_error("KV retained-prefix destination is not empty");
  if (prefix_tokens == 0 || prefix_tokens > src.committed_frontier)
    throw std::logic_error("KV retained-prefix frontier is unavailable");
  const std::uint32_t pages = pages_for(prefix_tokens);
  if (entitlement < pages || entitlement > table.pages_per_space())
    throw std::invalid_argument("KV retained-prefix entitlement is invalid");
  // A prefix of 150 tokens gives pages = 3, full = 2 and tail_tokens = 22: pages 0 and 1 are
  // shared, and page 2 is the partial tail to be copied.
  const std::uint32_t full = prefix_tokens / kPageTokens;
  const std::uint32_t tail_tokens = prefix_tokens % kPageTokens;
  if (staged && tail_tokens == 0) throw std::invalid_argument("staged KV prefix fork has no partial tail");
  if (pages > src.mapped_pages) throw std::logic_error("KV retained-prefix source is not stable");
  LogicalKvPageStore& store = table.page_store();
  for (std::uint32_t i = 0; i < pages; ++i) {
    const LogicalKvPageHandle member = table.page_at(source, i);
    if (!store.is_live(member)) throw std::invalid_argument("logical KV page handle is stale");
    const LogicalKvPageSlot& p = store.slot_at(member.slot);
    const bool is_full = i < full;
    // The tail page needs to cover just the prefix's part of it, 22 tokens in the example, while
    // full pages need all 64. The limits on pin_count and reference_count keep later increments
    // from wrapping; the reference limit is tested for full pages alone, since the tail is copied,
    // not shared.
    if (!p.device_present || p.committed_coverage < (is_full ? kPageTokens : tail_tokens) || p.writer ||
        p.lease_held || p.pin_count == kMaxCount || (is_full && p.reference_count == kMaxCount)) {
      throw std::logic_error("KV retained-prefix source is not stable");
    }
  }

  // The record stays disengaged until the pins are taken, so a failure below
  // unwinds only the reservation and the row its members own.
  KvPrefixForkReservation fork;
  fork.reservation = PagedKVReservation(&store.cache());
  // Full pages are shared and need no new Device page. With 150 tokens and an entitlement of 5, an
  // unstaged fork reserves 5 - 2 = 3 pages, one for the tail and two for growth; a staged fork
  // reserves the tail's page and gets the other two in finish_staged_prefix_fork.
  store.cache().resize_reservation(fork.reservation, staged ? 1 : entitlement - full);
  fork.row_binding = table.execution_tables().bind_execution_row(static_cast<std::int32_t>(row));
  if (tail_tokens > 0) fork.tail_destination = make_tail_destination(store, fork.reservation, tail_tokens);
  // Covers the partial tail as well as the full pages, so the copy source is held until the tail
  // is settled or the fork ends.
  pin_prefix_pages(table, source, pages);
  // Engages the record: from here its destructor drops the pins. Set any earlier, a failure would
  // make abort() unpin pages that were never pinned.
  fork.table = &table;
  fork.source = source;
  fork.destination = destination;
  fork.prefix_tokens = prefix_tokens;
  fork.tail_page = full;
  fork.tail_tokens = tail_tokens;
  fork.entitlement = entitlement;
  fork.staged = staged;
  fork.tail_settled = false;
  return fork;
}

void check_prefix_fork_reservation(const KvAddressSpaceTable& table, const KvPrefixForkReservation& fork) {
  if (fork.table != &table || !table.is_live(fork.source) || !table.is_live(fork.destination))
    throw std::logic_error("KV prefix-fork reservation is stale");
}

PagedKVPageHandle prefix_fork_tail_destination(const KvAddressSpaceTable& table,
                                               const KvPrefixForkReservation& fork) {
  check_prefix_fork_reservation(table, fork);
  if (fork.tail_destination.empty())
    throw std::logic_error("page-aligned KV prefix fork has no tail destination");
  return table.page_store().device_page(fork.tail_destination);
}

LogicalKvPageHandle prefix_fork_tail_page(const KvAddressSpaceTable& table,
                                          const KvPrefixForkReservation& fork) {
  check_prefix_fork_reservation(table, fork);
  if (fork.tail_tokens == 0) throw std::logic_error("page-aligned KV prefix fork has no logical tail source");
  // The tail is looked up through the source space each time, not stored, so the caller gets the
  // page that is mapped at that index now.
  return table.page_at(fork.source, fork.tail_page);
}

PagedKVPageHandle prefix_fork_tail_source(const KvAddressSpaceTable& table,
                                          const KvPrefixForkReservation& fork) {
  check_prefix_fork_reservation(table, fork);
  if (fork.tail_tokens == 0) throw std::logic_error("page-aligned KV prefix fork has no tail source");
  return table.page_store().device_page(table.page_at(fork.source, fork.tail_page));
}

void settle_prefix_fork_tail(KvAddressSpaceTable& table, KvPrefixForkReservation& fork) {
  check_prefix_fork_reservation(table, fork);
  if (!fork.staged || fork.tail_tokens == 0 || fork.tail_settled)
    throw std::logic_error("KV prefix-fork tail is not stage-releasable");
  LogicalKvPageStore& store = table.page_store();
  const LogicalKvPageHandle tail = table.page_at(fork.source, fork.tail_page);
  // Checked before the decrement because a pin_count of 0 would wrap.
  if (!store.is_live(tail) || store.slot_at(tail.slot).pin_count == 0 ||
      !store.slot_at(tail.slot).device_present)
    throw std::logic_error("KV prefix-fork tail source changed before settlement");
  --store.slot(tail).pin_count;
  // Tells abort() to skip this page when it unpins the prefix. The full pages keep their pins.
  fork.tail_settled = true;
}

void finish_staged_prefix_fork(KvAddressSpaceTable& table, KvPrefixForkReservation& fork) {
  check_prefix_fork_reservation(table, fork);
  if (!fork.staged || !fork.tail_settled || fork.tail_tokens == 0)
    throw std::logic_error("KV prefix-fork staged release is incomplete");
  const LogicalKvPageStore& store = table.page_store();
  const LogicalKvPageHandle tail = table.page_at(fork.source, fork.tail_page);
  // The source tail must have left the Device and be present on Host before the fork asks for its
  // remaining pages.
  if (!store.is_live(tail) || store.slot_at(tail.slot).device_present ||
      !store.slot_at(tail.slot).host_present)
    throw std::logic_error("KV prefix-fork retained tail was not moved to Host");
  // A reservation that is no longer tied to this cache cannot grow, and this is reported like a
  // lack of pages.
  if (fork.reservation.cache() != &store.cache()) throw std::bad_alloc();
  // Subtracts all prefix pages, tail included, because the tail destination already has its page:
  // 150 tokens with an entitlement of 5 leave 5 - 3 = 2 reserved. The entitlement check in
  // prepare_prefix_fork keeps this from going below 0.
  store.cache().resize_reservation(fork.reservation, fork.entitlement - pages_for(fork.prefix_tokens));
}

}  // namespace drelix::models::qwen3_5
