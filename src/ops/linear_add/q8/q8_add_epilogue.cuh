#pragma once
// The residual-add epilogue of the Q8 linear_add MMA units: after the K
// loop the block stages its FP32 tile in shared memory, token-major (for
// each token the block's rows are consecutive), then the threads walk it in
// spans of 8 rows of one token: 16-byte read of the old BF16 values, FP32
// add, one rounding to nearest even, 16-byte store. Rows at or beyond N and
// tokens at or beyond the slice's end are skipped in the incomplete
// variants; a span that crosses N is done value by value. Every element is
// read and rewritten by one thread of one block.

#include <cuda_bf16.h>
#include <cuda_runtime.h>

#include <cstdint>

#include "ops/common/memory.cuh"
#include "ops/common/mma_accumulators.cuh"
#include "ops/linear/common/output.cuh"
#include "ops/linear/q8/q8_a16_mma.cuh"

namespace ops::detail {

struct Q8AddMmaEpilogue {
  static constexpr bool kFinishesTiles = true;

  template <typename S, bool Complete, int MT, int NT, typename Rows>
  __device__ __forceinline__ void finish_tile(const float (&acc)[MT][NT][4], const LinearBf16Output& output,
                                              const Rows&, const Q8MmaTile& tile) const {
    constexpr int R = S::kRowTile, TT = S::kTokenTile;
    static_assert(R % 8 == 0 && 4u * R * TT <= S::kSharedBytes, "the staged tile fits the kernel's storage");
    float* staged = reinterpret_cast<float*>(tile.shared);
    __syncthreads();  // the last K tile's readers are done with the storage
    for_each_mma_accumulator<MT, NT>(tile.lane, [&](int m, int j, int e, int row, int column) {
      staged[(tile.warp_token + column) * R + tile.warp_row + row] = acc[m][j][e];
    });
    __syncthreads();
    for (int span = tile.thread; span < R * TT / 8; span += S::kThreads) {
      const int t_local = span / (R / 8), b_local = span % (R / 8) * 8;
      const int t = tile.tok0 + t_local, b = tile.row0 + b_local;
      const float* sums = staged + t_local * R + b_local;
      if (!Complete && (t >= tile.tok_end || b >= tile.rows)) continue;
      std::uint16_t* at = output.at(b, t);
      if (Complete || b + 8 <= tile.rows) {
        const uint4 old = load_vec<uint4>(at);
        const std::uint32_t words[4] = {old.x, old.y, old.z, old.w};
        std::uint32_t packed[4];
#pragma unroll
        for (int p = 0; p < 4; ++p) {
          const float lo =
              __bfloat162float(__ushort_as_bfloat16(static_cast<unsigned short>(words[p] & 0xffffu)));
          const float hi =
              __bfloat162float(__ushort_as_bfloat16(static_cast<unsigned short>(words[p] >> 16)));
          packed[p] = static_cast<std::uint32_t>(linear_round_bf16(sums[2 * p] + lo)) |
                      (static_cast<std::uint32_t>(linear_round_bf16(sums[2 * p + 1] + hi)) << 16);
        }
        store_vec<std::uint16_t>(at, uint4{packed[0], packed[1], packed[2], packed[3]});
      } else {
        for (int i = 0; b + i < tile.rows; ++i) {
          const float old = __bfloat162float(__ushort_as_bfloat16(at[i]));
          at[i] = linear_round_bf16(sums[i] + old);
        }
      }
    }
  }
};

}  // namespace ops::detail
