// Model execution of the Qwen3.5 text model: the building blocks the layer
// runners, the draft heads and the program's planner share.
//
// This header: layer projection dispatch. A layer's projection operand was
// settled at load time (a ProjectionNativeForm: one parent weight with its
// activation policy, or two paired parents); these entries pick the GPU
// operation for it, carve the operation's scratch from the caller's arena
// and give it back before returning (also when an operation throws), and
// their sizing twins give the bytes any column count in [lo, hi] needs, from
// the same recipes (scratch.h). Tensors are BF16 [features, columns] unless
// said otherwise. Operations' refusals propagate unchanged.
//
// Scheduler thread only (planning: any thread); run-time entries enqueue on
// the given stream and return.
#pragma once

#include <cstdint>

#include "core/arena.h"
#include "core/device.h"
#include "models/qwen3_5/execution/projection_recipes.h"
#include "models/qwen3_5/loading/model_weights.h"

namespace drelix::models::qwen3_5::execution {

// normed [K, T] into query, gate [heads x head dim, T], key, value [KV heads
// x head dim, T].
void attention_input_projection(const Tensor& normed, const ProjectionNativeForm& form, const Tensor& query,
                                const Tensor& gate, const Tensor& key, const Tensor& value,
                                DeviceArena& arena, cudaStream_t stream);

// Input RMSNorm of x fused with the gating projection: normed [K, T], decay
// g and beta FP32 [value heads, T].
void gdn_norm_gating(const Tensor& x, const Tensor& input_norm, float eps, const GdnMixerWeights& weights,
                     const Tensor& normed, const Tensor& decay, const Tensor& beta, DeviceArena& arena,
                     const ExecutionDevice& device);

// normed [K, T] into the unconvolved channels qkv [C, T] and z [value width, T].
void gdn_input_projection(const Tensor& normed, const ProjectionNativeForm& form, const Tensor& qkv,
                          const Tensor& z, DeviceArena& arena, const ExecutionDevice& device);

// The projection fused with the causal convolution, x [K, W, B]. Snapshot:
// each row continues its source slot's window and writes it to its
// destination slot. Record: no state is written; conv_record [C, W, B] keeps
// every column's projection.
void gdn_input_conv_snapshot(const Tensor& x, const ProjectionNativeForm& form,
                             const GdnHeadGeometry& geometry, const Tensor& conv_weight,
                             const Tensor& conv_state, const Tensor& valid_columns,
                             const Tensor& source_slots, const Tensor& destination_slots, const Tensor& query,
                             const Tensor& key, const Tensor& value, const Tensor& z, DeviceArena& arena,
                             const ExecutionDevice& device);
void gdn_input_conv_record(const Tensor& x, const ProjectionNativeForm& form, const GdnHeadGeometry& geometry,
                           const Tensor& conv_weight, const Tensor& conv_state, const Tensor& valid_columns,
                           const Tensor& initial_slots, const Tensor& conv_record, const Tensor& query,
                           const Tensor& key, const Tensor& value, const Tensor& z, DeviceArena& arena,
                           const ExecutionDevice& device);

// Sizing twins: bytes for every column count in [lo, hi]. The interval
// checks come first: std::invalid_argument "attention projection: invalid
// column interval" / "GDN projection: invalid column interval" for lo < 1 or
// hi < lo. Paired forms need 0 bytes.
std::uint64_t attention_projection_workspace(const ProjectionNativeForm& form, std::int32_t lo,
                                             std::int32_t hi);
std::uint64_t gdn_projection_workspace(const ProjectionNativeForm& form, std::int32_t lo, std::int32_t hi);
// The fused projection-convolution block for B rows and W in [lo, hi]
// (never below 1 byte); the operations check the domain.
std::uint64_t gdn_conv_record_workspace(const ProjectionNativeForm& form, const GdnHeadGeometry& geometry,
                                        std::int32_t b, std::int32_t lo, std::int32_t hi);
std::uint64_t gdn_conv_snapshot_workspace(const ProjectionNativeForm& form, const GdnHeadGeometry& geometry,
                                          std::int32_t b, std::int32_t lo, std::int32_t hi);

}  // namespace drelix::models::qwen3_5::execution
