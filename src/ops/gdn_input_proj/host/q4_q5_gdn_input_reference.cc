// Host backend of the paired Q4/Q5 GDN input projection: the reference
// product of each parent into the rows it owns, whatever the route, and the
// fused convolution reference.
#include "ops/attn_input_proj/attn_input_unit_pending.h"
#include "ops/gdn_input_proj/gdn_input_routes.h"
#include "ops/gdn_input_proj/q4_q5/q4_q5_gdn_input_plan.h"

namespace ops::detail {

void run_q4_q5_gdn_input(int, const drelix::Tensor& x, const drelix::Weight& qk_weight,
                         const drelix::Weight& value_z_weight, const drelix::Tensor& qkv,
                         const drelix::Tensor& z, cudaStream_t stream) {
  launch_attn_input_unit_pending(x, qk_weight, gdn_planes({qkv.slice(0, 0, qk_weight.rows)}), stream,
                                 "gdn_input_reference");
  launch_attn_input_unit_pending(x, value_z_weight,
                                 gdn_planes({qkv.slice(0, qk_weight.rows, qkv.ne[0] - qk_weight.rows), z}),
                                 stream, "gdn_input_reference");
}

void run_q4_q5_gdn_fused_conv(const drelix::Tensor& x, const drelix::Weight& qk_weight,
                              const drelix::Weight& value_z_weight, const drelix::Tensor& z,
                              const GdnConvOperands& conv, cudaStream_t stream) {
  launch_gdn_fused_conv_pending(x, qk_weight, &value_z_weight, z, conv, stream);
}

}  // namespace ops::detail
