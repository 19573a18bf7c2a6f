#pragma once
// The tile epilogue of the Q5 linear_add's largest MMA schedule: after the K
// loop the block rounds each product to BF16 and stages the tile token-major
// in the kernel's first activation buffer (64 rows, 128 bytes per token);
// then the threads walk it in chunks of eight rows of one token: one 16-byte
// read of the staged products, one of the old residual, pairwise FP32 adds,
// a second rounding, one 16-byte store. The product is thus rounded before
// the residual is added (two roundings, unlike the per-element residual
// epilogue). Incomplete tiles skip tokens past the slice and rows past N; a
// chunk that crosses N is done element by element. Every element is read and
// rewritten by one thread of one block.

#include <cuda_bf16.h>
#include <cuda_runtime.h>

#include <cstdint>

#include "ops/common/memory.cuh"
#include "ops/common/mma_accumulators.cuh"
#include "ops/linear/common/nibble_mma.cuh"
#include "ops/linear/common/output.cuh"

namespace ops::detail {

struct Q5LinearAddTileEpilogue {
  static constexpr bool kFinishesTiles = true;

  template <typename Schedule, bool Complete, int MT, int NT>
  __device__ __forceinline__ void finish_tile(const float (&acc)[MT][NT][4],
                                              const LinearBf16StridedOutput& output,
                                              const NibbleMmaTile& tile) const {
    constexpr NibbleMmaShape S = Schedule::kShape;
    constexpr int R = S.row_tile, P = S.token_tile;
    static_assert(R % 8 == 0 && R * P * 2 <= P * S.k_tile * 2, "the staged tile fits one activation buffer");
    auto* staged = reinterpret_cast<std::uint16_t*>(tile.activations);
    for_each_mma_accumulator<MT, NT>(tile.lane, [&](int m, int j, int e, int row, int column) {
      const int r = tile.warp_row + row, t = tile.warp_token + column;
      staged[t * R + r] = linear_round_bf16(acc[m][j][e]);
    });
    __syncthreads();
    for (int chunk = tile.thread; chunk < R * P / 8; chunk += Schedule::kThreads) {
      const int t_local = chunk / (R / 8), r_local = chunk % (R / 8) * 8;
      const int token = tile.token0 + t_local, row = tile.row0 + r_local;
      if (!Complete && (token >= tile.tokens || row >= tile.rows)) continue;
      const std::uint16_t* products = staged + t_local * R + r_local;
      std::uint16_t* at = output.at(row, tile.offset + token);
      if (Complete || row + 8 <= tile.rows) {
        const uint4 p = load_vec<uint4>(products);
        const uint4 old = load_vec<uint4>(at);
        const std::uint32_t pw[4] = {p.x, p.y, p.z, p.w};
        const std::uint32_t ow[4] = {old.x, old.y, old.z, old.w};
        std::uint32_t packed[4];
#pragma unroll
        for (int i = 0; i < 4; ++i) {
          const float lo = widen(ow[i] & 0xffffu) + widen(pw[i] & 0xffffu);
          const float hi = widen(ow[i] >> 16) + widen(pw[i] >> 16);
          packed[i] = static_cast<std::uint32_t>(linear_round_bf16(lo)) |
                      (static_cast<std::uint32_t>(linear_round_bf16(hi)) << 16);
        }
        store_vec<std::uint16_t>(at, uint4{packed[0], packed[1], packed[2], packed[3]});
      } else {
        for (int i = 0; row + i < tile.rows; ++i)
          at[i] = linear_round_bf16(widen(at[i]) + widen(products[i]));
      }
    }
  }

 private:
  __device__ __forceinline__ static float widen(std::uint32_t bits) {
    return __bfloat162float(__ushort_as_bfloat16(static_cast<unsigned short>(bits)));
  }
};

}  // namespace ops::detail
