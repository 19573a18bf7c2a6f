#pragma once
// The launches every linear_swiglu route returns while the kernel unit of its
// schedule is not built. Provided by the device backend: the host backend
// computes the gate and up sums with the reference linear algebra and applies
// the SwiGLU finish, enqueued on the stream; the cuda backend refuses with
// std::logic_error before anything is enqueued. Gate row f pairs with up row
// f + F; `out` is [F, T].

#include "backend/runtime_handles.h"
#include "core/tensor.h"
#include "core/weight_view.h"
#include "ops/linear/activation_workspaces.h"
#include "ops/linear/nvfp4/nvfp4_scale_layout.h"

namespace ops::detail {

// Fused epilogue: FP32 gate and up sums, bf16(silu(g) x u).
void launch_linear_swiglu_unit_pending(const drelix::Tensor& x, const drelix::Weight& weight,
                                       const drelix::Tensor& out, cudaStream_t stream);

// Through the scratch [2F, T]: the BF16 projection first, then
// bf16(silu(g) x u) of the BF16-rounded gate and up values.
void launch_linear_swiglu_scratch_unit_pending(const drelix::Tensor& x, const drelix::Weight& weight,
                                               const drelix::Tensor& scratch, const drelix::Tensor& out,
                                               cudaStream_t stream);

// FP8 A8: quantises x into the planes, then the fused epilogue on A8 sums.
void launch_fp8_linear_swiglu_a8_unit_pending(const drelix::Tensor& x, const drelix::Weight& weight,
                                              const drelix::Tensor& out, const Fp8A8Workspace& planes,
                                              cudaStream_t stream);

// NVFP4 A4: quantises x into the planes in `layout`, then the fused epilogue
// on A4 sums.
void launch_nvfp4_linear_swiglu_a4_unit_pending(const drelix::Tensor& x, const drelix::Weight& weight,
                                                const drelix::Tensor& out, const Nvfp4A4Workspace& planes,
                                                Nvfp4ScaleLayout layout, cudaStream_t stream);

}  // namespace ops::detail
