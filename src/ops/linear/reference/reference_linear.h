#pragma once
// The reference linear algebra of the host backend: out[N, T] = W[N, K] x[K, T]
// for a resident `Weight` of any linear format, with the rounding points of the
// GPU kernel family the caller names, and the finishing rules of the linear
// outputs (FP32 sum, optional residual add, one rounding to BF16). It computes
// every linear-type operation of the host backend and is the oracle of the
// kernels' tests.
//
// Threads: `linear` runs on the calling thread and on a process-wide set of
// helper threads (output rows are split between them) and returns when the
// result is written. It keeps no state between calls and is safe to call from
// several threads at once.

#include <cstdint>

#include "core/weight_view.h"
#include "ops/linear/nvfp4/nvfp4_scale_layout.h"

namespace ops::reference {

// Where a kernel family rounds. Q6 kernels follow the Q5 family's choices.
enum class LinearArithmetic : std::uint8_t {
  // GEMV and SIMT kernels: FP32 weight (scale x code, for NVFP4
  // code x (scale x 1/divisor)), one FMA chain per output in K order. FP8
  // keeps the exact codes and multiplies the row scale after the sum, fused
  // with a residual as the GEMV does.
  Fp32WeightChain = 0,
  // Sliced-K kernels of the integer formats: exact integer codes summed per
  // scale group in FP32, then total = fma(group sum, group scale, total).
  IntegerGroupFold = 1,
  // Tensor-core kernels of the integer, BF16 and NVFP4 formats: the scaled
  // weight (NVFP4: code x block scale) rounded to BF16, FP32 sums; NVFP4
  // multiplies 1/divisor after the sum.
  Bf16Weight = 2,
  // Tensor-core FP8 A16 kernels: exact E4M3 codes, row scale after the sum,
  // then the residual added separately.
  ExactCast = 3,
  // FP8 A8: E4M3 activation codes with an FP32 scale per token; the sum is
  // multiplied by the token scale, then by the row scale.
  A8Activations = 4,
  // NVFP4 A4: E2M1 activation codes with E4M3 scales per 16 values; the sum
  // is multiplied by alpha = 1 / (activation divisor x weight divisor). With
  // row-major scales (MMA kernels) a residual is fused into that multiply;
  // with tiled scales (TMA kernel) it is added after it.
  A4Activations = 5,
  // Row-warp kernels of the Q4 and Q5 formats whose lanes fix the order of
  // their sums (`LinearProblem::lanes`): FP32 weights scale x code, as in the
  // weight chain, summed lane by lane.
  WarpLanes = 6,
};

// The order in which a row-warp kernel of the Q4 and Q5 formats sums
// (WarpLanes). Pairs (the one-token GEMVs): the row's groups of 64 split into
// `warps` equal consecutive ranges, one per warp; lane l of a warp chains
// elements 64g + 2l and 64g + 2l + 1 of each of its groups g in order, one
// FMA each. StagedWords (the Q5 staged SIMT, one warp per row): the staged
// groups (every group when K is a multiple of 1024, else 2 floor(K / 128)
// when K is a multiple of 8, else none) in stages of 16; lane l chains words
// l, l + 32, l + 64, l + 96 of each stage (eight consecutive elements each,
// in element order), then the pairs of every later group as in Pairs,
// skipping elements at or beyond K. DirectWords (the Q5 direct SIMT,
// `warps` 2 or 4 per row): steps of 1024 elements; warp w takes the
// 128 / warps consecutive eight-element words from 128 / warps x w on in
// chunks of 32, lane l word l of each chunk, each word in element order;
// words past K (a multiple of 8) are skipped. Each warp's 32 lane sums meet by the
// shuffle-down butterfly (offsets 16, 8, 4, 2, 1: lane l adds lane l +
// offset); the sums of several warps are added in warp order starting from 0,
// one warp's sum is the row's.
enum class WarpLaneForm : std::uint8_t { Pairs, StagedWords, DirectWords };
struct WarpLaneOrder {
  WarpLaneForm form = WarpLaneForm::Pairs;
  std::int32_t warps = 1;
};

// True when kernels of this family exist for the format.
bool admits_arithmetic(drelix::QType qtype, LinearArithmetic arithmetic) noexcept;

// The GEMV/SIMT arithmetic, which computes a format until a route picks
// another.
inline LinearArithmetic gemv_arithmetic(drelix::QType) noexcept { return LinearArithmetic::Fp32WeightChain; }

struct LinearProblem {
  const drelix::Weight* weight = nullptr;
  // BF16 activations, token t's K values at element t*K (every arithmetic but
  // the A8/A4 ones).
  const std::uint16_t* x = nullptr;
  std::int64_t tokens = 0;
  // BF16 output: element (row r, token t) at t * out_token_stride + r.
  std::uint16_t* out = nullptr;
  std::int64_t out_token_stride = 0;
  // Optional FP32 output, addressed like `out`: when set, the finished value
  // is stored here unrounded and `out` is not written (fused epilogues that
  // combine several sums before their own rounding).
  float* out_f32 = nullptr;
  // Optional BF16 residual added before the one rounding, addressed like the
  // output; it may be the output itself.
  const std::uint16_t* residual = nullptr;
  std::int64_t residual_token_stride = 0;
  LinearArithmetic arithmetic = LinearArithmetic::Fp32WeightChain;
  // WarpLanes only: the kernel's lane order. Pairs requires K to be a whole
  // number of groups per warp, DirectWords a multiple of 8.
  WarpLaneOrder lanes{};
  // Quantised activations. A8: T*K E4M3 codes (token-major) and T FP32 scales.
  // A4: T*K/2 bytes of packed E2M1 codes (low nibble first) and E4M3 scales
  // per 16 values in `a4_scale_layout`.
  const std::uint8_t* activation_codes = nullptr;
  const void* activation_scales = nullptr;
  Nvfp4ScaleLayout a4_scale_layout = Nvfp4ScaleLayout::RowMajor;
};

// Computes the problem and returns when the output is written. Throws
// std::invalid_argument for an arithmetic the format does not admit or a
// missing operand.
void linear(const LinearProblem& problem);

// SwiGLU over a weight of 2F rows (gate rows [0, F), up rows [F, 2F)): the
// unrounded products of every row in the problem's arithmetic, then
// out[t * out_token_stride + f] = bf16(silu(gate f) x up f), one rounding.
// Throws like `linear`, and std::invalid_argument when `out_f32` or a
// residual is set or the row count is odd.
void linear_swiglu(const LinearProblem& problem);

}  // namespace ops::reference
