/*
 * Finds the largest logit of a column among its first valid_rows rows. argmax validates the
 * tensors, plan_argmax chooses between one block per column and a tiled launch that spreads a
 * column over several blocks, and run_argmax enqueues the plan. Rows past valid_rows count towards
 * the storage shape but not towards the tiles.
 */
#include "ops/launcher/argmax.h"

#include "ops/launcher/argmax_plan.h"
#include "ops/launcher/entry_checks.h"

namespace ops {

namespace detail {

ArgmaxPlan plan_argmax(std::int64_t physical_rows, std::int64_t valid_rows, std::int64_t columns) {
  ArgmaxPlan plan;
  plan.physical_rows = physical_rows;
  plan.valid_rows = valid_rows;
  plan.columns = columns;
  // One 512-thread block covers the column here, so tile stays 0 and slices stays 1. With 513
  // valid rows the tiled route starts, with two tiles.
  if (valid_rows <= 512) {
    plan.route = ArgmaxRoute::SingleTile;
    plan.launch.kernel = "argmax_kernel";
    plan.launch.grid.x = static_cast<std::uint32_t>(columns);
    plan.launch.block.x = 512;
    return plan;
  }
  plan.route = ArgmaxRoute::TiledAtomic;
  std::int32_t tile = 512;
  // Smaller tiles apply to two exact shapes with more than 8 columns. Here 248077 rows make 1939
  // tiles of 128 instead of 485 of 512; any other row count keeps 512.
  if (columns > 8 && physical_rows == 248320 && valid_rows == 248077) tile = 128;
  if (columns > 8 && physical_rows == 131072 && valid_rows == 131072) tile = 256;
  plan.tile = tile;
  plan.slices = token_slice_count(columns);
  plan.launch.kernel = "argmax_tiled_atomic_kernel";
  plan.launch.grid.x = static_cast<std::uint32_t>((valid_rows + tile - 1) / tile);
  // The grid describes slice 0; slices tells the backend how many token slices there are.
  plan.launch.grid.y = static_cast<std::uint32_t>(token_slice(columns, 0).count);
  plan.launch.block.x = static_cast<std::uint32_t>(tile);
  return plan;
}

}  // namespace detail

void argmax(const drelix::Tensor& logits, int valid_rows, const drelix::Tensor& out, cudaStream_t stream) {
  detail::require(logits.dtype == drelix::DType::BF16, "argmax: logits must be BF16");
  detail::require(out.dtype == drelix::DType::I32, "argmax: out must be I32");
  const char* overflow = "argmax: tensor size overflows int64";
  const std::int64_t n =
      detail::element_count(logits, "argmax: logits dimensions must be nonnegative", overflow);
  detail::element_count(out, "argmax: out dimensions must be nonnegative", overflow);
  detail::require(logits.ne[2] == 1 && logits.ne[3] == 1, "argmax: logits must be rank-2 [vocab,T]");
  detail::require(out.ne[1] == 1 && out.ne[2] == 1 && out.ne[3] == 1, "argmax: out must be rank-1 [T]");
  const std::int64_t physical_rows = logits.ne[0];
  detail::require(physical_rows >= 1, "argmax: physical rows must be positive");
  detail::require(valid_rows >= 1 && valid_rows <= physical_rows,
                  "argmax: valid_rows must be in [1, logits.ne[0]]");
  detail::require(logits.ne[1] == out.ne[0], "argmax: out shape must be [logits.ne[1]]");
  // Rows are at least 1 by now, so n is zero just when T is, and empty tensors may have null data.
  if (n == 0) return;
  detail::require(logits.is_contiguous() && out.is_contiguous(), "argmax: logits/out must be contiguous");
  detail::require(logits.data != 0 && out.data != 0, "argmax: logits/out data must be non-null");
  detail::run_argmax(detail::plan_argmax(physical_rows, valid_rows, logits.ne[1]), logits, out, stream);
}

}  // namespace ops
