#include "models/qwen3_5/program/kv_prefix_sharing.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <span>
#include <stdexcept>
#include <vector>

namespace drelix::models::qwen3_5 {
namespace {

constexpr std::uint32_t kPageTokens = 64;
constexpr std::uint32_t kMaxCount = std::numeric_limits<std::uint32_t>::max();

std::uint32_t pages_for(std::uint32_t tokens) { return tokens == 0 ? 0 : (tokens - 1) / kPageTokens + 1; }

}  // namespace

LogicalKvPageHandle make_tail_destination(LogicalKvPageStore& store, PagedKVReservation& reservation,
                                          std::uint32_t tokens) {
  if (store.free_count() == 0) throw std::invalid_argument("logical KV transfer destination is invalid");
  LogicalKvPageHandle tail;
  store.materialize_batch(reservation, std::span(&tail, 1), nullptr);
  LogicalKvPageSlot& t = store.slot(tail);
  t.reference_count = 0;
  t.active_reference_count = 0;
  t.writer = false;
  t.lease_held = true;  // the tail copy into it is pending
  t.committed_coverage = tokens;
  t.protection = 0;
  t.pin_count = 0;
  return tail;
}

void pin_prefix_pages(KvAddressSpaceTable& table, const KvAddressSpaceHandle& source,
                      std::uint32_t pages) noexcept {
  LogicalKvPageStore& store = table.page_store();
  for (std::uint32_t i = 0; i < pages; ++i) ++store.slot(table.page_at(source, i)).pin_count;
}

void unpin_prefix_pages(KvAddressSpaceTable& table, const KvAddressSpaceHandle& source,
                        std::uint32_t prefix_tokens, std::optional<std::uint32_t> skip) noexcept {
  if (!table.is_live(source)) return;
  LogicalKvPageStore& pages = table.page_store();
  const std::span<LogicalKvPageHandle> members = table.membership(source.slot);
  const std::uint32_t count = std::min(pages_for(prefix_tokens), table.slot_at(source.slot).mapped_pages);
  for (std::uint32_t i = 0; i < count; ++i) {
    if (skip == i) continue;
    if (pages.is_live(members[i]) && pages.slot_at(members[i].slot).pin_count > 0)
      --pages.slot(members[i]).pin_count;
  }
}

void share_prefix_pages(KvAddressSpaceTable& table, const KvAddressSpaceHandle& source,
                        std::uint32_t destination_slot, std::uint32_t full_pages,
                        const LogicalKvPageHandle& tail, const PagedKVExecutionRow& row,
                        cudaStream_t stream) {
  LogicalKvPageStore& store = table.page_store();
  const bool has_tail = !tail.empty();
  std::vector<PagedKVPageHandle> mapping;
  mapping.reserve(full_pages + (has_tail ? 1 : 0));
  for (std::uint32_t i = 0; i < full_pages; ++i)
    mapping.push_back(store.device_page(table.page_at(source, i)));
  if (has_tail) mapping.push_back(store.device_page(tail));
  table.execution_tables().publish_mapping(row, 0, mapping, stream);

  const std::span<LogicalKvPageHandle> members = table.membership(destination_slot);
  for (std::uint32_t i = 0; i < full_pages; ++i) {
    const LogicalKvPageHandle page = table.page_at(source, i);
    LogicalKvPageSlot& p = store.slot(page);
    if (p.reference_count == kMaxCount) throw std::logic_error("logical KV page reference is not retainable");
    if (p.committed_coverage < kPageTokens)
      throw std::invalid_argument("logical KV protection exceeds committed coverage");
    p.writer = false;
    ++p.reference_count;
    p.protection = std::max(p.protection, kPageTokens);
    members[i] = page;
  }
  if (has_tail) {
    LogicalKvPageSlot& t = store.slot(tail);
    if (!t.lease_held || !t.device_present || t.host_present || t.reference_count != 0 || t.writer ||
        t.pin_count != 0) {
      std::terminate();
    }
    t.reference_count = 1;
    t.writer = true;
    t.lease_held = false;
    members[full_pages] = tail;
  }
}

}  // namespace drelix::models::qwen3_5
