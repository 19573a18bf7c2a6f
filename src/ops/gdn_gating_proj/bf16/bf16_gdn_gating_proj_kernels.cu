// Cuda backend of the gating MMA unit: the kernel instances of both
// geometries (per split count a Full and a Predicated token variant; the
// fused small-T kernel per norm token capacity, Predicated only, since its
// token count stays below its 64-token tile), the unsplit launch, the
// cooperative split-K launches over the planned token slices, and the fused
// small-T launch that normalises the input itself.
#include <cuda_runtime.h>

#include <cstdint>
#include <stdexcept>

#include "core/cuda_check.h"
#include "ops/gdn_gating_proj/bf16/gdn_gating_mma.cuh"
#include "ops/gdn_gating_proj/gdn_gating_units.h"
#include "ops/launcher/cuda_cooperative_launch.cuh"

namespace ops::detail {
namespace {

GatingKernelArgs kernel_args(const GdnGatingOperands& o, const drelix::Tensor& input, std::int64_t first,
                             int count, std::uint64_t workspace) {
  const std::int64_t heads = o.g.ne[0];
  GatingKernelArgs args{};
  args.x = reinterpret_cast<const std::uint16_t*>(input.data) + first * input.ne[0];
  args.norm_weight = reinterpret_cast<const std::uint16_t*>(o.norm_weight.data);
  args.eps = o.eps;
  args.a_weight = reinterpret_cast<const std::uint16_t*>(o.a_weight.qdata);
  args.b_weight = reinterpret_cast<const std::uint16_t*>(o.b_weight.qdata);
  args.A_log = reinterpret_cast<const float*>(o.A_log.data);
  args.dt_bias = reinterpret_cast<const float*>(o.dt_bias.data);
  args.workspace = reinterpret_cast<float*>(workspace);
  args.g = reinterpret_cast<float*>(o.g.data) + first * heads;
  args.beta = reinterpret_cast<float*>(o.beta.data) + first * heads;
  args.t = count;
  return args;
}

template <typename Geometry, int SplitK, bool FullTokens, int NormTokenCapacity = 0>
void launch_variant(const GdnGatingGeometry& geometry, const GatingKernelArgs& args, cudaStream_t stream) {
  constexpr auto kernel =
      bf16_gdn_gating_proj_gemm_mma_kernel<Geometry, SplitK, FullTokens, kGatingWarps<Geometry, SplitK>,
                                           (NormTokenCapacity > 0), NormTokenCapacity>;
  const KernelLaunch plan = plan_gdn_gating_mma(geometry, SplitK, args.t);
  ::ops::cuda::prepare_launch<kernel>(plan);
  if constexpr (SplitK == 1) {
    ::ops::cuda::launch_kernel(kernel, plan, stream, args);
  } else {
    CUDA_CHECK(::ops::cuda::launch_cooperative(kernel, plan, stream, args));
  }
  CUDA_CHECK(cudaGetLastError());
}

template <typename Geometry, int SplitK>
void launch(const GdnGatingGeometry& geometry, bool full, const GatingKernelArgs& args, cudaStream_t stream) {
  if (full) return launch_variant<Geometry, SplitK, true>(geometry, args, stream);
  launch_variant<Geometry, SplitK, false>(geometry, args, stream);
}

template <typename Geometry>
void dispatch_split(const GdnGatingGeometry& geometry, int splits, bool full, const GatingKernelArgs& args,
                    cudaStream_t stream) {
  switch (splits) {
    case 1:
      return launch<Geometry, 1>(geometry, full, args, stream);
    case 2:
      return launch<Geometry, 2>(geometry, full, args, stream);
    case 4:
      return launch<Geometry, 4>(geometry, full, args, stream);
    case 8:
      return launch<Geometry, 8>(geometry, full, args, stream);
    case 16:
      if constexpr (Geometry::kK == 2048) return launch<Geometry, 16>(geometry, full, args, stream);
      break;
    default:
      break;
  }
  throw std::logic_error("BF16 GDN gating: unknown schedule");
}

void dispatch_split(int splits, bool full, const GdnGatingOperands& o, const GatingKernelArgs& args,
                    cudaStream_t stream) {
  const GdnGatingGeometry* geometry = gdn_gating_geometry(o.g.ne[0], o.x.ne[0]);
  if (geometry == &kGdnGating27)
    return dispatch_split<Bf16Gdn27Geometry>(*geometry, splits, full, args, stream);
  if (geometry == &kGdnGating35)
    return dispatch_split<Bf16Gdn35Geometry>(*geometry, splits, full, args, stream);
  throw std::logic_error("BF16 GDN gating: no kernel for an unlisted geometry");
}

}  // namespace

void run_gdn_gating_split1(const GdnGatingOperands& operands, int token_variant, cudaStream_t stream) {
  const bool full = gdn_gating_full_tokens(token_variant);
  dispatch_split(1, full, operands, kernel_args(operands, operands.h, 0, operands.x.ne[1], 0), stream);
}

void run_gdn_gating_splitk(const GdnGatingOperands& operands, int splits,
                           std::span<const GdnGatingSlice> slices, std::uint64_t workspace,
                           cudaStream_t stream) {
  for (const GdnGatingSlice& slice : slices) {
    dispatch_split(splits, slice.full, operands,
                   kernel_args(operands, operands.h, slice.begin, slice.count, workspace), stream);
  }
}

void run_gdn_gating_small_t(const GdnGatingOperands& operands, std::uint64_t workspace, cudaStream_t stream) {
  const int t = static_cast<int>(operands.x.ne[1]);
  GatingKernelArgs args = kernel_args(operands, operands.x, 0, t, workspace);
  args.normalized_x = reinterpret_cast<std::uint16_t*>(operands.h.data);
  switch (gdn_gating_norm_token_capacity(t)) {
    case 6:
      return launch_variant<Bf16Gdn35Geometry, 32, false, 6>(kGdnGating35, args, stream);
    case 8:
      return launch_variant<Bf16Gdn35Geometry, 32, false, 8>(kGdnGating35, args, stream);
    case 12:
      return launch_variant<Bf16Gdn35Geometry, 32, false, 12>(kGdnGating35, args, stream);
    default:
      return launch_variant<Bf16Gdn35Geometry, 32, false, 16>(kGdnGating35, args, stream);
  }
}

}  // namespace ops::detail
