#pragma once
// ops::causal_conv1d: depth-wise causal convolution of width 4 with SiLU over
// C channels (8192 or 10240) and T tokens, continuing from the carried state
// of the last three inputs of every channel; writes the new state (in place
// or to disjoint storage) and splits the C output channels into three
// destinations of 2048, 2048 and C - 4096 rows. Called on the scheduler
// thread by the gated delta-net layer; enqueues on `stream` and returns.

#include "backend/runtime_handles.h"
#include "core/tensor.h"

namespace ops {

// x BF16 [C, T]; weight BF16 [C, 4]; conv_state_in/out BF16 [C, 3]; out0,
// out1, out2 BF16 [2048, T], [2048, T], [C - 4096, T]. Throws
// std::invalid_argument / std::overflow_error before anything is enqueued;
// T = 0 enqueues nothing.
void causal_conv1d(const drelix::Tensor& x, const drelix::Tensor& weight, const drelix::Tensor& conv_state_in,
                   const drelix::Tensor& conv_state_out, const drelix::Tensor& out0,
                   const drelix::Tensor& out1, const drelix::Tensor& out2, cudaStream_t stream);

}  // namespace ops
