// KV address spaces: the KV of one sequence, cached prefix or checkpoint as an
// ordered list of logical KV pages (entry i holds tokens 64i .. 64i + 63). An
// inactive space only holds page references; an active one is bound to an
// execution row of the paged cache, whose block table lists the physical
// pages the attention kernels read, and may map new pages and commit tokens.
// The KvAddressSpaceTable owns the spaces of one logical page store.
//
// Used only on the scheduler thread inside Program operations; no locks.
// Stale handles throw std::invalid_argument "KV address-space handle is
// stale"; every operation checks its handle and state before it changes
// anything, except where a contract below says otherwise.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "backend/runtime_handles.h"
#include "core/paged_kv_cache.h"
#include "core/paged_kv_execution_tables.h"
#include "models/qwen3_5/program/generation_handles.h"
#include "models/qwen3_5/program/logical_kv_pages.h"

namespace drelix::models::qwen3_5 {

class KvAddressSpaceTable;
using KvAddressSpaceHandle = GenerationHandle<KvAddressSpaceTable>;

struct KvAddressSpaceSlot {
  std::uint32_t generation = 1;
  std::uint32_t mapped_pages = 0;
  std::uint32_t committed_frontier = 0;
  std::uint32_t protected_tokens = 0;  // 0 while active
  PagedKVReservation reservation;      // present when it names a cache
  PagedKVExecutionRow execution_row;
  bool row_present = false;
  bool live = false;
  bool active = false;
};

// The result of KvAddressSpaceTable::reserve_activation; consumed by
// KvAddressSpaceTable::activate. Dropping an unconsumed one gives its pages
// back and unbinds its row.
struct KvActivationReservation {
  KvAddressSpaceTable* table = nullptr;  // null once consumed
  KvAddressSpaceHandle space;
  std::uint32_t entitlement = 0;
  std::optional<std::uint32_t> frontier;
  PagedKVReservation reservation;
  PagedKVExecutionRow execution_row;
  bool row_present = false;
};

// Pages a context transaction pinned on a source space: the first
// ceil(pinned_tokens / 64) members, optionally with one page index excluded,
// and optionally a lease-held page restored out of `lease_reservation`.
struct KvPinnedSource {
  const KvAddressSpaceTable* table = nullptr;
  KvAddressSpaceHandle space;
  std::uint32_t pinned_tokens = 0;
  LogicalKvPageHandle leased_page;
  bool leased = false;
  PagedKVReservation* lease_reservation = nullptr;
  std::uint32_t excluded_page = 0xFFFFFFFFu;
};

class KvAddressSpaceTable {
 public:
  // pages_per_space must be nonzero and the tables' logical page capacity
  // ("KV address-space geometry is invalid"). Store and tables outlive it.
  KvAddressSpaceTable(LogicalKvPageStore& pages, PagedKVExecutionTables& tables,
                      std::uint32_t pages_per_space, std::uint32_t capacity);
  KvAddressSpaceTable(const KvAddressSpaceTable&) = delete;
  KvAddressSpaceTable& operator=(const KvAddressSpaceTable&) = delete;

  LogicalKvPageStore& page_store() const { return *pages_; }
  PagedKVExecutionTables& execution_tables() const { return *tables_; }
  std::uint32_t pages_per_space() const { return pages_per_space_; }
  std::uint32_t capacity() const { return static_cast<std::uint32_t>(slots_.size()); }
  std::uint32_t free_count() const { return free_.count(); }
  bool is_live(const KvAddressSpaceHandle& handle) const noexcept;

  // Never throw.
  bool activity(const KvAddressSpaceHandle& handle) const noexcept;
  bool is_activatable(const KvAddressSpaceHandle& handle) const noexcept;
  bool is_page_active(const LogicalKvPageHandle& page) const noexcept;

  std::uint32_t mapped_pages(const KvAddressSpaceHandle& handle) const;
  std::uint32_t entitlement(std::uint32_t slot) const;
  // std::out_of_range "KV logical page is outside the address space".
  LogicalKvPageHandle page_at(const KvAddressSpaceHandle& handle, std::uint32_t index) const;
  std::uint32_t active_slot(const KvAddressSpaceHandle& handle) const;
  const PagedKVExecutionRow& execution_row(const KvAddressSpaceHandle& handle) const;

  KvActivationReservation reserve_activation(const KvAddressSpaceHandle& handle, std::uint32_t entitlement,
                                             std::uint32_t row, std::optional<std::uint32_t> frontier);
  void activate(KvActivationReservation& reservation, cudaStream_t stream);
  void publish_mapping(std::uint32_t slot, cudaStream_t stream);
  // Raises the committed frontier to `tokens`; returns ceil(tokens / 64).
  std::uint32_t commit_frontier(const KvAddressSpaceHandle& handle, std::uint32_t tokens);
  void deactivate(const KvAddressSpaceHandle& handle);
  // Frees an activatable (inactive, unreserved) space; false otherwise.
  bool release(const KvAddressSpaceHandle& handle);
  void refresh_protection();
  void release_pinned_source(KvPinnedSource& source) noexcept;
  void release_pinned_source_except(KvPinnedSource& source) noexcept;

  // Takes a free slot as a live, inactive, empty space; empty when none is
  // free. For the transactions that build spaces.
  std::optional<KvAddressSpaceHandle> take_free_slot();
  // Raw access for the transactions that build and truncate memberships.
  KvAddressSpaceSlot& slot_at(std::uint32_t slot) { return slots_[slot]; }
  const KvAddressSpaceSlot& slot_at(std::uint32_t slot) const { return slots_[slot]; }
  std::span<LogicalKvPageHandle> membership(std::uint32_t slot);

 private:
  friend std::optional<KvAddressSpaceHandle> activate_kv_address_space_unreserved(KvAddressSpaceTable&,
                                                                                  std::uint32_t,
                                                                                  std::uint32_t,
                                                                                  cudaStream_t);
  friend void map_kv_coverage(KvAddressSpaceTable&, const KvAddressSpaceHandle&, std::uint32_t, cudaStream_t);

  KvAddressSpaceSlot& checked(const KvAddressSpaceHandle& handle);
  const KvAddressSpaceSlot& checked(const KvAddressSpaceHandle& handle) const;
  static bool is_active(const KvAddressSpaceSlot& slot) {
    return slot.active && slot.row_present && slot.reservation.cache() != nullptr;
  }
  void release_pinned(KvPinnedSource& source, std::uint32_t excluded) noexcept;

  LogicalKvPageStore* pages_;
  PagedKVExecutionTables* tables_;
  std::uint32_t pages_per_space_;
  std::vector<KvAddressSpaceSlot> slots_;
  FreeSlotStack free_;
  std::vector<LogicalKvPageHandle> membership_;  // capacity x pages_per_space
  std::vector<PagedKVPageHandle> scratch_;
};

// Reservation without a frontier followed by activation; "KV address space is
// not activatable" when the entitlement is below the mapped pages.
void activate_kv_address_space(KvAddressSpaceTable& table, const KvAddressSpaceHandle& handle,
                               std::uint32_t entitlement, std::uint32_t row, cudaStream_t stream);
// A new empty space, activated; empty (and no change) when the entitlement is
// 0 or above pages per space, or no slot is free.
std::optional<KvAddressSpaceHandle> activate_kv_address_space_unreserved(KvAddressSpaceTable& table,
                                                                         std::uint32_t entitlement,
                                                                         std::uint32_t row,
                                                                         cudaStream_t stream);
// Maps fresh pages out of the space's reservation until it covers `tokens`.
void map_kv_coverage(KvAddressSpaceTable& table, const KvAddressSpaceHandle& handle, std::uint32_t tokens,
                     cudaStream_t stream);

}  // namespace drelix::models::qwen3_5
