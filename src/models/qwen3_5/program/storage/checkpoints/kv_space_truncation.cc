/*
 * Shortens an inactive KV address space to a token count, and answers beforehand whether that is
 * possible and what it would free. Each question splits the space at kept_pages(tokens): the pages
 * beyond must be releasable, and the last kept page may need its coverage cut. One truncation cuts
 * that last page in place, the other leaves it whole. Both check first, then drop references from
 * the back, then set the frontier and the checkpoint requirement, and recompute protection last.
 */
#include "models/qwen3_5/program/storage/checkpoints/kv_space_truncation.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <stdexcept>

namespace drelix::models::qwen3_5 {
namespace {

// plan_owner_kv_moves rounds tokens to pages with the same 64 written out, so the two have to
// change together.
constexpr std::uint32_t kPageTokens = 64;

// Rounds up without forming tokens + 63, which could overflow: 0 gives 0, 1 and 64 give 1, 65
// gives 2.
std::uint32_t kept_pages(std::uint32_t tokens) { return tokens == 0 ? 0 : (tokens - 1) / kPageTokens + 1; }

// Tokens on the last kept page, from 1 to 64: 130 tokens keep 3 pages and leave 130 - 128 = 2 on
// the last, while 128 tokens leave 64. Callers deal with zero first, since kept_pages(tokens) - 1
// would wrap.
std::uint32_t last_page_coverage(std::uint32_t tokens) {
  return tokens - kPageTokens * (kept_pages(tokens) - 1);
}

// Which replicas the last kept page may have and still count as cuttable. Each value accepts all
// that the one before it does, and more.
enum class TailReplicas : std::uint8_t { DeviceOnly, Device, Restored };

// Device: a Host copy beside the Device one is accepted; Restored: the page
// may also be Host-only (a restore brings it back first).
bool tail_cuttable(const LogicalKvPageStore& pages, const LogicalKvPageHandle& page, std::uint32_t tokens,
                   TailReplicas replicas) {
  if (!pages.is_live(page)) return false;
  const LogicalKvPageSlot& s = pages.slot_at(page.slot);
  // Exactly one reference is required, because a second holder may still need the tokens that the
  // cut takes away.
  if (s.committed_coverage < tokens || s.reference_count != 1 || s.writer || s.pin_count != 0 || s.lease_held)
    return false;
  switch (replicas) {
    case TailReplicas::DeviceOnly:
      return s.device_present && !s.host_present;
    case TailReplicas::Device:
      return s.device_present;
    case TailReplicas::Restored:
      return s.device_present || s.host_present;
  }
  return false;
}

// The space conditions and the releasable suffix shared by both questions.
bool suffix_releasable(const KvAddressSpaceTable& table, const KvAddressSpaceHandle& h,
                       std::uint32_t tokens) {
  if (!table.is_live(h)) return false;
  const KvAddressSpaceSlot& s = table.slot_at(h.slot);
  // The frontier itself is an allowed end, but nothing beyond it, as these functions only shorten
  // a space.
  if (s.active || s.row_present || s.reservation.cache() != nullptr || tokens > s.committed_frontier)
    return false;
  const LogicalKvPageStore& pages = table.page_store();
  // For 130 tokens in a space of 5 mapped pages this looks at pages 3 and 4. With no page beyond
  // the end, the loop is skipped and the suffix counts as releasable.
  for (std::uint32_t i = kept_pages(tokens); i < s.mapped_pages; ++i) {
    const LogicalKvPageHandle page = table.page_at(h, i);
    if (!pages.is_live(page)) return false;
    const LogicalKvPageSlot& p = pages.slot_at(page.slot);
    // This space is inactive, so its own reference has to be among the inactive ones: counts of 2
    // in total and 1 active pass, 1 and 1 fail.
    if (p.reference_count < 1 || p.reference_count <= p.active_reference_count || p.pin_count != 0 ||
        p.lease_held) {
      return false;
    }
  }
  return true;
}

// Drops the space's references beyond its first `keep` pages; a page nobody
// else holds gives its Device page back, and its slot when it has no Host
// copy. The caller proved every condition: a failure ends the process.
void drop_suffix_references(KvAddressSpaceTable& table, const KvAddressSpaceHandle& h, std::uint32_t keep) {
  KvAddressSpaceSlot& s = table.slot_at(h.slot);
  LogicalKvPageStore& pages = table.page_store();
  const std::span<LogicalKvPageHandle> members = table.membership(h.slot);
  // Working from the back keeps the first mapped_pages entries of the membership filled after
  // every step.
  while (s.mapped_pages > keep) {
    --s.mapped_pages;
    const LogicalKvPageHandle page = members[s.mapped_pages];
    members[s.mapped_pages] = LogicalKvPageHandle{};
    if (!pages.is_live(page)) std::terminate();
    LogicalKvPageSlot& p = pages.slot(page);
    if (p.reference_count <= p.active_reference_count || p.pin_count != 0 || p.lease_held) std::terminate();
    // Only the last holder frees anything. A page that also has a Host copy loses its Device page
    // but keeps its slot, now with zero references.
    if (--p.reference_count == 0) {
      p.device_page.release();
      p.device_present = false;
      if (!p.host_present) pages.free_slot(page.slot);
    }
  }
}

}  // namespace

bool is_tail_truncatable(const LogicalKvPageStore& pages, const LogicalKvPageHandle& page,
                         std::uint32_t tokens) noexcept {
  // Uses the strictest replica rule; truncate_inactive asks this again right before it cuts.
  return tail_cuttable(pages, page, tokens, TailReplicas::DeviceOnly);
}

bool is_prefix_truncatable(const KvAddressSpaceTable& table, const KvAddressSpaceHandle& h,
                           std::uint32_t tokens) noexcept {
  return suffix_releasable(table, h, tokens);
}

namespace {

bool truncatable_with(const KvAddressSpaceTable& table, const KvAddressSpaceHandle& h, std::uint32_t tokens,
                      TailReplicas replicas) noexcept {
  if (!suffix_releasable(table, h, tokens)) return false;
  const std::uint32_t keep = kept_pages(tokens);
  // With nothing kept there is no last page to judge, so the suffix check alone decides. Needing
  // more pages than are mapped is refused.
  if (keep == 0 || keep > table.slot_at(h.slot).mapped_pages) return keep == 0;
  const LogicalKvPageHandle last = table.page_at(h, keep - 1);
  const LogicalKvPageStore& pages = table.page_store();
  const std::uint32_t coverage = last_page_coverage(tokens);
  // A page that already ends at the new end is not written, so it may be shared or have a Host
  // copy. Cutting 200 tokens to 128 keeps 2 pages, and if the second has a coverage of 64 it
  // passes here.
  if (pages.is_live(last) && pages.slot_at(last.slot).committed_coverage == coverage) return true;
  return tail_cuttable(pages, last, coverage, replicas);
}

}  // namespace

bool can_truncate(const KvAddressSpaceTable& table, const KvAddressSpaceHandle& h, std::uint32_t tokens,
                  bool allow_host_tail) noexcept {
  return truncatable_with(table, h, tokens,
                          allow_host_tail ? TailReplicas::Device : TailReplicas::DeviceOnly);
}

bool can_truncate_after_restore(const KvAddressSpaceTable& table, const KvAddressSpaceHandle& h,
                                std::uint32_t tokens) noexcept {
  return truncatable_with(table, h, tokens, TailReplicas::Restored);
}

void truncate_inactive(KvAddressSpaceTable& table, const KvAddressSpaceHandle& h, std::uint32_t tokens) {
  if (!table.is_live(h)) throw std::invalid_argument("KV address-space handle is stale");
  // The last argument is false, so a caller that asked can_truncate with allow_host_tail must have
  // released the Host copy of a page to be cut before it gets here.
  if (!can_truncate(table, h, tokens, false))
    throw std::logic_error("inactive KV address space is not destructively truncatable");
  KvAddressSpaceSlot& s = table.slot_at(h.slot);
  LogicalKvPageStore& pages = table.page_store();
  const std::span<LogicalKvPageHandle> members = table.membership(h.slot);
  const std::uint32_t keep = kept_pages(tokens);
  // Entry keep - 1 is not touched by the drop, so the last kept page can still be read from
  // members afterwards.
  drop_suffix_references(table, h, keep);
  if (keep > 0) {
    const std::uint32_t coverage = last_page_coverage(tokens);
    LogicalKvPageSlot& last = pages.slot(members[keep - 1]);
    if (last.committed_coverage != coverage) {
      if (!is_tail_truncatable(pages, members[keep - 1], coverage))
        throw std::logic_error("inactive logical KV page is not destructively truncatable");
      last.committed_coverage = coverage;
      // The version advances together with the coverage, so the shortened page counts as new
      // content.
      last.content_version = next_counter(last.content_version);
      // Protection may not reach past what the page still covers: 50 protected tokens with a new
      // coverage of 2 become 2.
      last.protection = std::min(last.protection, coverage);
    }
  }
  s.committed_frontier = tokens;
  s.protected_tokens = 0;
  // Runs after the frontier and the requirement are set, so that it works from the new values.
  table.refresh_protection();
}

void truncate_checkpoint_prefix(KvAddressSpaceTable& table, const KvAddressSpaceHandle& h,
                                std::uint32_t tokens) {
  if (!table.is_live(h)) throw std::invalid_argument("KV address-space handle is stale");
  if (!is_prefix_truncatable(table, h, tokens))
    throw std::logic_error("inactive KV checkpoint prefix is not truncatable");
  // Cutting to 130 tokens keeps 3 pages, and the third may still cover more than its 2 tokens
  // below the new frontier. Since that page is not written, it may be shared or be on the Host
  // only.
  drop_suffix_references(table, h, kept_pages(tokens));
  KvAddressSpaceSlot& s = table.slot_at(h.slot);
  s.committed_frontier = tokens;
  // The requirement can only shrink here, which keeps it within the new frontier: after a cut to
  // 130, a requirement of 200 becomes 130 and one of 100 stays.
  s.protected_tokens = std::min(s.protected_tokens, tokens);
  table.refresh_protection();
}

void set_checkpoint_requirement(KvAddressSpaceTable& table, const KvAddressSpaceHandle& h,
                                std::uint32_t tokens) {
  if (!table.is_live(h)) throw std::invalid_argument("KV address-space handle is stale");
  KvAddressSpaceSlot& s = table.slot_at(h.slot);
  if (tokens > s.committed_frontier)
    throw std::invalid_argument("KV checkpoint requirement exceeds committed frontier");
  // Replaces the earlier requirement, so a smaller value lowers it.
  s.protected_tokens = tokens;
  table.refresh_protection();
}

bool count_truncation_release(const KvAddressSpaceTable& table, const KvAddressSpaceHandle& h,
                              std::uint32_t tokens, std::uint64_t host_page_bytes,
                              std::uint32_t& device_pages, std::uint64_t& host_kv_bytes) {
  if (!is_prefix_truncatable(table, h, tokens)) return false;
  std::uint32_t pages_freed = 0;
  // Totals are gathered in locals and written back at the end, so neither a false answer nor the
  // overflow exception leaves the counters half updated.
  std::uint64_t bytes = host_kv_bytes;
  const LogicalKvPageStore& pages = table.page_store();
  for (std::uint32_t i = kept_pages(tokens); i < table.slot_at(h.slot).mapped_pages; ++i) {
    const LogicalKvPageSlot& p = pages.slot_at(table.page_at(h, i).slot);
    // A page with other holders outlives the cut and frees nothing.
    if (p.reference_count != 1) continue;
    if (p.device_present) ++pages_freed;
    if (p.host_present) {
      // Tested by subtraction, since the sum would already have wrapped. A page with both replicas
      // counts once in each total.
      if (bytes > std::numeric_limits<std::uint64_t>::max() - host_page_bytes)
        throw std::overflow_error("checkpoint Host KV release size overflow");
      bytes += host_page_bytes;
    }
  }
  device_pages += pages_freed;
  host_kv_bytes = bytes;
  return true;
}

}  // namespace drelix::models::qwen3_5
