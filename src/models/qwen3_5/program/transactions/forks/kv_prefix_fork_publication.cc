#include "models/qwen3_5/program/transactions/forks/kv_prefix_fork_publication.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <stdexcept>
#include <vector>

#include "models/qwen3_5/program/kv_prefix_sharing.h"
#include "models/qwen3_5/program/storage/checkpoints/kv_space_truncation.h"

namespace drelix::models::qwen3_5 {
namespace {

constexpr std::uint32_t kPageTokens = 64;
constexpr std::uint32_t kMaxCount = std::numeric_limits<std::uint32_t>::max();

std::uint32_t pages_for(std::uint32_t tokens) { return tokens == 0 ? 0 : (tokens - 1) / kPageTokens + 1; }

bool settled_tail(const KvPrefixForkReservation& fork, std::uint32_t i) {
  return fork.staged && fork.tail_settled && fork.tail_tokens > 0 && i == fork.tail_page;
}

void check_publication(const KvAddressSpaceTable& table, const KvPrefixForkReservation& fork) {
  check_prefix_fork_reservation(table, fork);
  const std::uint32_t pages = pages_for(fork.prefix_tokens);
  const KvAddressSpaceSlot& d = table.slot_at(fork.destination.slot);
  if (fork.row_binding.tables() == nullptr || d.active || d.row_present || d.reservation.cache() != nullptr ||
      d.mapped_pages != 0 || fork.reservation.pages() != fork.entitlement - pages) {
    throw std::logic_error("KV prefix-fork destination changed before publication");
  }
  const LogicalKvPageStore& store = table.page_store();
  for (std::uint32_t i = 0; i < pages; ++i) {
    const LogicalKvPageHandle member = table.page_at(fork.source, i);
    if (!store.is_live(member)) throw std::invalid_argument("logical KV page handle is stale");
    const LogicalKvPageSlot& p = store.slot_at(member.slot);
    const bool ok = settled_tail(fork, i)
                        ? !p.device_present && p.host_present
                        : p.pin_count > 0 && p.device_present &&
                              (i >= fork.tail_page || (p.reference_count < kMaxCount && !p.lease_held));
    if (!ok) throw std::logic_error("KV prefix-fork source changed before publication");
  }
  if (fork.tail_tokens > 0 && !store.is_live(fork.tail_destination))
    throw std::logic_error("KV prefix-fork tail destination is stale");
}

}  // namespace

void publish_prefix_fork(KvAddressSpaceTable& table, KvPrefixForkReservation& fork, cudaStream_t stream) {
  check_publication(table, fork);
  LogicalKvPageStore& store = table.page_store();
  const std::uint32_t pages = pages_for(fork.prefix_tokens);
  share_prefix_pages(table, fork.source, fork.destination.slot, fork.tail_page,
                     fork.tail_tokens > 0 ? fork.tail_destination : LogicalKvPageHandle{}, fork.row_binding,
                     stream);
  if (fork.tail_tokens > 0) fork.tail_destination = LogicalKvPageHandle{};
  const std::span<LogicalKvPageHandle> members = table.membership(fork.destination.slot);
  KvAddressSpaceSlot& d = table.slot_at(fork.destination.slot);
  d.mapped_pages = pages;
  d.committed_frontier = fork.prefix_tokens;
  d.reservation = std::move(fork.reservation);
  d.execution_row.release();
  d.execution_row = std::move(fork.row_binding);
  d.row_present = true;
  d.active = true;
  for (std::uint32_t i = 0; i < pages; ++i) store.retain_active_reference(members[i]);
  for (std::uint32_t i = 0; i < pages; ++i) {
    if (settled_tail(fork, i)) continue;
    store.unpin(table.page_at(fork.source, i));
  }
  fork.table = nullptr;
}

std::uint32_t kv_committed_frontier(const KvAddressSpaceTable& table, const KvAddressSpaceHandle& h) {
  if (!table.is_live(h)) throw std::invalid_argument("KV address-space handle is stale");
  return table.slot_at(h.slot).committed_frontier;
}

void prepare_private_kv_frontier(StaleHostKvTails& tails, bool has_host_kv_extents,
                                 KvAddressSpaceTable& table, const KvAddressSpaceHandle& h,
                                 std::optional<std::uint32_t> frontier) {
  if (!frontier) return;
  if (!table.is_live(h)) throw std::invalid_argument("KV address-space handle is stale");
  const KvAddressSpaceSlot& s = table.slot_at(h.slot);
  const std::uint32_t f = *frontier;
  const std::uint32_t p = pages_for(f);
  if (s.committed_frontier == f && s.mapped_pages == p) return;
  if (p > 0) {
    if (p - 1 >= s.mapped_pages) throw std::out_of_range("KV logical page is outside the address space");
    const LogicalKvPageHandle last = table.page_at(h, p - 1);
    LogicalKvPageStore& store = table.page_store();
    if (store.is_live(last) && store.slot_at(last.slot).committed_coverage != f - kPageTokens * (p - 1) &&
        store.slot_at(last.slot).host_present) {
      if (!has_host_kv_extents || tails.count >= tails.entries.size())
        throw std::logic_error("stale Host KV tail replica is not releasable");
      if (!can_truncate(table, h, f, true))
        throw std::logic_error("selected private KV frontier is not destructively materializable");
      tails.entries[tails.count++] = StaleHostKvTails::Entry{&store, last};
      return;
    }
  }
  if (!can_truncate(table, h, f, false))
    throw std::logic_error("selected private KV frontier is not destructively materializable");
}

}  // namespace drelix::models::qwen3_5
