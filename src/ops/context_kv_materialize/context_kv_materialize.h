#pragma once
// Context KV materialisation: turns new context features of the target model
// into the keys and values of the five DFlash draft layers and writes them
// into the layers' cyclic caches. For every lane b and new column t the
// 5120-element feature vector is projected by each layer's key and value
// weights (1024 outputs: 8 heads of 128); keys are RMS-normalised with the
// layer's key norm weight, rotated (rotary embedding, base 10^7) and stored
// as BF16, values stored as FP16, at ring row position mod 2048 of the lane's
// cache slot. Called on the scheduler thread by the DFlash draft context of
// the model execution; enqueues on `stream`; no locks.

#include <array>
#include <cstdint>
#include <span>

#include "backend/runtime_handles.h"
#include "core/arena.h"
#include "core/cyclic_kv_cache.h"
#include "core/tensor.h"
#include "core/weight_view.h"
#include "ops/kv_cache/execution_envelope.h"

namespace ops {

inline constexpr int kContextKVLayers = 5;

struct ContextKVMaterializeLayer {
  drelix::Weight key_weight;       // [1024, 5120], Q8_G32_FP16 RowSplit or NVFP4 BlockScale
  drelix::Weight value_weight;     // same shape and format
  drelix::Tensor key_norm_weight;  // BF16 [128]
  drelix::CyclicKVLayer cache;     // capacity 2048, 8 heads of 128
};

// context BF16 [5120, W, B] (column b * W + t is lane b's t-th new column);
// positions I32 [W, B]; counts I32 [B]; state_slots I32 [B]; lanes whose
// count lies outside [lo, hi] write nothing. `layers` holds the five draft
// layers; under structural kernel-shape admission also 1 to 5 layers over a
// feature width F (a positive multiple of 32, weights [1024, F]).
// Throws std::invalid_argument before anything is enqueued; scratch comes
// from `workspace` (see context_kv_materialize_workspace).
void context_kv_materialize(const drelix::Tensor& context, const drelix::Tensor& positions,
                            const drelix::Tensor& counts, const drelix::Tensor& state_slots,
                            std::span<const ContextKVMaterializeLayer> layers, ExecutionEnvelope envelope,
                            drelix::DeviceArena& workspace, cudaStream_t stream);

// Arena bytes for B lanes and W in [lo, hi]: the largest 20480 * B * W over
// W = 1..hi with B * W outside 97..256 (0 when there is none).
std::uint64_t context_kv_materialize_workspace(std::int32_t lanes, std::int32_t lo, std::int32_t hi);

}  // namespace ops
