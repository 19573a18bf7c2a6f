// Cuda unit of the grouped row-split MMA: per tile configuration a guarded
// kernel instance and, where the tile's table row has one, a full-token
// instance (the codec is a run-time argument).
#include <cuda_runtime.h>

#include <stdexcept>

#include "core/cuda_check.h"
#include "ops/attn_input_proj/q4_q5/rowsplit_grouped_mma.cuh"
#include "ops/launcher/cuda_launch.cuh"

namespace ops::detail {
namespace {

template <RowSplitGroupedTile Tile>
void launch_tile(const RowSplitGroupedMmaJobs& jobs, const drelix::Tensor& x, int codec, bool full,
                 cudaStream_t stream) {
  constexpr RowSplitGroupedMmaConfig C = rowsplit_grouped_config(Tile);
  using Cfg = GemmCfg<C.row_tile, C.token_tile, 64, C.warp_rows, C.warp_tokens, C.stages, C.min_blocks>;
  auto* kernel = &rowsplit_grouped_mma_kernel<Cfg, false>;
  if constexpr (C.full_variant) {
    if (full) kernel = &rowsplit_grouped_mma_kernel<Cfg, true>;
  }
  const std::int64_t tokens = x.ne[1];
  const std::int64_t token_tiles = (tokens + C.token_tile - 1) / C.token_tile;
  if (tokens < 1 || token_tiles > kMaxGridYZ || x.ne[0] % 64 != 0) {
    throw std::invalid_argument("grouped row-split MMA: token count or K outside the launch");
  }
  KernelLaunch launch;
  launch.kernel = "rowsplit_grouped_mma_kernel";
  launch.grid = {static_cast<std::uint32_t>(rowsplit_grouped_row_blocks(jobs, Tile)),
                 static_cast<std::uint32_t>(token_tiles), 1};
  launch.block = {static_cast<std::uint32_t>(C.threads()), 1, 1};
  ::ops::cuda::launch_kernel(kernel, launch, stream, jobs, x.data, static_cast<int>(x.nb[1] / 2),
                             static_cast<int>(tokens), static_cast<int>(x.ne[0]), codec);
}

}  // namespace

void launch_rowsplit_grouped_mma(RowSplitGroupedTile tile, const RowSplitGroupedMmaJobs& jobs,
                                 const drelix::Tensor& x, RowSplitGroupedMmaCodec codec, bool full,
                                 cudaStream_t stream) {
  const int c = static_cast<int>(codec);
  switch (tile) {
    case RowSplitGroupedTile::T32:
      launch_tile<RowSplitGroupedTile::T32>(jobs, x, c, full, stream);
      break;
    case RowSplitGroupedTile::T64S3:
      launch_tile<RowSplitGroupedTile::T64S3>(jobs, x, c, full, stream);
      break;
    case RowSplitGroupedTile::T128:
      launch_tile<RowSplitGroupedTile::T128>(jobs, x, c, full, stream);
      break;
    case RowSplitGroupedTile::T64W32:
      launch_tile<RowSplitGroupedTile::T64W32>(jobs, x, c, full, stream);
      break;
    case RowSplitGroupedTile::T64S4:
      launch_tile<RowSplitGroupedTile::T64S4>(jobs, x, c, full, stream);
      break;
    case RowSplitGroupedTile::T128B1:
      launch_tile<RowSplitGroupedTile::T128B1>(jobs, x, c, full, stream);
      break;
    default:
      throw std::logic_error("grouped row-split MMA: unknown tile");
  }
  CUDA_CHECK(cudaGetLastError());
}

}  // namespace ops::detail
