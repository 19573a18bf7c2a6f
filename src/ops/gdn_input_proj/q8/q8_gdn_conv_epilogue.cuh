#pragma once
// Epilogues of the fused Q8 GDN projection: the GEMM hands each finished
// parent row with the FP32 values of all T columns of its launch (one
// sequence row); channel rows (below C) are convolved through
// `GdnConvEpilogue`, gate rows are rounded into z for every column. The
// decode GEMV (T = 1) publishes history; the split-K kernels publish history
// (snapshot form) or the projected column (record form). One thread per
// parent row; every store goes through the epilogue's own addresses.

#include <cuda_runtime.h>

#include "ops/gdn_input_proj/gdn_conv_output.cuh"

namespace ops {

template <typename Publish>
struct Q8GdnSplitKConvEpilogue {
  static constexpr bool kFinishesRows = true;
  GdnConvEpilogue<Publish> conv;
  std::uint64_t z = 0;

  template <int P>
  __device__ __forceinline__ void apply_row(int row, int, int, const float (&values)[P]) const {
    GdnConvOutput<P, Publish>{conv, z}.store_row(row, values);
  }
};

using Q8GdnDecodeConvEpilogue = Q8GdnSplitKConvEpilogue<SnapshotHistoryPublish>;

}  // namespace ops
