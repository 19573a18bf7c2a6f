// Host backend of the Q8 GDN input units: the reference parent product into
// qkv and z, and the fused convolution reference, whatever the route.
#include "ops/attn_input_proj/attn_input_unit_pending.h"
#include "ops/gdn_input_proj/gdn_input_routes.h"
#include "ops/gdn_input_proj/q8/q8_gdn_input_plan.h"

namespace ops::detail {

void run_q8_gdn_input(int, const drelix::Tensor& x, const drelix::Weight& weight, const drelix::Tensor& qkv,
                      const drelix::Tensor& z, cudaStream_t stream) {
  launch_attn_input_unit_pending(x, weight, gdn_planes({qkv, z}), stream, "gdn_input_reference");
}

void run_q8_gdn_input_conv(int, const drelix::Tensor& x, const drelix::Weight& weight,
                           const drelix::Tensor& z, const GdnConvOperands& conv, cudaStream_t stream) {
  launch_gdn_fused_conv_pending(x, weight, nullptr, z, conv, stream);
}

}  // namespace ops::detail
