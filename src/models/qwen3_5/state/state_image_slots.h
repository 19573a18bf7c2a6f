// The Device StateImage slots: one whole StateImage per slot, its components
// (linear-attention state pool, continuation hidden rows, DFlash local K/V
// rings) carved from the program's persistent device buffer. Moves whole
// slots between each other and to and from pinned Host images, and zeroes
// them; it knows nothing of which sequence a slot holds.
//
// Built by the program core while the Program is constructed; then used only
// on the scheduler thread. No locks. Owns no memory: the persistent buffer
// must outlive it. Every copy and memset is asynchronous on the caller's
// stream, and every check runs before the first of them.
#pragma once

#include <cstdint>
#include <optional>

#include "backend/runtime_handles.h"
#include "core/cyclic_kv_cache.h"
#include "core/device_span.h"
#include "core/linear_attention_state.h"
#include "core/tensor.h"
#include "models/qwen3_5/program/state_image_store.h"
#include "models/qwen3_5/state/state_image_layout.h"

namespace drelix::models::qwen3_5 {

// A resolved Host image: its first byte and the layout of its pool.
struct HostStateImage {
  std::uint8_t* data = nullptr;
  const StateImageHostLayout* layout = nullptr;
};

class StateImageSlots final : public DeviceStateSlots {
 public:
  // Binds the planned components over the persistent buffer and checks that
  // they describe one image geometry (std::invalid_argument otherwise).
  StateImageSlots(DeviceSpan persistent, const StateImageDeviceLayout& layout);

  std::uint32_t slot_count() const override { return static_cast<std::uint32_t>(pool_.slot_count()); }
  // BF16 [hidden_width] of one slot; std::out_of_range outside the slots.
  Tensor hidden_row(std::int32_t slot) const;
  // Null when the image has no DFlash local rings.
  const CyclicKVCache* dflash_local() const { return dflash_local_ ? &*dflash_local_ : nullptr; }
  const LinearAttentionStatePool& linear_state() const { return pool_; }

  // Whole-image device-to-device copy; equal slots enqueue nothing.
  void copy_slot(std::int32_t source, std::int32_t destination, cudaStream_t stream) const;
  // The DFlash local K/V alone; std::logic_error without DFlash rings.
  void copy_dflash_local(std::int32_t source, std::int32_t destination, cudaStream_t stream) const;
  // One copy per layer component, in host-layout order. The pinned image must
  // stay alive until the stream has passed the copies.
  void copy_from_host(const HostStateImage& image, std::int32_t destination, cudaStream_t stream) const;
  void copy_to_host(std::int32_t source, const HostStateImage& image, cudaStream_t stream) const;

  void zero_slot(std::uint32_t slot, cudaStream_t stream) override;
  void zero_all(cudaStream_t stream) const;

  // The layout of every slot's Host image; the Host state pool is built from it.
  StateImageHostLayout host_layout_;

 private:
  enum class Direction { kToDevice, kToHost };
  void check_slot(std::int32_t slot, const char* message) const;
  void check_host_image(const HostStateImage& image) const;
  void transfer(std::int32_t slot, const HostStateImage& image, Direction direction, cudaStream_t stream) const;

  LinearAttentionStatePool pool_;
  Tensor continuation_hidden_;  // BF16 [hidden_width, slot count]; column s is slot s
  std::optional<CyclicKVCache> dflash_local_;
};

}  // namespace drelix::models::qwen3_5
