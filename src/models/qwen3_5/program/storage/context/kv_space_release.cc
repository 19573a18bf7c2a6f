/*
 * Cuts an active KV address space back to fewer tokens, and releases whole spaces that pass a
 * test. Truncation runs in two passes: a read-only check over the pages to be dropped and the last
 * page kept, then a mutating pass that repeats the same page arithmetic and relies on the check
 * having passed. Both passes read the table's slot, its membership list and the page store, so
 * these must not change between them.
 */
#include "models/qwen3_5/program/storage/context/kv_space_release.h"

#include <exception>
#include <stdexcept>

namespace drelix::models::qwen3_5 {
namespace {

constexpr std::uint32_t kPageTokens = 64;

// Rounds up without adding to `tokens` first, so large counts cannot wrap: 64 gives 1, 65 gives
// (64 / 64) + 1 = 2.
std::uint32_t pages_for(std::uint32_t tokens) { return tokens == 0 ? 0 : (tokens - 1) / kPageTokens + 1; }

// Owned alone by this space, written by it, unpinned, settled, Device only.
bool exclusively_writable(const LogicalKvPageSlot& page) {
  return page.reference_count == 1 && page.writer && page.pin_count == 0 && !page.lease_held &&
         !page.host_present && page.device_present;
}

// The page must already hold at least the kept tokens, and its protected part must fit inside
// them: with coverage 50 and protection 20, cutting to 30 passes and cutting to 10 fails.
bool keeps_coverage(const LogicalKvPageSlot& page, std::uint32_t coverage) {
  return page.committed_coverage >= coverage && coverage >= page.protection;
}

}  // namespace

void check_truncate_active(KvAddressSpaceTable& table, const KvAddressSpaceHandle& h, std::uint32_t tokens) {
  const std::uint32_t index = table.active_slot(h);
  const KvAddressSpaceSlot& s = table.slot_at(index);
  if (tokens > s.committed_frontier)
    throw std::invalid_argument("KV destructive truncate extends the frontier");
  const std::uint32_t keep = pages_for(tokens);
  // With nothing to cut, a shared or pinned last page is no reason to refuse. At an equal frontier
  // the check still goes on when extra pages are mapped.
  if (tokens == s.committed_frontier && keep == s.mapped_pages) return;
  const LogicalKvPageStore& pages = table.page_store();
  const std::span<LogicalKvPageHandle> members = table.membership(index);
  for (std::uint32_t i = keep; i < s.mapped_pages; ++i) {
    if (!pages.is_live(members[i]) || !exclusively_writable(pages.slot(members[i]))) {
      throw std::logic_error("KV truncate would partially release a protected page");
    }
  }
  if (keep > 0) {
    // Tokens left in the last kept page, from 1 to 64: 130 tokens keep 3 pages and leave 130 - 128
    // = 2, while 128 keep 2 and leave 64.
    const std::uint32_t kept_coverage = tokens - kPageTokens * (keep - 1);
    if (!pages.is_live(members[keep - 1]))
      throw std::logic_error("KV truncate would overwrite protected coverage");
    const LogicalKvPageSlot& last = pages.slot(members[keep - 1]);
    if (!keeps_coverage(last, kept_coverage) || !exclusively_writable(last)) {
      throw std::logic_error("KV truncate would overwrite protected coverage");
    }
  }
}

void truncate_active(KvAddressSpaceTable& table, const KvAddressSpaceHandle& h, std::uint32_t tokens) {
  check_truncate_active(table, h, tokens);
  // The check has already validated the handle, so its slot is used directly.
  const std::uint32_t index = h.slot;
  KvAddressSpaceSlot& s = table.slot_at(index);
  const std::uint32_t keep = pages_for(tokens);
  if (tokens == s.committed_frontier && keep == s.mapped_pages) return;
  LogicalKvPageStore& pages = table.page_store();
  const std::span<LogicalKvPageHandle> members = table.membership(index);
  const std::uint32_t kept_coverage = keep > 0 ? tokens - kPageTokens * (keep - 1) : 0;

  // Everything was checked above; the steps below cannot fail.
  while (s.mapped_pages > keep) {
    // The count shrinks and the entry is cleared before the page is let go, so the membership list
    // does not name a released page.
    --s.mapped_pages;
    LogicalKvPageHandle page = members[s.mapped_pages];
    members[s.mapped_pages] = LogicalKvPageHandle{};
    pages.drop_active_reference(page);
    pages.release_sole_device_page(page, s.reservation);
  }
  if (keep > 0) {
    LogicalKvPageSlot& last = pages.slot(members[keep - 1]);
    // A cut on a page boundary can leave the last page as it was; its content version then stays
    // the same.
    if (kept_coverage != last.committed_coverage) {
      last.committed_coverage = kept_coverage;
      last.content_version = next_counter(last.content_version);
    }
  }
  s.committed_frontier = tokens;
}

bool is_releasable(const KvAddressSpaceTable& table, const KvAddressSpaceHandle& h) noexcept {
  if (!table.is_live(h)) return false;
  if (!table.activity(h)) return table.is_activatable(h);
  const KvAddressSpaceSlot& s = table.slot_at(h.slot);
  if (!s.row_present) return false;
  const LogicalKvPageStore& pages = table.page_store();
  auto& mutable_table = const_cast<KvAddressSpaceTable&>(table);
  const std::span<LogicalKvPageHandle> members = mutable_table.membership(h.slot);
  for (std::uint32_t i = 0; i < s.mapped_pages; ++i) {
    if (!pages.is_live(members[i])) return false;
    const LogicalKvPageSlot& page = pages.slot_at(members[i].slot);
    // References above the active ones are accepted, so pages shared with other holders do not
    // block a release.
    if (page.reference_count < page.active_reference_count || page.active_reference_count < 1 ||
        page.pin_count != 0 || page.lease_held) {
      return false;
    }
  }
  return true;
}

bool release_if_releasable(KvAddressSpaceTable& table, const KvAddressSpaceHandle& h) noexcept {
  if (!is_releasable(table, h)) return false;
  if (table.activity(h)) table.deactivate(h);
  // The space may already be deactivated here, so returning false would wrongly report that
  // nothing had changed.
  if (!table.release(h)) std::terminate();
  return true;
}

}  // namespace drelix::models::qwen3_5
