#include "ops/launcher/vision_pos_embed.h"

#include <algorithm>

#include "ops/launcher/entry_checks.h"
#include "ops/launcher/vision_pos_embed_plan.h"

namespace ops {

namespace detail {

VisionPosEmbedPlan plan_vision_pos_embed_add(std::int64_t d, std::int64_t rows, std::int64_t patches,
                                             bool aligned4) {
  VisionPosEmbedPlan plan;
  plan.d = d;
  plan.rows = rows;
  plan.patches = patches;
  if (d == 1152 && aligned4 && patches > 1023) {
    plan.route = VisionPosEmbedRoute::D1152Block;
    plan.launch.kernel = "vision_pos_embed_add_d1152_kernel<128>";
    plan.launch.grid.x = capped_blocks(patches, 1, kMaxGridX);
    plan.launch.block.x = 128;
  } else if (d == 1152 && aligned4) {
    plan.route = VisionPosEmbedRoute::D1152Warp;
    plan.launch.kernel = "vision_pos_embed_add_d1152_warp_kernel";
    plan.warps_per_patch =
        static_cast<std::int32_t>(std::clamp<std::int64_t>((4096 + patches - 1) / patches, 1, 18));
    plan.launch.grid.x = static_cast<std::uint32_t>(patches * plan.warps_per_patch);
    plan.launch.block.x = 32;
  } else {
    plan.route = VisionPosEmbedRoute::Generic;
    plan.launch.kernel = "vision_pos_embed_add_kernel";
    plan.launch.grid.x = capped_blocks(d * patches, 128, kMaxGridX);
    plan.launch.block.x = 128;
  }
  return plan;
}

}  // namespace detail

void vision_pos_embed_add(const drelix::Tensor& table, const drelix::Tensor& indices,
                          const drelix::Tensor& weights, const drelix::Tensor& x, cudaStream_t stream) {
  using drelix::DType;
  detail::require(table.dtype == DType::BF16 && x.dtype == DType::BF16 && indices.dtype == DType::I32 &&
                      weights.dtype == DType::FP32,
                  "vision_pos_embed_add: table/x must be BF16, indices I32, weights FP32");
  const std::int64_t d = x.ne[0];
  const std::int64_t p = x.ne[1];
  const std::int64_t r = table.ne[1];
  const auto controls = [p](const drelix::Tensor& t) {
    return t.ne[0] == 4 && t.ne[1] == p && t.ne[2] == 1 && t.ne[3] == 1;
  };
  detail::require(table.ne[2] == 1 && table.ne[3] == 1 && x.ne[2] == 1 && x.ne[3] == 1 && controls(indices) &&
                      controls(weights) && table.ne[0] == d,
                  "vision_pos_embed_add: expected table [D,R], controls [4,P], x [D,P]");
  detail::require(d >= 0 && p >= 0 && r >= 1, "vision_pos_embed_add: invalid dimensions");
  if (d == 0 || p == 0) return;
  detail::require(
      table.is_contiguous() && indices.is_contiguous() && weights.is_contiguous() && x.is_contiguous(),
      "vision_pos_embed_add: tensors must be contiguous");
  detail::require(table.data != 0 && indices.data != 0 && weights.data != 0 && x.data != 0,
                  "vision_pos_embed_add: tensor data must be non-null");
  const bool aligned4 = table.data % 4 == 0 && x.data % 4 == 0;
  detail::run_vision_pos_embed_add(detail::plan_vision_pos_embed_add(d, r, p, aligned4), table, indices,
                                   weights, x, stream);
}

}  // namespace ops
