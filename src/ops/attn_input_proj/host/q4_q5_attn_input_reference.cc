// Host backend of the paired Q4/Q5 attention input: the reference product of
// each parent written into its two planes, whatever the schedule.
#include "ops/attn_input_proj/attn_input_unit_pending.h"
#include "ops/attn_input_proj/q4_q5/q4_q5_attn_input_plan.h"

namespace ops::detail {

void run_q4q5_attn_input(std::int32_t, const drelix::Tensor& x, const drelix::Weight& query_key,
                         const drelix::Weight& gate_value, const drelix::Tensor& q,
                         const drelix::Tensor& gate, const drelix::Tensor& k, const drelix::Tensor& v,
                         cudaStream_t stream) {
  AttnInputPlanes first, second;
  first.planes = {q, k};
  first.count = 2;
  second.planes = {gate, v};
  second.count = 2;
  launch_attn_input_unit_pending(x, query_key, first, stream);
  launch_attn_input_unit_pending(x, gate_value, second, stream);
}

}  // namespace ops::detail
