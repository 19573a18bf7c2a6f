#pragma once
// The launch units of ops::gdn_norm_gating_proj and their launch plans.
//
// Plans (pure host code, gdn_gating_units.cc): the fused norm-gating
// instance of the hidden-5120 problem by T, the cooperative grid budget and
// token slices of the split-K units, the token capacity of the fused small-T
// unit. A split-K plan with no slice means the device cannot hold one token
// tile of the cooperative grid: the caller runs the unsplit unit instead.
//
// Runs (device backend): the cuda backend launches the kernels of
// bf16/bf16_gdn_*.cu; the host backend computes the same results with the
// unit's rounding points (host/gdn_gating_reference.cc). Operands are
// checked by the entry; the runs trust them.

#include <cstdint>
#include <span>
#include <vector>

#include "backend/runtime_handles.h"
#include "core/tensor.h"
#include "core/weight_view.h"
#include "ops/launcher/launch_plan.h"

namespace ops::detail {

struct GdnGatingOperands {
  drelix::Tensor x, norm_weight, h, A_log, dt_bias, g, beta;
  drelix::Weight a_weight, b_weight;  // [Hv, K] row views
  float eps = 0.0f;
};

// The two admitted problems' kernel geometry.
struct GdnGatingGeometry {
  int value_heads;
  int k;
  int token_tile;
  std::uint32_t shared_bytes;  // dynamic shared memory of the MMA kernels
  int residency;               // resident blocks per multiprocessor the split-K grids assume
};
inline constexpr GdnGatingGeometry kGdnGating27{48, 5120, 128, 40960, 2};
inline constexpr GdnGatingGeometry kGdnGating35{32, 2048, 64, 24576, 4};
// Null unless (value_heads, k) is (48, 5120) or (32, 2048).
const GdnGatingGeometry* gdn_gating_geometry(int value_heads, int k);

// The fused norm-gating kernel of (48, 5120): tokens per block P and block
// threads by T (1-2: <1, 512>, 3-14: <2, 512>, 15-28: <2, 256>, 29 up: <4,
// 256>), grid (48, ceil(T / P)).
struct GdnNormGating27Launch {
  int tokens_per_block = 1;
  KernelLaunch launch;
};
GdnNormGating27Launch plan_gdn_norm_gating_27(int t);

// The gating MMA kernel for `splits` over `t` tokens: grid (ceil(t / tile),
// Hv / 16, splits), 256 threads (512 for (48, 5120) with 2 or 4 splits).
KernelLaunch plan_gdn_gating_mma(const GdnGatingGeometry& geometry, int splits, int t);

// Token tiles one cooperative launch may hold:
// floor(residency x multiprocessors / ((Hv / 16) x splits)); the fused small-T
// grid (32 splits) assumes 2 blocks per multiprocessor.
int gdn_gating_resident_tiles(const GdnGatingGeometry& geometry, int splits, int multiprocessors);

// The token variant of a gating MMA launch: 1 Full (the launch's token
// count is a multiple of the token tile), 2 Predicated. True for Full, false
// for Predicated; std::invalid_argument "BF16 GDN gating MMA requires Full or
// Predicated token variant" for any other value.
inline constexpr int kGdnGatingFullTokens = 1, kGdnGatingPredicatedTokens = 2;
bool gdn_gating_full_tokens(int token_variant);
constexpr int gdn_gating_token_variant(bool full) {
  return full ? kGdnGatingFullTokens : kGdnGatingPredicatedTokens;
}

struct GdnGatingSlice {
  int begin = 0;
  int count = 0;
  bool full = false;  // count is a multiple of the token tile
  bool operator==(const GdnGatingSlice&) const = default;
};
// The cooperative launches of a split-K unit: the whole problem when its
// tiles fit the budget (in the caller's token variant, refused as by
// gdn_gating_full_tokens), else consecutive slices of budget x tile tokens,
// each Full when its length is a multiple of the tile. Empty when not one
// tile fits (declined).
std::vector<GdnGatingSlice> plan_gdn_gating_splits(const GdnGatingGeometry& geometry, int splits, int t,
                                                   int token_variant, int multiprocessors);

// Token capacity of the fused small-T kernel: 6, 8, 12 or 16 for T up to
// each; std::invalid_argument "fused BF16 GDN norm/control requires T=1..16"
// otherwise.
int gdn_gating_norm_token_capacity(int t);

// --- Backend runs ---------------------------------------------------------
// (48, 5120), T <= 42: normalises x into h and gates from the FP32 scaled
// input in one kernel.
void run_gdn_norm_gating_27(const GdnGatingOperands& operands, cudaStream_t stream);
// Projects h (already normalised) with one K split and gates; the token
// variant is refused first as by gdn_gating_full_tokens.
void run_gdn_gating_split1(const GdnGatingOperands& operands, int token_variant, cudaStream_t stream);
// Projects h with `splits` K splits, reducing the partials at `workspace`
// (splits x T x 2 Hv FP32) inside each cooperative launch of `slices`.
void run_gdn_gating_splitk(const GdnGatingOperands& operands, int splits,
                           std::span<const GdnGatingSlice> slices, std::uint64_t workspace,
                           cudaStream_t stream);
// (32, 2048), T <= 16: one cooperative launch of 32 splits normalises x into
// h and gates from the BF16 scaled input; `workspace` holds 8320 T bytes.
void run_gdn_gating_small_t(const GdnGatingOperands& operands, std::uint64_t workspace, cudaStream_t stream);

}  // namespace ops::detail
