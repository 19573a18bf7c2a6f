#pragma once
// Routes of the DFlash2 NVFP4 shapes (5120 x 25600, 6144 x 5120, 5120 x
// 4096, 1280 x 5120, 256 x 5120): A16 only, no workspace. A call is cut
// into pieces of at most 32 tokens, in increasing token order on the one
// stream; each piece runs the chunk launch of its size, an instance of
// `kNvfp4Instances` compiled for the shape's K: the GEMV for one token, a
// SIMT instance per size from 2 to 32, the 4-token capacity instance for 3
// and the 32-token capacity instance (two blocks per row group) for 29 to
// 31. Pure tables; the route functions are declared in nvfp4_linear.h.

#include <array>
#include <cstdint>
#include <span>

namespace ops::detail {

inline constexpr std::int32_t kNvfp4Dflash2PieceTokens = 32;

// Chunk launches by piece size: the fixed launches and the shape's table
// of 24 launches for piece sizes 5 to 28.
struct Nvfp4Dflash2ChunkTable {
  std::int32_t static_k = 0;
  std::uint16_t one = 0, two = 0, three_to_four = 0, twenty_nine_to_31 = 0, thirty_two = 0;
  std::array<std::uint16_t, 24> by_size{};  // index: piece size - 5
};

struct Nvfp4Dflash2Shape {
  std::int32_t n = 0;
  std::int32_t k = 0;
  Nvfp4Dflash2ChunkTable chunks;
};

// The five shapes, in the order of the shape table.
std::span<const Nvfp4Dflash2Shape> nvfp4_dflash2_shapes();

// The DFlash2 shape N x K; throws std::logic_error for another shape.
const Nvfp4Dflash2Shape& nvfp4_dflash2_shape(std::int32_t n, std::int32_t k);

// The instance a piece of `count` tokens runs. Throws std::logic_error
// "nvfp4 DFlash2 A16 chunk exceeds shape capacity" above 32 tokens (and for
// fewer than one).
std::uint16_t nvfp4_dflash2_chunk(const Nvfp4Dflash2ChunkTable& table, std::int32_t count);

// Calls fn(offset, count) for the pieces of T tokens, in increasing offset.
template <typename Fn>
void for_each_nvfp4_dflash2_piece(std::int64_t tokens, Fn&& fn) {
  for (std::int64_t offset = 0; offset < tokens; offset += kNvfp4Dflash2PieceTokens) {
    const std::int64_t rest = tokens - offset;
    fn(offset, static_cast<std::int32_t>(rest < kNvfp4Dflash2PieceTokens ? rest : kNvfp4Dflash2PieceTokens));
  }
}

}  // namespace ops::detail
