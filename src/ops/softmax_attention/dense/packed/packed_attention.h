#pragma once
// Packed softmax attention of the vision encoder: the patches of one media
// item are packed along the token axis of one sequence of T tokens cut into
// T / S segments of uniform length S; every token attends, without a causal
// mask, to every token of its own segment and to no other. Kernels exist for
// 16 query heads of 72 dims over 16 KV heads (score scale 1/sqrt(72)); q, k
// and v may be strided views of one fused QKV projection, out is contiguous.
//
// Called on the thread that drives the model's GPU work; no locks, no state,
// no workspace. Every argument is checked before anything is enqueued.

#include <cstdint>

#include "backend/runtime_handles.h"
#include "core/tensor.h"
#include "ops/softmax_attention/causal_attention.h"
#include "ops/softmax_attention/dense/packed/packed_attention_plan.h"

namespace ops {

// Throws std::invalid_argument "<op>: unsupported head geometry". Kernels
// exist for {72, 16, 16}; under structural shape admission any positive
// geometry whose query heads are a multiple of its KV heads is admitted.
void check_packed_attention_geometry(const AttentionHeadGeometry& geometry, const char* op);

// BF16 [head_dim, heads, t, 1] with element strides 1 and head_dim, a token
// stride of at least head_dim * heads elements and a multiple of 16 bytes,
// non-null data aligned to 16 bytes. Throws "<op>: invalid <name> shape",
// "<op>: invalid <name> strides", "<op>: <name> data must be non-null" or
// "<op>: <name> data must be 16-byte aligned".
void check_packed_attention_tensor(const drelix::Tensor& t, std::int32_t head_dim, std::int32_t heads,
                                   std::int32_t tokens, const char* op, const char* name);

// Every check of the entry, in its order; the first failure throws
// std::invalid_argument "packed_softmax_attention: ...".
void check_packed_attention_arguments(const drelix::Tensor& q, const drelix::Tensor& k,
                                      const drelix::Tensor& v, const AttentionHeadGeometry& geometry,
                                      float scale, std::int32_t segment, const drelix::Tensor& out);

// The query/KV tile size (16, 32 or 64) for segments of length S >= 1: the
// least padded work weighted by the relative efficiency of the tile shapes.
std::int32_t select_packed_attention_tile(std::int32_t segment);

// q BF16 [72, 16, T, 1], k and v BF16 [72, 16, T, 1] (strided views
// allowed), out BF16 contiguous [72, 16, T, 1]; S divides T.
void packed_softmax_attention(const drelix::Tensor& q, const drelix::Tensor& k, const drelix::Tensor& v,
                              const AttentionHeadGeometry& geometry, float scale, std::int32_t segment,
                              const drelix::Tensor& out, cudaStream_t stream);

}  // namespace ops
