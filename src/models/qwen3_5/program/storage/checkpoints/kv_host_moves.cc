/*
 * Gives up the Device copies of one address space's idle KV pages in favour of Host copies, and
 * sizes such a move beforehand. Sizing and moving pick pages through the same selection, which
 * yields the pages that leave the Device and the subset that must be copied first. The move runs
 * in the order reserve, copy, publish, drop, so a page without a Host copy keeps its Device copy
 * until the new one is published.
 */
#include "models/qwen3_5/program/storage/checkpoints/kv_host_moves.h"

#include <exception>
#include <stdexcept>
#include <vector>

#include "core/cuda_check.h"

namespace drelix::models::qwen3_5 {

bool is_host_movable(const LogicalKvPageStore& pages, const LogicalKvPageHandle& page) noexcept {
  if (!pages.is_live(page)) return false;
  const LogicalKvPageSlot& s = pages.slot_at(page.slot);
  // At least one holder, and none of them active: reference counts of 2 in total and 0 active
  // pass, 2 and 1 do not.
  return s.reference_count != 0 && s.active_reference_count == 0 && s.device_present && !s.writer &&
         s.pin_count == 0 && !s.lease_held && !s.staged_present;
}

namespace {

// The pages of `space` that move, and among them those that need a copy.
void select_movable(const KvAddressSpaceTable& table, const KvAddressSpaceHandle& space,
                    std::vector<LogicalKvPageHandle>& movable, std::vector<LogicalKvPageHandle>& copies) {
  const LogicalKvPageStore& pages = table.page_store();
  for (std::uint32_t i = 0; i < table.mapped_pages(space); ++i) {
    const LogicalKvPageHandle page = table.page_at(space, i);
    if (!is_host_movable(pages, page)) continue;
    const LogicalKvPageSlot& s = pages.slot_at(page.slot);
    if (s.host_present && !pages.can_drop_device_replica(page)) continue;  // an outdated Host copy
    movable.push_back(page);
    // The copies are a subset of the movable pages, in the same order. With three movable pages of
    // which one has a current Host copy, movable gets 3 entries and copies 2.
    if (!s.host_present) copies.push_back(page);
  }
}

}  // namespace

KvHostMoveSize size_kv_host_move(const KvAddressSpaceTable& table, const HostKvExtentStore& extents,
                                 const KvAddressSpaceHandle& space) noexcept {
  if (!table.is_live(space) || table.slot_at(space.slot).active) return {};
  try {
    std::vector<LogicalKvPageHandle> movable;
    std::vector<LogicalKvPageHandle> copies;
    select_movable(table, space, movable, copies);
    const LogicalKvPageStore& pages = table.page_store();
    const std::uint64_t stride = extents.arena_layout(pages).page_stride;
    std::uint64_t replicas = 0;
    for (std::uint32_t i = 0; i < table.mapped_pages(space); ++i) {
      const LogicalKvPageHandle page = table.page_at(space, i);
      // Counted apart from select_movable, because a page with an outdated Host copy is not
      // selected to move but still holds Host bytes.
      if (is_host_movable(pages, page) && pages.slot_at(page.slot).host_present) ++replicas;
    }
    KvHostMoveSize size;
    size.device_pages = static_cast<std::uint32_t>(movable.size());
    // With 4 movable pages of which 1 already has a Host copy, host_bytes is 3 strides and
    // restore_bytes is 4.
    size.host_bytes = copies.size() * stride;
    size.host_release_bytes = replicas * stride;
    size.restore_bytes = movable.size() * stride;
    return size;
  } catch (...) {
    // Growing the vectors can throw, and this function is noexcept, so a failure reads as nothing
    // to move.
    return {};
  }
}

std::uint32_t move_kv_space_to_host(KvAddressSpaceTable& table, HostKvExtentStore& extents,
                                    const KvAddressSpaceHandle& space, cudaStream_t compute,
                                    cudaStream_t transfer) {
  if (!table.is_live(space)) throw std::invalid_argument("KV address-space handle is stale");
  if (table.slot_at(space.slot).active) throw std::logic_error("KV Host move source is active");
  LogicalKvPageStore& pages = table.page_store();
  std::vector<LogicalKvPageHandle> movable;
  std::vector<LogicalKvPageHandle> copies;
  select_movable(table, space, movable, copies);
  if (movable.empty()) return 0;
  if (!copies.empty()) {
    std::optional<HostKvExtentReservation> reservation = extents.reserve(pages, copies);
    // No page has been changed yet, so giving up here needs no undo.
    if (!reservation) return 0;
    try {
      std::vector<PagedKVPageHandle> sources(copies.size());
      extents.device_sources(*reservation, sources);
      // The pages were last written by rounds on the compute stream.
      CUDA_CHECK(cudaStreamSynchronize(compute));
      pages.cache().copy_device_to_host(sources, extents.reservation_view(*reservation), transfer);
      // Publishing before this wait could offer Host copies whose bytes have not all arrived.
      CUDA_CHECK(cudaStreamSynchronize(transfer));
      extents.publish_extent(*reservation);
    } catch (...) {
      // The status is ignored on purpose: throwing here would skip the release of the reservation
      // and replace the first error.
      cudaStreamSynchronize(transfer);  // the copy may still read the pages
      extents.release_reservation(*reservation);
      throw;
    }
  }
  std::uint32_t moved = 0;
  for (const LogicalKvPageHandle& page : movable) {
    // Device copies already dropped are not taken back, so a refusal midway ends the process
    // rather than leave a half-moved space behind an exception.
    if (!pages.drop_device_replica(page)) std::terminate();  // each was checked above
    ++moved;
  }
  return moved;
}

}  // namespace drelix::models::qwen3_5
