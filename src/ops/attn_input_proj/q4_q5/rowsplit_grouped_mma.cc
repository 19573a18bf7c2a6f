// Jobs of the grouped row-split MMA: plane offsets of a parent's row view.
#include "ops/attn_input_proj/q4_q5/rowsplit_grouped_mma.h"

namespace ops::detail {

RowSplitGroupedMmaJob rowsplit_grouped_job(const drelix::Weight& parent, std::int32_t first_row,
                                           std::int32_t rows, const drelix::Tensor& out,
                                           std::int32_t row_offset) {
  const bool q5 = parent.qtype == drelix::QType::Q5_G64_FP16;
  const std::uint64_t groups = static_cast<std::uint64_t>(parent.padded_shape[1]) / 64;
  const std::uint64_t r0 = static_cast<std::uint64_t>(first_row);
  RowSplitGroupedMmaJob job;
  job.codes = parent.qdata + r0 * groups * 32;
  job.high = q5 ? parent.high + r0 * groups * 8 : 0;
  job.scales = parent.scales + r0 * groups * 2;
  job.out = out.data;
  job.rows = rows;
  job.out_stride = static_cast<std::int32_t>(out.nb[1] / 2);
  job.out_row_offset = row_offset;
  job.q5 = q5 ? 1 : 0;
  return job;
}

std::int64_t rowsplit_grouped_row_blocks(const RowSplitGroupedMmaJobs& jobs, RowSplitGroupedTile tile) {
  const std::int64_t bm = rowsplit_grouped_config(tile).row_tile;
  std::int64_t blocks = 0;
  for (const RowSplitGroupedMmaJob& job : jobs.job) blocks += (job.rows + bm - 1) / bm;
  return blocks;
}

}  // namespace ops::detail
