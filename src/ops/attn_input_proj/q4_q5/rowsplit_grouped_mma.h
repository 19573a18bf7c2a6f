#pragma once
// The grouped row-split MMA of the paired Q4/Q5 projections: one launch
// multiplies the same BF16 activation tile by up to four row views ("jobs")
// of Q4 and Q5 parents, each written to its own output plane. Blocks along
// grid.x walk the jobs in order (ceil(rows / row tile) blocks each), grid.y
// the token tiles. The tile configurations are data; the jobs are built on
// the host from a parent and a row range. Pure host code here; the launch
// is provided by the cuda units.

#include <array>
#include <cstdint>

#include "backend/runtime_handles.h"
#include "core/tensor.h"
#include "core/weight_view.h"

namespace ops::detail {

// One row view of a parent: plane addresses of its first row, the output
// plane, the view's rows, the output's column stride (elements) and the row
// offset added to every store, and whether the parent is Q5. A zero job
// (rows 0) fills an empty slot.
struct RowSplitGroupedMmaJob {
  std::uint64_t codes = 0;
  std::uint64_t high = 0;
  std::uint64_t scales = 0;
  std::uint64_t out = 0;
  std::int32_t rows = 0;
  std::int32_t out_stride = 0;
  std::int32_t out_row_offset = 0;
  std::uint8_t q5 = 0;
};

struct RowSplitGroupedMmaJobs {
  RowSplitGroupedMmaJob job[4];
};

// How jobs decode: by their Q5 flag, all as Q4, all as Q5.
enum class RowSplitGroupedMmaCodec : std::int32_t { ByJob = 0, Q4 = 1, Q5 = 2 };

// Tile configuration: rows and tokens per block, warp tile (rows, tokens),
// pipeline stages, minimum resident blocks. The K step is one quantisation
// group (64). Each tile compiles a guarded kernel variant and, when some
// band can give it whole token tiles (`full_variant`), a full-token one.
struct RowSplitGroupedMmaConfig {
  std::int32_t row_tile, token_tile, warp_rows, warp_tokens, stages, min_blocks;
  bool full_variant;
  constexpr std::int32_t threads() const { return 32 * (row_tile / warp_rows) * (token_tile / warp_tokens); }
};

enum class RowSplitGroupedTile : std::uint8_t { T32, T64S3, T128, T64W32, T64S4, T128B1 };
inline constexpr RowSplitGroupedMmaConfig kRowSplitGroupedConfigs[] = {
    {32, 32, 16, 16, 2, 1, true},   // T32
    {32, 64, 16, 16, 3, 3, true},   // T64S3
    {64, 128, 64, 16, 2, 2, true},  // T128
    {32, 64, 32, 16, 3, 2, false},  // T64W32: its band (65 to 104 tokens) holds no whole 64-token tile
    {32, 64, 16, 16, 4, 1, true},   // T64S4
    {64, 128, 64, 16, 2, 1, true},  // T128B1: T128 held to one resident block
};
constexpr const RowSplitGroupedMmaConfig& rowsplit_grouped_config(RowSplitGroupedTile tile) {
  return kRowSplitGroupedConfigs[static_cast<int>(tile)];
}

// The job of parent rows [first_row, first_row + rows) written to `out`
// (column stride out.nb[1] / 2) at `row_offset`. Requires a checked Q4 or
// Q5 row-split parent holding those rows.
RowSplitGroupedMmaJob rowsplit_grouped_job(const drelix::Weight& parent, std::int32_t first_row,
                                           std::int32_t rows, const drelix::Tensor& out,
                                           std::int32_t row_offset = 0);

// Blocks along grid.x for the jobs under `tile`.
std::int64_t rowsplit_grouped_row_blocks(const RowSplitGroupedMmaJobs& jobs, RowSplitGroupedTile tile);

// One launch over `x` [K, T] (T at most 65535 token tiles; K a multiple of
// 64, equal to the parents' padded K). `full`: T is a whole number of token
// tiles. Provided by the cuda units.
void launch_rowsplit_grouped_mma(RowSplitGroupedTile tile, const RowSplitGroupedMmaJobs& jobs,
                                 const drelix::Tensor& x, RowSplitGroupedMmaCodec codec, bool full,
                                 cudaStream_t stream);

}  // namespace ops::detail
