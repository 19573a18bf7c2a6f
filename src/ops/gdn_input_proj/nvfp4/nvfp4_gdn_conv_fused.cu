// Cuda unit of the fused NVFP4 GDN convolution of one row: the NVFP4 GEMV
// and one SIMT instance per token capacity (2 exact, then 4, 8 and 16, each
// storing only the row's W columns) with the convolution row epilogue; the
// publish form is a run-time choice, so both forms share the instances.
#include <cuda_runtime.h>

#include "core/cuda_check.h"
#include "ops/gdn_input_proj/gdn_conv_row_epilogue.cuh"
#include "ops/gdn_input_proj/nvfp4/nvfp4_gdn_conv_fused.h"
#include "ops/linear/nvfp4/nvfp4_template_launch.cuh"

namespace ops::detail {
namespace {

using Nvfp4ConvGemv = Nvfp4ScheduleInstance<Nvfp4A16GemvSchedule<8, 2, 16, 4, 0, 0, 2>, 5120, 0, false>;
template <int P>
using Nvfp4ConvSimt =
    Nvfp4ScheduleInstance<Nvfp4A16SimtSchedule<4, 1, 2, 16, P, 1, P == 2 ? 2 : 1, 1, 0, 1, 0, 1>, 5120, P,
                          P == 2>;

}  // namespace

void run_nvfp4_gdn_conv_fused(const drelix::Tensor& x, const drelix::Weight& weight, const drelix::Tensor& z,
                              const GdnConvOperands& conv, cudaStream_t stream) {
  check_nvfp4_gdn_conv_fused(x, conv);
  const int w = x.ne[1];
  const GdnConvRowEpilogue e = make_gdn_conv_row_epilogue(conv, z);
  const Nvfp4A16Operands o{
      x.data, weight.qdata, weight.scales, weight.rows, weight.k, w, 1.0f / weight.weight_divisor};
  // The row epilogue stores through its own addresses.
  const LinearBf16Output unused{conv.query.data, weight.rows};
  const Nvfp4IdentityRows rows;
  switch (nvfp4_gdn_conv_fused_capacity(w)) {
    case 1:
      nvfp4_rows_launch<Nvfp4ConvGemv>(o, unused, e, rows, stream);
      break;
    case 2:
      nvfp4_rows_launch<Nvfp4ConvSimt<2>>(o, unused, e, rows, stream);
      break;
    case 4:
      nvfp4_rows_launch<Nvfp4ConvSimt<4>>(o, unused, e, rows, stream);
      break;
    case 8:
      nvfp4_rows_launch<Nvfp4ConvSimt<8>>(o, unused, e, rows, stream);
      break;
    default:
      nvfp4_rows_launch<Nvfp4ConvSimt<16>>(o, unused, e, rows, stream);
      break;
  }
  CUDA_CHECK(cudaGetLastError());
}

}  // namespace ops::detail
