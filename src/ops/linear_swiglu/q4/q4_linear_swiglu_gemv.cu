// The GEMV unit of the Q4 linear_swiglu: the one-token GEMV pair kernel and
// the small-T sliced-K instances (T 2-32) with paired gate/up rows.
//
// GEMV pair: 4352 blocks of four warps; warp w of block b serves output
// f = 4b + w from gate row f and up row f + 17408. The block stages the 5120
// activations in shared memory; each warp streams its two rows in five
// tiles of 1024 elements through a three-slot ring of asynchronous copies
// private to the warp (512 code bytes and 32 scale bytes per row and tile).
// In group j of a tile, lane l decodes code byte 32j + l of both rows
// (elements 64g + 2l and the next) and accumulates scale x code x x in FP32
// in element order; the lane sums meet by shuffles and lane 0 stores
// bf16(silu(gate) x up).
#include <cuda_bf16.h>
#include <cuda_fp16.h>

#include <stdexcept>

#include "ops/common/memory.cuh"
#include "ops/linear/common/nibble_codes.cuh"
#include "ops/linear/common/nibble_launch.cuh"
#include "ops/linear_swiglu/q4/q4_linear_swiglu_units.h"
#include "ops/linear_swiglu/q4/q4_swiglu_epilogues.cuh"

namespace ops::detail {
namespace {

constexpr int kTileElements = 1024, kTiles = kQ4SwiGluK / kTileElements, kSlots = 3;
constexpr int kRowCodeBytes = kQ4SwiGluK / 2, kRowScaleBytes = kQ4SwiGluK / 64 * 2;

__global__ void __launch_bounds__(128)
    q4_linear_swiglu_gemv_pair_kernel(std::uint64_t x_data, std::uint64_t codes, std::uint64_t scales,
                                      std::uint64_t out_data) {
  __shared__ __align__(16) std::uint16_t x_sh[kQ4SwiGluK];
  __shared__ __align__(16) unsigned char code_tile[4][kSlots][2 * kTileElements / 2];
  __shared__ __align__(16) unsigned char scale_tile[4][kSlots][2 * kTileElements / 64 * 2];
  const int thread = static_cast<int>(threadIdx.x), warp = thread / 32, lane = thread % 32;
  const auto* x = reinterpret_cast<const std::uint16_t*>(x_data);
  for (int i = thread; i < kQ4SwiGluK / 8; i += 128)
    store_vec<std::uint16_t>(x_sh + 8 * i, load_vec<uint4>(x + 8 * i));
  __syncthreads();

  const std::int64_t f = 4 * static_cast<std::int64_t>(blockIdx.x) + warp;
  const auto* code_rows = reinterpret_cast<const unsigned char*>(codes);
  const auto* scale_rows = reinterpret_cast<const unsigned char*>(scales);
  const unsigned char* row_codes[2] = {code_rows + f * kRowCodeBytes,
                                       code_rows + (f + kQ4SwiGluOutputs) * kRowCodeBytes};
  const unsigned char* row_scales[2] = {scale_rows + f * kRowScaleBytes,
                                        scale_rows + (f + kQ4SwiGluOutputs) * kRowScaleBytes};
  // Per tile and row: 512 code bytes (32 chunks) and 32 scale bytes (2).
  auto issue = [&](int tile) {
    unsigned char* slot_codes = code_tile[warp][tile % kSlots];
    unsigned char* slot_scales = scale_tile[warp][tile % kSlots];
    for (int c = lane; c < 64; c += 32) {
      cp_async<16, Cache::L2Only>(slot_codes + 16 * c, row_codes[c / 32] + tile * 512 + 16 * (c % 32));
    }
    if (lane < 4) {
      cp_async<16, Cache::L2Only>(slot_scales + 16 * lane,
                                  row_scales[lane / 2] + tile * 32 + 16 * (lane % 2));
    }
  };
  issue(0);
  cp_commit();
  issue(1);
  cp_commit();
  float gate = 0.0f, up = 0.0f;
  for (int tile = 0; tile < kTiles; ++tile) {
    if (tile + 2 < kTiles) issue(tile + 2);
    cp_commit();
    cp_wait<2>();
    __syncwarp();
    const unsigned char* slot_codes = code_tile[warp][tile % kSlots];
    const auto* slot_scales = reinterpret_cast<const std::uint16_t*>(scale_tile[warp][tile % kSlots]);
    for (int j = 0; j < kTileElements / 64; ++j) {
      const std::uint32_t g_byte = slot_codes[32 * j + lane], u_byte = slot_codes[512 + 32 * j + lane];
      const float g_scale = nibble_scale(slot_scales[j]), u_scale = nibble_scale(slot_scales[16 + j]);
      const int k = tile * kTileElements + 64 * j + 2 * lane;
#pragma unroll
      for (int e = 0; e < 2; ++e) {
        const float xv = __bfloat162float(__ushort_as_bfloat16(x_sh[k + e]));
        gate = __fmaf_rn(g_scale * static_cast<float>(nibble_code<0>(g_byte, 0, e)), xv, gate);
        up = __fmaf_rn(u_scale * static_cast<float>(nibble_code<0>(u_byte, 0, e)), xv, up);
      }
    }
    __syncwarp();
  }
  for (int offset = 16; offset >= 1; offset /= 2) {
    gate += __shfl_down_sync(0xffffffffu, gate, offset);
    up += __shfl_down_sync(0xffffffffu, up, offset);
  }
  if (lane == 0) reinterpret_cast<std::uint16_t*>(out_data)[f] = linear_round_bf16(silu(gate) * up);
}

template <typename Schedule>
void small_t(const drelix::Tensor& x, const drelix::Weight& weight, const drelix::Tensor& out,
             cudaStream_t stream) {
  const LinearBf16Output output{out.data, static_cast<std::int32_t>(out.nb[1] / 2)};
  nibble_aligned_sliced_k_launch<Schedule>(nibble_band_operands(x, weight), output,
                                           Q4SwiGluSmallTEpilogue<kQ4SwiGluOutputs>{},
                                           "q4 linear_swiglu: admitted problem is not tile-aligned", stream);
}

}  // namespace

void launch_q4_linear_swiglu_gemv_pair(const drelix::Tensor& x, const drelix::Weight& weight,
                                       const drelix::Tensor& out, cudaStream_t stream) {
  KernelLaunch launch;
  launch.kernel = "q4_linear_swiglu_gemv_pair_kernel";
  launch.grid = {static_cast<std::uint32_t>(kQ4SwiGluOutputs / 4), 1, 1};
  launch.block = {128, 1, 1};
  ::ops::cuda::launch_kernel(q4_linear_swiglu_gemv_pair_kernel, launch, stream, x.data, weight.qdata,
                             weight.scales, out.data);
  CUDA_CHECK(cudaGetLastError());
}

void launch_q4_linear_swiglu_small_t(int instance, const drelix::Tensor& x, const drelix::Weight& weight,
                                     const drelix::Tensor& out, cudaStream_t stream) {
  switch (instance) {
    case 0:
      return small_t<Q4SwiGluSmallT8>(x, weight, out, stream);
    case 1:
      return small_t<Q4SwiGluSmallT16>(x, weight, out, stream);
    case 2:
      return small_t<Q4SwiGluSmallT24>(x, weight, out, stream);
    case 3:
      return small_t<Q4SwiGluSmallT32>(x, weight, out, stream);
    default:
      throw std::logic_error("q4 linear_swiglu: no small-T instance");
  }
}

}  // namespace ops::detail
