#pragma once
// The cuda units of the Q8 linear_add instances, one per group of the
// instance table (kQ8AddInstances), each launching instance `index` of its
// group. Declared for the dispatcher of launch_q8_linear_add_instance.

#include "backend/runtime_handles.h"
#include "core/tensor.h"
#include "core/weight_view.h"

namespace ops::detail {

void launch_q8_linear_add_exact_k4096(int index, const drelix::Tensor& x, const drelix::Weight& weight,
                                      const drelix::Tensor& residual_out, cudaStream_t stream);
void launch_q8_linear_add_exact_k6144(int index, const drelix::Tensor& x, const drelix::Weight& weight,
                                      const drelix::Tensor& residual_out, cudaStream_t stream);
void launch_q8_linear_add_medium(int index, const drelix::Tensor& x, const drelix::Weight& weight,
                                 const drelix::Tensor& residual_out, cudaStream_t stream);
void launch_q8_linear_add_capacity(int index, const drelix::Tensor& x, const drelix::Weight& weight,
                                   const drelix::Tensor& residual_out, cudaStream_t stream);
void launch_q8_linear_add_tiled(int index, const drelix::Tensor& x, const drelix::Weight& weight,
                                const drelix::Tensor& residual_out, cudaStream_t stream);

}  // namespace ops::detail
