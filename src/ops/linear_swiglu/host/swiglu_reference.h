#pragma once
// Host backend of the Q8, Q4 and FP8 linear_swiglu units: the gate and up sums
// of a range of output features by the reference linear algebra in the
// unit's rounding (FP32, unrounded), then bf16(silu(gate) x up) once per
// output, enqueued on the stream like the kernel.

#include <cstdint>

#include "backend/runtime_handles.h"
#include "core/tensor.h"
#include "core/weight_view.h"
#include "ops/launcher/launch_plan.h"
#include "ops/linear/activation_workspaces.h"
#include "ops/linear/reference/reference_linear.h"

namespace ops::detail {

// Features [first, first + features) of every token of x into out (token
// stride out_rows); gate row f pairs with up row weight.rows / 2 + f. The
// weight is Q8 or Q4 row-split, or FP8. With `a8` (FP8 A8 arithmetic) the
// activations are its codes and token scales, token 0 of x first.
void enqueue_swiglu_reference(const KernelLaunch& launch, const drelix::Weight& weight,
                              const drelix::Tensor& x, const drelix::Tensor& out, std::int64_t out_rows,
                              std::int64_t first, std::int64_t features,
                              reference::LinearArithmetic arithmetic, cudaStream_t stream,
                              const Fp8A8Workspace* a8 = nullptr);

}  // namespace ops::detail
