// The planner of ops::gdn_norm_gating_proj: the two admitted geometries with
// their covering split bands as constant tables, and the workspace sizer.
#include <algorithm>
#include <limits>
#include <span>
#include <stdexcept>

#include "core/shape_admission.h"
#include "ops/gdn_gating_proj/gdn_norm_gating_proj.h"

namespace ops::detail {
namespace {

struct SplitBand {
  int first_t;
  int last_t;
  int splits;
};

constexpr int kOpen = std::numeric_limits<int>::max();
constexpr SplitBand kBands27[] = {{43, 1024, 8}, {1025, 2048, 4}, {2049, 4096, 2}, {4097, kOpen, 1}};
constexpr SplitBand kBands35[] = {
    {1, 127, 16}, {128, 1024, 8}, {1025, 2048, 4}, {2049, 4096, 2}, {4097, kOpen, 1}};

struct Geometry {
  int value_heads;
  int k;
  int token_tile;
  int fused_last_t;  // fused norm-gating (27) or fused-norm split-K (35) up to this T
  std::span<const SplitBand> bands;
};

constexpr Geometry k27{48, 5120, 128, 42, kBands27};
constexpr Geometry k35{32, 2048, 64, 16, kBands35};

const Geometry* geometry_of(int value_heads, int k) {
  if (value_heads == k27.value_heads && k == k27.k) return &k27;
  if (value_heads == k35.value_heads && k == k35.k) return &k35;
  return nullptr;
}

void admit(int value_heads, int k, int t) {
  const bool structural = drelix::admits_kernel_shape(false) && value_heads > 0 && k > 0;
  if (t < 1 || (geometry_of(value_heads, k) == nullptr && !structural)) {
    throw std::invalid_argument("BF16 GDN gating: exact problem or column count is not admitted");
  }
}

// S x T x 2 Hv FP32 partials.
std::uint64_t partial_bytes(int splits, int t, int value_heads) {
  if (splits <= 1) return 0;
  const std::uint64_t max = std::numeric_limits<std::size_t>::max();
  const std::uint64_t per_split = static_cast<std::uint64_t>(t) * 2 * static_cast<std::uint64_t>(value_heads);
  if (per_split > max / static_cast<std::uint64_t>(splits))
    throw std::overflow_error("BF16 GDN gating workspace element count overflows size_t");
  const std::uint64_t elements = per_split * static_cast<std::uint64_t>(splits);
  if (elements > max / 4) throw std::overflow_error("BF16 GDN gating workspace byte count overflows size_t");
  return elements * 4;
}

const SplitBand& covering(const Geometry& g, int t) {
  for (const SplitBand& band : g.bands) {
    if (band.first_t <= t && t <= band.last_t) return band;
  }
  throw std::logic_error("BF16 GDN gating: admitted problem has no covering route");
}

}  // namespace

GdnGatingPlan plan_gdn_gating(int value_heads, int k, int t) {
  admit(value_heads, k, t);
  GdnGatingPlan plan;
  const Geometry* g = geometry_of(value_heads, k);
  if (g == nullptr) return plan;  // structurally admitted: norm, then the unsplit projection
  plan.full_tiles = t % g->token_tile == 0;
  if (t <= g->fused_last_t) {
    if (g == &k27) {
      plan.kind = GdnGatingPlanKind::FusedNormGating;
      return plan;
    }
    plan.kind = GdnGatingPlanKind::FusedNormSplitK;
    plan.splits = 32;
    plan.schedule_bytes = partial_bytes(32, t, value_heads);
    plan.total_bytes = plan.schedule_bytes + 32ull * 4 * static_cast<std::uint64_t>(t);
    return plan;
  }
  const SplitBand& band = covering(*g, t);
  if (band.splits == 16 && g != &k35) {
    throw std::invalid_argument("BF16 GDN gating: candidate is not legal for exact problem");
  }
  plan.kind = GdnGatingPlanKind::NormThenProject;
  plan.splits = band.splits;
  plan.schedule_bytes = partial_bytes(band.splits, t, value_heads);
  plan.total_bytes = plan.schedule_bytes;
  return plan;
}

}  // namespace ops::detail

namespace ops {

std::uint64_t gdn_gating_workspace(int value_heads, int k, int lo, int hi) {
  if (lo < 1 || hi < lo) throw std::invalid_argument("BF16 GDN gating: invalid column interval");
  detail::plan_gdn_gating(value_heads, k, lo);
  detail::plan_gdn_gating(value_heads, k, hi);
  const detail::Geometry* g = detail::geometry_of(value_heads, k);
  if (g == nullptr) return 0;
  const int from = g == &detail::k27 ? std::max(lo, 43) : lo;
  std::uint64_t base = 0;
  if (g != &detail::k27 || hi > 42) {
    for (const detail::SplitBand& band : g->bands) {
      if (band.last_t < from || band.first_t > hi) continue;
      base = std::max(base, detail::partial_bytes(band.splits, std::min(hi, band.last_t), value_heads));
    }
  }
  if (g == &detail::k35 && lo <= 16) base = std::max<std::uint64_t>(base, 8320ull * std::min(hi, 16));
  return base;
}

}  // namespace ops
