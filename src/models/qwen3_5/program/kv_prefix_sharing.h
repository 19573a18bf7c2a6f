// The page-sharing step of active KV snapshots and KV prefix forks: a new
// address space takes a source space's full 64-token pages by reference
// (read-only from then on) and, when the prefix ends inside a page, a fresh
// tail page of its own that receives a Device-to-Device copy of the
// source's partial tail page. Reservation pins the source pages and makes
// the tail destination; publication maps the pages and hands them to the
// new space. Scheduler thread only, no locks.
#pragma once

#include <cstdint>
#include <optional>

#include "backend/runtime_handles.h"
#include "core/paged_kv_cache.h"
#include "core/paged_kv_execution_tables.h"
#include "models/qwen3_5/program/kv_address_spaces.h"
#include "models/qwen3_5/program/logical_kv_pages.h"

namespace drelix::models::qwen3_5 {

// Materializes from `reservation` the fresh page that receives a partial
// tail of `tokens` tokens: leased while its copy is pending, unreferenced,
// without a writer or pins. std::invalid_argument "logical KV transfer
// destination is invalid" without a free page slot; the reservation's and
// the cache's refusals.
LogicalKvPageHandle make_tail_destination(LogicalKvPageStore& store, PagedKVReservation& reservation,
                                          std::uint32_t tokens);

// Pins the first `pages` pages of `source`. Requires the caller to have
// checked each pin count below 2^32 - 1. Never throws.
void pin_prefix_pages(KvAddressSpaceTable& table, const KvAddressSpaceHandle& source,
                      std::uint32_t pages) noexcept;

// Drops the pins taken on the pages of the first `prefix_tokens` tokens of
// `source`, as far as it still maps them, on the pages still live and
// pinned, except page `skip`. Does nothing for a dead source. Never throws.
void unpin_prefix_pages(KvAddressSpaceTable& table, const KvAddressSpaceHandle& source,
                        std::uint32_t prefix_tokens, std::optional<std::uint32_t> skip) noexcept;

// Maps the first `full_pages` pages of `source`, then `tail` when it is not
// empty, on `row`, and makes them the first members of `destination_slot`:
// each full page gains a reference, has no writer from now on and is
// protected whole; the tail becomes the one writer with the one reference,
// its lease ended. std::logic_error "logical KV page reference is not
// retainable" / std::invalid_argument "logical KV protection exceeds
// committed coverage" for a full page (after the mapping is published);
// terminates when `tail` is not an unpublished copy destination.
void share_prefix_pages(KvAddressSpaceTable& table, const KvAddressSpaceHandle& source,
                        std::uint32_t destination_slot, std::uint32_t full_pages,
                        const LogicalKvPageHandle& tail, const PagedKVExecutionRow& row, cudaStream_t stream);

}  // namespace drelix::models::qwen3_5
