#pragma once
// Layouts of the E4M3 block-scale plane of NVFP4 A4 activations (one scale per
// 16 values of a token): row-major for the A4 MMA kernels, tiles of 128 or 256
// tokens for the tensor-memory-accelerator kernels. Shared by the activation
// quantiser, its workspace sizing and the reference linear algebra. Pure
// functions, usable in host and device code.

#include <cstdint>

#include "core/numeric_codecs.h"

namespace ops {

enum class Nvfp4ScaleLayout : std::uint8_t {
  RowMajor = 0,
  Tiles128 = 1,
  Tiles256 = 2,
};

namespace detail {

// Tokens per tile (1 for the row-major layout).
DRELIX_HOST_DEVICE inline std::uint64_t nvfp4_scale_tile_tokens(Nvfp4ScaleLayout layout) {
  return layout == Nvfp4ScaleLayout::Tiles128 ? 128u : layout == Nvfp4ScaleLayout::Tiles256 ? 256u : 1u;
}

// Byte offset of the scale of (token t, block b) for G = K / 16 blocks per
// token; all arithmetic in 64 bits.
DRELIX_HOST_DEVICE inline std::uint64_t nvfp4_activation_scale_offset(std::uint64_t t, std::uint64_t b,
                                                                      std::uint64_t blocks,
                                                                      Nvfp4ScaleLayout layout) {
  if (layout == Nvfp4ScaleLayout::RowMajor) return t * blocks + b;
  const std::uint64_t r = nvfp4_scale_tile_tokens(layout);
  return ((t / r) * (blocks / 16) + b / 16) * (r * 16) + (t % r) * 16 + (b % 16);
}

}  // namespace detail
}  // namespace ops
