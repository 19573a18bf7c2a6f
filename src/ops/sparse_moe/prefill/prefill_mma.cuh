#pragma once
// Tensor-core tiles of the sparse-MoE prefill products. One tile is 64 weight
// rows (the MMA's A operand, decoded from the row-split codes in shared
// memory) against up to kRows activation rows (the B operand, BF16 rows
// gathered from global memory), K streamed in steps of 64 values through a
// kStages-deep asynchronous-copy pipeline; the row scales of the tile are
// copied once with the first step. Products are m16n8k16 BF16 MMAs with FP32
// accumulation, each chain adding its k-steps in ascending order.
//
// Warp w owns the 16-row weight blocks 2 (w % 2) and 2 (w % 2) + 1 against
// the 8-row activation blocks 2 (w / 2) and 2 (w / 2) + 1, so a gate/up tile
// that stages gate and up rows in alternate blocks holds each gate sum beside
// its up sum. Included only by the sparse-MoE prefill unit.

#include <cuda_bf16.h>
#include <cuda_fp16.h>
#include <cuda_runtime.h>

#include <cstdint>

#include "ops/common/memory.cuh"
#include "ops/common/mma.cuh"

namespace ops::moe_kernel {

// The row-split codes of Bits bits as the tiles stage them: per row and step
// of 64 values, kCodeBytes code bytes and kHighBytes high-bit bytes.
template <int Bits>
struct TileCodec {
  static constexpr int kGroup = Bits == 8 ? 32 : 64;
  static constexpr int kCodeBytes = Bits == 8 ? 64 : 32;
  static constexpr int kHighBytes = Bits == 5 ? 8 : Bits == 6 ? 16 : 0;

  // Signed codes of elements e and e + 1 (e even) of a staged step.
  __device__ __forceinline__ static void codes(const std::uint8_t* code, const std::uint8_t* high, int e,
                                               int& c0, int& c1) {
    if constexpr (Bits == 8) {
      c0 = static_cast<std::int8_t>(code[e]);
      c1 = static_cast<std::int8_t>(code[e + 1]);
    } else {
      const unsigned byte = code[e / 2];
      unsigned u0 = byte & 0xfu;
      unsigned u1 = byte >> 4;
      if constexpr (Bits == 5) {
        const unsigned bits = high[e / 8] >> (e % 8);
        u0 |= (bits & 1u) << 4;
        u1 |= ((bits >> 1) & 1u) << 4;
      } else if constexpr (Bits == 6) {
        const unsigned word =
            static_cast<unsigned>(high[2 * (e / 8)]) | (static_cast<unsigned>(high[2 * (e / 8) + 1]) << 8);
        const unsigned bits = word >> (2 * (e % 8));
        u0 |= (bits & 3u) << 4;
        u1 |= ((bits >> 2) & 3u) << 4;
      }
      constexpr int kHalf = 1 << (Bits - 1);
      c0 = static_cast<int>(u0 ^ kHalf) - kHalf;
      c1 = static_cast<int>(u1 ^ kHalf) - kHalf;
    }
  }
};

__device__ __forceinline__ std::uint32_t bf16x2(float lo, float hi) {
  return static_cast<std::uint32_t>(__bfloat16_as_ushort(__float2bfloat16_rn(lo))) |
         (static_cast<std::uint32_t>(__bfloat16_as_ushort(__float2bfloat16_rn(hi))) << 16);
}

// Fold: codes enter the MMA as exact BF16 integers and each 64-value group's
// sum is scaled into the total (total = fma(sum, scale, total)). Otherwise
// every weight is BF16(FP32(scale) x code) and one chain runs over K.
template <int Bits, int K, int kRows, int kStages, bool kFold>
struct MmaTile {
  using Codec = TileCodec<Bits>;
  static_assert(!kFold || Codec::kGroup == 64, "the fold scales whole steps");
  static constexpr int kSteps = K / 64;
  static constexpr int kScaleBytes = 64 * (K / Codec::kGroup) * 2;
  static constexpr int kCodeStage = 64 * Codec::kCodeBytes;
  static constexpr int kHighStage = 64 * Codec::kHighBytes;
  static constexpr int kActStage = kRows * 128;
  static constexpr int kStageBytes = kCodeStage + kHighStage + kActStage;
  static constexpr int kSharedBytes = kScaleBytes + kStages * kStageBytes;
  static_assert(kSteps >= kStages - 1, "the pipeline is shallower than K");

  // Requires kRows / 8 warps. weight_row(r) is the global bank row of tile row r (0..63), code, high
  // and scales the bank's planes; act_row(n) the K BF16 values of activation
  // row n or null (zeros); rows activation rows are real, and a warp skips the
  // products of its 8-row blocks that hold none. acc[m][n][j]: weight block 2 (w % 2) + m,
  // activation block 2 (w / 2) + n, element j of the MMA fragment.
  template <typename WeightRow, typename ActRow>
  __device__ __forceinline__ static void run(unsigned char* shared, const std::uint8_t* code,
                                             const std::uint8_t* high, const __half* scales,
                                             WeightRow weight_row, ActRow act_row, int rows,
                                             float (&acc)[2][2][4]) {
    const int tid = static_cast<int>(threadIdx.x);
    const int threads = static_cast<int>(blockDim.x);
    const int warp = tid / 32;
    const int lane = tid % 32;
    const int g = lane / 4;
    const int q = lane % 4;
    auto* scale_tile = reinterpret_cast<const __half*>(shared);
    auto stage_of = [&](int s) { return shared + kScaleBytes + s * kStageBytes; };

    auto issue = [&](int step) {
      unsigned char* stage = stage_of(step % kStages);
      if (step == 0) {
        constexpr int kPieces = kScaleBytes / 64 / 16;
        for (int n = tid; n < 64 * kPieces; n += threads) {
          const std::int64_t row = weight_row(n / kPieces);
          ::ops::cp_async<16>(shared + 16 * n, reinterpret_cast<const unsigned char*>(scales) +
                                                   row * (kScaleBytes / 64) + 16 * (n % kPieces));
        }
      }
      constexpr int kCodePieces = Codec::kCodeBytes / 16;
      for (int n = tid; n < 64 * kCodePieces; n += threads) {
        const std::int64_t row = weight_row(n / kCodePieces);
        const std::int64_t row_bytes = Bits == 8 ? K : K / 2;
        ::ops::cp_async<16>(stage + 16 * n,
                            code + row * row_bytes + step * Codec::kCodeBytes + 16 * (n % kCodePieces));
      }
      if constexpr (Codec::kHighBytes > 0) {
        for (int n = tid; n < 64; n += threads) {
          const std::int64_t row = weight_row(n);
          const unsigned char* src = high + row * (K / 64) * Codec::kHighBytes + step * Codec::kHighBytes;
          ::ops::cp_async<Codec::kHighBytes>(stage + kCodeStage + Codec::kHighBytes * n, src);
        }
      }
      unsigned char* act = stage + kCodeStage + kHighStage;
      for (int n = tid; n < kRows * 8; n += threads) {
        const int r = n / 8;
        const int piece = n % 8;
        const __nv_bfloat16* src = act_row(r);
        // Chunk `piece` of row r lands at chunk piece ^ (r % 8).
        void* destination = act + r * 128 + 16 * (piece ^ (r % 8));
        if (src != nullptr) {
          ::ops::cp_async<16>(destination, src + step * 64 + 8 * piece);
        } else {
          ::ops::cp_async_zfill<16>(destination, code, 0);
        }
      }
    };

    float sum[2][2][4];
    for (int m = 0; m < 2; ++m)
      for (int n = 0; n < 2; ++n)
        for (int j = 0; j < 4; ++j) acc[m][n][j] = sum[m][n][j] = 0.0f;

    for (int s = 0; s < kStages - 1; ++s) {
      issue(s);
      ::ops::cp_commit();
    }
    for (int step = 0; step < kSteps; ++step) {
      ::ops::cp_wait<kStages - 2>();
      __syncthreads();
      if (step + kStages - 1 < kSteps) issue(step + kStages - 1);
      ::ops::cp_commit();
      const unsigned char* stage = stage_of(step % kStages);
      const std::uint8_t* codes = stage;
      const std::uint8_t* highs = stage + kCodeStage;
      const unsigned char* act = stage + kCodeStage + kHighStage;
      const int live_blocks = min(2, max(0, (rows - 16 * (warp / 2) + 7) / 8));
      for (int kk = 0; kk < 64 && live_blocks > 0; kk += 16) {
        std::uint32_t b[2][2];
        {
          // Activation blocks 2 (w / 2) and + 1: matrices (block, k half).
          const int mat = lane / 8;
          const int r = 16 * (warp / 2) + 8 * (mat / 2) + lane % 8;
          const int chunk = kk / 8 + mat % 2;
          std::uint32_t f[4];
          ::ops::ldmatrix_x4(f, ::ops::smem_addr(act + r * 128 + 16 * (chunk ^ (r % 8))));
          b[0][0] = f[0];
          b[0][1] = f[1];
          b[1][0] = f[2];
          b[1][1] = f[3];
        }
        for (int m = 0; m < 2; ++m) {
          std::uint32_t a[4];
          for (int j = 0; j < 4; ++j) {
            const int r = 16 * (2 * (warp % 2) + m) + g + 8 * (j % 2);
            const int e = kk + 2 * q + 8 * (j / 2);
            int c0, c1;
            Codec::codes(codes + r * Codec::kCodeBytes, highs + r * Codec::kHighBytes, e, c0, c1);
            if constexpr (kFold) {
              a[j] = bf16x2(static_cast<float>(c0), static_cast<float>(c1));
            } else {
              const float scale =
                  __half2float(scale_tile[r * (K / Codec::kGroup) + (step * 64 + e) / Codec::kGroup]);
              a[j] = bf16x2(scale * static_cast<float>(c0), scale * static_cast<float>(c1));
            }
          }
          for (int n = 0; n < live_blocks; ++n) ::ops::mma_bf16(kFold ? sum[m][n] : acc[m][n], a, b[n]);
        }
      }
      if constexpr (kFold) {
        for (int m = 0; m < 2; ++m) {
          for (int j = 0; j < 4; ++j) {
            const int r = 16 * (2 * (warp % 2) + m) + g + 8 * (j / 2);
            const float scale = __half2float(scale_tile[r * kSteps + step]);
            for (int n = 0; n < 2; ++n) {
              acc[m][n][j] = fmaf(sum[m][n][j], scale, acc[m][n][j]);
              sum[m][n][j] = 0.0f;
            }
          }
        }
      }
    }
    ::ops::cp_wait<0>();
    __syncthreads();
  }
};

}  // namespace ops::moe_kernel
