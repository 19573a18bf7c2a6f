// Host backend of the Q8 attention input units: the reference parent product
// written into the planes, whatever the schedule.
#include "ops/attn_input_proj/attn_input_unit_pending.h"
#include "ops/attn_input_proj/q8/q8_attn_input_plan.h"

namespace ops::detail {

void run_q8_attn_input(std::int32_t, const drelix::Tensor& x, const drelix::Weight& weight,
                       const AttnInputPlanes& planes, cudaStream_t stream) {
  launch_attn_input_unit_pending(x, weight, planes, stream);
}

void run_q8_qkv_attn_input(std::int32_t, const drelix::Tensor& x, const drelix::Weight& weight,
                           const AttnInputPlanes& planes, cudaStream_t stream) {
  launch_attn_input_unit_pending(x, weight, planes, stream);
}

}  // namespace ops::detail
