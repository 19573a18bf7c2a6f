// The Host state pool: StateImage slots in one pinned host buffer, handed out
// under generation-stamped handles, so that device<->host image copies run
// asynchronously. A slot is free or live; its generation changes only when
// it is released, which makes every older handle stale.
//
// Built by the program core when Host state slots are configured; used only
// on the scheduler thread. No locks.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/arena.h"
#include "models/qwen3_5/program/generation_handles.h"
#include "models/qwen3_5/program/state_image_store.h"
#include "models/qwen3_5/state/state_image_layout.h"
#include "models/qwen3_5/state/state_image_slots.h"

namespace drelix::models::qwen3_5 {

class HostStatePool final : public HostStateSlots {
 public:
  // std::invalid_argument "HostStatePool image layout is invalid" when the
  // layout is not the one its geometry gives, std::overflow_error when the
  // backing size overflows; no pinned memory for zero slots.
  HostStatePool(const StateImageHostLayout& layout, std::uint32_t slot_count);

  // Empty when no slot is free. Fresh pools hand out 0, 1, 2, ...
  std::optional<HostStateHandle> acquire();
  // False (and no change) unless the handle names a live slot of its generation.
  bool release(HostStateHandle handle) noexcept override;
  // std::invalid_argument "HostStatePool handle is stale" for a handle release refuses.
  HostStateImage resolve(HostStateHandle handle) const;

  std::uint32_t slot_count() const override { return static_cast<std::uint32_t>(slots_.size()); }
  std::uint32_t free_count() const { return free_.count(); }
  std::uint32_t live_count() const { return live_count_; }
  const StateImageHostLayout& layout() const { return layout_; }

 private:
  struct Slot {
    std::uint32_t generation = 1;
    bool live = false;
  };
  bool is_live(HostStateHandle handle) const;

  StateImageHostLayout layout_;
  std::optional<PinnedHostBuffer> buffer_;
  std::vector<Slot> slots_;
  FreeSlotStack free_;
  std::uint32_t live_count_ = 0;
};

}  // namespace drelix::models::qwen3_5
