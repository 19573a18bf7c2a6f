// KV address bundles of a sequence: the Main space and the optional Backend
// space kept active or inactive together.
#include <algorithm>
#include <exception>
#include <stdexcept>
#include <string>

#include "models/qwen3_5/program/storage/context/kv_space_release.h"
#include "models/qwen3_5/program/storage/context/sequence_storage.h"

namespace drelix::models::qwen3_5 {
namespace {

// A missing table counts as inactive, which lets callers ask about the optional Backend space
// without a test of their own.
bool live_and_active(const KvAddressSpaceTable* table, const KvAddressSpaceHandle& h) {
  return table != nullptr && table->activity(h);
}

// Gives -1 for a space without an execution row; activate_kv_bundle uploads the same value when
// the bundle has no Backend.
std::int32_t row_of(const KvAddressSpaceTable* table, const KvAddressSpaceHandle& h) {
  if (!live_and_active(table, h)) return -1;
  return table->execution_row(h).row();
}

void upload_if_present(cudaStream_t stream, const Tensor& tensor, std::int32_t value) {
  if (tensor.data != 0) upload_device_scalar(stream, tensor, value);
}

// `pages` is the whole entitlement, mapped pages included, and the reservation is what remains of
// it: 8 pages with 5 mapped reserve 3. Fewer pages than are mapped must be refused, as the
// unsigned subtraction would wrap.
void resize_active(KvAddressSpaceTable& table, const KvAddressSpaceHandle& h, std::uint32_t pages) {
  const std::uint32_t slot = table.active_slot(h);
  KvAddressSpaceSlot& s = table.slot_at(slot);
  if (pages < s.mapped_pages || pages > table.pages_per_space()) {
    throw std::invalid_argument("KV entitlement is smaller than mapped pages");
  }
  table.page_store().cache().resize_reservation(s.reservation, pages - s.mapped_pages);
}

// The refusal map_kv_coverage would make, without mapping.
void check_kv_coverage(const KvAddressSpaceTable& table, const KvAddressSpaceHandle& h,
                       std::uint32_t tokens) {
  const KvAddressSpaceSlot& s = table.slot_at(table.active_slot(h));
  // Pages hold 64 tokens, so 64 tokens need 1 page and 65 need 2. Subtracting before the division
  // avoids the overflow that tokens + 63 could cause; zero is handled apart because tokens - 1
  // would wrap.
  const std::uint32_t required = tokens == 0 ? 0 : (tokens - 1) / 64 + 1;
  if (static_cast<std::uint64_t>(s.mapped_pages) + s.reservation.pages() < required) {
    throw std::invalid_argument("KV coverage exceeds active entitlement: tokens=" + std::to_string(tokens) +
                                " required_pages=" + std::to_string(required) +
                                " mapped_pages=" + std::to_string(s.mapped_pages) +
                                " reserved_pages=" + std::to_string(s.reservation.pages()) +
                                " entitlement=" + std::to_string(table.entitlement(h.slot)));
  }
  // Each page still to be mapped needs a free descriptor in the page store, whatever has been
  // reserved.
  if (required > s.mapped_pages && required - s.mapped_pages > table.page_store().free_count()) {
    throw std::logic_error("logical KV batch materialization exceeds descriptor capacity");
  }
}

}  // namespace

// Brings both spaces up or neither. For a bundle that is already active only the two row numbers
// are uploaded again.
void SequenceStorage::activate_kv_bundle(PrivateContinuation& c) {
  KvAddressBundle& b = c.bundle;
  if (!b.present) throw std::logic_error("KV allocation bundle is unavailable");
  KvAddressSpaceTable* main = stores_.main_kv;
  KvAddressSpaceTable* backend = b.has_backend ? stores_.backend_kv : nullptr;
  const bool main_active = live_and_active(main, b.main);
  // One active space next to an inactive one means that an earlier step broke the pairing; going
  // on would activate one of them twice or leave the other out.
  if (b.has_backend && main_active != live_and_active(backend, b.backend)) {
    throw std::logic_error("KV address-space activation is not bundle-atomic");
  }
  if (!main_active) {
    if (main == nullptr || !main->is_live(b.main))
      throw std::invalid_argument("KV address-space handle is stale");
    // The Backend handle is tested before Main is activated, so a stale one is refused with
    // nothing to undo.
    if (b.has_backend && (backend == nullptr || !backend->is_live(b.backend))) {
      throw std::invalid_argument("KV address-space handle is stale");
    }
    activate_kv_address_space(*main, b.main, main->mapped_pages(b.main), c.bound_lane, device_.stream);
    if (b.has_backend) {
      try {
        activate_kv_address_space(*backend, b.backend, backend->mapped_pages(b.backend), c.bound_lane,
                                  device_.stream);
      } catch (...) {
        // Main was activated just before, so it is taken back before the error goes on; otherwise
        // the next call would meet a half active bundle.
        main->deactivate(b.main);
        throw;
      }
    }
  }
  upload_if_present(device_.stream, device_.step_text_kv_row, row_of(main, b.main));
  upload_if_present(device_.stream, device_.step_backend_kv_row,
                    b.has_backend ? row_of(backend, b.backend) : -1);
}

// Inactive spaces are skipped, so a repeated call has no effect. The bundle keeps its spaces and
// their handles and can be activated again.
void SequenceStorage::deactivate_kv_bundle(PrivateContinuation& c) noexcept {
  const KvAddressBundle& b = c.bundle;
  if (!b.present) return;
  if (b.has_backend && live_and_active(stores_.backend_kv, b.backend))
    stores_.backend_kv->deactivate(b.backend);
  if (live_and_active(stores_.main_kv, b.main)) stores_.main_kv->deactivate(b.main);
}

// Deactivates before releasing, and empties the bundle at the end so that a later call returns at
// once and doesn't release the same handles again.
void SequenceStorage::release_kv_bundle(PrivateContinuation& c) {
  KvAddressBundle& b = c.bundle;
  if (!b.present) return;
  deactivate_kv_bundle(c);
  if (b.has_backend && stores_.backend_kv != nullptr) stores_.backend_kv->release(b.backend);
  if (stores_.main_kv != nullptr) stores_.main_kv->release(b.main);
  b = KvAddressBundle{};
}

// Raises the committed frontiers, given in tokens, of both spaces. Going back is refused here;
// trim_kv is the way to shorten a sequence.
void SequenceStorage::commit_kv(PrivateContinuation& c, std::uint32_t main, std::uint32_t backend) {
  const KvAddressBundle& b = c.bundle;
  if (!b.present || main > config_.max_context || backend > config_.max_context ||
      (backend != 0 && !b.has_backend) || stores_.main_kv == nullptr ||
      (b.has_backend && stores_.backend_kv == nullptr)) {
    throw std::logic_error("KV commit request is outside the sequence bundle");
  }
  // Check both spaces before raising either frontier.
  auto check = [](const KvAddressSpaceTable& table, const KvAddressSpaceHandle& h, std::uint32_t tokens) {
    table.active_slot(h);
    const KvAddressSpaceSlot& s = table.slot_at(h.slot);
    // The frontier may stay or grow, but not beyond the pages already mapped, so materialize_kv
    // has to come first for new tokens.
    if (tokens < s.committed_frontier || (tokens == 0 ? 0 : (tokens - 1) / 64 + 1) > s.mapped_pages) {
      throw std::invalid_argument("KV committed frontier is invalid");
    }
    // The coverage raises the table will make, refused as the table would.
    for (std::uint64_t p = s.committed_frontier / 64; p * 64 < tokens; ++p) {
      const LogicalKvPageSlot& page =
          table.page_store().slot(table.page_at(h, static_cast<std::uint32_t>(p)));
      const std::uint64_t covered = std::min<std::uint64_t>(tokens - p * 64, 64);
      // A page that already covers enough needs no raise and passes in any case. One that has to
      // be raised must be on the Device and have its writer flag set.
      if (page.committed_coverage < covered && (!page.device_present || !page.writer)) {
        throw std::invalid_argument("logical KV committed coverage is not monotonic");
      }
    }
  };
  check(*stores_.main_kv, b.main, main);
  if (b.has_backend) check(*stores_.backend_kv, b.backend, backend);
  stores_.main_kv->commit_frontier(b.main, main);
  if (b.has_backend) stores_.backend_kv->commit_frontier(b.backend, backend);
}

// Maps pages until the given token counts are covered, out of the reservations made earlier. It
// leaves the committed frontiers to commit_kv.
void SequenceStorage::materialize_kv(PrivateContinuation& c, std::uint32_t main, std::uint32_t backend) {
  const KvAddressBundle& b = c.bundle;
  if (!b.present || main > config_.max_context || backend > config_.max_context ||
      stores_.main_kv == nullptr) {
    throw std::logic_error("KV materialization request is outside the sequence bundle");
  }
  if (backend != 0 && (!b.has_backend || stores_.backend_kv == nullptr)) {
    throw std::logic_error("backend KV materialization requested without an allocation");
  }
  // A Backend request beyond its entitlement is refused before Main maps.
  if (backend != 0) check_kv_coverage(*stores_.backend_kv, b.backend, backend);
  map_kv_coverage(*stores_.main_kv, b.main, main, device_.stream);
  if (backend != 0) map_kv_coverage(*stores_.backend_kv, b.backend, backend, device_.stream);
}

// Cuts both spaces to the given token counts. Backend may not end up longer than Main, and a
// Backend space that exists is cut even when its count is 0, which empties it.
void SequenceStorage::trim_kv(PrivateContinuation& c, std::uint32_t main, std::uint32_t backend) {
  const KvAddressBundle& b = c.bundle;
  if (!b.present || main > config_.max_context || backend > main || stores_.main_kv == nullptr) {
    throw std::logic_error("KV trim request is outside the sequence bundle");
  }
  if (backend != 0 && (!b.has_backend || stores_.backend_kv == nullptr)) {
    throw std::logic_error("backend KV trim requested without an allocation");
  }
  // A Backend truncation that would be refused stops the Main one too.
  const bool backend_space = b.has_backend && stores_.backend_kv != nullptr;
  if (backend_space) check_truncate_active(*stores_.backend_kv, b.backend, backend);
  truncate_active(*stores_.main_kv, b.main, main);
  if (backend_space) truncate_active(*stores_.backend_kv, b.backend, backend);
}

// Sets new totals in pages for both spaces, which must be active. The Backend count has to be
// nonzero exactly when the bundle has a Backend space.
void SequenceStorage::resize_kv_entitlement(PrivateContinuation& c, std::uint32_t main_pages,
                                            std::uint32_t backend_pages) {
  const KvAddressBundle& b = c.bundle;
  if (!b.present || main_pages == 0 || (backend_pages != 0) != b.has_backend || stores_.main_kv == nullptr ||
      (b.has_backend && stores_.backend_kv == nullptr)) {
    throw std::invalid_argument("KV resize entitlement does not match the sequence bundle");
  }
  KvAddressSpaceTable& main = *stores_.main_kv;
  // Read before the resize, which overwrites it; the rollback below has no other source for the
  // old value.
  const std::uint32_t main_reserved = main.slot_at(main.active_slot(b.main)).reservation.pages();
  resize_active(main, b.main, main_pages);
  if (!b.has_backend) return;
  try {
    resize_active(*stores_.backend_kv, b.backend, backend_pages);
  } catch (...) {
    // Give the Main space its old reservation back: the call changes nothing.
    KvAddressSpaceSlot& s = main.slot_at(b.main.slot);
    main.page_store().cache().resize_reservation(s.reservation, main_reserved);
    throw;
  }
}

// Gives back only what is reserved but not yet mapped; mapped pages and their contents stay. A
// present bundle must have its tables and active spaces here, as neither is tested.
void SequenceStorage::drop_kv_reservations(PrivateContinuation& c) noexcept {
  const KvAddressBundle& b = c.bundle;
  if (!b.present) return;
  auto drop = [](KvAddressSpaceTable& table, const KvAddressSpaceHandle& h) {
    KvAddressSpaceSlot& s = table.slot_at(table.active_slot(h));
    table.page_store().cache().resize_reservation(s.reservation, 0);
  };
  drop(*stores_.main_kv, b.main);
  if (b.has_backend) drop(*stores_.backend_kv, b.backend);
}

// The result points at the store's cache and the table of the row and owns neither, so it is of
// use only while the space stays active.
PagedKvExecutionMapping SequenceStorage::kv_execution_mapping(const PrivateContinuation& c) const {
  const KvAddressBundle& b = c.bundle;
  if (!b.present || !live_and_active(stores_.main_kv, b.main)) {
    throw std::logic_error("sequence has no active KV execution mapping");
  }
  const PagedKVExecutionRow& row = stores_.main_kv->execution_row(b.main);
  return PagedKvExecutionMapping{&stores_.main_kv->page_store().cache(),
                                 row.tables()->execution_row_table(row)};
}

PagedKvExecutionMapping SequenceStorage::mtp_kv_execution_mapping(const PrivateContinuation& c) const {
  // With another decode backend an empty mapping is the regular answer, so callers need not ask
  // for the backend first. With MTP, a missing or inactive space is an error.
  if (config_.decode_backend != DecodeBackend::mtp) return PagedKvExecutionMapping{};
  const KvAddressBundle& b = c.bundle;
  if (stores_.backend_kv == nullptr || !b.present || !b.has_backend ||
      !live_and_active(stores_.backend_kv, b.backend)) {
    throw std::logic_error("sequence has no active MTP KV execution mapping");
  }
  const PagedKVExecutionRow& row = stores_.backend_kv->execution_row(b.backend);
  return PagedKvExecutionMapping{&stores_.backend_kv->page_store().cache(),
                                 row.tables()->execution_row_table(row)};
}

}  // namespace drelix::models::qwen3_5
