// Grouped MMA tiles and jobs of the paired Q4/Q5 GDN input projection.
#include "ops/gdn_input_proj/q4_q5/q4_q5_gdn_input_plan.h"

#include <stdexcept>

namespace ops::detail {

// Route 0 throws here too, since it runs the independent unit and has no grouped tile.
RowSplitGroupedTile q4_q5_gdn_grouped_tile(int route) {
  switch (route) {
    case 1:
      return RowSplitGroupedTile::T32;
    case 2:
      return RowSplitGroupedTile::T64S4;
    case 3:
      return RowSplitGroupedTile::T128B1;
    default:
      throw std::logic_error("Q4/Q5 GDN input: grouped MMA schedule is unknown");
  }
}

RowSplitGroupedMmaJobs q4_q5_gdn_grouped_jobs(const drelix::Weight& qk_weight,
                                              const drelix::Weight& value_z_weight, const drelix::Tensor& qkv,
                                              const drelix::Tensor& z) {
  // The qkv rows left after the qk parent mark where the value/z parent is split: 10240 - 4096 =
  // 6144.
  const std::int32_t qk_rows = qk_weight.rows, value_rows = qkv.ne[0] - qk_rows;
  RowSplitGroupedMmaJobs jobs;
  jobs.job[0] = rowsplit_grouped_job(qk_weight, 0, qk_rows, qkv);
  jobs.job[1] = rowsplit_grouped_job(value_z_weight, 0, value_rows, qkv, qk_rows);
  // Jobs 1 and 2 read the same parent, so this one must start where the value rows end; z's own
  // row count sets its length.
  jobs.job[2] = rowsplit_grouped_job(value_z_weight, value_rows, z.ne[0], z);
  return jobs;
}

}  // namespace ops::detail
