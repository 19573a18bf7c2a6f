// Shortening an inactive KV address space: when a consumed continuation, a
// private frontier, a checkpoint recovery or a checkpoint drop keeps only a
// prefix of a cached space, the space drops its references to the pages
// beyond the new end and may cut its new last page to a partial coverage.
// A page is cut in place only when this space alone holds it, nothing writes,
// reads or moves it and its only replica is the Device one, so a shared page
// is never touched.
//
// Scheduler thread only, no locks. The three questions never throw (false for
// stale handles); truncate_inactive checks everything before its first change.
#pragma once

#include <cstdint>

#include "models/qwen3_5/program/kv_address_spaces.h"
#include "models/qwen3_5/program/logical_kv_pages.h"

namespace drelix::models::qwen3_5 {

// Whether the page can be cut to `tokens` of coverage in place: live, covering
// at least `tokens`, one reference, no writer, no reader pins, not in flight,
// a Device replica and no Host replica.
bool is_tail_truncatable(const LogicalKvPageStore& pages, const LogicalKvPageHandle& page,
                         std::uint32_t tokens) noexcept;

// Whether the references of an inactive, unbound, unreserved space beyond
// its first `tokens` (at most its committed frontier) can be dropped: every
// such member is live, referenced by some inactive holder, unpinned and not in
// flight. The last kept page is not examined.
bool is_prefix_truncatable(const KvAddressSpaceTable& table, const KvAddressSpaceHandle& h,
                           std::uint32_t tokens) noexcept;

// is_prefix_truncatable, and the last kept page either keeps its coverage or
// is tail truncatable; with allow_host_tail a Host replica of that page is
// accepted (the caller releases that stale copy first).
bool can_truncate(const KvAddressSpaceTable& table, const KvAddressSpaceHandle& h, std::uint32_t tokens,
                  bool allow_host_tail) noexcept;

// can_truncate for a space whose pages among its first `tokens` come back
// from Host memory first, the restore dropping the Host copy of each page
// the space holds alone: the last kept page may then be Host-only, or hold
// both replicas, when this space alone holds it.
bool can_truncate_after_restore(const KvAddressSpaceTable& table, const KvAddressSpaceHandle& h,
                                std::uint32_t tokens) noexcept;

// Cuts the space to `tokens`: the references beyond drop (a page nobody else
// holds gives its Device page back, and its slot when it has no Host copy),
// the last kept page is cut with a new content version and protection at most
// its new coverage, the frontier becomes `tokens`, the checkpoint requirement
// 0, and the protection of every space is recomputed. std::invalid_argument
// "KV address-space handle is stale"; std::logic_error "inactive KV address
// space is not destructively truncatable" when can_truncate (without the Host
// tail) does not hold.
void truncate_inactive(KvAddressSpaceTable& table, const KvAddressSpaceHandle& h, std::uint32_t tokens);

// Cuts the space back to the checkpoint prefix of `tokens`: only the pages
// beyond it lose this space's reference (freed as by truncate_inactive; a
// page with a Host copy stays, held by its extent), the last kept page is
// left whole, the frontier becomes `tokens` and the checkpoint requirement at
// most `tokens`. std::invalid_argument "KV address-space handle is stale";
// std::logic_error "inactive KV checkpoint prefix is not truncatable" unless
// is_prefix_truncatable.
void truncate_checkpoint_prefix(KvAddressSpaceTable& table, const KvAddressSpaceHandle& h,
                                std::uint32_t tokens);

// Sets the tokens checkpoints need kept and recomputes every page's
// protection. std::invalid_argument "KV address-space handle is stale", "KV
// checkpoint requirement exceeds committed frontier".
void set_checkpoint_requirement(KvAddressSpaceTable& table, const KvAddressSpaceHandle& h,
                                std::uint32_t tokens);

// What cutting the space back to `tokens` would free: one Device page for each
// page beyond it that only this space holds and that has a Device replica, and
// host_page_bytes of Host KV for each such page with a Host replica, added to
// the two counters. False (counters unchanged) unless is_prefix_truncatable;
// std::overflow_error "checkpoint Host KV release size overflow".
bool count_truncation_release(const KvAddressSpaceTable& table, const KvAddressSpaceHandle& h,
                              std::uint32_t tokens, std::uint64_t host_page_bytes,
                              std::uint32_t& device_pages, std::uint64_t& host_kv_bytes);

}  // namespace drelix::models::qwen3_5
