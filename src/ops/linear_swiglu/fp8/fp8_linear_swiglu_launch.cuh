#pragma once
// The two halves of the cuda FP8 linear_swiglu launcher, one per
// translation unit: the GEMV, SIMT and sliced-K instances, and the A16 and
// A8 MMA instances (instance indices of fp8_linear_swiglu_instances.h). Each
// half is a table of launchers indexed like the instance table.

#include <stdexcept>

#include "ops/linear/common/output.cuh"
#include "ops/linear_swiglu/fp8/fp8_linear_swiglu_instances.h"

namespace ops::detail {

// One call's operands as every launcher of the table takes them.
struct Fp8SwiGluCall {
  const drelix::Tensor& x;
  const drelix::Weight& weight;
  const Fp8A8Workspace* planes;
  LinearBf16Output output;  // out [F, T], token stride F
  int half;                 // F: the up row of output f is f + F
  cudaStream_t stream;
};
using Fp8SwiGluLaunch = void (*)(const Fp8SwiGluCall&);

// Entry `index - first` of `table`; std::logic_error outside it.
template <std::size_t N>
void fp8_swiglu_launch_entry(const Fp8SwiGluLaunch (&table)[N], int first, int index,
                             const Fp8SwiGluCall& call) {
  if (index < first || index - first >= static_cast<int>(N))
    throw std::logic_error("fp8 linear_swiglu: unknown instance");
  table[index - first](call);
}

void launch_fp8_linear_swiglu_mma_instance(int index, const Fp8SwiGluCall& call);

}  // namespace ops::detail
