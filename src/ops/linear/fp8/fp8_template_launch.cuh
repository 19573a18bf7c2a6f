#pragma once
// FP8 launch templates: checks, launch and launch check. Included only by
// .cu files (the generated instance units).

#include <cuda_runtime.h>

#include "core/cuda_check.h"
#include "ops/launcher/cuda_launch.cuh"
#include "ops/linear/common/launch_variant.cuh"
#include "ops/linear/fp8/fp8_a16_gemv.cuh"
#include "ops/linear/fp8/fp8_a16_mma.cuh"
#include "ops/linear/fp8/fp8_a16_simt.cuh"
#include "ops/linear/fp8/fp8_a16_sliced_k_mma.cuh"
#include "ops/linear/fp8/fp8_a8_mma.cuh"
#include "ops/linear/fp8/fp8_template_plan.h"

namespace ops::detail {

template <typename Instance, typename Output, typename Epilogue, typename Rows>
void launch_fp8_a16_gemv(const Fp8A16Operands& operands, const Output& output, const Epilogue& epilogue,
                         const Rows& rows, cudaStream_t stream) {
  constexpr Fp8LaunchShape shape = Instance::shape();
  check_fp8_gemv(shape, operands);
  launch_template_variant<
      fp8_a16_gemv_kernel<typename Instance::ScheduleType, Instance::kStaticK, Output, Epilogue, Rows>>(
      "fp8_a16_gemv_kernel", plan_fp8_gemv(shape, operands), stream,
      reinterpret_cast<const std::uint16_t*>(operands.x),
      reinterpret_cast<const unsigned char*>(operands.codes),
      reinterpret_cast<const std::uint16_t*>(operands.scales), output, epilogue, rows, operands.rows,
      operands.k);
}

template <typename Instance, typename Output, typename Epilogue, typename Rows>
void launch_fp8_a16_sliced_k(const Fp8A16Operands& operands, const Output& output, const Epilogue& epilogue,
                             const Rows& rows, cudaStream_t stream) {
  constexpr Fp8LaunchShape shape = Instance::shape();
  check_fp8_sliced_k(shape, operands);
  constexpr auto kernel = fp8_a16_sliced_k_mma_kernel<typename Instance::ScheduleType, Instance::kStaticK,
                                                      Output, Epilogue, Rows>;
  for_each_token_slice(operands.tokens, shape.token_tile, [&](std::int64_t offset, std::int64_t count) {
    launch_template_variant<kernel>("fp8_a16_sliced_k_mma_kernel",
                                    plan_fp8_sliced_k_slice(shape, operands, count), stream, operands, output,
                                    epilogue, rows, static_cast<int>(offset));
  });
}

template <typename Instance, typename Output, typename Epilogue, typename Rows>
void launch_fp8_a16_simt(const Fp8A16Operands& operands, const Output& output, const Epilogue& epilogue,
                         const Rows& rows, cudaStream_t stream) {
  constexpr Fp8LaunchShape shape = Instance::shape();
  check_fp8_simt(shape, operands);
  launch_template_variant<fp8_a16_simt_kernel<typename Instance::ScheduleType, Instance::kStaticK,
                                              Instance::kExact, Output, Epilogue, Rows>>(
      "fp8_a16_simt_kernel", plan_fp8_simt(shape, operands), stream, operands, output, epilogue, rows);
}

template <typename Instance, typename Output, typename Epilogue, typename Rows>
void launch_fp8_a16_mma(const Fp8A16Operands& operands, const Output& output, const Epilogue& epilogue,
                        const Rows& rows, cudaStream_t stream) {
  using S = typename Instance::ScheduleType;
  constexpr int K = Instance::kStaticK;
  constexpr Fp8LaunchShape shape = Instance::shape();
  check_fp8_a16_mma(shape, operands);
  const auto* x = reinterpret_cast<const std::uint16_t*>(operands.x);
  const auto* codes = reinterpret_cast<const unsigned char*>(operands.codes);
  const auto* scales = reinterpret_cast<const std::uint16_t*>(operands.scales);
  for_each_token_slice(operands.tokens, shape.token_tile, [&](std::int64_t offset, std::int64_t count) {
    const Fp8SliceLaunch plan = plan_fp8_a16_mma_slice(shape, operands.rows, count);
    const int o = static_cast<int>(offset), c = static_cast<int>(count);
    if (plan.whole_token_tiles) {
      launch_template_variant<fp8_a16_mma_kernel<S, K, true, Output, Epilogue, Rows>>(
          "fp8_a16_mma_kernel", plan.launch, stream, x, codes, scales, output, epilogue, rows, operands.rows,
          K, o, c);
    } else {
      launch_template_variant<fp8_a16_mma_kernel<S, K, false, Output, Epilogue, Rows>>(
          "fp8_a16_mma_kernel", plan.launch, stream, x, codes, scales, output, epilogue, rows, operands.rows,
          K, o, c);
    }
  });
}

template <typename Instance, typename Output, typename Epilogue, typename Rows>
void launch_fp8_a8_mma(const Fp8A8Operands& operands, const Output& output, const Epilogue& epilogue,
                       const Rows& rows, cudaStream_t stream) {
  using S = typename Instance::ScheduleType;
  constexpr int K = Instance::kStaticK;
  constexpr Fp8LaunchShape shape = Instance::shape();
  check_fp8_a8_mma(shape, operands);
  for_each_token_slice(operands.tokens, shape.token_tile, [&](std::int64_t offset, std::int64_t count) {
    const Fp8SliceLaunch plan = plan_fp8_a8_mma_slice(shape, operands.rows, count);
    const int o = static_cast<int>(offset), c = static_cast<int>(count);
    if (plan.whole_token_tiles) {
      launch_template_variant<fp8_a8_mma_kernel<S, K, true, Epilogue, Output, Rows>>(
          "fp8_a8_mma_kernel", plan.launch, stream, operands, output, epilogue, rows, o, c);
    } else {
      launch_template_variant<fp8_a8_mma_kernel<S, K, false, Epilogue, Output, Rows>>(
          "fp8_a8_mma_kernel", plan.launch, stream, operands, output, epilogue, rows, o, c);
    }
  });
}

// The launch templates' instances for one output, epilogue and row mapping
// as plain function pointers, so a unit can hold its instances as a table.
template <typename Output, typename Epilogue, typename Rows = Fp8IdentityRows>
struct Fp8LaunchPointers {
  using A16 = void (*)(const Fp8A16Operands&, const Output&, const Epilogue&, const Rows&, cudaStream_t);
  using A8 = void (*)(const Fp8A8Operands&, const Output&, const Epilogue&, const Rows&, cudaStream_t);
  template <typename I>
  static constexpr A16 gemv = &launch_fp8_a16_gemv<I, Output, Epilogue, Rows>;
  template <typename I>
  static constexpr A16 simt = &launch_fp8_a16_simt<I, Output, Epilogue, Rows>;
  template <typename I>
  static constexpr A16 sliced_k = &launch_fp8_a16_sliced_k<I, Output, Epilogue, Rows>;
  template <typename I>
  static constexpr A16 mma = &launch_fp8_a16_mma<I, Output, Epilogue, Rows>;
  template <typename I>
  static constexpr A8 a8 = &launch_fp8_a8_mma<I, Output, Epilogue, Rows>;
};

}  // namespace ops::detail
