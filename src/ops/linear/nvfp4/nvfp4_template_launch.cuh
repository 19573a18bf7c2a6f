#pragma once
// NVFP4 launch templates: checks, token slicing, launch and launch check.
// Included only by .cu files (the generated instance units).

#include <cuda_runtime.h>

#include <cstdint>

#include "core/cuda_check.h"
#include "ops/linear/common/launch_variant.cuh"
#include "ops/linear/common/template_operands.h"
#include "ops/linear/nvfp4/nvfp4_a16_mma.cuh"
#include "ops/linear/nvfp4/nvfp4_a16_simt.cuh"
#include "ops/linear/nvfp4/nvfp4_a16_sliced_k_mma.cuh"
#include "ops/linear/nvfp4/nvfp4_a4_mma.cuh"
#include "ops/linear/nvfp4/nvfp4_template_plan.h"

namespace ops::detail {

template <typename Instance, typename Output, typename Epilogue, typename Rows>
void nvfp4_rows_launch(const Nvfp4A16Operands& o, const Output& output, const Epilogue& epilogue,
                       const Rows& rows, cudaStream_t stream) {
  using S = typename Instance::ScheduleType;
  constexpr Nvfp4LaunchShape shape = Instance::shape();
  check_nvfp4_launch(shape, o);
  constexpr bool kGemv = shape.kind == Nvfp4Kind::Gemv;
  constexpr auto kernel = nvfp4_a16_rows_kernel<S, kGemv, S::kTokenTile, Instance::kExact, Instance::kStaticK,
                                                Output, Epilogue, Rows>;
  launch_template_variant<kernel>(
      kGemv ? "nvfp4_a16_gemv_kernel" : "nvfp4_a16_simt_kernel", plan_nvfp4_rows(shape, o.rows), stream,
      reinterpret_cast<const std::uint16_t*>(o.x), reinterpret_cast<const unsigned char*>(o.codes),
      reinterpret_cast<const unsigned char*>(o.scales), o.weight_scale, output, epilogue, rows, o.rows, o.k,
      o.tokens);
}

template <typename Instance, typename Output, typename Epilogue, typename Rows>
void nvfp4_sliced_k_launch(const Nvfp4A16Operands& o, const Output& output, const Epilogue& epilogue,
                           const Rows& rows, cudaStream_t stream) {
  constexpr Nvfp4LaunchShape shape = Instance::shape();
  check_nvfp4_launch(shape, o);
  constexpr auto kernel = nvfp4_a16_sliced_k_mma_kernel<typename Instance::ScheduleType, Instance::kStaticK,
                                                        Output, Epilogue, Rows>;
  for_each_token_slice(o.tokens, shape.token_tile, [&](std::int64_t offset, std::int64_t count) {
    launch_template_variant<kernel>("nvfp4_a16_sliced_k_mma_kernel",
                                    plan_nvfp4_slice(shape, o.rows, count).launch, stream, o, output,
                                    epilogue, rows, static_cast<int>(offset));
  });
}

template <typename Instance, typename Output, typename Epilogue, typename Rows>
void nvfp4_a16_mma_launch(const Nvfp4A16Operands& o, const Output& output, const Epilogue& epilogue,
                          const Rows& rows, cudaStream_t stream) {
  constexpr Nvfp4LaunchShape shape = Instance::shape();
  check_nvfp4_launch(shape, o);
  using S = typename Instance::ScheduleType;
  constexpr auto complete = nvfp4_a16_mma_kernel<S, Instance::kStaticK, true, Output, Epilogue, Rows>;
  constexpr auto incomplete = nvfp4_a16_mma_kernel<S, Instance::kStaticK, false, Output, Epilogue, Rows>;
  for_each_token_slice(o.tokens, shape.token_tile, [&](std::int64_t offset, std::int64_t count) {
    const Nvfp4SliceLaunch plan = plan_nvfp4_slice(shape, o.rows, count);
    const auto* x = reinterpret_cast<const std::uint16_t*>(o.x);
    const auto* codes = reinterpret_cast<const unsigned char*>(o.codes);
    const auto* scales = reinterpret_cast<const unsigned char*>(o.scales);
    if (plan.whole_token_tiles) {
      launch_template_variant<complete>("nvfp4_a16_mma_kernel", plan.launch, stream, x, codes, scales,
                                        o.weight_scale, output, epilogue, rows, o.rows, o.k,
                                        static_cast<int>(offset), static_cast<int>(count));
    } else {
      launch_template_variant<incomplete>("nvfp4_a16_mma_kernel", plan.launch, stream, x, codes, scales,
                                          o.weight_scale, output, epilogue, rows, o.rows, o.k,
                                          static_cast<int>(offset), static_cast<int>(count));
    }
  });
}

template <typename Instance, typename Output, typename Epilogue, typename Rows>
void nvfp4_a4_mma_launch(const Nvfp4A4Operands& o, const Output& output, const Epilogue& epilogue,
                         const Rows& rows, cudaStream_t stream) {
  constexpr Nvfp4LaunchShape shape = Instance::shape();
  check_nvfp4_launch(shape, o);
  using S = typename Instance::ScheduleType;
  constexpr auto complete = nvfp4_a4_mma_kernel<S, Instance::kStaticK, true, Epilogue, Output, Rows>;
  constexpr auto incomplete = nvfp4_a4_mma_kernel<S, Instance::kStaticK, false, Epilogue, Output, Rows>;
  for_each_token_slice(o.tokens, shape.token_tile, [&](std::int64_t offset, std::int64_t count) {
    const Nvfp4SliceLaunch plan = plan_nvfp4_slice(shape, o.rows, count);
    if (plan.whole_token_tiles) {
      launch_template_variant<complete>("nvfp4_a4_mma_kernel", plan.launch, stream, o, output, epilogue, rows,
                                        static_cast<int>(offset), static_cast<int>(count));
    } else {
      launch_template_variant<incomplete>("nvfp4_a4_mma_kernel", plan.launch, stream, o, output, epilogue,
                                          rows, static_cast<int>(offset), static_cast<int>(count));
    }
  });
}

}  // namespace ops::detail
