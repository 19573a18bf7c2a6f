/*
 * Brings Host-only KV pages back to the Device in stages that share one restore list. Planning
 * stages a Device page in each logical page's slot and records a row with a borrowed handle;
 * issuing and counting walk those rows in runs; then either the check and publication turn the
 * staged pages into Device replicas, or abort returns them. Between planning and the end,
 * staged_present and lease_held mark a page as in transfer, which stops a second plan from taking
 * it. Rows and destinations must stay index aligned throughout.
 */
#include "models/qwen3_5/program/storage/checkpoints/kv_device_restores.h"

#include <exception>
#include <stdexcept>


namespace drelix::models::qwen3_5 {
namespace {

constexpr std::uint32_t kPageTokens = 64;

// Calls f(first, count) for each maximal run of rows in one extent at
// consecutive positions.
template <class F>
void for_each_extent_run(const KvDeviceRestores& r, F&& f) {
  // `i` runs one past the last row so that the final run is reported by the same code. Positions
  // 4, 5, 6, 9 in one extent give (0, 3) and (3, 1); an empty list gives no call.
  std::size_t first = 0;
  for (std::size_t i = 1; i <= r.rows.size(); ++i) {
    if (i < r.rows.size() && r.rows[i].extent == r.rows[i - 1].extent &&
        r.rows[i].position == r.rows[i - 1].position + 1) {
      continue;
    }
    f(first, i - first);
    first = i;
  }
}

}  // namespace

bool kv_prefix_restorable(const KvAddressSpaceTable& table, const KvAddressSpaceHandle& space,
                          std::uint32_t frontier, bool has_host_extents) noexcept {
  if (!table.is_live(space)) return false;
  // Rounds up to whole pages: a frontier of 130 needs (130 + 63) / 64 = 3 pages.
  const std::uint32_t n = (frontier + kPageTokens - 1) / kPageTokens;
  if (n > table.slot_at(space.slot).mapped_pages) return false;
  const LogicalKvPageStore& store = table.page_store();
  for (std::uint32_t i = 0; i < n; ++i) {
    const LogicalKvPageHandle page = table.page_at(space, i);
    if (!store.is_live(page)) return false;
    const LogicalKvPageSlot& p = store.slot_at(page.slot);
    if (p.device_present) continue;
    // A Host replica with another version or coverage does not match the page's present contents,
    // so it cannot stand in for them. The plan below refuses on the same conditions, but by
    // throwing.
    if (!has_host_extents || !p.host_present || p.staged_present || p.lease_held || p.pin_count != 0 ||
        p.host_replica.content_version != p.content_version ||
        p.host_replica.committed_coverage != p.committed_coverage) {
      return false;
    }
  }
  return true;
}

void plan_kv_device_restores(KvAddressSpaceTable& table, const KvAddressSpaceHandle& space,
                             std::optional<std::uint32_t> frontier, bool reserve, bool has_host_extents,
                             PagedKVReservation& reservation, KvDeviceRestores& out) {
  if (!table.is_live(space)) throw std::invalid_argument("KV address-space handle is stale");
  const std::uint32_t mapped = table.mapped_pages(space);
  const std::uint32_t n = frontier ? (*frontier + kPageTokens - 1) / kPageTokens : mapped;
  if (n > mapped) throw std::logic_error("KV activation frontier exceeds address membership");
  LogicalKvPageStore& store = table.page_store();
  // The first pass only validates handles and counts, so a stale page is found before the
  // reservation is resized or any page is marked.
  std::uint32_t missing = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    const LogicalKvPageHandle page = table.page_at(space, i);
    if (!store.is_live(page)) throw std::invalid_argument("logical KV page handle is stale");
    if (!store.slot_at(page.slot).device_present) ++missing;
  }
  if (reserve) {
    if (reservation.cache() == nullptr) reservation = PagedKVReservation(&store.cache());
    // Sets the reservation to exactly the number of missing pages, including 0 when all are on the
    // Device.
    store.cache().resize_reservation(reservation, missing);
  }
  for (std::uint32_t i = 0; i < n; ++i) {
    const LogicalKvPageHandle page = table.page_at(space, i);
    LogicalKvPageSlot& p = store.slot(page);
    if (p.device_present) continue;
    if (!p.host_present || !has_host_extents)
      throw std::logic_error("checkpoint KV page has no restorable replica");
    // A page already staged by an earlier plan is refused here too, so it never gets two pending
    // Device pages.
    if (p.staged_present || p.lease_held || p.pin_count != 0 ||
        p.host_replica.content_version != p.content_version ||
        p.host_replica.committed_coverage != p.committed_coverage) {
      throw std::logic_error("logical KV Device restore is not reservable");
    }
    // Taking the page comes before the flags: if it throws, this slot is not marked as in
    // transfer, and earlier rows remain in `out` for abort.
    p.staged_device_page = store.cache().materialize_single_page(reservation);
    p.staged_present = true;
    p.lease_held = true;
    out.rows.push_back(KvRestoreRow{page, p.host_replica.extent, p.host_replica.page_ordinal});
    // The slot keeps ownership of the staged page; the list only borrows it.
    out.destinations.push_back(p.staged_device_page.borrow());
  }
}

void issue_kv_device_restores(const HostKvExtentStore& extents, const HostKVArena& arena, PagedKVCache& cache,
                              const KvDeviceRestores& restores, cudaStream_t stream) {
  if (restores.rows.size() != restores.destinations.size())
    throw std::logic_error("KV restore bookkeeping is not row aligned");
  for_each_extent_run(restores, [&](std::size_t first, std::size_t count) {
    if (count == 0) return;
    const HostKvExtentHandle& h = restores.rows[first].extent;
    // The slot's range is tested before its descriptor is read. One check per run is enough,
    // because all rows of a run carry the same extent handle.
    if (h.owner != &extents || h.slot >= extents.capacity() || extents.descriptor(h.slot).state != 2 ||
        extents.descriptor(h.slot).generation != h.generation ||
        !extents.descriptor(h.slot).allocation_present) {
      throw std::invalid_argument("Host KV extent is stale");
    }
    // A run at positions 4, 5, 6 becomes a view of 3 pages starting at 4, paired with the
    // destinations at the same row indexes.
    const HostKVView view = arena.view(extents.descriptor(h.slot).allocation)
                                .subview(restores.rows[first].position, static_cast<std::uint32_t>(count));
    cache.copy_host_to_device(view, std::span(restores.destinations).subspan(first, count), stream);
  });
}

std::uint32_t count_kv_restore_operations(const KvDeviceRestores& restores, const PagedKVCache& cache) {
  if (restores.rows.size() != restores.destinations.size())
    throw std::logic_error("KV restore observation is not row aligned");
  std::uint32_t operations = 0;
  for_each_extent_run(restores, [&](std::size_t first, std::size_t count) {
    if (count > 0)
      operations += cache.count_page_runs(std::span(restores.destinations).subspan(first, count));
  });
  return operations;
}

void check_kv_device_restores(const LogicalKvPageStore& pages, const KvDeviceRestores& restores) {
  for (const KvRestoreRow& row : restores.rows) {
    if (!pages.is_live(row.page)) throw std::invalid_argument("logical KV page handle is stale");
    const LogicalKvPageSlot& p = pages.slot(row.page);
    // The version is compared again because time has passed since planning; if the page's contents
    // changed meanwhile, the copied data would be out of date.
    if (p.device_present || !p.staged_present || !p.lease_held || !p.host_present ||
        p.host_replica.content_version != p.content_version)
      throw std::logic_error("logical KV Device restore is not publishable");
  }
}

void publish_kv_device_restores(LogicalKvPageStore& pages, KvDeviceRestores& restores) noexcept {
  for (const KvRestoreRow& row : restores.rows) {
    if (!pages.is_live(row.page)) std::terminate();
    LogicalKvPageSlot& p = pages.slot(row.page);
    if (!p.staged_present || !p.lease_held || p.device_present) std::terminate();  // checked before
    // Ownership moves from the staged field to the Device field; the page itself stays where the
    // copy wrote it.
    p.device_page = std::move(p.staged_device_page);
    p.device_present = true;
    p.staged_present = false;
    p.lease_held = false;
  }
  restores.rows.clear();
  restores.destinations.clear();
}

void abort_kv_device_restores(LogicalKvPageStore& pages, KvDeviceRestores& restores,
                              PagedKVReservation& reservation) noexcept {
  for (const KvRestoreRow& row : restores.rows) {
    // Rows whose page has died or no longer holds a pending restore are skipped, as there is
    // nothing left to give back.
    if (!pages.is_live(row.page)) continue;
    LogicalKvPageSlot& p = pages.slot(row.page);
    if (!p.staged_present || !p.lease_held) continue;
    // An exception leaving this noexcept function would end the process, so if the page cannot
    // return to the reservation it is released directly instead.
    try {
      pages.cache().dematerialize_single_page(reservation, p.staged_device_page);
    } catch (...) {
      p.staged_device_page.release();
    }
    p.staged_present = false;
    p.lease_held = false;
  }
  restores.rows.clear();
  restores.destinations.clear();
}

}  // namespace drelix::models::qwen3_5
