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

// One thread per element of attn_in (grid-stride): with Q the rows of q and
// K those of k, row r of column t goes to q (r < Q), k (< Q + K), gate
// (< 2Q + K) or v, same column.
__global__ void mtp_split_attn_in_kernel(const std::uint16_t* attn_in, std::uint16_t* q, std::uint16_t* k,
                                         std::uint16_t* gate, std::uint16_t* v, std::int64_t tokens,
                                         std::int64_t q_rows, std::int64_t k_rows) {
  const std::int64_t rows = 2 * (q_rows + k_rows);
  const std::int64_t n = rows * tokens;
  const std::int64_t stride = static_cast<std::int64_t>(gridDim.x) * blockDim.x;
  for (std::int64_t e = static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x; e < n;
       e += stride) {
    const std::int64_t t = e / rows;
    const std::int64_t r = e - t * rows;
    const std::uint16_t value = attn_in[e];
    if (r < q_rows) {
      q[t * q_rows + r] = value;
    } else if (r < q_rows + k_rows) {
      k[t * k_rows + r - q_rows] = value;
    } else if (r < 2 * q_rows + k_rows) {
      gate[t * q_rows + r - q_rows - k_rows] = value;
    } else {
      v[t * k_rows + r - 2 * q_rows - k_rows] = value;
    }
  }
}

}  // namespace ops::kernel
