/*
 * Turns checked extents and a tile size into a launch plan: kernel name, grid, block and shared
 * memory come from one table row, the softmax exponent factor from the head dimension. It touches
 * no device.
 */
#include "ops/softmax_attention/dense/packed/packed_attention_plan.h"

#include <stdexcept>

namespace ops::detail {

namespace {

struct TileShape {
  std::int32_t tile;
  const char* kernel;
  std::uint32_t threads;
  std::uint32_t shared_bytes;  // Q, K and V tiles of 256-byte rows
};

// Each row keeps threads = 2 * tile and shared bytes = 3 * tile * 256, so tile 32 gives 64 and
// 24576; change the columns together.
constexpr TileShape kTileShapes[] = {
    {16, "packed_attention_flash_kernel<16, 16>", 32, 12288},
    {32, "packed_attention_flash_kernel<32, 32>", 64, 24576},
    {64, "packed_attention_flash_kernel<64, 64>", 128, 49152},
};

constexpr float kLog2e = 1.4426950f;

}  // namespace

PackedAttentionPlan plan_packed_attention(std::int32_t tokens, std::int32_t segment, std::int32_t tile,
                                          std::int32_t head_dim, std::int32_t q_heads,
                                          std::int32_t kv_heads) {
  const TileShape* shape = nullptr;
  for (const TileShape& s : kTileShapes) {
    if (s.tile == tile) shape = &s;
  }
  if (shape == nullptr) throw std::invalid_argument("packed_softmax_attention: invalid uniform tile size");
  PackedAttentionPlan plan;
  plan.tile = tile;
  plan.tokens = tokens;
  plan.segment = segment;
  plan.head_dim = head_dim;
  plan.q_heads = q_heads;
  plan.kv_heads = kv_heads;
  plan.exp2_factor = packed_attention_scale(static_cast<std::uint32_t>(head_dim)) * kLog2e;
  // Tiles are counted per segment, so none spans two segments: T = 400, S = 100 and tile 64 give 2
  // * 4 = 8 blocks along x for each query head.
  const std::int64_t tiles_per_segment = (static_cast<std::int64_t>(segment) + tile - 1) / tile;
  plan.launch.kernel = shape->kernel;
  plan.launch.grid = LaunchDim{static_cast<std::uint32_t>(tiles_per_segment * (tokens / segment)),
                               static_cast<std::uint32_t>(q_heads), 1};
  plan.launch.block = LaunchDim{shape->threads, 1, 1};
  plan.launch.dynamic_shared_bytes = shape->shared_bytes;
  // The largest table entry, 49152 bytes, just fits CUDA's default limit of 48 KiB of dynamic
  // shared memory per block.
  plan.launch.raises_shared_limit = false;
  return plan;
}

}  // namespace ops::detail
