// A small paged KV pool with execution tables, a logical page store and an
// address-space table over it, plus a snapshot of every bookkeeping field so
// that tests can prove a refused operation changed nothing.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <tuple>
#include <vector>

#include "kv_test_support.h"
#include "models/qwen3_5/program/kv_address_spaces.h"
#include "models/qwen3_5/program/logical_kv_pages.h"

namespace drelix::models::qwen3_5::testing {

using drelix::test_errors::expect_error;

struct KvFixture {
  explicit KvFixture(std::int32_t physical_pages = 8, std::uint32_t pages_per_space = 4,
                     std::uint32_t spaces = 3, std::uint32_t extra_logical = 4)
      : pool(physical_pages),
        plan(PagedKVExecutionTables::plan(workspace, pages_per_space, static_cast<std::int32_t>(spaces))),
        backing(workspace.total_bytes(256)),
        tables(backing.span(), plan, pool.cache),
        store(pool.cache, static_cast<std::uint32_t>(physical_pages) + extra_logical),
        table(store, tables, pages_per_space, spaces) {}

  std::vector<std::int32_t> device_row(std::int32_t row) const {
    const auto* entries = reinterpret_cast<const std::int32_t*>(tables.table().data) +
                          static_cast<std::int64_t>(row) * table.pages_per_space();
    return std::vector<std::int32_t>(entries, entries + table.pages_per_space());
  }

  drelix::testing_support::SmallPool pool;
  WorkspaceLayout workspace;
  PagedKVExecutionTablePlan plan;
  drelix::testing_support::Backing backing;
  PagedKVExecutionTables tables;
  LogicalKvPageStore store;
  KvAddressSpaceTable table;
};

// Every field of both tables that an operation may change.
inline auto snapshot(const KvFixture& f) {
  using PageRow = std::tuple<std::uint32_t, std::uint64_t, std::uint32_t, std::uint32_t, std::uint32_t,
                             std::uint32_t, std::uint32_t, bool, bool, bool, bool, std::int32_t, bool>;
  using SpaceRow = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, bool,
                              bool, bool, std::vector<std::uint32_t>>;
  std::vector<PageRow> pages;
  for (std::uint32_t i = 0; i < f.store.capacity(); ++i) {
    const LogicalKvPageSlot& s = f.store.slot_at(i);
    pages.emplace_back(s.generation, s.content_version, s.committed_coverage, s.reference_count,
                       s.active_reference_count, s.protection, s.pin_count, s.writer, s.lease_held, s.live,
                       s.device_present, s.device_page.index(), s.host_present);
  }
  std::vector<SpaceRow> spaces;
  auto& table = const_cast<KvAddressSpaceTable&>(f.table);
  for (std::uint32_t i = 0; i < table.capacity(); ++i) {
    const KvAddressSpaceSlot& s = table.slot_at(i);
    std::vector<std::uint32_t> members;
    for (const LogicalKvPageHandle& m : table.membership(i))
      members.push_back(m.empty() ? 0xFFFFFFFFu : m.slot);
    spaces.emplace_back(s.generation, s.mapped_pages, s.committed_frontier, s.protected_tokens,
                        s.reservation.pages(), s.row_present, s.live, s.active, members);
  }
  return std::make_tuple(pages, spaces, f.store.free_count(), f.table.free_count(), f.pool.cache.live_pages(),
                         f.pool.cache.reserved_pages());
}

// An inactive space of `tokens` committed tokens, mapped within `entitlement`
// pages, as a retained owner leaves it.
inline KvAddressSpaceHandle inactive_space(KvFixture& f, std::uint32_t tokens,
                                           std::uint32_t entitlement = 4) {
  const KvAddressSpaceHandle space = *activate_kv_address_space_unreserved(f.table, entitlement, 0, nullptr);
  map_kv_coverage(f.table, space, tokens, nullptr);
  f.table.commit_frontier(space, tokens);
  f.table.deactivate(space);
  return space;
}

// Makes an inactive space of its own that shares the first `count` pages of
// `source`, as a context transaction does.
inline KvAddressSpaceHandle share_prefix(KvFixture& f, const KvAddressSpaceHandle& source,
                                         std::uint32_t count, std::uint32_t frontier) {
  const KvAddressSpaceHandle space = *f.table.take_free_slot();
  auto members = f.table.membership(space.slot);
  for (std::uint32_t i = 0; i < count; ++i) {
    members[i] = f.table.page_at(source, i);
    ++f.store.slot(members[i]).reference_count;
  }
  f.table.slot_at(space.slot).mapped_pages = count;
  f.table.slot_at(space.slot).committed_frontier = frontier;
  return space;
}

}  // namespace drelix::models::qwen3_5::testing
