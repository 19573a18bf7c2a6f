#pragma once
// The BF16 linear_add units (5120 x 6144 only): by T a decode GEMV (T 1),
// an exact-token SIMT (T 2, 3, 4), two tensor-core MMA instances (T 5..32,
// 33..64) and four TMA MMA instances (T 65..96, 97..128, 129..256, above),
// each one instance of the BF16 instance table with the residual-add
// epilogue (output and residual both residual_out, row length 5120).

#include <cstdint>

#include "backend/runtime_handles.h"
#include "core/tensor.h"
#include "core/weight_view.h"
#include "ops/linear/bf16/bf16_band_plan.h"

namespace ops::detail {

inline constexpr int kBf16LinearAddUnits = 10;

// The unit serving T >= 1, an index of the table below.
int bf16_linear_add_unit(std::int64_t t);

// The name of the BF16 instance unit `index` launches, and its launch shape.
const char* bf16_linear_add_instance_name(int index);
Bf16Band bf16_linear_add_band(int index);

// Launches unit `index` after its template's checks. Provided by the device
// backend.
void launch_bf16_linear_add_unit(int index, const drelix::Tensor& x, const drelix::Weight& weight,
                                 const drelix::Tensor& residual_out, cudaStream_t stream);

}  // namespace ops::detail
