#pragma once
// Output record of the fused GDN projection GEMMs: the convolution of the
// qkv channel rows (GEMM rows below C) through `GdnConvEpilogue`, and the
// gate rows (C and above) rounded to BF16 into z. A kernel hands it each
// finished GEMM row with the FP32 values of all T columns of its launch
// (one sequence row); one thread per row.

#include <cuda_runtime.h>

#include <cstdint>

#include "ops/gdn_input_proj/gdn_conv.cuh"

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

}  // namespace ops
