#pragma once
// Routes of the paired Q4/Q5 attention input (query/key parent Q4 [7168,
// 5120]: query rows then key rows; gate/value parent Q5 [7168, 5120]: gate
// rows then value rows) by token count: schedule 0 the small-T unit (each
// parent its own kernel, see q4_q5_small_t.h), schedules 1..5 the grouped
// row-split MMA (one launch over the four row views, or one launch per
// parent). Pure host code; the runs come from the device backend.

#include <cstdint>

#include "backend/runtime_handles.h"
#include "core/tensor.h"
#include "core/weight_view.h"
#include "ops/attn_input_proj/q4_q5/rowsplit_grouped_mma.h"

namespace ops::detail {

// The exact problem {x rows, query rows, key rows, query/key padded K, T}.
struct Q4Q5AttnInputProblem {
  std::int32_t x_rows = 0;
  std::int32_t query_rows = 0;
  std::int32_t key_rows = 0;
  std::int32_t parent_k = 0;
  std::int32_t tokens = 0;
};

// The schedule of the admitted problem (5120, 6144, 1024, 5120) with T >= 1:
// T 1..12 -> 0, 13..32 -> 1, 33..64 -> 2, 65..104 -> 3, 129..192 -> 5, every
// other T -> 4. Anything else throws std::invalid_argument "Q4/Q5 attention
// input: exact problem or column count is not admitted".
std::int32_t plan_q4q5_attn_input(const Q4Q5AttnInputProblem& problem);

// The grouped MMA of schedules 1..5: its tile and whether each parent has
// its own launch (Q4 jobs query and key, then Q5 jobs gate and value).
struct Q4Q5GroupedSchedule {
  RowSplitGroupedTile tile;
  bool per_parent;
};
// std::logic_error "Q4/Q5 attention input: unknown schedule" outside 1..5.
Q4Q5GroupedSchedule q4q5_attn_grouped_schedule(std::int32_t schedule);

// Runs a schedule of the admitted problem (the entry has checked every
// operand). Provided by the device backend.
void run_q4q5_attn_input(std::int32_t schedule, const drelix::Tensor& x, const drelix::Weight& query_key,
                         const drelix::Weight& gate_value, const drelix::Tensor& q,
                         const drelix::Tensor& gate, const drelix::Tensor& k, const drelix::Tensor& v,
                         cudaStream_t stream);

}  // namespace ops::detail
