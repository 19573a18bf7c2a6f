#pragma once
// Byte layouts of the chunk scratch shared by the preparation and the chunk
// recurrence (host reference and kernels).
//
// QkChunk (8192 bytes per query/key head and chunk, at head * N + chunk): the
// chunk's 16 query rows, then its 16 key rows, 128 BF16 each; within a row the
// 16-byte groups are permuted so that group g of row r (r = 0..15 within its
// query or key block) sits at group position g XOR r.
// ControlChunk (2304 bytes per value head and chunk, at head * N + chunk):
// M (16 x 16 FP32), P (16 x 16 FP32), exp(gamma_i) (16 FP32),
// exp(gamma_15 - gamma_i) (16 FP32), then 128 zero bytes; matrix element
// (i, j) sits at float index 16 i + (j XOR (2 i AND 12)).

#include <cstdint>
#include <cstring>

#include "ops/linear_attention/gated_delta_net/head_map.h"

namespace ops::detail::gated_delta_net::chunk_layout {

inline constexpr int kQkRowElements = 128;
inline constexpr int kControlFloats = 2304 / 4;
inline constexpr int kMOffset = 0;
inline constexpr int kPOffset = 256;
inline constexpr int kDecayOffset = 512;      // exp(gamma_i)
inline constexpr int kTailDecayOffset = 528;  // exp(gamma_15 - gamma_i)

// BF16 element index within a QkChunk of element e of row `row` (0..15) of
// the query block (key = false) or the key block.
DRELIX_HOST_DEVICE inline int qk_element(bool key, int row, int e) {
  const int group = (e / 8) ^ row;
  return ((key ? 16 : 0) + row) * kQkRowElements + group * 8 + e % 8;
}

// Float index of matrix element (i, j) within M or P.
DRELIX_HOST_DEVICE inline int matrix_element(int i, int j) { return 16 * i + (j ^ ((2 * i) & 12)); }

// Rounds to TF32 (10 mantissa bits), to nearest with ties away from zero, as
// the tensor cores' conversion does; infinities and NaN pass unchanged.
DRELIX_HOST_DEVICE inline float to_tf32(float x) {
  std::uint32_t bits;
  std::memcpy(&bits, &x, 4);
  if ((bits & 0x7f800000u) != 0x7f800000u) bits = (bits + 0x1000u) & 0xffffe000u;
  std::memcpy(&x, &bits, 4);
  return x;
}

}  // namespace ops::detail::gated_delta_net::chunk_layout
