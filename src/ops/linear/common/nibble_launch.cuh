#pragma once
// Launch templates of the Q4, Q5 and Q6 kernels and the band launchers the
// routes return: each builds the operand record from (x, weight), makes the
// band's checks, slices the tokens, picks the kernel variant per slice from
// the plan, raises a variant's shared-memory limit once when it needs more
// than 48 KiB, launches with the plain output and identity epilogue and
// checks the launch. Included only by .cu files (the generated band units).

#include <cuda_runtime.h>

#include <stdexcept>
#include <utility>

#include "core/cuda_check.h"
#include "core/tensor.h"
#include "core/weight_view.h"
#include "ops/launcher/cuda_launch.cuh"
#include "ops/linear/common/epilogue.cuh"
#include "ops/linear/common/nibble_band_plan.h"
#include "ops/linear/common/nibble_mma.cuh"
#include "ops/linear/common/nibble_simt.cuh"
#include "ops/linear/common/nibble_sliced_k_mma.cuh"
#include "ops/linear/common/output.cuh"
#include "ops/linear/q4/q4_a16_gemv.cuh"
#include "ops/linear/q5/q5_a16_simt.cuh"

namespace ops::detail {

template <auto Kernel, typename Output, typename Epilogue>
void nibble_launch_slice(const NibbleSliceLaunch& plan, Q5LinearOperands slice, const Output& output,
                         const Epilogue& epilogue, int offset, cudaStream_t stream) {
  ::ops::cuda::prepare_launch<Kernel>(plan.launch);
  ::ops::cuda::launch_kernel(Kernel, plan.launch, stream, slice, output, epilogue, offset);
}

// Runs every slice of the band (resolved for T) with `launch(plan, slice
// operands, offset)`; the slice operands carry the slice's first token in x
// and its count in tokens.
template <typename Launch>
void nibble_for_each_slice(const NibbleBand& band, const Q5LinearOperands& operands, Launch&& launch) {
  check_nibble_band(band, operands);
  for_each_token_slice(
      operands.tokens, nibble_band_slice_unit(band), [&](std::int64_t offset, std::int64_t count) {
        Q5LinearOperands slice = operands;
        slice.x =
            operands.x + static_cast<std::uint64_t>(offset) * static_cast<std::uint64_t>(operands.k) * 2u;
        slice.tokens = static_cast<std::int32_t>(count);
        launch(plan_nibble_band_slice(band, operands, count), slice, static_cast<int>(offset));
        CUDA_CHECK(cudaGetLastError());
      });
}

// Launches a row-warp kernel; one that joins its predecessor is launched
// dependent on it (programmatic stream serialisation).
template <auto Kernel, int Pdl, typename... Args>
void nibble_row_launch(const NibbleSliceLaunch& plan, cudaStream_t stream, Args&&... args) {
  ::ops::cuda::prepare_launch<Kernel>(plan.launch);
  if constexpr ((Pdl & pdl::kJoinPredecessor) != 0) {
    CUDA_CHECK(::ops::cuda::launch_dependent(Kernel, plan.launch, stream, std::forward<Args>(args)...));
  } else {
    ::ops::cuda::launch_kernel(Kernel, plan.launch, stream, std::forward<Args>(args)...);
  }
}

// The kernel of a row-warp schedule's form, its dependent-pair flags `Pdl`
// (ops/common/pdl_flags.h) compiled in.
template <typename Schedule, bool Complete, bool FullK, int Pdl, typename Output, typename Epilogue>
void nibble_simt_variant(const NibbleSliceLaunch& plan, const Q5LinearOperands& slice, const Output& output,
                         const Epilogue& epilogue, int offset, cudaStream_t stream) {
  constexpr NibbleSimtShape S = Schedule::kShape;
  constexpr bool kTrigger = (Pdl & pdl::kTriggerDependents) != 0, kJoin = (Pdl & pdl::kJoinPredecessor) != 0;
  const auto* x = reinterpret_cast<const std::uint16_t*>(slice.x);
  const auto* codes = reinterpret_cast<const unsigned char*>(slice.codes);
  const auto* high = reinterpret_cast<const unsigned char*>(slice.high);
  const auto* scales = reinterpret_cast<const unsigned char*>(slice.scales);
  if constexpr (S.form == NibbleRowForm::Q4StaticGemv) {
    nibble_row_launch<q4_a16_gemv_kernel<Schedule, Output, Epilogue, kTrigger, kJoin>, Pdl>(
        plan, stream, x, codes, scales, output, epilogue, slice.rows, slice.k, slice.padded_k);
  } else if constexpr (S.form == NibbleRowForm::Q5Gemv) {
    if (slice.scales % 16 == 0) {
      nibble_row_launch<q5_a16_gemv_kernel<Schedule, true, Output, Epilogue, kTrigger, kJoin>, Pdl>(
          plan, stream, x, codes, high, scales, output, epilogue, slice.rows, slice.k, slice.padded_k);
    } else {
      nibble_row_launch<q5_a16_gemv_kernel<Schedule, false, Output, Epilogue, kTrigger, kJoin>, Pdl>(
          plan, stream, x, codes, high, scales, output, epilogue, slice.rows, slice.k, slice.padded_k);
    }
  } else if constexpr (S.form == NibbleRowForm::Q5StagedSimt) {
    nibble_row_launch<q5_a16_simt_kernel<Schedule, Complete, FullK, Output, Epilogue, kTrigger, kJoin>, Pdl>(
        plan, stream, x, codes, high, scales, output, epilogue, slice.rows, slice.k, slice.tokens,
        slice.padded_k, offset);
  } else {
    constexpr auto kernel = nibble_simt_kernel<nibble_high_bits(Schedule::kFamily), S.rows, S.tokens, S.warps,
                                               S.static_k, S.stage_groups, S.stage_activations, S.min_blocks,
                                               Complete, FullK, Output, Epilogue, kTrigger, kJoin>;
    nibble_row_launch<kernel, Pdl>(plan, stream, slice, output, epilogue, offset);
  }
}

// A static K fixes the full-K flag (the GEMV forms have one variant).
template <typename Schedule, bool Complete, int Pdl, typename Output, typename Epilogue>
void nibble_simt_k_variant(const NibbleSliceLaunch& plan, const Q5LinearOperands& slice, const Output& output,
                           const Epilogue& epilogue, int offset, cudaStream_t stream) {
  constexpr NibbleSimtShape S = Schedule::kShape;
  if constexpr (S.form == NibbleRowForm::Q4StaticGemv || S.form == NibbleRowForm::Q5Gemv) {
    nibble_simt_variant<Schedule, true, true, Pdl>(plan, slice, output, epilogue, offset, stream);
  } else if constexpr (S.static_k != 0) {
    constexpr int kStep = S.form == NibbleRowForm::Q5DirectSimt ? 1024 : 256 * S.warps;
    nibble_simt_variant<Schedule, Complete, S.static_k % kStep == 0, Pdl>(plan, slice, output, epilogue,
                                                                          offset, stream);
  } else if (plan.aligned) {
    nibble_simt_variant<Schedule, Complete, true, Pdl>(plan, slice, output, epilogue, offset, stream);
  } else {
    nibble_simt_variant<Schedule, Complete, false, Pdl>(plan, slice, output, epilogue, offset, stream);
  }
}

// GEMV and SIMT bands: only variants that can run are compiled (an exact
// token count is always complete).
template <typename Schedule, NibbleBandKind Kind, typename Output, typename Epilogue>
void nibble_simt_launch(const Q5LinearOperands& operands, const Output& output, const Epilogue& epilogue,
                        cudaStream_t stream) {
  constexpr NibbleBand band{Schedule::kFamily, Kind, Schedule::kShape, {}, {}, {}};
  nibble_for_each_slice(
      band, operands, [&](const NibbleSliceLaunch& plan, Q5LinearOperands slice, int offset) {
        constexpr NibbleSimtShape S = Schedule::kShape;
        constexpr bool kOneVariant =
            S.exact || S.form == NibbleRowForm::Q4StaticGemv || S.form == NibbleRowForm::Q5Gemv;
        if (kOneVariant || plan.complete) {
          nibble_simt_k_variant<Schedule, true, pdl::kNone>(plan, slice, output, epilogue, offset, stream);
        } else if constexpr (!kOneVariant) {
          nibble_simt_k_variant<Schedule, false, pdl::kNone>(plan, slice, output, epilogue, offset, stream);
        }
      });
}

template <typename Schedule, bool Aligned, bool Complete, typename Output, typename Epilogue>
void nibble_sliced_k_variant(const NibbleSliceLaunch& plan, const Q5LinearOperands& slice,
                             const Output& output, const Epilogue& epilogue, int offset,
                             cudaStream_t stream) {
  nibble_launch_slice<nibble_sliced_k_mma_kernel<nibble_high_bits(Schedule::kFamily), Schedule, Aligned,
                                                 Complete, Output, Epilogue>>(plan, slice, output, epilogue,
                                                                              offset, stream);
}

template <typename Schedule, typename Output, typename Epilogue>
void nibble_sliced_k_launch(const Q5LinearOperands& operands, const Output& output, const Epilogue& epilogue,
                            cudaStream_t stream) {
  constexpr NibbleBand band = NibbleBand::sliced_k_of<Schedule>();
  nibble_for_each_slice(
      band, operands, [&](const NibbleSliceLaunch& plan, Q5LinearOperands slice, int offset) {
        if (plan.aligned && plan.complete) {
          nibble_sliced_k_variant<Schedule, true, true>(plan, slice, output, epilogue, offset, stream);
        } else if (plan.aligned) {
          nibble_sliced_k_variant<Schedule, true, false>(plan, slice, output, epilogue, offset, stream);
        } else if (plan.complete) {
          nibble_sliced_k_variant<Schedule, false, true>(plan, slice, output, epilogue, offset, stream);
        } else {
          nibble_sliced_k_variant<Schedule, false, false>(plan, slice, output, epilogue, offset, stream);
        }
      });
}

// A sliced-K launch that compiles only the variants of whole row tiles and
// K steps, for units whose admitted problems cannot reach the others; a
// slice that would need them is refused with std::logic_error(`refusal`).
template <typename Schedule, typename Output, typename Epilogue>
void nibble_aligned_sliced_k_launch(const Q5LinearOperands& operands, const Output& output,
                                    const Epilogue& epilogue, const char* refusal, cudaStream_t stream) {
  constexpr NibbleBand band = NibbleBand::sliced_k_of<Schedule>();
  nibble_for_each_slice(
      band, operands, [&](const NibbleSliceLaunch& plan, Q5LinearOperands slice, int offset) {
        if (!plan.aligned) throw std::logic_error(refusal);
        if (plan.complete) {
          nibble_sliced_k_variant<Schedule, true, true>(plan, slice, output, epilogue, offset, stream);
        } else {
          nibble_sliced_k_variant<Schedule, true, false>(plan, slice, output, epilogue, offset, stream);
        }
      });
}

template <typename Schedule, typename Output, typename Epilogue>
void nibble_mma_launch(const Q5LinearOperands& operands, const Output& output, const Epilogue& epilogue,
                       cudaStream_t stream) {
  constexpr NibbleBand band = NibbleBand::mma_of<Schedule>();
  nibble_for_each_slice(
      band, operands, [&](const NibbleSliceLaunch& plan, Q5LinearOperands slice, int offset) {
        if (plan.complete) {
          nibble_launch_slice<
              nibble_mma_kernel<nibble_high_bits(Schedule::kFamily), Schedule, true, Output, Epilogue>>(
              plan, slice, output, epilogue, offset, stream);
        } else {
          nibble_launch_slice<
              nibble_mma_kernel<nibble_high_bits(Schedule::kFamily), Schedule, false, Output, Epilogue>>(
              plan, slice, output, epilogue, offset, stream);
        }
      });
}

// Band launchers: the plain [N, T] output (tokens out.ne[0] apart) and the
// identity epilogue.
inline LinearBf16Output nibble_band_output(const drelix::Tensor& out, const drelix::Weight&) {
  return LinearBf16Output{out.data, out.ne[0]};
}

template <typename Schedule>
void nibble_gemv_band(const drelix::Tensor& x, const drelix::Weight& weight, const drelix::Tensor& out,
                      cudaStream_t stream) {
  nibble_simt_launch<Schedule, NibbleBandKind::Gemv>(
      nibble_band_operands(x, weight), nibble_band_output(out, weight), LinearIdentityEpilogue{}, stream);
}

template <typename Schedule>
void nibble_simt_band(const drelix::Tensor& x, const drelix::Weight& weight, const drelix::Tensor& out,
                      cudaStream_t stream) {
  nibble_simt_launch<Schedule, NibbleBandKind::Simt>(
      nibble_band_operands(x, weight), nibble_band_output(out, weight), LinearIdentityEpilogue{}, stream);
}

template <typename Schedule>
void nibble_sliced_k_band(const drelix::Tensor& x, const drelix::Weight& weight, const drelix::Tensor& out,
                          cudaStream_t stream) {
  nibble_sliced_k_launch<Schedule>(nibble_band_operands(x, weight), nibble_band_output(out, weight),
                                   LinearIdentityEpilogue{}, stream);
}

template <typename Schedule>
void nibble_mma_band(const drelix::Tensor& x, const drelix::Weight& weight, const drelix::Tensor& out,
                     cudaStream_t stream) {
  nibble_mma_launch<Schedule>(nibble_band_operands(x, weight), nibble_band_output(out, weight),
                              LinearIdentityEpilogue{}, stream);
}

// Schedule A when T is a whole number of token tiles, else schedule B.
template <typename A, typename B>
void nibble_mma_pair_band(const drelix::Tensor& x, const drelix::Weight& weight, const drelix::Tensor& out,
                          cudaStream_t stream) {
  if (x.ne[1] % A::kShape.token_tile == 0) {
    nibble_mma_band<A>(x, weight, out, stream);
  } else {
    nibble_mma_band<B>(x, weight, out, stream);
  }
}

}  // namespace ops::detail
