// Launch plans of the gating units (see gdn_gating_units.h).
#include "ops/gdn_gating_proj/gdn_gating_units.h"

#include <algorithm>
#include <stdexcept>

namespace ops::detail {

const GdnGatingGeometry* gdn_gating_geometry(int value_heads, int k) {
  if (value_heads == kGdnGating27.value_heads && k == kGdnGating27.k) return &kGdnGating27;
  if (value_heads == kGdnGating35.value_heads && k == kGdnGating35.k) return &kGdnGating35;
  return nullptr;
}

GdnNormGating27Launch plan_gdn_norm_gating_27(int t) {
  struct Row {
    int last_t, tokens, threads;
    const char* kernel;
  };
  static constexpr Row kRows[] = {{2, 1, 512, "gdn_norm_gating_27_simt<1,512>"},
                                  {14, 2, 512, "gdn_norm_gating_27_simt<2,512>"},
                                  {28, 2, 256, "gdn_norm_gating_27_simt<2,256>"},
                                  {42, 4, 256, "gdn_norm_gating_27_simt<4,256>"}};
  if (t < 1 || t > 42) throw std::invalid_argument("fused BF16 GDN norm-gating requires T=1..42");
  const Row& row =
      *std::find_if(std::begin(kRows), std::end(kRows), [t](const Row& r) { return t <= r.last_t; });
  GdnNormGating27Launch plan;
  plan.tokens_per_block = row.tokens;
  plan.launch.kernel = row.kernel;
  plan.launch.grid = {48, static_cast<std::uint32_t>((t + row.tokens - 1) / row.tokens), 1};
  plan.launch.block = {static_cast<std::uint32_t>(row.threads), 1, 1};
  return plan;
}

KernelLaunch plan_gdn_gating_mma(const GdnGatingGeometry& geometry, int splits, int t) {
  KernelLaunch launch;
  launch.kernel = "bf16_gdn_gating_proj_gemm_mma_kernel";
  launch.grid = {static_cast<std::uint32_t>((t + geometry.token_tile - 1) / geometry.token_tile),
                 static_cast<std::uint32_t>(geometry.value_heads / 16), static_cast<std::uint32_t>(splits)};
  const bool wide = &geometry == &kGdnGating27 && (splits == 2 || splits == 4);
  launch.block = {wide ? 512u : 256u, 1, 1};
  launch.dynamic_shared_bytes = geometry.shared_bytes;
  launch.raises_shared_limit = true;
  return launch;
}

int gdn_gating_resident_tiles(const GdnGatingGeometry& geometry, int splits, int multiprocessors) {
  const int residency = splits == 32 ? 2 : geometry.residency;
  const std::int64_t per_tile = static_cast<std::int64_t>(geometry.value_heads / 16) * splits;
  return static_cast<int>(static_cast<std::int64_t>(residency) * std::max(multiprocessors, 0) / per_tile);
}

bool gdn_gating_full_tokens(int token_variant) {
  if (token_variant != kGdnGatingFullTokens && token_variant != kGdnGatingPredicatedTokens) {
    throw std::invalid_argument("BF16 GDN gating MMA requires Full or Predicated token variant");
  }
  return token_variant == kGdnGatingFullTokens;
}

std::vector<GdnGatingSlice> plan_gdn_gating_splits(const GdnGatingGeometry& geometry, int splits, int t,
                                                   int token_variant, int multiprocessors) {
  const int budget = gdn_gating_resident_tiles(geometry, splits, multiprocessors);
  if (budget < 1) return {};
  const int tile = geometry.token_tile;
  const std::int64_t tiles = (static_cast<std::int64_t>(t) + tile - 1) / tile;
  if (tiles <= budget) return {GdnGatingSlice{0, t, gdn_gating_full_tokens(token_variant)}};
  std::vector<GdnGatingSlice> slices;
  const std::int64_t step = static_cast<std::int64_t>(budget) * tile;
  for (std::int64_t begin = 0; begin < t; begin += step) {
    const int count = static_cast<int>(std::min<std::int64_t>(step, t - begin));
    slices.push_back({static_cast<int>(begin), count, count % tile == 0});
  }
  return slices;
}

int gdn_gating_norm_token_capacity(int t) {
  for (const int capacity : {6, 8, 12, 16}) {
    if (t >= 1 && t <= capacity) return capacity;
  }
  throw std::invalid_argument("fused BF16 GDN norm/control requires T=1..16");
}

}  // namespace ops::detail
