#pragma once
// A row of the compressed small-T tile table (small_t_compressed_tiles.table,
// emitted into small_t_compressed_tiles.h): the block shape of one (element
// type, query heads, rows), each row one compiled partial instance. Plain
// data, read by the launch plan, the cuda launch and the tests.

#include <cstdint>

namespace ops::detail {

struct CompressedSmallTTile {
  std::uint8_t kind;  // KV element type: 2 fp8, 3 nvfp4, 4 k8v4
  std::int32_t hq, rows, warps, min_blocks_per_sm, kv_tile;
  std::uint32_t shared_bytes;  // dynamic shared memory of the partial launch
};

}  // namespace ops::detail
