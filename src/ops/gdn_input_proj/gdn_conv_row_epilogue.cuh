#pragma once
// Row epilogue of the fused GDN convolution forms of one sequence row (W
// columns) for kernels that finish whole rows (the nibble and FP8 row-warp
// kernels): the kernel's one thread per parent row hands it the row's FP32
// sums of the block's columns. Parent rows below `z_row` are
// the convolution channels channel_offset + row; they are convolved only by
// a block that holds every column of the row (its columns start at 0 and W
// of them are valid). Rows from `z_row` are gate rows, rounded to BF16 into
// z for every column. The publish form (history slots or record columns)
// is a run-time choice (`GdnConvFormPublish`) so one kernel instance serves
// both forms, or a kernel's own template choice (`GdnConvRowEpilogueOf` a
// single publish policy); W is the record's column count, or compiled in
// (`GdnConvRowEpilogueOf<Publish, W>`, W > 0: conv.columns must equal it).

#include <cuda_runtime.h>

#include <cstdint>

#include "core/tensor.h"
#include "ops/gdn_input_proj/gdn_conv.cuh"
#include "ops/gdn_input_proj/gdn_conv_output.cuh"

namespace ops {

struct GdnConvFormPublish {
  SnapshotHistoryPublish snapshot;
  RecordColumnPublish record;
  bool to_record = false;

  __device__ __forceinline__ void publish(int b, int t, int c, float h1, float h2, float y) const {
    if (to_record) {
      record.publish(b, t, c, h1, h2, y);
    } else {
      snapshot.publish(b, t, c, h1, h2, y);
    }
  }
};

template <typename Publish, int W = 0>
struct GdnConvRowEpilogueOf {
  static constexpr bool kFinishesRows = true;
  GdnConvEpilogue<Publish> conv;
  std::uint64_t z = 0;
  std::int32_t z_row = 0;  // first gate row of the parent (past the end: none)

  template <int P>
  __device__ __forceinline__ void apply_row(int row, int first_token, int valid,
                                            const float (&values)[P]) const {
    static_assert(W <= P, "the kernel holds fewer columns per row than the epilogue's W");
    const int w = W > 0 ? W : conv.columns;
    if (first_token != 0 || valid != w || w > P) return;
    if (row >= z_row) {
      for (int t = 0; t < w; ++t)
        gdn_conv_store(z, row - z_row + static_cast<std::int64_t>(conv.value_width) * t, values[t]);
      return;
    }
    conv.convolve(conv.channel_offset + row, conv.row, w, [&](int t) { return values[t]; });
  }
};
using GdnConvRowEpilogue = GdnConvRowEpilogueOf<GdnConvFormPublish>;

// The row epilogue of `conv` that publishes through `publish`, rounding
// gate rows from conv.channels into z.
template <int W = 0, typename Publish>
GdnConvRowEpilogueOf<Publish, W> make_gdn_conv_row_epilogue_of(const detail::GdnConvOperands& conv,
                                                               const drelix::Tensor& z,
                                                               const Publish& publish) {
  GdnConvRowEpilogueOf<Publish, W> e;
  e.conv = make_gdn_conv_epilogue(conv, publish);
  e.z = z.data;
  e.z_row = conv.channels;
  return e;
}

// The row epilogue of `conv`: it publishes to the history slots when `conv`
// has a history, else to the record columns, and rounds gate rows from
// conv.channels into z (a caller whose parent rows differ sets z_row and
// channel_offset after).
inline GdnConvRowEpilogue make_gdn_conv_row_epilogue(const detail::GdnConvOperands& conv,
                                                     const drelix::Tensor& z) {
  GdnConvFormPublish publish;
  publish.to_record = conv.history.data == 0;
  if (publish.to_record) {
    publish.record = record_publish(conv);
  } else {
    publish.snapshot = snapshot_publish(conv);
  }
  return make_gdn_conv_row_epilogue_of(conv, z, publish);
}

}  // namespace ops
