#pragma once
// The units of the FP8 linear_add (N 5120, K 6144 or 17408): the GEMV of one
// token, the exact SIMT instances of T 2-4, the sliced-K and A16 MMA bands
// of T >= 5, and the A8 path (activation quantiser, then A8 MMA) with its
// planes carved from the caller's arena and rewound on return or throw.
// Host code on the caller's thread; every unit enqueues on the caller's
// stream and adds W x into residual_out in place.

#include "backend/runtime_handles.h"
#include "core/arena.h"
#include "core/tensor.h"
#include "core/weight_view.h"

namespace ops::detail {

void fp8_linear_add_decode(const drelix::Tensor& x, const drelix::Weight& weight,
                           const drelix::Tensor& residual_out, cudaStream_t stream);
// std::invalid_argument "fp8 linear_add small-T: unsupported T" outside 2..4.
void fp8_linear_add_small_t(const drelix::Tensor& x, const drelix::Weight& weight,
                            const drelix::Tensor& residual_out, cudaStream_t stream);
// T >= 5.
void fp8_linear_add_a16(const drelix::Tensor& x, const drelix::Weight& weight,
                        const drelix::Tensor& residual_out, cudaStream_t stream);
// A null workspace is refused before anything is enqueued.
void fp8_linear_add_a8(const drelix::Tensor& x, const drelix::Weight& weight,
                       const drelix::Tensor& residual_out, drelix::DeviceArena* workspace,
                       cudaStream_t stream);

}  // namespace ops::detail
