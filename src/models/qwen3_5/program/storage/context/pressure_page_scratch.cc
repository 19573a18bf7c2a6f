/*
 * Records planned page locations beside the real stores and leaves those stores untouched. Each
 * access goes through the const descriptor(), which picks a vector by the store's address and
 * indexes it by page slot. An entry counts only while its epoch equals the scratch's, so callers
 * start each plan with begin_epoch(); decide() then keeps the first answer, and residency() falls
 * back to the real slot for undecided pages.
 */
#include "models/qwen3_5/program/storage/context/pressure_page_scratch.h"

#include <stdexcept>
#include <utility>

namespace drelix::models::qwen3_5 {

PressurePageScratch::PressurePageScratch(const LogicalKvPageStore* main, const LogicalKvPageStore* backend)
    : main_(main),
      backend_(backend),
      main_descriptors_(main != nullptr ? main->capacity() : 0),
      backend_descriptors_(backend != nullptr ? backend->capacity() : 0) {}

void PressurePageScratch::begin_epoch() {
  ++epoch_;
  if (epoch_ == 0) {
    // Without this reset, an entry last touched in epoch 1 long ago would look current once the
    // counter restarts at 1.
    for (auto* list : {&main_descriptors_, &backend_descriptors_}) {
      for (PressurePageDescriptor& d : *list) d = PressurePageDescriptor{};
    }
    epoch_ = 1;
  }
}

const PressurePageDescriptor& PressurePageScratch::descriptor(const LogicalKvPageStore& store,
                                                              const LogicalKvPageHandle& page) const {
  const std::vector<PressurePageDescriptor>* list = nullptr;
  if (&store == main_) {
    list = &main_descriptors_;
  } else if (&store == backend_) {
    list = &backend_descriptors_;
  } else {
    throw std::logic_error("pressure page scratch received a foreign logical store");
  }
  if (!store.is_live(page)) throw std::invalid_argument("logical KV page handle is stale");
  if (page.slot >= list->size())
    throw std::logic_error("pressure page scratch descriptor is outside startup capacity");
  return (*list)[page.slot];
}

PressurePageDescriptor& PressurePageScratch::descriptor(const LogicalKvPageStore& store,
                                                        const LogicalKvPageHandle& page) {
  // Casting const away is allowed because this overload runs on a non-const scratch, whose vectors
  // are not const either.
  return const_cast<PressurePageDescriptor&>(std::as_const(*this).descriptor(store, page));
}

std::optional<PressurePageDescriptor> PressurePageScratch::find(const LogicalKvPageStore& store,
                                                                const LogicalKvPageHandle& page) const {
  const PressurePageDescriptor& d = descriptor(store, page);
  // A page that was marked but not decided is returned too, so callers have to check `decided`
  // before reading a location.
  if (d.epoch != epoch_) return std::nullopt;
  return d;
}

void PressurePageScratch::mark(const LogicalKvPageStore& store, const LogicalKvPageHandle& page) {
  PressurePageDescriptor& d = descriptor(store, page);
  // Replacing the whole entry clears leftovers of an older plan; marking again within the epoch
  // keeps the decision already made.
  if (d.epoch != epoch_) d = PressurePageDescriptor{epoch_};
}

bool PressurePageScratch::decide(const LogicalKvPageStore& store, const LogicalKvPageHandle& page,
                                 std::uint8_t on_device, std::uint8_t on_host, std::uint64_t run_id) {
  mark(store, page);
  PressurePageDescriptor& d = descriptor(store, page);
  if (d.decided == 0) {
    d.on_device = on_device;
    d.on_host = on_host;
    d.run_id = run_id;
    d.decided = 1;
    return true;
  }
  return d.on_device == on_device && d.on_host == on_host;
}

PressurePageResidency PressurePageScratch::residency(const LogicalKvPageStore& store,
                                                     const LogicalKvPageHandle& page) const {
  const PressurePageDescriptor& d = descriptor(store, page);
  // Both tests are needed, as a marked page carries the current epoch with zeroed locations.
  if (d.epoch == epoch_ && d.decided != 0) return {d.on_device, d.on_host, d.run_id};
  const LogicalKvPageSlot& slot = store.slot_at(page.slot);
  return {static_cast<std::uint8_t>(slot.device_present ? 1 : 0),
          static_cast<std::uint8_t>(slot.host_present ? 1 : 0), 0};
}

}  // namespace drelix::models::qwen3_5
