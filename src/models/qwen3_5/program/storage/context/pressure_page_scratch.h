// The pressure-page scratch: where each logical KV page a pressure plan
// touches would live once the plan ran (on the Device, on the Host, and the
// run of moved pages it belongs to), without changing any page. One
// descriptor per slot of the Main and Backend logical page stores, sized
// when the scratch is built; an epoch invalidates every earlier decision in
// constant time. The pressure recovery assessment (pressure_recovery.h)
// decides pages here and reads them back. Scheduler thread only, no locks.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "models/qwen3_5/program/logical_kv_pages.h"

namespace drelix::models::qwen3_5 {

struct PressurePageDescriptor {
  std::uint32_t epoch = 0;
  std::uint64_t run_id = 0;
  std::uint8_t decided = 0;
  std::uint8_t on_device = 0;
  std::uint8_t on_host = 0;
};

struct PressurePageResidency {
  std::uint8_t on_device = 0;
  std::uint8_t on_host = 0;
  std::uint64_t run_id = 0;
};

class PressurePageScratch {
 public:
  // `backend` may be null (no Backend KV). The stores must outlive the
  // scratch; their capacities fix the descriptor counts.
  PressurePageScratch(const LogicalKvPageStore* main, const LogicalKvPageStore* backend);

  std::uint32_t epoch() const noexcept { return epoch_; }
  // Starts a new epoch (every descriptor counts as untouched again); on the
  // wrap to 0 every descriptor is reset and the epoch restarts at 1.
  void begin_epoch();

  // The accessors below refuse a store that is not the Main or Backend
  // store (std::logic_error "pressure page scratch received a foreign
  // logical store"), a dead page (std::invalid_argument "logical KV page
  // handle is stale") and a slot past the descriptors made at start
  // (std::logic_error "pressure page scratch descriptor is outside startup
  // capacity").
  std::optional<PressurePageDescriptor> find(const LogicalKvPageStore& store, const LogicalKvPageHandle& page) const;
  void mark(const LogicalKvPageStore& store, const LogicalKvPageHandle& page);
  // The first decision of the epoch holds; a later one answers whether it
  // agrees (the run id is not compared).
  bool decide(const LogicalKvPageStore& store, const LogicalKvPageHandle& page, std::uint8_t on_device,
              std::uint8_t on_host, std::uint64_t run_id);
  // A decided page's decision, else the page as it is (run id 0).
  PressurePageResidency residency(const LogicalKvPageStore& store, const LogicalKvPageHandle& page) const;

 private:
  friend class PressurePageScratchTestAccess;
  const PressurePageDescriptor& descriptor(const LogicalKvPageStore& store, const LogicalKvPageHandle& page) const;
  PressurePageDescriptor& descriptor(const LogicalKvPageStore& store, const LogicalKvPageHandle& page);

  const LogicalKvPageStore* main_;
  const LogicalKvPageStore* backend_;
  std::uint32_t epoch_ = 1;
  std::vector<PressurePageDescriptor> main_descriptors_;
  std::vector<PressurePageDescriptor> backend_descriptors_;
};

}  // namespace drelix::models::qwen3_5
