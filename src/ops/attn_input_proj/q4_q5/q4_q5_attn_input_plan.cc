// Token bands of the paired Q4/Q5 attention input.
#include "ops/attn_input_proj/q4_q5/q4_q5_attn_input_plan.h"

#include <stdexcept>

namespace ops::detail {
namespace {

struct Band {
  std::int32_t first_t, last_t, schedule;
};
constexpr Band kBands[] = {{1, 12, 0},    {13, 32, 1},   {33, 64, 2},         {65, 104, 3},
                           {105, 128, 4}, {129, 192, 5}, {193, 2147483647, 4}};

}  // namespace

std::int32_t plan_q4q5_attn_input(const Q4Q5AttnInputProblem& p) {
  if (p.x_rows != 5120 || p.query_rows != 6144 || p.key_rows != 1024 || p.parent_k != 5120 || p.tokens < 1) {
    throw std::invalid_argument("Q4/Q5 attention input: exact problem or column count is not admitted");
  }
  for (const Band& band : kBands) {
    if (band.first_t <= p.tokens && p.tokens <= band.last_t) return band.schedule;
  }
  throw std::logic_error("Q4/Q5 attention input: admitted problem has no covering band");
}

Q4Q5GroupedSchedule q4q5_attn_grouped_schedule(std::int32_t schedule) {
  switch (schedule) {
    case 1:
      return {RowSplitGroupedTile::T32, false};
    case 2:
      return {RowSplitGroupedTile::T64S3, false};
    case 3:
      return {RowSplitGroupedTile::T64W32, true};
    case 4:
      return {RowSplitGroupedTile::T128, false};
    case 5:
      return {RowSplitGroupedTile::T64S4, true};
    default:
      throw std::logic_error("Q4/Q5 attention input: unknown schedule");
  }
}

}  // namespace ops::detail
