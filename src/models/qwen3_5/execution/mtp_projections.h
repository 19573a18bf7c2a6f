// The attention input projections of the MTP layer, for its fused weight
// (one single-parent projection into query, gate, key and value) or its
// split weights (a plain combined projection split afterwards, and separate
// query, key, gate and value weights), with their sizing twins from the same
// recipes (scratch.h). Scheduler thread; enqueues on the given stream.
#pragma once

#include <cstdint>

#include "core/arena.h"
#include "models/qwen3_5/loading/model_weights.h"

namespace drelix::models::qwen3_5::execution {

struct AttentionGeometry {
  std::int32_t query_heads = 0;
  std::int32_t kv_heads = 0;
  std::int32_t head_dim = 0;
};

struct MtpAttentionWeights {
  NativeProjectionWeight combined;  // rows: query, key, gate, value
  NativeProjectionWeight query;
  NativeProjectionWeight key;
  NativeProjectionWeight gate;
  NativeProjectionWeight value;
  bool split = false;
};

// The MTP layer's attention weights: split when the layer carries separate
// query, key, gate and value projections.
MtpAttentionWeights mtp_attention_weights(const MtpWeights& mtp);

// normed [K, T] into query, gate [D x Hq, T] and key, value [D x Hkv, T]. A
// product of heads and head dimension beyond int32 is std::overflow_error
// "model dimension exceeds the Tensor integer domain".
void mtp_project_attention_input(const Tensor& normed, const MtpAttentionWeights& weights,
                                 const AttentionGeometry& geometry, const Tensor& query, const Tensor& gate,
                                 const Tensor& key, const Tensor& value, DeviceArena& arena,
                                 cudaStream_t stream);
void mtp_project_key_value(const Tensor& normed, const MtpAttentionWeights& weights,
                           const AttentionGeometry& geometry, const Tensor& key, const Tensor& value,
                           DeviceArena& arena, cudaStream_t stream);
void mtp_project_query_gate(const Tensor& normed, const MtpAttentionWeights& weights,
                            const AttentionGeometry& geometry, const Tensor& query, const Tensor& gate,
                            DeviceArena& arena, cudaStream_t stream);

// Bytes each of the three needs for every T in [lo, hi].
std::uint64_t mtp_attention_input_workspace(const MtpAttentionWeights& weights, std::int32_t lo,
                                            std::int32_t hi);
std::uint64_t mtp_key_value_projection_workspace(const MtpAttentionWeights& weights,
                                                 const AttentionGeometry& geometry, std::int32_t lo,
                                                 std::int32_t hi);
std::uint64_t mtp_query_gate_projection_workspace(const MtpAttentionWeights& weights,
                                                  const AttentionGeometry& geometry, std::int32_t lo,
                                                  std::int32_t hi);

}  // namespace drelix::models::qwen3_5::execution
