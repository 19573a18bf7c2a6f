#pragma once
// ops::attn_input_proj: the normed hidden state of a softmax-attention layer
// times one fused parent weight (or a Q4/Q5 pair of parents), written straight
// into the query, gate, key and value planes. Parent rows are the query rows,
// then key, then gate, then value rows (the pair: query/key parent and
// gate/value parent; the query/key/value form: query, key, value rows). The
// entries check every operand in a fixed order, then route by weight format,
// policy and token count. FP8 A8 and NVFP4 A4 paths carve activation planes
// from the caller's arena and leave it at its entry offset.
//
// Called on the scheduler thread by the model execution and the draft heads;
// enqueues on `stream` and returns. No locks, no state; the caller serialises
// users of one arena. Outputs must not overlap each other or x (unchecked).

#include <cstdint>

#include "backend/runtime_handles.h"
#include "core/arena.h"
#include "core/tensor.h"
#include "core/weight_view.h"
#include "ops/linear/linear.h"

namespace ops {

// Single parent (BF16, FP8, NVFP4 [14336, 5120]; Q8 [9216, 2048]).
void attn_input_proj(const drelix::Tensor& x, const drelix::Weight& weight, const drelix::Tensor& q,
                     const drelix::Tensor& gate, const drelix::Tensor& k, const drelix::Tensor& v,
                     ActivationPolicy policy, drelix::DeviceArena* workspace, cudaStream_t stream);

// Paired parents: a Q4 query/key weight and a Q5 gate/value weight [7168, 5120].
void attn_input_proj(const drelix::Tensor& x, const drelix::Weight& query_key_weight,
                     const drelix::Weight& gate_value_weight, const drelix::Tensor& q,
                     const drelix::Tensor& gate, const drelix::Tensor& k, const drelix::Tensor& v,
                     cudaStream_t stream);

// Query/key/value form (draft heads): NVFP4 [6144, 5120] or Q8 [6144, K].
void attn_input_proj(const drelix::Tensor& x, const drelix::Weight& weight, const drelix::Tensor& q,
                     const drelix::Tensor& k, const drelix::Tensor& v, cudaStream_t stream);

// Bytes of caller workspace the single-parent form needs for any T in
// [lo, hi]; the other forms need none.
std::uint64_t attn_input_proj_workspace(drelix::QType parent_format, int n, int k, ActivationPolicy policy,
                                        int lo, int hi);

}  // namespace ops
