// Host backend of the BF16 attention input units: the reference parent
// product written into the four planes, whatever the band.
#include "ops/attn_input_proj/attn_input_unit_pending.h"
#include "ops/attn_input_proj/bf16_attn_input_plan.h"

namespace ops::detail {

void run_bf16_attn_input(Bf16AttnInputUnit, const drelix::Tensor& x, const drelix::Weight& weight,
                         const AttnInputPlanes& planes, cudaStream_t stream) {
  launch_attn_input_unit_pending(x, weight, planes, stream);
}

}  // namespace ops::detail
