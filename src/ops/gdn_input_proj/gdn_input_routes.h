/*
 * Declares the plain projections by weight format, the weight checks they share with the
 * convolution forms, and a helper that packs output tensors for the attention input launcher. Q8,
 * FP8 and NVFP4 take one parent weight for qkv and z, while Q4/Q5 takes a pair. The FP8 and NVFP4
 * routes also need an activation policy and a device arena.
 */
#pragma once
// Routes of the plain gdn_input_proj forms; the entry has admitted every
// operand before a route runs.

#include <cstdint>
#include <initializer_list>

#include "backend/runtime_handles.h"
#include "core/arena.h"
#include "core/tensor.h"
#include "core/weight_view.h"
#include "ops/attn_input_proj/attn_input_routes.h"
#include "ops/gdn_input_proj/gdn_input_proj.h"

namespace ops::detail {

// Planes keep the order of the list, and count grows by one for each. Order matters: the launcher
// gets {qkv, z} for a parent whose qkv rows precede its z rows. The list must fit the planes
// array.
inline AttnInputPlanes gdn_planes(std::initializer_list<drelix::Tensor> planes) {
  AttnInputPlanes p;
  for (const drelix::Tensor& t : planes) p.planes[static_cast<std::size_t>(p.count++)] = t;
  return p;
}

// Weight checks shared by the plain and convolution forms ("gdn_input_proj:
// invalid query/key/value/z weight", "... qk weight", "... value/z weight").
void check_gdn_q8_weight(const drelix::Weight& weight, std::int64_t n, std::int32_t k);
void check_gdn_pair_weights(const drelix::Weight& qk_weight, const drelix::Weight& value_z_weight,
                            std::int64_t qk_rows, std::int64_t value_z_rows, std::int32_t k);

void q8_gdn_input_proj(const drelix::Tensor& x, const drelix::Weight& weight, const drelix::Tensor& qkv,
                       const drelix::Tensor& z, cudaStream_t stream);
void fp8_gdn_input_proj(const drelix::Tensor& x, const drelix::Weight& weight, const drelix::Tensor& qkv,
                        const drelix::Tensor& z, ActivationPolicy policy, drelix::DeviceArena* workspace,
                        cudaStream_t stream);
void nvfp4_gdn_input_proj(const drelix::Tensor& x, const drelix::Weight& weight, const drelix::Tensor& qkv,
                          const drelix::Tensor& z, ActivationPolicy policy, drelix::DeviceArena* workspace,
                          cudaStream_t stream);
// qk_weight fills the leading qkv rows; value_z_weight fills the remaining qkv rows and then z.
void q4_q5_gdn_input_proj(const drelix::Tensor& x, const drelix::Weight& qk_weight,
                          const drelix::Weight& value_z_weight, const drelix::Tensor& qkv,
                          const drelix::Tensor& z, cudaStream_t stream);

}  // namespace ops::detail
