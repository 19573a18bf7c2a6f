#pragma once
// The units of the FP8 linear_swiglu (weight 34816 x 5120, out [17408, T]):
// the GEMV of one token, the exact SIMT instances of T 2-4, the sliced-K and
// A16 MMA bands of T >= 5, and the A8 path (activation quantiser, then A8
// MMA) with its planes carved from the caller's arena and rewound on return
// or throw. Host code on the caller's thread; every unit enqueues on the
// caller's stream.

#include "backend/runtime_handles.h"
#include "core/arena.h"
#include "core/tensor.h"
#include "core/weight_view.h"

namespace ops::detail {

// std::invalid_argument "fp8 linear_swiglu decode: invalid exact problem"
// unless x {5120, 1}, out {17408, 1} and the weight 34816 x 5120.
void fp8_linear_swiglu_decode(const drelix::Tensor& x, const drelix::Weight& weight,
                              const drelix::Tensor& out, cudaStream_t stream);
// std::invalid_argument "fp8 linear_swiglu small-T: unsupported T" outside
// 2..4.
void fp8_linear_swiglu_small_t(const drelix::Tensor& x, const drelix::Weight& weight,
                               const drelix::Tensor& out, cudaStream_t stream);
// T >= 5.
void fp8_linear_swiglu_a16(const drelix::Tensor& x, const drelix::Weight& weight, const drelix::Tensor& out,
                           cudaStream_t stream);
// A null workspace is refused before anything is enqueued; K must be a
// positive multiple of 32 ("fp8 A8 workspace: invalid K").
void fp8_linear_swiglu_a8(const drelix::Tensor& x, const drelix::Weight& weight, const drelix::Tensor& out,
                          drelix::DeviceArena* workspace, cudaStream_t stream);

}  // namespace ops::detail
