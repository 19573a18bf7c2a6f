// Cuda backend of the Q8 GDN decode and MMA units (the plain GEMV, the GEMV
// with the fused snapshot convolution, the 64 x 128 MMA) and of the runs the
// routes call.
#include <cuda_runtime.h>

#include <stdexcept>

#include "core/cuda_check.h"
#include "ops/gdn_input_proj/q8/q8_gdn_conv_epilogue.cuh"
#include "ops/gdn_input_proj/q8/q8_gdn_input_plan.h"
#include "ops/gdn_input_proj/q8/q8_gdn_input_units.h"
#include "ops/linear/q8/q8_mma_launch.cuh"
#include "ops/linear/q8/q8_simt_launch.cuh"

namespace ops::detail {
namespace {

using Q8GdnOutput = LinearBf16SegmentedOutput<8192, 4096>;
using Q8GdnGemvSchedule = Q8A16GemvSchedule<8, 1, 2, 2048, 8>;
using Q8GdnMmaSchedule = Q8A16MmaSchedule<64, 128, 64, 64, 16, 2, 2, 1, 1, 1, 0, false>;

}  // namespace

Q8LinearOperands q8_gdn_operands(const drelix::Tensor& x, const drelix::Weight& weight) {
  return {x.data, weight.qdata, weight.scales, weight.rows, weight.k, x.ne[1], weight.padded_shape[1]};
}

void q8_gdn_input_decode_gemv(const drelix::Tensor& x, const drelix::Weight& weight,
                              const drelix::Tensor& qkv, const drelix::Tensor& z, cudaStream_t stream) {
  q8_gemv_launch<Q8GdnGemvSchedule>(q8_gdn_operands(x, weight), Q8GdnOutput{{qkv.data, z.data}},
                                    LinearIdentityEpilogue{}, stream);
  CUDA_CHECK(cudaGetLastError());
}

void q8_gdn_input_decode_conv_snapshot(const drelix::Tensor& x, const drelix::Weight& weight,
                                       const drelix::Tensor& z, const GdnConvOperands& conv,
                                       cudaStream_t stream) {
  const Q8GdnDecodeConvEpilogue epilogue{make_gdn_conv_epilogue(conv, snapshot_publish(conv)), z.data};
  q8_gemv_launch<Q8GdnGemvSchedule>(q8_gdn_operands(x, weight), Q8GdnOutput{{conv.query.data, z.data}},
                                    epilogue, stream);
  CUDA_CHECK(cudaGetLastError());
}

void q8_gdn_input_mma(const drelix::Tensor& x, const drelix::Weight& weight, const drelix::Tensor& qkv,
                      const drelix::Tensor& z, cudaStream_t stream) {
  q8_mma_launch<Q8GdnMmaSchedule, true>(q8_gdn_operands(x, weight), Q8GdnOutput{{qkv.data, z.data}},
                                        LinearIdentityEpilogue{}, Q8MmaIdentityRows<Q8GdnMmaSchedule>{},
                                        stream);
}

void run_q8_gdn_input(int route, const drelix::Tensor& x, const drelix::Weight& weight,
                      const drelix::Tensor& qkv, const drelix::Tensor& z, cudaStream_t stream) {
  switch (route) {
    case 0:
      return q8_gdn_input_decode_gemv(x, weight, qkv, z, stream);
    case 1:
      return q8_gdn_input_splitk(x, weight, qkv, z, stream);
    case 2:
      return q8_gdn_input_mma(x, weight, qkv, z, stream);
    default:
      throw std::logic_error("Q8 GDN input: unknown schedule");
  }
}

void run_q8_gdn_input_conv(int route, const drelix::Tensor& x, const drelix::Weight& weight,
                           const drelix::Tensor& z, const GdnConvOperands& conv, cudaStream_t stream) {
  if (route == 0 && conv.history.data != 0)
    return q8_gdn_input_decode_conv_snapshot(x, weight, z, conv, stream);
  if (route == 1 && conv.history.data != 0)
    return q8_gdn_input_splitk_conv_snapshot(x, weight, z, conv, stream);
  if (route == 1 && conv.record.data != 0) return q8_gdn_input_splitk_conv_record(x, weight, z, conv, stream);
  throw std::logic_error("Q8 GDN input conv: the route has no fused unit for this form");
}

}  // namespace ops::detail
