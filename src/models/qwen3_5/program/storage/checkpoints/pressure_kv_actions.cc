/*
 * Carries a planned action on a space's KV pages from a list entry to its effect on the page store
 * and the Host extent store. Building a record snapshots the page handles, and preparing compares
 * that snapshot with the space again before it reserves Host room and issues a copy. The commit
 * then publishes the extent and drops the Device copies, so it must run only after the stream's
 * copies are done. The reservation in a record ties these steps together: until it is published,
 * aborting or destroying the record gives it back. Host releases may take a shorter path that
 * skips the wait for copies.
 */
#include "models/qwen3_5/program/storage/checkpoints/pressure_kv_actions.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#include "device/runtime.h"
#include "models/qwen3_5/program/storage/checkpoints/kv_host_moves.h"

namespace drelix::models::qwen3_5 {
namespace {

// The cast to a number also catches a value outside the named kinds, such as 4, which an enum can
// hold.
void check_kind(const PressureKvAction& action) {
  if (action.kind == PressureKvKind::None || static_cast<std::uint8_t>(action.kind) > 3)
    throw std::logic_error("pressure KV action has no operation kind");
}

// The space may have changed its mapped pages since the record was built. The first comparison
// must come before the subtraction, which would otherwise wrap when first_page is beyond mapped.
bool region_fits(const KvAddressSpaceTable& table, const KvAddressSpaceHandle& space,
                 const PressureKvAction& action, const PressureKvTransfer& transfer) {
  const std::uint32_t mapped = table.mapped_pages(space);
  return action.first_page <= mapped && action.page_count <= mapped - action.first_page &&
         transfer.pages().size() == action.page_count;
}

// The page precondition of the action's kind, and what every kind needs: a
// Device copy, no writer and no pins.
bool page_ready(const LogicalKvPageStore& pages, const LogicalKvPageHandle& page, PressureKvKind kind) {
  const LogicalKvPageSlot& s = pages.slot_at(page.slot);
  if (!s.device_present || s.writer || s.pin_count != 0) return false;
  switch (kind) {
    case PressureKvKind::EvictDevice:
      return pages.can_drop_device_replica(page);
    // The Device copy goes at commit, so nothing may still read the page through an active
    // reference, a lease or a staged restore. A page that already has a Host copy is refused as
    // well, because it needs no second one.
    case PressureKvKind::MoveToHost:
      return !s.host_present && s.active_reference_count == 0 && !s.lease_held && !s.staged_present;
    case PressureKvKind::ReleaseHost:
      return s.host_present;
    default:
      return false;
  }
}

// Pairs each handle with its store, the form in which the extent store takes a release selection.
std::vector<HostKvPageRef> page_refs(LogicalKvPageStore& pages,
                                     const std::vector<LogicalKvPageHandle>& list) {
  std::vector<HostKvPageRef> refs;
  refs.reserve(list.size());
  for (const LogicalKvPageHandle& page : list) refs.push_back({&pages, page});
  return refs;
}

}  // namespace

PressureKvTransfer::PressureKvTransfer(PressureKvTransfer&& other) noexcept
    : pages_(std::move(other.pages_)),
      device_sources_(std::move(other.device_sources_)),
      reservation_(std::move(other.reservation_)),
      extents_(other.extents_),
      host_released_(other.host_released_) {
  // A moved-from optional still holds a value. Without this reset both records would give the same
  // reservation back when destroyed.
  other.reservation_.reset();
}

PressureKvTransfer& PressureKvTransfer::operator=(PressureKvTransfer&& other) noexcept {
  if (this != &other) {
    // Gives back the reservation this record still holds before it is overwritten. The
    // self-assignment test above keeps a record from aborting its own.
    abort();
    pages_ = std::move(other.pages_);
    device_sources_ = std::move(other.device_sources_);
    reservation_ = std::move(other.reservation_);
    extents_ = other.extents_;
    host_released_ = other.host_released_;
    other.reservation_.reset();
  }
  return *this;
}

void PressureKvTransfer::abort() noexcept {
  // Works on an empty record and on repeated calls: the reset below leaves nothing for a second
  // call to give back.
  if (reservation_ && extents_ != nullptr) extents_->release_reservation(*reservation_);
  reservation_.reset();
}

std::uint32_t pressure_action_pages(std::span<const PressureKvAction> actions) {
  std::uint32_t pages = 0;
  for (const PressureKvAction& a : actions) pages += a.page_count;
  return pages;
}

std::uint64_t pressure_host_page_bytes(const HostKvExtentStore& extents, const LogicalKvPageStore& pages) {
  return extents.arena_layout(pages).page_stride;
}

// With a stride of 100, an eviction of 2 pages, a move of 3 and a Host release of 4 give 5 Device
// pages, 300 Host bytes taken, 400 given back and 500 to restore.
KvHostMoveSize size_pressure_kv_actions(std::span<const PressureKvAction> actions, std::uint64_t stride) noexcept {
  KvHostMoveSize size;
  for (const PressureKvAction& a : actions) {
    if (a.kind == PressureKvKind::ReleaseHost) {
      size.host_release_bytes += a.page_count * stride;
      // A released Host copy leaves the Device copy in place, so these pages must not count as
      // Device pages or as bytes to restore.
      continue;
    }
    size.device_pages += a.page_count;
    if (a.kind == PressureKvKind::MoveToHost) size.host_bytes += a.page_count * stride;
  }
  size.restore_bytes = std::uint64_t{size.device_pages} * stride;
  return size;
}

void build_pressure_kv_transfers(const KvAddressSpaceTable& table,
                                 const std::optional<KvAddressSpaceHandle>& space,
                                 std::span<const PressureKvAction> actions,
                                 std::vector<PressureKvTransfer>& out) {
  // Destroys the old records, which also gives back any reservation they still hold.
  out.clear();
  out.reserve(actions.size());
  for (const PressureKvAction& action : actions) {
    // The record is added before the checks, so a throw leaves a partly filled list. Those records
    // hold no reservation yet and can simply be dropped.
    out.emplace_back();
    check_kind(action);
    if (!space) throw std::logic_error("pressure KV action has no typed address space");
    if (!table.is_live(*space)) throw std::invalid_argument("KV address-space handle is stale");
    const std::uint32_t mapped = table.mapped_pages(*space);
    if (action.page_count == 0 || action.first_page >= mapped ||
        action.page_count > mapped - action.first_page)
      throw std::logic_error("pressure KV action range is invalid");
    PressureKvTransfer& record = out.back();
    record.pages_.reserve(action.page_count);
    for (std::uint32_t i = 0; i < action.page_count; ++i)
      record.pages_.push_back(table.page_at(*space, action.first_page + i));
    // Only a move reads from the Device. The size set here is what the preparation checks before
    // it fills in the sources.
    if (action.kind == PressureKvKind::MoveToHost) record.device_sources_.resize(action.page_count);
  }
}

void prepare_pressure_kv_transfer(KvAddressSpaceTable& table, HostKvExtentStore* extents,
                                  const KvAddressSpaceHandle& space, const PressureKvAction& action,
                                  PressureKvTransfer& transfer, cudaStream_t stream) {
  if (action.page_count == 0) return;
  if (action.kind == PressureKvKind::ReleaseHost && transfer.host_released_) return;
  check_kind(action);
  if (!table.is_live(space)) throw std::invalid_argument("KV address-space handle is stale");
  if (!region_fits(table, space, action, transfer))
    throw std::logic_error("pressure KV region changed before transfer");
  LogicalKvPageStore& pages = table.page_store();
  for (std::uint32_t i = 0; i < action.page_count; ++i) {
    const LogicalKvPageHandle page = table.page_at(space, action.first_page + i);
    if (!pages.is_live(page)) throw std::invalid_argument("logical KV page handle is stale");
    if (!page_ready(pages, page, action.kind))
      throw std::logic_error("pressure KV replica changed before transfer");
    // The same index may hold another page by now, so the handles are compared and not just the
    // range.
    if (!(transfer.pages_[i] == page))
      throw std::logic_error("pressure KV membership changed before transfer");
  }
  // An eviction needs no Host room and no copy; its Device copies go at commit.
  if (action.kind == PressureKvKind::EvictDevice) return;
  if (extents == nullptr) throw std::logic_error("Host KV extent store is unavailable");
  if (action.kind == PressureKvKind::ReleaseHost) {
    // The selection only serves as a test here. The copies are given back after a fresh selection,
    // either in release_pressure_host_duplicates or at commit.
    if (!extents->select_release_pages(page_refs(pages, transfer.pages_)))
      throw std::logic_error("pressure Host KV replicas are no longer releasable");
    return;
  }
  if (transfer.device_sources_.size() != transfer.pages_.size())
    throw std::logic_error("pressure KV source backing was not prepared");
  std::optional<HostKvExtentReservation> reservation = extents->reserve(pages, transfer.pages_);
  if (!reservation) throw std::bad_alloc();
  try {
    extents->device_sources(*reservation, transfer.device_sources_);
    pages.cache().copy_device_to_host(transfer.device_sources_, extents->reservation_view(*reservation),
                                      stream);
  } catch (...) {
    // The copy may already read the pages: wait before they are unpinned.
    cudaStreamSynchronize(stream);
    extents->release_reservation(*reservation);
    throw;
  }
  // Storing the new reservation would not give back an earlier one by itself, so that is done
  // first.
  transfer.abort();
  transfer.reservation_ = *reservation;
  // Kept so that abort can return the reservation to the store it came from and the commit can
  // check that it was handed the same one.
  transfer.extents_ = extents;
}

std::uint64_t release_pressure_host_duplicates(KvAddressSpaceTable& table, HostKvExtentStore* extents,
                                               const KvAddressSpaceHandle& space,
                                               const PressureKvAction& action, PressureKvTransfer& transfer) {
  // Other kinds and records already released give 0, so a caller may pass any action and sum the
  // results.
  if (action.kind != PressureKvKind::ReleaseHost || transfer.host_released_) return 0;
  if (!table.is_live(space)) throw std::invalid_argument("KV address-space handle is stale");
  if (!region_fits(table, space, action, transfer))
    throw std::logic_error("pressure Host KV release region changed");
  for (std::uint32_t i = 0; i < action.page_count; ++i) {
    if (!(transfer.pages_[i] == table.page_at(space, action.first_page + i)))
      throw std::logic_error("pressure Host KV release membership changed");
  }
  LogicalKvPageStore& pages = table.page_store();
  if (extents == nullptr || !extents->select_release_pages(page_refs(pages, transfer.pages_)))
    throw std::logic_error("pressure Host KV duplicates are no longer releasable");
  const std::uint64_t stride = pressure_host_page_bytes(*extents, pages);
  std::uint64_t bytes = 0;
  // The size is computed before anything is released, so an overflow throws with the Host copies
  // still in place.
  if (__builtin_mul_overflow(std::uint64_t{action.page_count}, stride, &bytes))
    throw std::overflow_error("pressure Host KV release size overflow");
  extents->partition_pending();
  // Makes a later preparation or commit of this record do nothing, so the copies are not released
  // twice.
  transfer.host_released_ = true;
  return bytes;
}

void commit_pressure_kv_action(LogicalKvPageStore& pages, HostKvExtentStore* extents,
                               const PressureKvAction& action, PressureKvTransfer& transfer) noexcept {
  try {
    if (action.kind == PressureKvKind::EvictDevice || action.kind == PressureKvKind::MoveToHost) {
      // The extent is published before any Device copy is dropped, so the Host copy can stand in
      // for the page by then. An eviction has no reservation and goes straight to the drops.
      if (transfer.reservation_) {
        if (extents == nullptr || extents != transfer.extents_) std::terminate();
        extents->publish_extent(*transfer.reservation_);
        // Once published, the pages are no longer the record's to return; without the reset its
        // destructor would release them.
        transfer.reservation_.reset();
      }
      for (const LogicalKvPageHandle& page : transfer.pages_) {
        // A refusal midway would leave the action half applied with no way back, so the process
        // ends.
        if (!pages.drop_device_replica(page)) std::terminate();
      }
      return;
    }
    if (action.kind != PressureKvKind::ReleaseHost || transfer.host_released_) return;
    // A Host release never reserves room, so a reservation here means the record belongs to
    // another action.
    if (extents == nullptr || transfer.reservation_) std::terminate();
    if (!extents->select_release_pages(page_refs(pages, transfer.pages_))) std::terminate();
    extents->partition_pending();
    transfer.host_released_ = true;
  } catch (...) {
    std::terminate();  // every precondition was checked when the action was prepared
  }
}

}  // namespace drelix::models::qwen3_5
