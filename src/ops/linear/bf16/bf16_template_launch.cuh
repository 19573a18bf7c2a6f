#pragma once
// BF16 launch templates: one host function template per instance that
// checks the operands and tiles, slices the tokens, picks the kernel variant,
// raises the variant's shared-memory limit once, launches on the caller's
// stream and checks the launch. Instances are explicit instantiations
// (bf16_instances_*.cu); included only by .cu files.

#include <cuda_runtime.h>

#include <cstdint>

#include "core/cuda_check.h"
#include "core/tensor.h"
#include "core/weight_view.h"
#include "ops/launcher/cuda_launch.cuh"
#include "ops/linear/bf16/bf16_mma_kernels.cuh"
#include "ops/linear/bf16/bf16_schedules.h"
#include "ops/linear/bf16/bf16_simt_kernels.cuh"
#include "ops/linear/bf16/bf16_template_plan.h"
#include "ops/linear/bf16/bf16_tma_descriptors.cuh"
#include "ops/linear/bf16/bf16_tma_mma_kernel.cuh"
#include "ops/linear/common/launch_variant.cuh"
#include "ops/linear/common/template_operands.h"

namespace ops::detail {

// out[n, t] = epilogue(sum over k of W[n, k] x[k, t]) for a BF16 weight of
// the instance's static K and x [K, T]. Throws std::invalid_argument before
// anything is launched.
template <typename Instance, typename Output, typename Epilogue>
void bf16_template_launch(const drelix::Tensor& x, const drelix::Weight& weight, const Output& output,
                          const Epilogue& epilogue, cudaStream_t stream) {
  using Schedule = typename Instance::ScheduleType;
  constexpr Bf16LaunchShape shape = Instance::shape();
  constexpr int K = Instance::kStaticK;
  const std::int64_t n = weight.rows;
  const std::int64_t tokens = x.ne[1];
  check_bf16_template(shape, n, weight.k, tokens, x.data, weight.qdata);
  const auto* xp = reinterpret_cast<const std::uint16_t*>(x.data);
  const auto* wp = reinterpret_cast<const std::uint16_t*>(weight.qdata);
  const int ni = static_cast<int>(n);
  if constexpr (Schedule::kKind == Bf16Kind::TmaMma) {
    // Maps travel as a kernel parameter: nothing is allocated or copied per
    // call, so the launch is safe inside graph capture.
    const Bf16TmaDescriptors maps{
        encode_bf16_tma_descriptor(weight.qdata, n, K, Schedule::kRowTile, Schedule::kKTile),
        encode_bf16_tma_descriptor(x.data, tokens, K, Schedule::kTokenTile, Schedule::kKTile)};
    for_each_token_slice(tokens, bf16_slice_unit(shape), [&](std::int64_t offset, std::int64_t count) {
      const Bf16SliceLaunch plan = plan_bf16_slice(shape, n, count);
      const int o = static_cast<int>(offset), c = static_cast<int>(count);
      if (plan.whole_token_tiles) {
        constexpr auto kernel = bf16_a16_tma_mma_kernel<Schedule, K, true, Output, Epilogue>;
        launch_template_variant<kernel>("bf16_a16_tma_mma_kernel", plan.launch, stream, maps, output,
                                        epilogue, ni, K, o, c);
      } else {
        constexpr auto kernel = bf16_a16_tma_mma_kernel<Schedule, K, false, Output, Epilogue>;
        launch_template_variant<kernel>("bf16_a16_tma_mma_kernel", plan.launch, stream, maps, output,
                                        epilogue, ni, K, o, c);
      }
    });
  } else if constexpr (Schedule::kKind == Bf16Kind::Gemv) {
    constexpr auto kernel = bf16_a16_gemv_kernel<Schedule, K, Output, Epilogue>;
    launch_template_variant<kernel>("bf16_a16_gemv_kernel", plan_bf16_slice(shape, n, 1).launch, stream, xp,
                                    wp, output, epilogue, K);
  } else {
    for_each_token_slice(tokens, bf16_slice_unit(shape), [&](std::int64_t offset, std::int64_t count) {
      const Bf16SliceLaunch plan = plan_bf16_slice(shape, n, count);
      const int o = static_cast<int>(offset), c = static_cast<int>(count);
      if constexpr (Schedule::kKind == Bf16Kind::Simt) {
        constexpr auto kernel = bf16_a16_simt_kernel<Schedule, K, Instance::kStaticTokens, Output, Epilogue>;
        launch_template_variant<kernel>("bf16_a16_simt_kernel", plan.launch, stream, xp, wp, output, epilogue,
                                        K, o + c, o);
      } else if constexpr (Schedule::kKind == Bf16Kind::SlicedK) {
        constexpr auto kernel = bf16_a16_sliced_k_mma_kernel<Schedule, K, Output, Epilogue>;
        launch_template_variant<kernel>("bf16_a16_sliced_k_mma_kernel", plan.launch, stream, xp, wp, output,
                                        epilogue, ni, K, c, o);
      } else if (plan.whole_token_tiles) {
        constexpr auto kernel = bf16_a16_mma_kernel<Schedule, K, true, Output, Epilogue>;
        launch_template_variant<kernel>("bf16_a16_mma_kernel", plan.launch, stream, xp, wp, output, epilogue,
                                        ni, K, o, c);
      } else {
        constexpr auto kernel = bf16_a16_mma_kernel<Schedule, K, false, Output, Epilogue>;
        launch_template_variant<kernel>("bf16_a16_mma_kernel", plan.launch, stream, xp, wp, output, epilogue,
                                        ni, K, o, c);
      }
    });
  }
}

}  // namespace ops::detail
