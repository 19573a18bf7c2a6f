// StateImage layouts: the fixed-size recurrent state of one sequence at one
// frontier (per gated-delta-net layer its convolution and recurrent state,
// the continuation hidden row and, with a DFlash draft, the draft's local K/V
// rings) described as one contiguous byte range in pinned host memory, as the
// plan of its Device components inside the program's persistent buffer, and
// as the transfer work of moving one image. Every host-side transfer, pool
// and cost estimate relies on the host layout.
//
// Pure host computation, run by the program core while it plans and builds
// the Program; plain values, no locks.
#pragma once

#include <cstdint>
#include <optional>

#include "core/cyclic_kv_cache.h"
#include "core/linear_attention_state.h"
#include "core/tensor.h"
#include "core/workspace_layout.h"

namespace drelix::models::qwen3_5 {

struct StateImageGeometry {
  std::uint32_t layers = 0;  // GDN layers
  std::int32_t conv_channels = 0;
  std::int32_t conv_width = 0;  // convolution kernel length - 1
  std::int32_t value_heads = 0;
  std::int32_t value_head_dim = 0;
  std::int32_t key_head_dim = 0;
  std::int32_t slot_count = 0;  // Device slots; the host layout only requires it positive
  DType conv_dtype = DType::BF16;  // BF16 or FP32
  std::int32_t hidden_width = 0;
  std::uint32_t dflash_layers = 0;    // draft layers with a local K/V ring
  std::uint32_t dflash_capacity = 0;  // ring tokens before padding
  std::int32_t dflash_kv_heads = 0;
  std::int32_t dflash_head_dim = 0;
  bool has_dflash = false;
};

// One image in host memory. Regions follow each other in the order below,
// each starting at the previous end rounded up to 256; inside a region the
// layer blocks are packed, innermost extent fastest.
struct StateImageHostLayout {
  StateImageGeometry geometry;
  LayoutRegion linear_conv;
  std::uint64_t linear_conv_layer_bytes = 0;
  LayoutRegion linear_recurrent;
  std::uint64_t linear_recurrent_layer_bytes = 0;
  LayoutRegion continuation_hidden;
  std::optional<LayoutRegion> dflash_local_k;
  std::optional<LayoutRegion> dflash_local_v;
  std::uint64_t dflash_local_layer_bytes = 0;  // 0 without DFlash
  std::uint64_t image_bytes = 0;               // a multiple of 256

  // Equal geometry (the DFlash fields only when both carry DFlash), regions
  // and byte counts.
  bool operator==(const StateImageHostLayout& other) const;
};

// The Device components of the StateImage slots inside the persistent buffer.
struct StateImageDeviceLayout {
  LinearAttentionStatePoolLayout linear_state;
  TensorRegion continuation_hidden;  // BF16 [hidden_width, slot_count]
  std::optional<CyclicKVCacheLayout> dflash_local;
  bool has_dflash = false;
  StateImageHostLayout host_layout;
};

// Bytes and copy calls of one image move.
struct StateImageTransferWork {
  std::uint64_t payload_bytes = 0;
  std::uint32_t operations = 0;
  bool operator==(const StateImageTransferWork&) const = default;
};

// The host layout of one image. std::invalid_argument for an invalid
// geometry, std::overflow_error when a size leaves its representation.
StateImageHostLayout make_state_image_host_layout(const StateImageGeometry& geometry);

// Reserves, in order, the linear-attention state pool, the continuation
// hidden rows and (with DFlash) the local K/V rings in `layout`. The geometry
// is validated before anything is reserved.
StateImageDeviceLayout plan_state_image_device_layout(WorkspaceLayout& layout, const StateImageGeometry& geometry);

// Region bytes (not image_bytes: alignment gaps are not moved) and one copy
// per layer component.
StateImageTransferWork state_image_transfer_work(const StateImageHostLayout& layout);
// The DFlash local K/V alone.
StateImageTransferWork dflash_state_transfer_work(const StateImageHostLayout& layout);

}  // namespace drelix::models::qwen3_5
