// Cuda unit of the fused FP8 GDN convolution of one row: one instance of
// the FP8 GEMV and of the exact-W SIMT kernel per W with the convolution row
// epilogue (the publish form is a run-time choice, so both forms share the
// instances).
#include <cuda_runtime.h>

#include <stdexcept>

#include "core/cuda_check.h"
#include "ops/gdn_input_proj/fp8/fp8_gdn_conv_fused.h"
#include "ops/gdn_input_proj/gdn_conv_row_epilogue.cuh"
#include "ops/linear/fp8/fp8_template_launch.cuh"

namespace ops::detail {
namespace {

using Fp8ConvGemv = Fp8ScheduleInstance<Fp8A16GemvSchedule<8, 2, 8, 4, 0, 2, 2>, 5120, 0, false>;
template <int W>
using Fp8ConvSimt =
    Fp8ScheduleInstance<Fp8A16SimtSchedule<8, 2, W == 5 || W == 6 ? 8 : 16, W, 1, W <= 4 ? 1 : 0, 0, 1, 0, 1>,
                        5120, W, true>;

template <int W>
void simt(const Fp8A16Operands& o, const LinearBf16Output& out, const GdnConvRowEpilogue& e,
          cudaStream_t stream) {
  launch_fp8_a16_simt<Fp8ConvSimt<W>>(o, out, e, Fp8IdentityRows{}, stream);
}

}  // namespace

void run_fp8_gdn_conv_fused(const drelix::Tensor& x, const drelix::Weight& weight, const drelix::Tensor& z,
                            const GdnConvOperands& conv, cudaStream_t stream) {
  const int w = x.ne[1];
  const bool snapshot = conv.history.data != 0;
  if (x.ne[2] != 1 || w > 10 || w < (snapshot ? 1 : 2)) {
    throw std::invalid_argument(snapshot ? "fp8 GDN snapshot fused: unsupported B/W"
                                         : "fp8 GDN record fused: unsupported B/W");
  }
  const GdnConvRowEpilogue e = make_gdn_conv_row_epilogue(conv, z);
  const Fp8A16Operands o{x.data, weight.qdata, weight.scales, weight.rows, weight.k, w};
  // The row epilogue stores through its own addresses.
  const LinearBf16Output unused{conv.query.data, weight.rows};
  switch (w) {
    case 1:
      launch_fp8_a16_gemv<Fp8ConvGemv>(o, unused, e, Fp8IdentityRows{}, stream);
      break;
    case 2:
      simt<2>(o, unused, e, stream);
      break;
    case 3:
      simt<3>(o, unused, e, stream);
      break;
    case 4:
      simt<4>(o, unused, e, stream);
      break;
    case 5:
      simt<5>(o, unused, e, stream);
      break;
    case 6:
      simt<6>(o, unused, e, stream);
      break;
    case 7:
      simt<7>(o, unused, e, stream);
      break;
    case 8:
      simt<8>(o, unused, e, stream);
      break;
    case 9:
      simt<9>(o, unused, e, stream);
      break;
    default:
      simt<10>(o, unused, e, stream);
      break;
  }
  CUDA_CHECK(cudaGetLastError());
}

}  // namespace ops::detail
