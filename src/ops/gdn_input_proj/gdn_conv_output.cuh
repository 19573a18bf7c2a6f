#pragma once
// Output record of the fused GDN projection GEMMs: the convolution of the
// qkv channel rows (GEMM rows below C) through `GdnConvEpilogue`, and the
// gate rows (C and above) rounded to BF16 into z. A kernel hands it each
// finished GEMM row with the FP32 values of all T columns of its launch
// (one sequence row); one thread per row.

#include <cuda_runtime.h>

#include <cstdint>

#include "ops/gdn_input_proj/gdn_conv.cuh"
#include "ops/gdn_input_proj/gdn_conv_unit_pending.h"

namespace ops {

template <int T, typename Publish>
struct GdnConvOutput {
  GdnConvEpilogue<Publish> conv;
  std::uint64_t z = 0;

  __device__ __forceinline__ void store_row(int gemm_row, const float (&values)[T]) const {
    if (gemm_row < conv.channels) {
      conv.template store<T>(gemm_row, values);
      return;
    }
    const std::int64_t first = static_cast<std::int64_t>(conv.row) * T;
#pragma unroll
    for (int t = 0; t < T; ++t) {
      gdn_conv_store(z, gemm_row - conv.channels + static_cast<std::int64_t>(conv.value_width) * (first + t),
                     values[t]);
    }
  }
};

// The convolution record of a call's checked operands (channel offset 0,
// row 0; the materialised kernel sets its row from the grid).
template <typename Publish>
GdnConvEpilogue<Publish> make_gdn_conv_epilogue(const detail::GdnConvOperands& o, const Publish& publish) {
  GdnConvEpilogue<Publish> e;
  e.conv_weight = o.conv_weight.data;
  e.state = o.conv_state.data;
  e.selector = o.selector.data;
  e.valid_columns = o.valid_columns.data;
  e.query = o.query.data;
  e.key = o.key.data;
  e.value = o.value.data;
  e.channels = o.channels;
  e.query_width = o.query_width;
  e.key_width = o.key_width;
  e.value_width = o.value_width;
  e.columns = o.columns;
  e.slots = o.conv_state.ne[2];
  e.publish = publish;
  return e;
}

inline SnapshotHistoryPublish snapshot_publish(const detail::GdnConvOperands& o) {
  return {o.conv_state.data, o.history.data, o.channels, o.conv_state.ne[2]};
}

inline RecordColumnPublish record_publish(const detail::GdnConvOperands& o) {
  return {o.record.data, o.channels, o.columns};
}

}  // namespace ops
