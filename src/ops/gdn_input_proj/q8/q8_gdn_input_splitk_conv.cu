// Cuda backend of the Q8 GDN split-K unit, fused convolution forms of one
// row: the exact-token kernels for W 2..16 with the snapshot and the record
// epilogues (the schedules of the plain form).
#include <cuda_runtime.h>

#include <stdexcept>

#include "core/cuda_check.h"
#include "ops/attn_input_proj/q8/q8_exact_token_launch.cuh"
#include "ops/gdn_input_proj/q8/q8_gdn_conv_epilogue.cuh"
#include "ops/gdn_input_proj/q8/q8_gdn_input_plan.h"
#include "ops/gdn_input_proj/q8/q8_gdn_input_units.h"

namespace ops::detail {
namespace {

using Q8GdnOutput = LinearBf16SegmentedOutput<8192, 4096>;
using SnapshotEpilogue = Q8GdnSplitKConvEpilogue<SnapshotHistoryPublish>;
using RecordEpilogue = Q8GdnSplitKConvEpilogue<RecordColumnPublish>;
constexpr auto kSnapshot = q8_exact_token_table<Q8GdnOutput, SnapshotEpilogue, 2>(
    std::make_integer_sequence<int, kQ8GdnExactFusedLast - 1>{});
constexpr auto kRecord = q8_exact_token_table<Q8GdnOutput, RecordEpilogue, 2>(
    std::make_integer_sequence<int, kQ8GdnExactFusedLast - 1>{});

}  // namespace

void q8_gdn_input_splitk_conv_snapshot(const drelix::Tensor& x, const drelix::Weight& weight,
                                       const drelix::Tensor& z, const GdnConvOperands& conv,
                                       cudaStream_t stream) {
  const std::int64_t t = x.ne[1];
  if (t < 2 || t > kQ8GdnExactFusedLast)
    throw std::invalid_argument("Q8 fused GDN input snapshot requires T=2..16");
  const SnapshotEpilogue epilogue{make_gdn_conv_epilogue(conv, snapshot_publish(conv)), z.data};
  kSnapshot[static_cast<std::size_t>(t - 2)](q8_gdn_operands(x, weight),
                                             Q8GdnOutput{{conv.query.data, z.data}}, epilogue, stream);
  CUDA_CHECK(cudaGetLastError());
}

void q8_gdn_input_splitk_conv_record(const drelix::Tensor& x, const drelix::Weight& weight,
                                     const drelix::Tensor& z, const GdnConvOperands& conv,
                                     cudaStream_t stream) {
  const std::int64_t t = x.ne[1];
  if (t < 2 || t > kQ8GdnExactFusedLast)
    throw std::invalid_argument("Q8 fused GDN input record requires T=2..16");
  const RecordEpilogue epilogue{make_gdn_conv_epilogue(conv, record_publish(conv)), z.data};
  kRecord[static_cast<std::size_t>(t - 2)](q8_gdn_operands(x, weight), Q8GdnOutput{{conv.query.data, z.data}},
                                           epilogue, stream);
  CUDA_CHECK(cudaGetLastError());
}

}  // namespace ops::detail
