// Cuda backend of the paired Q4/Q5 GDN input projection: the independent
// unit (each parent its own small-T kernel: the qk parent into the qkv rows
// it owns, the value/z parent split between the value rows of qkv and z;
// the value/z parent first at T = 4), the grouped MMA unit (three row views
// in one launch per column slice) and the fused convolution of one row (W
// 1, 2, 3, 5 or 6): the Q4 kernel convolves channels 0..4095, the Q5 kernel
// channels 4096..10239 and writes z from its gate rows, both in their row
// epilogues from the FP32 sums (compiled per W and publish form), so no
// projected plane exists. The two
// kernels of the T = 4 independent pair and of the fused convolution own
// disjoint outputs and run as a dependent pair (Q4 first at W = 2, Q5 first
// otherwise): the first lets the second start at once, the second waits for
// the first as its last action, so work after the pair sees both.
#include <cuda_runtime.h>

#include <limits>
#include <stdexcept>
#include <type_traits>

#include "core/cuda_check.h"
#include "ops/attn_input_proj/q4_q5/q4_q5_small_t.h"
#include "ops/attn_input_proj/q4_q5/q4_q5_small_t_launch.cuh"
#include "ops/common/pdl_flags.h"
#include "ops/gdn_input_proj/gdn_conv_output.cuh"
#include "ops/gdn_input_proj/gdn_conv_row_epilogue.cuh"
#include "ops/gdn_input_proj/q4_q5/q4_q5_gdn_input_plan.h"
#include "ops/linear/common/template_operands.h"

namespace ops::detail {
namespace {

// The fused convolution's Q5 direct SIMT, compiled for its W: one row of
// four warps for W 2 and 3, two rows of two warps for W 5, one row of two
// warps for W 6.
using ConvQ5W2 = Q4Q5Q5Direct<2>;
using ConvQ5W3 = Q4Q5Q5Direct<3>;
using ConvQ5W5 = Q5A16DirectSimtSchedule<2, 5, 2, 8, 8, 5120, true>;
using ConvQ5W6 = Q5A16DirectSimtSchedule<1, 6, 2, 8, 16, 5120, true>;

void independent(const drelix::Tensor& x, const drelix::Weight& qk_weight,
                 const drelix::Weight& value_z_weight, const drelix::Tensor& qkv, const drelix::Tensor& z,
                 cudaStream_t stream) {
  const Q4Q5SmallTPlan plan = plan_q4q5_gdn_independent(x.ne[1]);
  const drelix::Tensor qk_view = qkv.slice(0, 0, qk_weight.rows);
  const drelix::Tensor value_view = qkv.slice(0, qk_weight.rows, qkv.ne[0] - qk_weight.rows);
  const auto q4 = [&](int pdl_flags) {
    launch_q4q5_small_t(plan.q4, x, qk_weight, q4q5_split_output(qk_view, nullptr), stream, pdl_flags);
  };
  const auto q5 = [&](int pdl_flags) {
    launch_q4q5_small_t(plan.q5, x, value_z_weight, q4q5_split_output(value_view, &z), stream, pdl_flags);
  };
  if (plan.q5_first) {
    // The T = 4 pair.
    q5(pdl::kTriggerDependents);
    q4(pdl::kJoinPredecessor);
  } else {
    q4(pdl::kNone);
    q5(pdl::kNone);
  }
}

void grouped(int route, const drelix::Tensor& x, const drelix::Weight& qk_weight,
             const drelix::Weight& value_z_weight, const drelix::Tensor& qkv, const drelix::Tensor& z,
             cudaStream_t stream) {
  const RowSplitGroupedTile tile = q4_q5_gdn_grouped_tile(route);
  const std::int64_t bn = rowsplit_grouped_config(tile).token_tile;
  const bool full = x.ne[1] % bn == 0;
  for_each_token_slice(x.ne[1], bn, [&](std::int64_t first, std::int64_t count) {
    const int c0 = static_cast<int>(first), n = static_cast<int>(count);
    launch_rowsplit_grouped_mma(
        tile, q4_q5_gdn_grouped_jobs(qk_weight, value_z_weight, qkv.slice(1, c0, n), z.slice(1, c0, n)),
        x.slice(1, c0, n), RowSplitGroupedMmaCodec::ByJob, full, stream);
  });
}

// The fused convolution's pair of launches, with row epilogues compiled for
// the call's W and publish form.
struct FusedPair {
  const drelix::Tensor& x;
  const drelix::Weight& qk_weight;
  const drelix::Weight& value_z_weight;
  const drelix::Tensor& z;
  const GdnConvOperands& conv;
  cudaStream_t stream;

  // The record form starts at two columns (one column is a snapshot).
  template <typename Publish>
  void run_form(const Publish& publish) const {
    constexpr bool kRecord = std::is_same_v<Publish, RecordColumnPublish>;
    switch (x.ne[1]) {
      case 1:
        if constexpr (kRecord) {
          throw std::logic_error("Q4/Q5 projection-epilogue GDN conv: the record form starts at T=2");
        } else {
          return run<1>(publish);
        }
      case 2:
        return run<2>(publish);
      case 3:
        return run<3>(publish);
      case 5:
        return run<5>(publish);
      default:
        return run<6>(publish);
    }
  }

  template <int W, typename Publish>
  void run(const Publish& publish) const {
    auto q4 = make_gdn_conv_row_epilogue_of<W>(conv, z, publish);
    q4.z_row = std::numeric_limits<std::int32_t>::max();
    auto q5 = q4;
    q5.conv.channel_offset = qk_weight.rows;
    q5.z_row = conv.value_width;
    const Q5LinearOperands q4_operands = nibble_band_operands(x, qk_weight);
    const Q5LinearOperands q5_operands = nibble_band_operands(x, value_z_weight);
    // The row epilogue stores through its own addresses.
    const LinearBf16Output unused{conv.query.data, qk_weight.rows};
    constexpr int kTrigger = pdl::kTriggerDependents, kJoin = pdl::kJoinPredecessor;
    using B = NibbleBandKind;
    if constexpr (W == 1) {
      q4q5_simt_launch<Q4Q5Q5Gemv, B::Gemv, kTrigger>(q5_operands, unused, q5, stream);
      q4q5_simt_launch<Q4Q5Q4Gemv, B::Gemv, kJoin>(q4_operands, unused, q4, stream);
    } else if constexpr (W == 2) {
      q4q5_simt_launch<Q4Q5Q4Simt<4>, B::Simt, kTrigger>(q4_operands, unused, q4, stream);
      q4q5_simt_launch<ConvQ5W2, B::Simt, kJoin>(q5_operands, unused, q5, stream);
    } else if constexpr (W == 3) {
      q4q5_simt_launch<ConvQ5W3, B::Simt, kTrigger>(q5_operands, unused, q5, stream);
      q4q5_simt_launch<Q4Q5Q4Simt<4>, B::Simt, kJoin>(q4_operands, unused, q4, stream);
    } else if constexpr (W == 5) {
      q4q5_simt_launch<ConvQ5W5, B::Simt, kTrigger>(q5_operands, unused, q5, stream);
      q4q5_simt_launch<Q4Q5Q4Simt<8>, B::Simt, kJoin>(q4_operands, unused, q4, stream);
    } else {
      q4q5_simt_launch<ConvQ5W6, B::Simt, kTrigger>(q5_operands, unused, q5, stream);
      q4q5_simt_launch<Q4Q5Q4Simt<8>, B::Simt, kJoin>(q4_operands, unused, q4, stream);
    }
  }
};

}  // namespace

void run_q4_q5_gdn_input(int route, const drelix::Tensor& x, const drelix::Weight& qk_weight,
                         const drelix::Weight& value_z_weight, const drelix::Tensor& qkv,
                         const drelix::Tensor& z, cudaStream_t stream) {
  if (route == 0) return independent(x, qk_weight, value_z_weight, qkv, z, stream);
  grouped(route, x, qk_weight, value_z_weight, qkv, z, stream);
}

void run_q4_q5_gdn_fused_conv(const drelix::Tensor& x, const drelix::Weight& qk_weight,
                              const drelix::Weight& value_z_weight, const drelix::Tensor& z,
                              const GdnConvOperands& conv, cudaStream_t stream) {
  const int w = x.ne[1];
  if (w < 1 || w > 6 || w == 4) {
    throw std::invalid_argument("Q4/Q5 projection-epilogue GDN conv requires T=1..3 or 5..6");
  }
  const FusedPair pair{x, qk_weight, value_z_weight, z, conv, stream};
  if (conv.history.data == 0) {
    pair.run_form(record_publish(conv));
  } else {
    pair.run_form(snapshot_publish(conv));
  }
  CUDA_CHECK(cudaGetLastError());
}

}  // namespace ops::detail
