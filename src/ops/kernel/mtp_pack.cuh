#pragma once
// Device code of the MTP packing operations: plain BF16 copies.

#include <cuda_bf16.h>

#include <cstdint>

namespace ops::kernel {

// Block (x, t) of a token slice copies values 256x .. 256x + 255 of column t
// of both inputs into the two halves of out's column.
__global__ void mtp_pack_fc_input_kernel(const std::uint16_t* embedding_norm,
                                         const std::uint16_t* hidden_norm, std::uint16_t* out,
                                         std::int64_t d) {
  const std::int64_t t = blockIdx.y;
  const std::int64_t i = static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (i >= d) return;
  out[t * 2 * d + i] = embedding_norm[t * d + i];
  out[t * 2 * d + d + i] = hidden_norm[t * d + i];
}

// One thread per element of attn_in (grid-stride): row r of column t goes to
// q (r < 6144), k (< 7168), gate (< 13312) or v, same column.
__global__ void mtp_split_attn_in_kernel(const std::uint16_t* attn_in, std::uint16_t* q, std::uint16_t* k,
                                         std::uint16_t* gate, std::uint16_t* v, std::int64_t tokens) {
  const std::int64_t n = 14336 * tokens;
  const std::int64_t stride = static_cast<std::int64_t>(gridDim.x) * blockDim.x;
  for (std::int64_t e = static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x; e < n;
       e += stride) {
    const std::int64_t t = e / 14336;
    const std::int64_t r = e - t * 14336;
    const std::uint16_t value = attn_in[e];
    if (r < 6144) {
      q[t * 6144 + r] = value;
    } else if (r < 7168) {
      k[t * 1024 + r - 6144] = value;
    } else if (r < 13312) {
      gate[t * 6144 + r - 7168] = value;
    } else {
      v[t * 1024 + r - 13312] = value;
    }
  }
}

}  // namespace ops::kernel
