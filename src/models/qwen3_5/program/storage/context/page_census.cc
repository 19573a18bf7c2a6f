// The census of a checkpoint's KV pages (what a materialization from it would
// find on the Device, shared with other owners or restorable from Host) and
// the resource accounting of the Program's stores.
#include <algorithm>
#include <exception>
#include <limits>
#include <stdexcept>

#include "models/qwen3_5/program/storage/context/owner_resources.h"
#include "models/qwen3_5/program/storage/context/sequence_storage.h"

namespace drelix::models::qwen3_5 {
namespace {

// Pages are counted in units of 64 tokens, and bitset_words(frontier) doubles as the page count
// here, so this constant has to stay equal to the number of positions one bitset word covers.
constexpr std::uint32_t kPageTokens = 64;

// Visits pages 0..pages(F)-1 of the space after the common checks.
template <class F>
void visit_checkpoint_pages(const KvAddressSpaceTable& table, const KvAddressSpaceHandle& h,
                            std::uint32_t frontier, F&& f) {
  // Liveness is tested before the handle is used for any lookup, so a stale handle is reported as
  // such and not as a missing page.
  if (!table.is_live(h)) throw std::invalid_argument("KV address-space handle is stale");
  const std::uint32_t p = bitset_words(frontier);
  // A space may map more pages than the frontier needs, as when it has grown past the checkpoint;
  // only a shorter mapping is refused, because page_at would then be asked for pages that are not
  // there.
  if (table.mapped_pages(h) < p)
    throw std::logic_error("checkpoint KV requirement exceeds address membership");
  const LogicalKvPageStore& store = table.page_store();
  for (std::uint32_t i = 0; i < p; ++i) f(i, store.slot(table.page_at(h, i)));
}

bool partial_tail(std::uint32_t frontier) { return frontier % kPageTokens != 0; }

}  // namespace

std::uint32_t SequenceStorage::checkpoint_device_pages(const KvAddressSpaceTable& table,
                                                       const KvAddressSpaceHandle& h,
                                                       std::uint32_t frontier) const {
  std::uint32_t count = 0;
  visit_checkpoint_pages(table, h, frontier, [&](std::uint32_t, const LogicalKvPageSlot& page) {
    count += page.device_present ? 1 : 0;
  });
  return count;
}

std::uint32_t SequenceStorage::checkpoint_shared_device_pages(const KvAddressSpaceTable& table,
                                                              const KvAddressSpaceHandle& h,
                                                              std::uint32_t frontier) const {
  std::uint32_t count = 0;
  visit_checkpoint_pages(table, h, frontier, [&](std::uint32_t, const LogicalKvPageSlot& page) {
    // The && binds tighter than ?:, so the page adds 1 only when both conditions hold.
    count += page.reference_count > 1 && page.device_present ? 1 : 0;
  });
  return count;
}

std::uint32_t SequenceStorage::checkpoint_shared_host_pages(const KvAddressSpaceTable& table,
                                                            const KvAddressSpaceHandle& h,
                                                            std::uint32_t frontier) const {
  std::uint32_t count = 0;
  visit_checkpoint_pages(table, h, frontier, [&](std::uint32_t, const LogicalKvPageSlot& page) {
    // Being off the Device is the whole test, and host_present is not consulted. Together with
    // checkpoint_shared_device_pages this counts each shared page of the range exactly once.
    count += page.reference_count > 1 && !page.device_present ? 1 : 0;
  });
  return count;
}

std::uint32_t SequenceStorage::checkpoint_shared_full_pages(const KvAddressSpaceTable& table,
                                                            const KvAddressSpaceHandle& h,
                                                            std::uint32_t frontier) const {
  const std::uint32_t p = bitset_words(frontier);
  std::uint32_t count = 0;
  visit_checkpoint_pages(table, h, frontier, [&](std::uint32_t i, const LogicalKvPageSlot& page) {
    // The tail is left out when the frontier ends inside it, even if it is shared. With frontier
    // 130, pages 0 and 1 are full and page 2 holds only 2 tokens, so at most 2 pages count; with
    // frontier 128, page 1 ends exactly at the frontier and still counts.
    const bool partial_last = i + 1 == p && partial_tail(frontier);
    count += page.reference_count > 1 && !partial_last ? 1 : 0;
  });
  return count;
}

// Answers 0 or 1, since only a partly filled tail page can need a page of its own. For frontier
// 130 the tail is page 2: with one reference and a Device copy the answer is 0, while a second
// reference or a missing Device copy makes it 1.
std::uint32_t SequenceStorage::checkpoint_kv_requirement(const KvAddressSpaceTable& table,
                                                         const KvAddressSpaceHandle& h,
                                                         std::uint32_t frontier) const {
  // An aligned frontier returns before the handle is looked at, so a stale handle throws only when
  // the frontier is partial.
  if (frontier == 0 || !partial_tail(frontier)) return 0;
  if (!table.is_live(h)) throw std::invalid_argument("KV address-space handle is stale");
  const std::uint32_t p = bitset_words(frontier);
  if (table.mapped_pages(h) < p)
    throw std::logic_error("checkpoint KV requirement exceeds address membership");
  const LogicalKvPageSlot& tail = table.page_store().slot(table.page_at(h, p - 1));
  return tail.reference_count < 2 && tail.device_present ? 0 : 1;
}

bool SequenceStorage::resume_keeps_host_replica(const LogicalKvPageSlot& page, std::uint32_t index,
                                                std::uint32_t frontier) noexcept {
  // Four conditions must hold together: no other owner, a Host copy, all 64 tokens committed, and
  // the page ending at or below the frontier. For frontier 130, page 1 ends at 128 and qualifies,
  // but page 2 ends at 192 and does not. The product is taken in 64 bits so that a large index
  // cannot wrap and pass the test.
  return page.reference_count < 2 && page.host_present && page.committed_coverage == kPageTokens &&
         (std::uint64_t{index} + 1) * kPageTokens <= frontier;
}

// Sums the Host bytes of the pages that resume_keeps_host_replica accepts. Being noexcept, it
// answers 0 for a mapping shorter than the frontier, where the visitor above throws.
std::uint64_t SequenceStorage::checkpoint_exclusive_host_bytes(const KvAddressSpaceTable& table,
                                                               const KvAddressSpaceHandle& h,
                                                               std::uint32_t frontier) const noexcept {
  if (stores_.host_kv_extents == nullptr) return 0;
  const std::uint32_t p = bitset_words(frontier);
  if (table.mapped_pages(h) < p) return 0;
  const LogicalKvPageStore& store = table.page_store();
  std::uint64_t bytes = 0;
  for (std::uint32_t i = 0; i < p; ++i) {
    const LogicalKvPageSlot& page = store.slot(table.page_at(h, i));
    if (!resume_keeps_host_replica(page, i, frontier)) continue;
    const std::uint64_t stride = host_replica_page_bytes(stores_.host_kv_extents, page.host_replica);
    // Tested before the addition because an unsigned sum would wrap to a small, plausible number;
    // a total that does not fit is reported as 0.
    if (bytes > std::numeric_limits<std::uint64_t>::max() - stride) return 0;
    bytes += stride;
  }
  return bytes;
}

// A store that is not configured has capacity 0, so fits_resources refuses any request that needs
// something from it.
ContextResources SequenceStorage::capacity_totals() const {
  ContextResources c;
  c.lanes = config_.lanes;
  c.state_images = stores_.state_slots != nullptr ? stores_.state_slots->slot_count() : 0;
  c.main_kv_pages = stores_.main_kv != nullptr ? stores_.main_kv->page_store().cache().physical_pages() : 0;
  c.backend_kv_pages =
      stores_.backend_kv != nullptr ? stores_.backend_kv->page_store().cache().physical_pages() : 0;
  c.host_state_images = stores_.host_states != nullptr ? stores_.host_states->slot_count() : 0;
  c.host_kv_bytes = stores_.host_kv_arena != nullptr ? stores_.host_kv_arena->capacity() : 0;
  return c;
}

ContextResources SequenceStorage::resource_usage() const {
  ContextResources u;
  // Every lane state other than free counts as used, so a newly added state is charged as well
  // unless this test changes.
  for (const RequestLane& lane : lanes_) u.lanes += lane.state != LaneState::free ? 1 : 0;
  if (stores_.state_slots != nullptr && stores_.state_images != nullptr) {
    // Usage is derived as slots minus free slots, which takes both stores; if either is absent the
    // field keeps its default.
    u.state_images = stores_.state_slots->slot_count() - stores_.state_images->free_device_slot_count();
  }
  u.host_state_images = stores_.host_states != nullptr ? stores_.host_states->live_count() : 0;
  auto kv_in_use = [](const KvAddressSpaceTable* table) -> std::uint32_t {
    if (table == nullptr) return 0;
    const PagedKVCache& cache = table->page_store().cache();
    // Reserved pages are charged like live ones, so that pages already promised are not offered to
    // another request: 10 live and 4 reserved pages count as 14.
    return cache.live_pages() + cache.reserved_pages();
  };
  u.main_kv_pages = kv_in_use(stores_.main_kv);
  u.backend_kv_pages = kv_in_use(stores_.backend_kv);
  u.host_kv_bytes = stores_.host_kv_arena != nullptr ? stores_.host_kv_arena->used_bytes() : 0;
  return u;
}

bool SequenceStorage::fits_resources(const ContextResources& r) const {
  const ContextResources u = resource_usage();
  const ContextResources c = capacity_totals();
  // The test need <= cap comes first so that cap - need cannot wrap, and used + need is never
  // formed, so it cannot overflow. With cap 10 and used 7, a need of 3 fits (7 <= 7) and a need of
  // 4 does not (7 <= 6).
  auto fits = [](auto need, auto used, auto cap) { return need <= cap && used <= cap - need; };
  return fits(r.lanes, u.lanes, c.lanes) && fits(r.state_images, u.state_images, c.state_images) &&
         fits(r.main_kv_pages, u.main_kv_pages, c.main_kv_pages) &&
         fits(r.backend_kv_pages, u.backend_kv_pages, c.backend_kv_pages) &&
         fits(r.host_state_images, u.host_state_images, c.host_state_images) &&
         fits(r.host_kv_bytes, u.host_kv_bytes, c.host_kv_bytes);
}

// Compares what would be held with r on top of the present usage against the capacities, reading
// both afresh on each call.
ContextResources SequenceStorage::resource_deficit(const ContextResources& r) const {
  return resource_shortfall(add_context_resources(resource_usage(), r), capacity_totals());
}

ContextResources SequenceStorage::pressure_guidance_resources(const ContextResources& r,
                                                              const ContextResources& released,
                                                              const ContextResources& consumed) const {
  // What the plan releases is set against the request plus what the plan itself consumes before
  // present usage enters, so the second step charges only the remaining net need against capacity.
  const ContextResources net = resource_shortfall(add_context_resources(r, consumed), released);
  return resource_shortfall(add_context_resources(resource_usage(), net), capacity_totals());
}

}  // namespace drelix::models::qwen3_5
