// Rotary position embedding of the text model's queries and keys with the
// model's RoPE settings: theta, the rotary dimension, and the MRoPE axis map
// of multimodal positions. Scheduler thread; enqueues on the given stream.
#pragma once

#include "backend/runtime_handles.h"
#include "core/tensor.h"
#include "models/qwen3_5/loading/model_config.h"

namespace drelix::models::qwen3_5::execution {

// With three-axis positions ([T, 3]) every entry i of the axis map must be
// i mod 3, else std::invalid_argument "text RoPE: this MRoPE axis mapping has
// no native route"; [T] and [T, 2] positions are not checked.
void check_mrope_axis_mapping(const Tensor& positions, const RopeConfig& rope);

// Rotates q [D, Hq, T] and k [D, Hkv, T] in place at the positions (I32 [T]
// or [T, 3]).
void apply_text_rope(const Tensor& positions, const RopeConfig& rope, const Tensor& query, const Tensor& key,
                     cudaStream_t stream);
// The same for one tensor.
void apply_text_rope_single(const Tensor& positions, const RopeConfig& rope, const Tensor& tensor,
                            cudaStream_t stream);

}  // namespace drelix::models::qwen3_5::execution
