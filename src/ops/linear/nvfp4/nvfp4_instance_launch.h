#pragma once
// One NVFP4 launch-template instance (plain output, identity or residual
// epilogue) named by its index in the instance table, as the route units
// reach it. With `Nvfp4Epilogue::ResidualAdd` the output is also the
// residual: each element becomes old value + product, rounded once. Provided
// by the device backend: the cuda backend calls the instance's launch
// template; the host backend makes the same checks and token slices and
// computes each slice with the reference linear in the instance's rounding
// (the weight and tensors give the reference what the operands do not).
// The output token stride is out.ne[0] (N for a whole output).
// Both throw the templates' std::invalid_argument before enqueuing anything,
// and std::logic_error when the index names an instance of another kind or
// epilogue.

#include <cstddef>

#include "backend/runtime_handles.h"
#include "core/tensor.h"
#include "core/weight_view.h"
#include "ops/linear/nvfp4/nvfp4_operands.h"

namespace ops::detail {

void launch_nvfp4_a16_instance(std::size_t index, const Nvfp4A16Operands& operands,
                               const drelix::Weight& weight, const drelix::Tensor& x,
                               const drelix::Tensor& out, cudaStream_t stream,
                               Nvfp4Epilogue epilogue = Nvfp4Epilogue::Identity);
// The activation planes are those of `operands` (row-major scales).
void launch_nvfp4_a4_instance(std::size_t index, const Nvfp4A4Operands& operands,
                              const drelix::Weight& weight, const drelix::Tensor& out, cudaStream_t stream,
                              Nvfp4Epilogue epilogue = Nvfp4Epilogue::Identity);

}  // namespace ops::detail
