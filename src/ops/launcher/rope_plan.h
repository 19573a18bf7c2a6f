#pragma once
// The launch plan of the rotary embedding and its backend run (defined by the
// device backend). Each compiled kernel instantiation is one `RopeInstance`.

#include <cstdint>

#include "backend/runtime_handles.h"
#include "core/tensor.h"
#include "ops/kernel/rope_math.h"
#include "ops/launcher/launch_plan.h"

namespace ops::detail {

// The compiled instantiations, in the order of the cuda backend's table.
// Fixed<Mode, QH, KH>: Mode 0 text D256/R64, 1 text D128/R128 (DFlash),
// 2 MRoPE D256/R64, 3 vision D72/R72; KH = 0 for the one-tensor form.
enum class RopeInstance : std::uint8_t {
  Generic,         // rope_generic_kernel
  SplitDflash5,    // rope_fixed_split_kernel<1, 32, 8, 5>
  SplitDflash8,    // rope_fixed_split_kernel<1, 32, 8, 8>
  FixedDflash,     // rope_fixed_kernel<1, 32, 8>
  FixedText24,     // rope_fixed_kernel<0, 24, 4>
  FixedMrope24,    // rope_fixed_kernel<2, 24, 4>
  FixedText16,     // rope_fixed_kernel<0, 16, 2>
  FixedMrope16,    // rope_fixed_kernel<2, 16, 2>
  FixedVision,     // rope_fixed_kernel<3, 16, 16>
  TensorDflash32,  // rope_fixed_kernel<1, 32, 0>
  TensorDflash8,   // rope_fixed_kernel<1, 8, 0>
  TensorText24,    // rope_fixed_kernel<0, 24, 0>
  TensorMrope24,   // rope_fixed_kernel<2, 24, 0>
  TensorText16,    // rope_fixed_kernel<0, 16, 0>
  TensorMrope16,   // rope_fixed_kernel<2, 16, 0>
  TensorText4,     // rope_fixed_kernel<0, 4, 0>
  TensorMrope4,    // rope_fixed_kernel<2, 4, 0>
  TensorText2,     // rope_fixed_kernel<0, 2, 0>
  TensorMrope2,    // rope_fixed_kernel<2, 2, 0>
  TensorVision16,  // rope_fixed_kernel<3, 16, 0>
};
inline constexpr int kRopeInstanceCount = 20;

const char* rope_kernel_name(RopeInstance instance);

// Geometry of one call: k_heads 0 for the one-tensor form.
struct RopeGeometry {
  std::int32_t head_dim = 0;
  std::int32_t q_heads = 0;
  std::int32_t k_heads = 0;
  std::int64_t tokens = 0;
  kernel::RopeAngleSpec angles;
  bool aligned4 = false;  // head blocks and token strides 4-byte aligned
};

struct RopePlan {
  RopeInstance instance = RopeInstance::Generic;
  RopeGeometry geometry;
  std::int32_t heads_per_block = 0;  // split kernels: heads per block, else all
  KernelLaunch launch;
};

// Requires a geometry the entry admitted and tokens >= 1.
RopePlan plan_rope(const RopeGeometry& geometry);

// `k` is ignored when geometry.k_heads == 0.
void run_rope(const RopePlan& plan, const drelix::Tensor& positions, const drelix::Tensor& q,
              const drelix::Tensor& k, cudaStream_t stream);

}  // namespace ops::detail
