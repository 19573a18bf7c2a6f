/*
 * Tallies what one owner holds: distinct StateImages by replica, and the KV pages and Host bytes
 * of one address space. Page counting skips pages with more than one reference, and prices each
 * Host copy through its extent's page stride. Results are added to the caller's totals, so several
 * spaces can share one sum.
 */
#include "models/qwen3_5/program/storage/context/owner_resources.h"

#include <limits>

namespace drelix::models::qwen3_5 {

// Duplicates return before the store is read; the fixed array fills first and later handles go to
// the vector.
void OwnedImageCounter::add(const StateImageHandle& h) {
  for (std::size_t i = 0; i < fixed_count_; ++i) {
    if (fixed_[i] == h) return;
  }
  for (const StateImageHandle& seen : more_) {
    if (seen == h) return;
  }
  if (fixed_count_ < fixed_.size()) {
    fixed_[fixed_count_++] = h;
  } else {
    more_.push_back(h);
  }
  const StateImageSlot& s = store_.slot(h);
  // An image with both replicas adds one to each counter.
  if (s.device_present) ++out_.state_images;
  if (s.host_present) ++out_.host_state_images;
}

std::uint64_t host_replica_page_bytes(const HostKvExtentStore* extents, const LogicalKvHostReplica& replica) {
  if (extents == nullptr) throw std::logic_error("missing Host KV extent store");
  const HostKvExtentHandle& e = replica.extent;
  // The owner and the slot range are checked before the descriptor is read by index.
  if (e.owner != extents || e.slot >= extents->capacity())
    throw std::invalid_argument("Host KV extent is stale");
  const HostKvExtentDescriptor& d = extents->descriptor(e.slot);
  if (d.state != 2 || d.generation != e.generation || !d.allocation_present ||
      d.allocation.arena() == nullptr) {
    throw std::invalid_argument("Host KV extent is stale");
  }
  const HostKVView view = d.allocation.arena()->view(d.allocation);
  return view.layout().page_stride;
}

void count_kv_resources(const KvAddressSpaceTable& table, const HostKvExtentStore* extents,
                        const KvAddressSpaceHandle& h, const KvResourceMessages& messages,
                        std::uint32_t& pages, std::uint64_t& host_bytes) {
  if (!table.is_live(h)) throw std::logic_error(messages.stale_space);
  const LogicalKvPageStore& store = table.page_store();
  const std::uint32_t mapped = table.mapped_pages(h);
  std::uint64_t device_pages = 0;
  std::uint64_t bytes = 0;
  for (std::uint32_t i = 0; i < mapped; ++i) {
    const LogicalKvPageSlot& page = store.slot(table.page_at(h, i));
    if (page.reference_count > 1) continue;
    if (page.device_present) ++device_pages;
    if (page.host_present) {
      const std::uint64_t stride = host_replica_page_bytes(extents, page.host_replica);
      // Compares against the remaining room, because the sum itself would wrap.
      if (bytes > std::numeric_limits<std::uint64_t>::max() - stride)
        throw std::overflow_error(messages.host_overflow);
      bytes += stride;
    }
  }
  if (messages.count_reserved && table.activity(h)) {
    device_pages += table.slot_at(h.slot).reservation.pages();
  }
  // Added in 64 bits so that the range test sees the true sum.
  const std::uint64_t total_pages = device_pages + pages;
  if (total_pages > std::numeric_limits<std::uint32_t>::max()) {
    throw std::logic_error("owner active KV entitlement is inconsistent");
  }
  if (host_bytes > std::numeric_limits<std::uint64_t>::max() - bytes)
    throw std::overflow_error(messages.host_overflow);
  // Both totals are written after the last check, so a throw leaves the caller's values unchanged.
  pages = static_cast<std::uint32_t>(total_pages);
  host_bytes += bytes;
}

}  // namespace drelix::models::qwen3_5
