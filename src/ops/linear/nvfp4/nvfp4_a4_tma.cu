#include <stdexcept>
#include <string>

#include "core/cuda_check.h"
#include "ops/linear/common/launch_variant.cuh"
#include "ops/linear/common/template_operands.h"
#include "ops/linear/nvfp4/nvfp4_a4_tma.h"
#include "ops/linear/nvfp4/nvfp4_a4_tma_kernel.cuh"
#include "ops/linear/nvfp4/nvfp4_a4_tma_segments.cuh"

namespace ops::detail {
namespace {

// One two-dimensional byte map; throws std::runtime_error "<what>: <driver
// text>" when the driver refuses it.
void encode_nvfp4_tma_descriptor(TensorMap& map, std::uint64_t address, std::uint64_t dim0,
                                 std::uint64_t dim1, std::uint64_t row_stride, std::uint32_t box0,
                                 std::uint32_t box1, bool swizzle_64b, const char* what,
                                 bool l2_promotion = false) {
  TiledTensorMapShape shape;
  shape.element = TensorMapElement::U8;
  shape.rank = 2;
  shape.dims[0] = dim0;
  shape.dims[1] = dim1;
  shape.strides[0] = row_stride;
  shape.box[0] = box0;
  shape.box[1] = box1;
  shape.swizzle_64b = swizzle_64b;
  shape.l2_promotion_128b = l2_promotion;
  map = TensorMap{};
  const std::string error = encode_tiled_tensor_map(map, reinterpret_cast<const void*>(address), shape);
  if (!error.empty()) throw std::runtime_error(std::string(what) + ": " + error);
}

template <int P, int S, int E, typename Output, int StaticK = 0, int L2Promotion = 0>
void launch_slices(const Nvfp4TmaPlan& plan, const Nvfp4A4TmaDescriptors& maps, const Nvfp4A4Operands& o,
                   const Output& output, cudaStream_t stream) {
  static_assert(Nvfp4TmaLayout<P, S, E>::kUsed <= (P == 128 ? 75904 : E == kNvfp4TmaSwiGlu ? 88192 : 85120));
  if (StaticK != 0 && (o.k != StaticK || plan.static_k != StaticK || plan.l2_promotion != (L2Promotion != 0)))
    throw std::logic_error("nvfp4 TMA: the plan does not match the instance");
  for_each_token_slice(o.tokens, P, [&](std::int64_t offset, std::int64_t count) {
    launch_template_variant<nvfp4_a4_tma_kernel<P, S, E, Output, StaticK, L2Promotion>>(
        "nvfp4_a4_tma_kernel", plan_nvfp4_tma_slice(plan, o.rows, count), stream, maps, o.alpha, output,
        static_cast<int>(offset + count), o.rows, o.k, static_cast<int>(offset));
  });
}

// The four maps of the plan's tiles.
Nvfp4A4TmaDescriptors encode_maps(const Nvfp4TmaPlan& plan, const Nvfp4A4Operands& o) {
  const std::uint64_t k = static_cast<std::uint64_t>(o.k), n = static_cast<std::uint64_t>(o.rows);
  const std::uint64_t t = static_cast<std::uint64_t>(o.tokens),
                      p = static_cast<std::uint64_t>(plan.token_tile);
  Nvfp4A4TmaDescriptors maps{};
  encode_nvfp4_tma_descriptor(maps.maps[0], o.activation_codes, k / 2, t, k / 2, 64, plan.token_tile, true,
                              "encode activation codes TMA");
  const bool swiglu = plan.epilogue == Nvfp4Epilogue::SwiGlu;
  encode_nvfp4_tma_descriptor(maps.maps[1], o.weight_codes, k / 2, n, k / 2, 64, swiglu ? 64 : 128, true,
                              "encode weight codes TMA", plan.l2_promotion);
  encode_nvfp4_tma_descriptor(maps.maps[2], o.activation_scales, p, (t + p - 1) / p * (k / 256) * 16, p,
                              plan.token_tile, 16, false, "encode activation scales TMA");
  encode_nvfp4_tma_descriptor(maps.maps[3], o.weight_scales, 16, n * k / 256, 16, 16, 64, false,
                              "encode weight scales TMA");
  return maps;
}

// The identity kernels over a segmented output (every parent row tile in
// one plane); the 128-token kernel only where the parent's route has it.
template <bool kTiles128, typename Output>
void run_segments(const Nvfp4TmaPlan& plan, const Nvfp4A4Operands& o, const Output& output,
                  cudaStream_t stream) {
  if (plan.epilogue != Nvfp4Epilogue::Identity || o.rows != kLinearOutputFixedRows<Output> ||
      (!kTiles128 && plan.token_tile == 128))
    throw std::logic_error("nvfp4 TMA planes: the plan does not match the planes");
  const Nvfp4A4TmaDescriptors maps = encode_maps(plan, o);
  if constexpr (kTiles128) {
    if (plan.token_tile == 128)
      return launch_slices<128, 4, kNvfp4TmaIdentity>(plan, maps, o, output, stream);
  }
  launch_slices<256, 3, kNvfp4TmaIdentity>(plan, maps, o, output, stream);
}

// The linear layer's identity instances: per token tile one for each
// static K and weight-code L2 promotion of the geometries (5120 with and
// without the promotion, 6144, 17408).
template <int P, int S>
void launch_identity(const Nvfp4TmaPlan& plan, const Nvfp4A4TmaDescriptors& maps, const Nvfp4A4Operands& o,
                     const LinearBf16Output& output, cudaStream_t stream) {
  using O = LinearBf16Output;
  switch (plan.static_k) {
    case 5120:
      if (plan.l2_promotion)
        return launch_slices<P, S, kNvfp4TmaIdentity, O, 5120, 2>(plan, maps, o, output, stream);
      return launch_slices<P, S, kNvfp4TmaIdentity, O, 5120, 0>(plan, maps, o, output, stream);
    case 6144:
      return launch_slices<P, S, kNvfp4TmaIdentity, O, 6144, 0>(plan, maps, o, output, stream);
    case 17408:
      return launch_slices<P, S, kNvfp4TmaIdentity, O, 17408, 0>(plan, maps, o, output, stream);
    default:
      throw std::logic_error("nvfp4 TMA: no instance for the plan's K");
  }
}

}  // namespace

void run_nvfp4_tma(const Nvfp4TmaPlan& plan, const Nvfp4A4Operands& o, std::uint64_t out,
                   const drelix::Weight&, cudaStream_t stream) {
  const Nvfp4A4TmaDescriptors maps = encode_maps(plan, o);
  const bool swiglu = plan.epilogue == Nvfp4Epilogue::SwiGlu;
  const LinearBf16Output output{out, swiglu ? o.rows / 2 : o.rows};
  if (plan.token_tile == 128) {
    launch_identity<128, 4>(plan, maps, o, output, stream);
  } else if (plan.epilogue == Nvfp4Epilogue::ResidualAdd) {
    launch_slices<256, 3, kNvfp4TmaResidual>(plan, maps, o, output, stream);
  } else if (swiglu) {
    launch_slices<256, 3, kNvfp4TmaSwiGlu>(plan, maps, o, output, stream);
  } else {
    launch_identity<256, 3>(plan, maps, o, output, stream);
  }
}

void run_nvfp4_tma_segments(const Nvfp4TmaPlan& plan, const Nvfp4A4Operands& o,
                            const Nvfp4AttentionPlanesOutput& output, cudaStream_t stream) {
  run_segments<true>(plan, o, output, stream);
}

void run_nvfp4_tma_segments(const Nvfp4TmaPlan& plan, const Nvfp4A4Operands& o,
                            const Nvfp4GdnPlanesOutput& output, cudaStream_t stream) {
  // The GDN input's tiled scales are 256-token tiles only.
  run_segments<false>(plan, o, output, stream);
}

}  // namespace ops::detail
