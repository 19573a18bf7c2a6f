/*
 * Keeps a fixed table of KV address spaces, each an ordered run of page handles in one shared
 * array, and moves them between inactive and active. reserve_activation sets device pages and an
 * execution row aside without touching the slot, and activate moves both into it, takes active
 * references and publishes the block table. While a space is active, map_kv_coverage adds pages
 * from its reservation and commit_frontier records tokens; deactivate hands row and reservation
 * back but keeps the pages, and release then frees the slot. Spaces may share pages, so reference
 * counts, pins, writer flags and protection live in the page store and must be kept in step with
 * the slots.
 */
#include "models/qwen3_5/program/kv_address_spaces.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string>

namespace drelix::models::qwen3_5 {
namespace {

constexpr std::uint32_t kPageTokens = 64;

// Rounds up: 0 tokens need 0 pages, 64 need 1 and 65 need 2. The sum is taken in 64 bits so that
// counts near the 32-bit limit don't wrap to a small page count.
std::uint32_t pages_for(std::uint32_t tokens) {
  return static_cast<std::uint32_t>((static_cast<std::uint64_t>(tokens) + kPageTokens - 1) / kPageTokens);
}

}  // namespace

KvAddressSpaceTable::KvAddressSpaceTable(LogicalKvPageStore& pages, PagedKVExecutionTables& tables,
                                         std::uint32_t pages_per_space, std::uint32_t capacity)
    : pages_(&pages), tables_(&tables), pages_per_space_(pages_per_space), slots_(capacity), free_(capacity) {
  if (pages_per_space == 0 || pages_per_space != tables.logical_page_capacity()) {
    throw std::invalid_argument("KV address-space geometry is invalid");
  }
  // The product of two 32-bit values fits in 64 bits, so only the size in bytes has to be checked
  // against size_t.
  const std::uint64_t entries = static_cast<std::uint64_t>(capacity) * pages_per_space;
  if (entries > std::numeric_limits<std::size_t>::max() / sizeof(LogicalKvPageHandle)) {
    throw std::overflow_error("KV ordered-membership capacity overflow");
  }
  // Sized once and not resized later, so spans returned by membership() stay valid while the table
  // lives.
  membership_.resize(static_cast<std::size_t>(entries));
  scratch_.reserve(pages_per_space);
}

// The bound is tested before the slot is indexed. The generation test rejects handles kept from
// before a release, because release advances the slot's generation even though the index is
// reused.
bool KvAddressSpaceTable::is_live(const KvAddressSpaceHandle& handle) const noexcept {
  return handle.owner == this && handle.slot < slots_.size() && slots_[handle.slot].live &&
         slots_[handle.slot].generation == handle.generation;
}

KvAddressSpaceSlot& KvAddressSpaceTable::checked(const KvAddressSpaceHandle& handle) {
  if (!is_live(handle)) throw std::invalid_argument("KV address-space handle is stale");
  return slots_[handle.slot];
}

const KvAddressSpaceSlot& KvAddressSpaceTable::checked(const KvAddressSpaceHandle& handle) const {
  if (!is_live(handle)) throw std::invalid_argument("KV address-space handle is stale");
  return slots_[handle.slot];
}

// Returns the full run of the slot, including entries past mapped_pages, so callers cut it with
// first() when they want mapped pages only. With 8 pages per space, slot 2 owns entries 16 to 23.
// Liveness is not checked here.
std::span<LogicalKvPageHandle> KvAddressSpaceTable::membership(std::uint32_t slot) {
  return std::span<LogicalKvPageHandle>(membership_)
      .subspan(static_cast<std::size_t>(slot) * pages_per_space_, pages_per_space_);
}

bool KvAddressSpaceTable::activity(const KvAddressSpaceHandle& handle) const noexcept {
  return is_live(handle) && is_active(slots_[handle.slot]);
}

// The reference an inactive space holds is not among the active ones, so each page must have more
// references than active references: 2 with 1 active passes, 2 with 2 active fails. Pins and
// leases also block. A live, inactive space with no pages passes. release relies on this check
// before it drops any reference.
bool KvAddressSpaceTable::is_activatable(const KvAddressSpaceHandle& handle) const noexcept {
  if (!is_live(handle)) return false;
  const KvAddressSpaceSlot& s = slots_[handle.slot];
  if (s.active || s.row_present || s.reservation.cache() != nullptr) return false;
  // membership() is not const, so the same offset is computed here by hand.
  const LogicalKvPageHandle* members =
      membership_.data() + static_cast<std::size_t>(handle.slot) * pages_per_space_;
  for (std::uint32_t i = 0; i < s.mapped_pages; ++i) {
    if (!pages_->is_live(members[i])) return false;
    const LogicalKvPageSlot& page = pages_->slot_at(members[i].slot);
    if (page.reference_count < 1 || page.active_reference_count >= page.reference_count ||
        page.pin_count != 0 || page.lease_held) {
      return false;
    }
  }
  return true;
}

bool KvAddressSpaceTable::is_page_active(const LogicalKvPageHandle& page) const noexcept {
  return pages_->is_live(page) && pages_->slot_at(page.slot).active_reference_count != 0;
}

std::uint32_t KvAddressSpaceTable::mapped_pages(const KvAddressSpaceHandle& handle) const {
  return checked(handle).mapped_pages;
}

// Mapped pages plus the unspent reservation. Mapping moves pages from one part to the other, so 3
// mapped and 5 reserved stay 8 after two more are mapped. An inactive space has no reservation and
// reports its mapped pages alone.
std::uint32_t KvAddressSpaceTable::entitlement(std::uint32_t slot) const {
  const KvAddressSpaceSlot& s = slots_.at(slot);
  return s.mapped_pages + (s.reservation.cache() != nullptr ? s.reservation.pages() : 0);
}

LogicalKvPageHandle KvAddressSpaceTable::page_at(const KvAddressSpaceHandle& handle,
                                                 std::uint32_t index) const {
  const KvAddressSpaceSlot& s = checked(handle);
  // The bound is the mapped count, not pages_per_space_, since entries beyond it belong to no page
  // of this space.
  if (index >= s.mapped_pages) throw std::out_of_range("KV logical page is outside the address space");
  return membership_[static_cast<std::size_t>(handle.slot) * pages_per_space_ + index];
}

std::uint32_t KvAddressSpaceTable::active_slot(const KvAddressSpaceHandle& handle) const {
  if (!is_active(checked(handle))) throw std::logic_error("KV address space is not active");
  return handle.slot;
}

const PagedKVExecutionRow& KvAddressSpaceTable::execution_row(const KvAddressSpaceHandle& handle) const {
  const KvAddressSpaceSlot& s = checked(handle);
  if (!is_active(s)) throw std::logic_error("KV address space has no execution row");
  return s.execution_row;
}

std::optional<KvAddressSpaceHandle> KvAddressSpaceTable::take_free_slot() {
  // Peeking first leaves the free stack untouched when the top slot is still marked live.
  if (free_.count() == 0 || slots_[free_.peek()].live) return std::nullopt;
  const std::uint32_t index = free_.pop();
  slots_[index].live = true;
  return KvAddressSpaceHandle{this, index, slots_[index].generation};
}

KvActivationReservation KvAddressSpaceTable::reserve_activation(const KvAddressSpaceHandle& handle,
                                                                std::uint32_t entitlement, std::uint32_t row,
                                                                std::optional<std::uint32_t> frontier) {
  // Only read here: everything acquired goes into the result, so an abandoned reservation leaves
  // the space as it was.
  const KvAddressSpaceSlot& s = checked(handle);
  if (s.active || s.row_present || s.reservation.cache() != nullptr || entitlement == 0 ||
      entitlement > pages_per_space_ || (frontier && *frontier > s.committed_frontier)) {
    throw std::logic_error("KV address space is not reservable for activation");
  }
  // With a frontier, only the pages that reach it are counted as kept. For 5 mapped pages and a
  // frontier of 130, kept is 3; an entitlement of 8 then reserves 5 pages, plus one for each kept
  // page without a device replica.
  const std::uint32_t kept = frontier ? pages_for(*frontier) : s.mapped_pages;
  const std::span<LogicalKvPageHandle> members = membership(handle.slot);
  std::uint64_t missing = 0;
  for (std::uint32_t i = 0; i < kept; ++i) {
    if (!pages_->has_device_replica(members[i])) ++missing;
  }
  // The comparison guards the unsigned subtraction when the entitlement is below the kept pages.
  const std::uint64_t pages = missing + (entitlement > kept ? entitlement - kept : 0);
  if (pages > std::numeric_limits<std::uint32_t>::max())
    throw std::overflow_error("KV activation reservation overflow");

  KvActivationReservation result;
  // The reservation names the cache even if it is resized to 0 pages. is_active tests that
  // pointer, so a space with no spare pages still counts as active.
  result.reservation = PagedKVReservation(&pages_->cache());
  pages_->cache().resize_reservation(result.reservation, static_cast<std::uint32_t>(pages));
  // Pages are reserved before the row is bound; if binding throws, destroying the local result
  // gives the pages back.
  result.execution_row = tables_->bind_execution_row(static_cast<std::int32_t>(row));
  result.row_present = true;
  result.table = this;
  result.space = handle;
  result.entitlement = entitlement;
  result.frontier = frontier;
  return result;
}

void KvAddressSpaceTable::activate(KvActivationReservation& x, cudaStream_t stream) {
  if (x.table != this) throw std::logic_error("KV activation reservation belongs to another store");
  if (!x.row_present) throw std::logic_error("KV activation reservation has no execution row");
  if (!is_live(x.space)) throw std::logic_error("KV activation reservation address is stale");
  KvAddressSpaceSlot& s = slots_[x.space.slot];
  // The space may have changed since it was reserved, so its state is tested again. The frontier
  // test is stricter now: reserving at 130 is allowed while 200 tokens are committed, but
  // activation needs the committed frontier to be exactly 130.
  if (s.active || s.row_present || s.reservation.cache() != nullptr || x.entitlement == 0 ||
      x.entitlement > pages_per_space_ || (x.frontier && *x.frontier != s.committed_frontier)) {
    throw std::logic_error("KV activation destination changed after reservation");
  }
  // Only pages beyond the mapped ones may remain in the reservation. With an entitlement of 8, 3
  // mapped pages and one that lacked a replica, 6 were reserved; that one must have been drawn by
  // now, leaving 5.
  const std::uint32_t expected = x.entitlement > s.mapped_pages ? x.entitlement - s.mapped_pages : 0;
  if (x.reservation.cache() != &pages_->cache() || x.reservation.pages() != expected) {
    throw std::logic_error("KV activation capacity reservation changed");
  }
  const std::span<LogicalKvPageHandle> members = membership(x.space.slot).first(s.mapped_pages);
  for (const LogicalKvPageHandle& member : members) {
    const LogicalKvPageSlot& page = pages_->slot(member);
    // A page with a single reference is about to become writable, so it may have neither a writer
    // nor pins. A shared page only has to be on the device.
    if (!page.device_present || (page.reference_count == 1 && (page.writer || page.pin_count != 0))) {
      throw std::logic_error("KV activation has an unavailable Device page");
    }
  }

  // Ownership of pages and row passes to the slot here. Clearing x.row_present and x.table marks
  // the reservation as consumed, so a second activate with it is refused.
  s.reservation = std::move(x.reservation);
  s.execution_row.release();
  s.execution_row = std::move(x.execution_row);
  s.row_present = true;
  x.row_present = false;
  s.active = true;
  s.protected_tokens = 0;
  x.table = nullptr;

  for (const LogicalKvPageHandle& member : members) {
    LogicalKvPageSlot& page = pages_->slot(member);
    // A page held by this space alone loses its protection and gets the writer flag. A shared page
    // gets no writer, so commit_frontier cannot raise its coverage.
    if (page.reference_count == 1) {
      if (page.pin_count != 0)
        throw std::logic_error("shared logical KV protection cannot be cleared in place");
      page.protection = 0;
      pages_->set_writer(member, true);
    }
    pages_->retain_active_reference(member);
  }
  // Must come after the slot holds its row, flag and reservation, because publish_mapping refuses
  // a space that is not active.
  publish_mapping(x.space.slot, stream);
}

// Writes the whole mapped list from table index 0. scratch_ is shared with map_kv_coverage, so
// each use clears it before and after.
void KvAddressSpaceTable::publish_mapping(std::uint32_t slot, cudaStream_t stream) {
  KvAddressSpaceSlot& s = slots_.at(slot);
  if (!is_active(s)) throw std::logic_error("KV address space has no execution row");
  scratch_.clear();
  for (const LogicalKvPageHandle& member : membership(slot).first(s.mapped_pages)) {
    scratch_.push_back(pages_->device_page(member));
  }
  tables_->publish_mapping(s.execution_row, 0, scratch_, stream);
  scratch_.clear();
}

std::uint32_t KvAddressSpaceTable::commit_frontier(const KvAddressSpaceHandle& handle, std::uint32_t tokens) {
  KvAddressSpaceSlot& s = checked(handle);
  if (!is_active(s)) throw std::logic_error("KV address space is not active");
  const std::uint32_t current = s.committed_frontier;
  // The frontier neither moves back nor passes the mapped pages; 130 tokens need 3 of them.
  if (tokens < current || pages_for(tokens) > s.mapped_pages) {
    throw std::invalid_argument("KV committed frontier is invalid");
  }
  if (tokens == current) return pages_for(tokens);
  const std::span<LogicalKvPageHandle> members = membership(handle.slot);
  // Check every page before raising any coverage.
  for (int pass = 0; pass < 2; ++pass) {
    // Starts at the page that holds the current frontier. Going from 100 to 200 tokens visits
    // pages 1, 2 and 3, with coverage 64, 64 and 8.
    for (std::uint64_t p = current / kPageTokens; p * kPageTokens < tokens; ++p) {
      const auto covered =
          static_cast<std::uint32_t>(std::min<std::uint64_t>(tokens - p * kPageTokens, kPageTokens));
      LogicalKvPageSlot& page = pages_->slot(members[p]);
      // A page already covered far enough, such as a shared one, is skipped before the writer test
      // and needs no writer.
      if (page.committed_coverage >= covered) continue;
      if (pass == 0 && (!page.device_present || !page.writer)) {
        throw std::invalid_argument("logical KV committed coverage is not monotonic");
      }
      if (pass == 1) page.committed_coverage = covered;
    }
  }
  s.committed_frontier = tokens;
  return pages_for(tokens);
}

void KvAddressSpaceTable::deactivate(const KvAddressSpaceHandle& handle) {
  KvAddressSpaceSlot& s = checked(handle);
  if (!is_active(s)) throw std::logic_error("KV address space is not active");
  const std::span<LogicalKvPageHandle> members = membership(handle.slot).first(s.mapped_pages);
  // All members are checked before the first one is changed, so a throw from this loop leaves the
  // space active and intact.
  for (const LogicalKvPageHandle& member : members) {
    if (!pages_->is_live(member)) throw std::logic_error("KV deactivation has an invalid writer reference");
    if (pages_->slot_at(member.slot).active_reference_count == 0) {
      throw std::logic_error("logical KV page has no active reference");
    }
  }
  for (const LogicalKvPageHandle& member : members) {
    pages_->set_writer(member, false);
    pages_->drop_active_reference(member);
  }
  s.execution_row.release();
  s.row_present = false;
  s.reservation.release();
  // An empty reservation names no cache, which is_activatable and reserve_activation both require.
  // Membership and committed frontier are kept, so the space can be activated again.
  s.reservation = PagedKVReservation();
  s.active = false;
}

bool KvAddressSpaceTable::release(const KvAddressSpaceHandle& handle) {
  if (!is_activatable(handle)) return false;
  KvAddressSpaceSlot& s = slots_[handle.slot];
  for (LogicalKvPageHandle& member : membership(handle.slot).first(s.mapped_pages)) {
    LogicalKvPageSlot& page = pages_->slot(member);
    // The last reference gives up the device page, but the store slot is freed only if no host
    // copy remains. Pages that other spaces still reference just lose one count.
    if (--page.reference_count == 0) {
      page.device_page.release();
      page.device_present = false;
      if (!page.host_present) pages_->free_slot(member.slot);
    }
    member = LogicalKvPageHandle{};
  }
  s.mapped_pages = 0;
  s.committed_frontier = 0;
  s.protected_tokens = 0;
  s.reservation = PagedKVReservation();
  s.execution_row.release();
  s.row_present = false;
  s.live = false;
  s.active = false;
  // Advanced before the index goes back on the free stack, so old handles fail is_live even once
  // the slot is taken again.
  s.generation = next_generation(s.generation);
  free_.push(handle.slot);
  // Runs after the slot is marked not live, so its protected tokens no longer count and shared
  // pages keep only what the remaining spaces ask for.
  refresh_protection();
  return true;
}

// Rebuilds protection from nothing: the first loop zeroes the pages of live spaces, the second
// takes the maximum over the spaces that share a page. If two spaces protect 100 and 70 tokens
// over the same pages, page 1 gets max(36, 6) = 36.
void KvAddressSpaceTable::refresh_protection() {
  for (std::uint32_t i = 0; i < slots_.size(); ++i) {
    if (!slots_[i].live) continue;
    for (const LogicalKvPageHandle& member : membership(i).first(slots_[i].mapped_pages)) {
      pages_->slot(member).protection = 0;
    }
  }
  for (std::uint32_t i = 0; i < slots_.size(); ++i) {
    const KvAddressSpaceSlot& s = slots_[i];
    const std::uint32_t protected_tokens = s.protected_tokens;
    if (!s.live || protected_tokens == 0) continue;
    // Protection past the committed frontier or the mapped pages means the slot's own bookkeeping
    // is broken, and that ends the process instead of throwing.
    if (s.committed_frontier < protected_tokens || s.mapped_pages < pages_for(protected_tokens))
      std::terminate();
    const std::span<LogicalKvPageHandle> members = membership(i);
    for (std::uint32_t p = 0; p < pages_for(protected_tokens); ++p) {
      const std::uint32_t m = std::min(protected_tokens - p * kPageTokens, kPageTokens);
      LogicalKvPageSlot& page = pages_->slot(members[p]);
      if (page.committed_coverage < m) {
        throw std::invalid_argument("logical KV protection exceeds committed coverage");
      }
      page.protection = std::max(page.protection, m);
    }
  }
}

// Drops one pin from each pinned page except the excluded index, then retires the leased page if
// there is one. A source with no pinned tokens, a stale space or another table changes no page.
// The source's table is cleared in every case, so a repeated call does nothing.
void KvAddressSpaceTable::release_pinned(KvPinnedSource& source, std::uint32_t excluded) noexcept {
  if (source.table == this && is_live(source.space) && source.pinned_tokens > 0) {
    const KvAddressSpaceSlot& s = slots_[source.space.slot];
    // The space may have fewer pages now than when it was pinned, so the count is clamped to those
    // still mapped.
    const std::uint32_t count = std::min(pages_for(source.pinned_tokens), s.mapped_pages);
    const LogicalKvPageHandle* members =
        membership_.data() + static_cast<std::size_t>(source.space.slot) * pages_per_space_;
    for (std::uint32_t p = 0; p < count; ++p) {
      if (p == excluded || !pages_->is_live(members[p])) continue;
      LogicalKvPageSlot& page = pages_->slot(members[p]);  // live: never throws here
      if (page.pin_count > 0) --page.pin_count;
    }
    if (source.leased && source.lease_reservation != nullptr) {
      pages_->retire_leased_page(source.leased_page, *source.lease_reservation);
    }
    source.leased = false;
  }
  source.table = nullptr;
}

void KvAddressSpaceTable::release_pinned_source(KvPinnedSource& source) noexcept {
  // This index can't match a page, so none is left out. It is also the default of excluded_page,
  // which makes both release calls act alike when no exclusion was set.
  release_pinned(source, 0xFFFFFFFFu);
}

void KvAddressSpaceTable::release_pinned_source_except(KvPinnedSource& source) noexcept {
  release_pinned(source, source.excluded_page);
}

void activate_kv_address_space(KvAddressSpaceTable& table, const KvAddressSpaceHandle& handle,
                               std::uint32_t entitlement, std::uint32_t row, cudaStream_t stream) {
  // reserve_activation itself accepts an entitlement below the mapped pages, so the stricter rule
  // is enforced here.
  if (entitlement < table.mapped_pages(handle)) throw std::logic_error("KV address space is not activatable");
  KvActivationReservation reservation = table.reserve_activation(handle, entitlement, row, std::nullopt);
  table.activate(reservation, stream);
}

std::optional<KvAddressSpaceHandle> activate_kv_address_space_unreserved(KvAddressSpaceTable& table,
                                                                         std::uint32_t entitlement,
                                                                         std::uint32_t row,
                                                                         cudaStream_t stream) {
  if (entitlement == 0 || entitlement > table.pages_per_space_) return std::nullopt;
  const std::optional<KvAddressSpaceHandle> handle = table.take_free_slot();
  if (!handle) return std::nullopt;
  try {
    // The space has no pages yet, so the whole entitlement is reserved and the mapping published
    // is an empty list.
    KvActivationReservation reservation = table.reserve_activation(*handle, entitlement, row, std::nullopt);
    table.activate(reservation, stream);
  } catch (...) {
    table.release(*handle);
    throw;
  }
  return handle;
}

void map_kv_coverage(KvAddressSpaceTable& table, const KvAddressSpaceHandle& handle, std::uint32_t tokens,
                     cudaStream_t stream) {
  KvAddressSpaceSlot& s = table.checked(handle);
  if (!KvAddressSpaceTable::is_active(s)) throw std::logic_error("KV address space is not active");
  const std::uint32_t required = pages_for(tokens);
  const std::uint32_t mapped = s.mapped_pages;
  const std::uint32_t reserved = s.reservation.pages();
  // Added in 64 bits so the sum can't wrap and hide a shortage. With 2 mapped and 3 reserved
  // pages, 200 tokens need 4 and pass, while 321 need 6 and throw.
  if (static_cast<std::uint64_t>(mapped) + reserved < required) {
    throw std::invalid_argument("KV coverage exceeds active entitlement: tokens=" + std::to_string(tokens) +
                                " required_pages=" + std::to_string(required) + " mapped_pages=" +
                                std::to_string(mapped) + " reserved_pages=" + std::to_string(reserved) +
                                " entitlement=" + std::to_string(table.entitlement(handle.slot)));
  }
  // Coverage only grows; a smaller request keeps the pages already mapped.
  if (required <= mapped) return;
  LogicalKvPageStore& pages = *table.pages_;
  const std::span<LogicalKvPageHandle> members = table.membership(handle.slot);
  const std::span<LogicalKvPageHandle> fresh = members.subspan(mapped, required - mapped);
  // The last page already mapped, which the new run follows; an empty space has none and passes
  // null.
  const LogicalKvPageHandle anchor = mapped > 0 ? members[mapped - 1] : LogicalKvPageHandle{};
  pages.materialize_batch(s.reservation, fresh, mapped > 0 ? &anchor : nullptr);
  try {
    table.scratch_.clear();
    for (const LogicalKvPageHandle& page : fresh) table.scratch_.push_back(pages.device_page(page));
    // Written at offset mapped, so only the new pages are sent and earlier table entries need no
    // rewrite.
    table.tables_->publish_mapping(s.execution_row, mapped, table.scratch_, stream);
    table.scratch_.clear();
  } catch (...) {
    table.scratch_.clear();
    // mapped_pages has not been raised yet, so handing back the new pages and resetting their
    // entries returns the space to its earlier extent.
    for (LogicalKvPageHandle& page : fresh) {
      pages.release_sole_device_page(page, s.reservation);
      page = LogicalKvPageHandle{};
    }
    throw;
  }
  // Done only once publishing has succeeded. References and mapped_pages must change together,
  // since deactivate throws on a mapped page without an active reference.
  for (const LogicalKvPageHandle& page : fresh) pages.retain_active_reference(page);
  s.mapped_pages = required;
}

}  // namespace drelix::models::qwen3_5
