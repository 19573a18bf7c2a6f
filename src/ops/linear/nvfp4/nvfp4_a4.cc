/*
 * Prepares the quantisation of activations to NVFP4 codes and describes the result to the product
 * that consumes it. nvfp4_a4_quantize validates the planes and K, has the plan function compute
 * the launch grid, and passes both to the device backend. nvfp4_a4_operands then packs plane
 * addresses, sizes and alpha into one record. It must be given the layout and token count used for
 * quantising, since it checks neither.
 */
#include "ops/linear/nvfp4/nvfp4_a4.h"

#include <stdexcept>

#include "core/shape_admission.h"

namespace ops::detail {

Nvfp4A4QuantizePlan plan_nvfp4_a4_quantize(std::int64_t k, std::int64_t tokens, Nvfp4ScaleLayout layout,
                                           float activation_divisor) {
  Nvfp4A4QuantizePlan plan;
  plan.k = k;
  plan.tokens = tokens;
  const auto tile = static_cast<std::int64_t>(nvfp4_scale_tile_tokens(layout));
  // With 256-token tiles, 300 tokens are padded to 512. The grid is sized from this count, so it
  // also covers the padding tokens.
  plan.padded_tokens = (tokens + tile - 1) / tile * tile;
  plan.layout = layout;
  plan.activation_divisor = activation_divisor;
  // For 512 padded tokens and K = 5120 this is 512 x 320 = 163840 threads, or 640 blocks of 256.
  const std::int64_t threads = plan.padded_tokens * (k / 16);
  const std::int64_t blocks = (threads + 255) / 256;
  // Compared in 64 bits, before the cast to 32 bits below could cut off a large count.
  if (blocks > static_cast<std::int64_t>(kMaxGridX)) {
    throw std::invalid_argument("nvfp4 A4 quantize: token count exceeds the launch grid");
  }
  plan.launch.kernel = "nvfp4_a4_quantize_kernel";
  plan.launch.grid = LaunchDim{static_cast<std::uint32_t>(blocks), 1, 1};
  plan.launch.block = LaunchDim{256, 1, 1};
  return plan;
}

void nvfp4_a4_quantize(const drelix::Tensor& x, const drelix::Weight& weight, Nvfp4A4Workspace workspace,
                       Nvfp4ScaleLayout layout, cudaStream_t stream) {
  if (workspace.codes == nullptr || workspace.scales == nullptr) {
    throw std::invalid_argument("nvfp4 A4 requires caller workspace");
  }
  const std::int64_t t = x.ne[1];
  const std::int64_t k = weight.k;
  // Row-major scales are not padded to tiles and skip this test. For 300 tokens in 128-token tiles
  // at K = 5120 a plane needs 384 x 320 = 122880 bytes.
  if (layout != Nvfp4ScaleLayout::RowMajor) {
    const auto tile = static_cast<std::int64_t>(nvfp4_scale_tile_tokens(layout));
    // 64-bit: T and K are 32-bit, so the product cannot wrap.
    const auto needed =
        static_cast<std::uint64_t>((t + tile - 1) / tile * tile) * static_cast<std::uint64_t>(k / 16);
    if (workspace.scale_bytes < needed) {
      throw std::invalid_argument("nvfp4 A4 tiled scales need a plane allocated over whole token tiles");
    }
  }
  // Being in this list is only an input to admits_kernel_shape, which has the final word on the
  // width; the divisibility rule below applies either way.
  const bool compiled = k == 5120 || k == 6144 || k == 17408;
  // Tiles hold 16 scales (256 values) of a token per row: a tiled plane needs
  // whole groups of 256, or the tiles of consecutive token tiles overlap.
  const std::int64_t k_unit = layout == Nvfp4ScaleLayout::RowMajor ? 16 : 256;
  if (!drelix::admits_kernel_shape(compiled) || k < k_unit || k % k_unit != 0) {
    throw std::invalid_argument("nvfp4 A4 quantize: unsupported K");
  }
  run_nvfp4_a4_quantize(plan_nvfp4_a4_quantize(k, t, layout, weight.activation_divisor), x, workspace,
                        stream);
}

Nvfp4A4Operands nvfp4_a4_operands(const Nvfp4A4Workspace& planes, const drelix::Weight& weight,
                                  std::int32_t t, Nvfp4ScaleLayout layout) {
  // The initialisers are matched by position, so swapping two addresses would still compile.
  return Nvfp4A4Operands{reinterpret_cast<std::uint64_t>(planes.codes),
                         reinterpret_cast<std::uint64_t>(planes.scales),
                         weight.qdata,
                         weight.scales,
                         weight.rows,
                         weight.k,
                         t,
                         1.0f / (weight.activation_divisor * weight.weight_divisor),
                         static_cast<std::uint8_t>(layout)};
}

}  // namespace ops::detail
