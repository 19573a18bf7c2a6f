#include "ops/context_kv_materialize/context_kv_materialize_plan.h"

#include <stdexcept>

namespace ops::detail {

namespace {

struct ProfileRow {
  const char* q8_kernel;
  std::uint32_t q8_features_per_block;
  std::uint32_t q8_rows_per_block;
  std::uint32_t q8_block;
  std::uint32_t q8_shared;
  const char* nvfp4_kernel;
  std::uint32_t nvfp4_features_per_block;
  std::uint32_t nvfp4_rows_per_block;
  std::uint32_t nvfp4_block;
  std::uint32_t nvfp4_shared;
};

constexpr const char* kNvfp4Small = "context_kv_mma_nvfp4_kernel<64, 32, 128, 2>";

constexpr ProfileRow kProfiles[] = {
    {"context_kv_grouped_kernel<16, 8>", 16, 16, 256, 0, kNvfp4Small, 64, 32, 256, 29184},
    {"context_kv_grouped_kernel<24, 8>", 16, 24, 256, 0, kNvfp4Small, 64, 32, 256, 29184},
    {"context_kv_mma_kernel<64, 32, 128, 2>", 64, 32, 256, 33280, kNvfp4Small, 64, 32, 256, 29184},
    {"context_kv_mma_kernel<64, 80, 128, 5>", 64, 80, 640, 45568,
     "context_kv_mma_nvfp4_kernel<64, 80, 128, 5>", 64, 80, 640, 41472},
    {"context_kv_mma_kernel<64, 96, 128, 6>", 64, 96, 768, 49664,
     "context_kv_mma_nvfp4_kernel<64, 96, 128, 6>", 64, 96, 768, 45568},
    {"context_kv_mma_kernel<128, 64, 128, 2>", 128, 64, 512, 66560,
     "context_kv_mma_nvfp4_kernel<128, 64, 128, 2>", 128, 64, 512, 58368},
    {"context_kv_mma_kernel<64, 64, 64, 2>", 64, 64, 256, 20736, "context_kv_mma_nvfp4_kernel<64, 64, 64, 2>",
     64, 64, 256, 18688},
};

}  // namespace

std::int32_t context_kv_profile(std::int32_t rows) {
  if (rows <= 16) return 0;
  if (rows <= 24) return 1;
  if (rows <= 32) return 0;
  if (rows <= 64) return 2;
  if (rows <= 80) return 3;
  if (rows <= 96) return 4;
  if (rows <= 256) return 5;
  return 6;
}

ContextKVPlan plan_context_kv_materialize(ContextKVFormat format, std::int32_t rows, std::int32_t layers) {
  if (rows < 1) throw std::logic_error("context_kv_materialize: empty row range");
  if (layers < 1 || layers > 5) throw std::logic_error("context_kv_materialize: invalid layer count");
  ContextKVPlan plan;
  plan.format = format;
  plan.rows = rows;
  plan.layers = layers;
  const auto stacked = static_cast<std::uint32_t>(layers);
  plan.profile = context_kv_profile(rows);
  const ProfileRow& p = kProfiles[plan.profile];
  const bool q8 = format == ContextKVFormat::Q8;
  const std::uint32_t features = q8 ? p.q8_features_per_block : p.nvfp4_features_per_block;
  const std::uint32_t per_block = q8 ? p.q8_rows_per_block : p.nvfp4_rows_per_block;
  plan.projection.kernel = q8 ? p.q8_kernel : p.nvfp4_kernel;
  plan.projection.block = LaunchDim{q8 ? p.q8_block : p.nvfp4_block, 1, 1};
  plan.projection.grid =
      LaunchDim{1024 / features, (static_cast<std::uint32_t>(rows) + per_block - 1) / per_block, 2 * stacked};
  plan.projection.dynamic_shared_bytes = q8 ? p.q8_shared : p.nvfp4_shared;
  plan.projection.raises_shared_limit = plan.projection.dynamic_shared_bytes > kDefaultDynamicSharedBytes;
  plan.key_post = plan.profile != 5;
  if (plan.key_post) {
    plan.post.kernel = "context_kv_key_post_kernel";
    plan.post.grid = LaunchDim{static_cast<std::uint32_t>(rows), stacked, 1};
    plan.post.block = LaunchDim{256, 1, 1};
    plan.workspace_bytes = 1024ull * 4 * static_cast<std::uint64_t>(rows) * stacked;
  }
  return plan;
}

}  // namespace ops::detail
