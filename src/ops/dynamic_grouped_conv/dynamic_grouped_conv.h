#pragma once
// The dynamic grouped convolution of the DFlash2 draft layers: a causal
// two-tap convolution over the tokens of one window whose taps are a learned
// base per channel plus a per-token delta per group of 16 channels, computed
// from the normalised hidden state. `dynamic_grouped_conv_prepare` runs before
// each mixer (RMS norm, the four delta blocks, the first convolution);
// `linear_dynamic_grouped_conv_add` after it (the mixer's output projection,
// the second convolution, added into the residual in place). Called by the
// DFlash2 forward on the scheduler thread; no state, no locks. Each call gets
// a borrowed arena of exactly its companion's bytes.
//
// Shapes (BF16, contiguous, 16-byte aligned; W tokens per window 2..16, B
// lanes 1..8, token n = b*W + w): residual and prepared [5120, W, B];
// norm_weight [5120]; base_kernel [5120, 2, 2] (c + 5120 tap + 10240 stage);
// finish_delta [320, 2, W, B]; x [C, W, B] with C 4096 or 17408. Under
// structural kernel-shape admission (a small test model's draft) H = 5120
// may be any multiple of 16 up to 5120 (H / 16 groups, kernel projection
// [H / 4, H]) and C any positive multiple of 32.

#include <cstdint>

#include "backend/runtime_handles.h"
#include "core/arena.h"
#include "core/tensor.h"
#include "core/weight_view.h"

namespace ops {

// kernel_projection_weight: 1280 x 5120, BF16 (Direct) or NVFP4 (BlockScale).
void dynamic_grouped_conv_prepare(const drelix::Tensor& residual, const drelix::Tensor& norm_weight,
                                  float eps, const drelix::Tensor& base_kernel,
                                  const drelix::Weight& kernel_projection_weight,
                                  const drelix::Tensor& prepared, const drelix::Tensor& finish_delta,
                                  drelix::DeviceArena& workspace, cudaStream_t stream);

std::uint64_t dynamic_grouped_conv_prepare_workspace(std::int32_t w_lo, std::int32_t w_hi, std::int32_t b_lo,
                                                     std::int32_t b_hi);

// projection_weight: 5120 x C, Q8_G32_FP16 (RowSplit) or NVFP4 (BlockScale);
// under structural shape admission (the permissive host) also BF16 (Direct),
// computed by the host reference.
void linear_dynamic_grouped_conv_add(const drelix::Tensor& x, const drelix::Weight& projection_weight,
                                     const drelix::Tensor& base_kernel, const drelix::Tensor& finish_delta,
                                     const drelix::Tensor& residual, drelix::DeviceArena& workspace,
                                     cudaStream_t stream);

std::uint64_t linear_dynamic_grouped_conv_add_workspace(std::int32_t c, std::int32_t w_lo, std::int32_t w_hi,
                                                        std::int32_t b_lo, std::int32_t b_hi);

}  // namespace ops
