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

void check_kind(const PressureKvAction& action) {
  if (action.kind == PressureKvKind::None || static_cast<std::uint8_t>(action.kind) > 3)
    throw std::logic_error("pressure KV action has no operation kind");
}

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
    case PressureKvKind::MoveToHost:
      return !s.host_present && s.active_reference_count == 0 && !s.lease_held && !s.staged_present;
    case PressureKvKind::ReleaseHost:
      return s.host_present;
    default:
      return false;
  }
}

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
  other.reservation_.reset();
}

PressureKvTransfer& PressureKvTransfer::operator=(PressureKvTransfer&& other) noexcept {
  if (this != &other) {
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

KvHostMoveSize size_pressure_kv_actions(std::span<const PressureKvAction> actions, std::uint64_t stride) noexcept {
  KvHostMoveSize size;
  for (const PressureKvAction& a : actions) {
    if (a.kind == PressureKvKind::ReleaseHost) {
      size.host_release_bytes += a.page_count * stride;
      continue;
    }
    size.device_pages += a.page_count;
    if (a.kind == PressureKvKind::MoveToHost) size.host_bytes += a.page_count * stride;
  }
  size.restore_bytes = std::uint64_t{size.device_pages} * stride;
  return size;
}

namespace {

// The actions over an inactive space's pages: each page gets the kind
// `kind_of` gives it (None skips it), and consecutive pages of one kind make
// one action. `host_bytes` receives one Host page stride per page of kind
// `counted`. The pages are taken in passes, one per entry of `passes`, each
// over every page still untaken before the next begins: a pass takes only
// pages of its kind, the highest eligible ones first (a resumed owner needs
// its first pages first, so the last ones are the cheapest to give up),
// until `max_pages` are taken.
template <class KindOf>
std::vector<PressureKvAction> plan_runs(const KvAddressSpaceTable& table, const HostKvExtentStore& extents,
                                        const KvAddressSpaceHandle& space, std::uint64_t& host_bytes,
                                        std::uint32_t page_limit, PressureKvKind counted, KindOf kind_of,
                                        std::span<const PressureKvKind> passes, std::uint32_t max_pages) {
  host_bytes = 0;
  std::vector<PressureKvAction> actions;
  if (!table.is_live(space) || table.slot_at(space.slot).active) return actions;
  const LogicalKvPageStore& pages = table.page_store();
  const std::uint64_t stride = pressure_host_page_bytes(extents, pages);
  const std::uint32_t considered = std::min(table.mapped_pages(space), page_limit);
  std::vector<PressureKvKind> kinds(considered, PressureKvKind::None);
  for (std::uint32_t i = 0; i < considered; ++i) kinds[i] = kind_of(pages, i, table.page_at(space, i));
  std::vector<std::uint8_t> taken(considered, 0);
  std::uint32_t count = 0;
  for (const PressureKvKind pass : passes) {
    for (std::uint32_t i = considered; i-- > 0 && count < max_pages;) {
      if (kinds[i] != pass) continue;
      taken[i] = 1;
      ++count;
    }
  }
  for (std::uint32_t i = 0; i < considered; ++i) {
    if (taken[i] == 0) continue;
    const PressureKvKind kind = kinds[i];
    if (kind == counted) host_bytes += stride;
    PressureKvAction* last = actions.empty() ? nullptr : &actions.back();
    if (last != nullptr && last->kind == kind && last->first_page + last->page_count == i) {
      ++last->page_count;
    } else {
      actions.push_back({i, 1, kind});
    }
  }
  return actions;
}

}  // namespace

std::vector<PressureKvAction> plan_kv_host_move_actions(const KvAddressSpaceTable& table,
                                                        const HostKvExtentStore& extents,
                                                        const KvAddressSpaceHandle& space,
                                                        std::uint64_t& host_bytes, std::uint32_t page_limit,
                                                        std::uint32_t max_pages,
                                                        const std::optional<KvSourceProtection>& source) {
  // Device copies with a current Host copy go first, over every page: they
  // need no copy and no Host room. Pages without a Host copy move after.
  static constexpr PressureKvKind kPasses[] = {PressureKvKind::EvictDevice, PressureKvKind::MoveToHost};
  return plan_runs(
      table, extents, space, host_bytes, page_limit, PressureKvKind::MoveToHost,
      [&](const LogicalKvPageStore& pages, std::uint32_t i, const LogicalKvPageHandle& page) {
        if (!is_host_movable(pages, page) || is_source_protected_page(source, table, i, page))
          return PressureKvKind::None;
        if (!pages.slot_at(page.slot).host_present) return PressureKvKind::MoveToHost;
        // An outdated Host copy cannot stand in for the Device copy.
        return pages.can_drop_device_replica(page) ? PressureKvKind::EvictDevice : PressureKvKind::None;
      },
      kPasses, max_pages);
}

std::vector<PressureKvAction> plan_kv_host_release_actions(const KvAddressSpaceTable& table,
                                                           const HostKvExtentStore& extents,
                                                           const KvAddressSpaceHandle& space,
                                                           std::uint64_t& host_bytes, std::uint32_t page_limit,
                                                           std::uint32_t max_pages) {
  static constexpr PressureKvKind kPasses[] = {PressureKvKind::ReleaseHost};
  return plan_runs(
      table, extents, space, host_bytes, page_limit, PressureKvKind::ReleaseHost,
      [&](const LogicalKvPageStore& pages, std::uint32_t, const LogicalKvPageHandle& page) {
        // The Device copy stays, so a page an active lane also maps may give
        // up its Host copy.
        if (!pages.is_live(page)) return PressureKvKind::None;
        const LogicalKvPageSlot& s = pages.slot_at(page.slot);
        return s.device_present && s.host_present && !s.writer && s.pin_count == 0 &&
                       extents.is_host_replica_releasable(pages, page)
                   ? PressureKvKind::ReleaseHost
                   : PressureKvKind::None;
      },
      kPasses, max_pages);
}

void build_pressure_kv_transfers(const KvAddressSpaceTable& table,
                                 const std::optional<KvAddressSpaceHandle>& space,
                                 std::span<const PressureKvAction> actions,
                                 std::vector<PressureKvTransfer>& out) {
  out.clear();
  out.reserve(actions.size());
  for (const PressureKvAction& action : actions) {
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
    if (!(transfer.pages_[i] == page))
      throw std::logic_error("pressure KV membership changed before transfer");
  }
  if (action.kind == PressureKvKind::EvictDevice) return;
  if (extents == nullptr) throw std::logic_error("Host KV extent store is unavailable");
  if (action.kind == PressureKvKind::ReleaseHost) {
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
  transfer.abort();
  transfer.reservation_ = *reservation;
  transfer.extents_ = extents;
}

std::uint64_t release_pressure_host_duplicates(KvAddressSpaceTable& table, HostKvExtentStore* extents,
                                               const KvAddressSpaceHandle& space,
                                               const PressureKvAction& action, PressureKvTransfer& transfer) {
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
  if (__builtin_mul_overflow(std::uint64_t{action.page_count}, stride, &bytes))
    throw std::overflow_error("pressure Host KV release size overflow");
  extents->partition_pending();
  transfer.host_released_ = true;
  return bytes;
}

void commit_pressure_kv_action(LogicalKvPageStore& pages, HostKvExtentStore* extents,
                               const PressureKvAction& action, PressureKvTransfer& transfer) noexcept {
  try {
    if (action.kind == PressureKvKind::EvictDevice || action.kind == PressureKvKind::MoveToHost) {
      if (transfer.reservation_) {
        if (extents == nullptr || extents != transfer.extents_) std::terminate();
        extents->publish_extent(*transfer.reservation_);
        transfer.reservation_.reset();
      }
      for (const LogicalKvPageHandle& page : transfer.pages_) {
        if (!pages.drop_device_replica(page)) std::terminate();
      }
      return;
    }
    if (action.kind != PressureKvKind::ReleaseHost || transfer.host_released_) return;
    if (extents == nullptr || transfer.reservation_) std::terminate();
    if (!extents->select_release_pages(page_refs(pages, transfer.pages_))) std::terminate();
    extents->partition_pending();
    transfer.host_released_ = true;
  } catch (...) {
    std::terminate();  // every precondition was checked when the action was prepared
  }
}

}  // namespace drelix::models::qwen3_5
