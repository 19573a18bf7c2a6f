// Replay records of the gated-delta-net layers for speculative decoding:
// while the target model verifies draft tokens, each GDN layer records its
// per-column inputs (convolution inputs, keys, values, decay gate and beta),
// so that after acceptance the recurrent state can be advanced by exactly the
// accepted columns instead of being recomputed. Planned with the program's
// sequence plan and resolved against its persistent block.
//
// Used only from the scheduler thread; no locks; owns no memory.
#pragma once

#include <cstdint>

#include "core/device_span.h"
#include "core/tensor.h"
#include "core/workspace_layout.h"

namespace drelix {

inline constexpr std::int32_t kGdnReplayMaxRows = 8;

struct GdnReplayGeometry {
  std::int32_t layer_count = 0;
  std::int32_t record_capacity = 0;  // rows per layer: sequences verified together, at most 8
  std::int32_t width = 0;            // columns per record: 1 + the most draft tokens
  std::int32_t conv_channels = 0;
  std::int32_t qk_heads = 0;
  std::int32_t value_heads = 0;
  std::int32_t key_dim = 0;
  std::int32_t value_dim = 0;
};

// The four record planes of one layer's first rows.
struct GdnReplayRows {
  Tensor conv;   // BF16 [conv_channels, width, rows]
  Tensor key;    // BF16 [key_dim, qk_heads, width, rows]
  Tensor value;  // BF16 [value_dim, value_heads, width, rows]
  Tensor gate;   // FP32 [2, value_heads, width, rows]: g and beta per head and column
};

struct GdnReplayRecords;

// With R = layer_count * record_capacity, the last dimension of every plane
// has R rows; row r of layer l is index l * record_capacity + r.
struct GdnReplayLayout {
  GdnReplayGeometry geometry;
  TensorRegion conv;
  TensorRegion key;
  TensorRegion value;
  TensorRegion gate;

  static GdnReplayLayout plan(WorkspaceLayout& layout, const GdnReplayGeometry& geometry);
  static GdnReplayRecords resolve(DeviceSpan backing, const GdnReplayLayout& layout);
};

struct GdnReplayRecords {
  Tensor conv;
  Tensor key;
  Tensor value;
  Tensor gate;
  GdnReplayGeometry geometry;

  // The layer's first active_rows rows of every plane (strides kept).
  GdnReplayRows rows(std::int32_t layer, std::int32_t active_rows) const;
};

}  // namespace drelix
