#pragma once
// The host reference of the Q5 linear_add's tile-epilogue schedule (code
// 11): the schedule's checks and token slices, each slice's product rounded
// to BF16, then added to the residual and rounded again. Enqueued on the
// stream like the kernel.

#include "backend/runtime_handles.h"
#include "core/tensor.h"
#include "core/weight_view.h"

namespace ops::detail {

void q5_linear_add_tile_epilogue_reference(const drelix::Tensor& x, const drelix::Weight& weight,
                                           const drelix::Tensor& residual_out, cudaStream_t stream);

}  // namespace ops::detail
