#pragma once
// Decoding of one value of a token-embedding table, shared by the host
// reference and the kernels so every route yields the same BF16 bits:
// - BF16 (Direct): the stored bits, unchanged;
// - Q6_G64_FP16 (RowSplit): G = P / 64 groups a row, s = r G + c / 64,
//   j = c mod 64; low nibble of byte qdata[32 s + j / 2] (bits 4-7 for odd j),
//   high pair bits 2(j mod 4) of byte high[16 s + j / 4]; the 6-bit code is
//   two's complement; value FP16 scales[s] x code rounded to BF16;
// - Q8_G32_FP16 (RowSplit): G = P / 32, s = r G + c / 32, signed byte
//   qdata[32 s + c mod 32]; value FP16 scales[s] x code rounded to BF16;
// - FP8 (RowScale): E4M3 byte qdata[r K + c] x BF16 scales[r], rounded.
// FP16 scales are read byte by byte (little-endian): no alignment needed.

#include <cstdint>

#include "core/numeric_codecs.h"

namespace ops::kernel {

enum class EmbedTableKind : std::uint8_t { Bf16 = 0, Q6 = 1, Q8 = 2, Fp8 = 3 };

struct EmbedTable {
  EmbedTableKind kind = EmbedTableKind::Bf16;
  std::int64_t rows = 0;      // N (vocabulary)
  std::int64_t k = 0;         // d
  std::int64_t padded_k = 0;  // P = align(K, 128)
  std::uint64_t qdata = 0;
  std::uint64_t high = 0;
  std::uint64_t scales = 0;
};

// The 6-bit code of position j of a group from its low byte and high byte.
DRELIX_HOST_DEVICE inline int unpack_q6_code(std::uint8_t low_byte, std::uint8_t high_byte, int j) {
  const int nibble = (j & 1) != 0 ? (low_byte >> 4) & 0xf : low_byte & 0xf;
  const int pair = (high_byte >> (2 * (j & 3))) & 3;
  const int code = pair * 16 + nibble;
  return code >= 32 ? code - 64 : code;
}

DRELIX_HOST_DEVICE inline float load_fp16_scale(const std::uint8_t* scales, std::int64_t s) {
  const auto bits = static_cast<std::uint16_t>(scales[2 * s] | (scales[2 * s + 1] << 8));
  return drelix::fp16_to_float(bits);
}

// BF16 bits of value c of row r.
DRELIX_HOST_DEVICE inline std::uint16_t embed_decode(const EmbedTable& t, std::int64_t r, std::int64_t c) {
  const auto* q = reinterpret_cast<const std::uint8_t*>(t.qdata);
  switch (t.kind) {
    case EmbedTableKind::Bf16: {
      const auto* values = reinterpret_cast<const std::uint16_t*>(t.qdata);
      return values[r * t.k + c];
    }
    case EmbedTableKind::Q6: {
      const std::int64_t s = r * (t.padded_k / 64) + c / 64;
      const int j = static_cast<int>(c % 64);
      const auto* high = reinterpret_cast<const std::uint8_t*>(t.high);
      const int code = unpack_q6_code(q[s * 32 + j / 2], high[s * 16 + j / 4], j);
      return drelix::float_to_bf16(load_fp16_scale(reinterpret_cast<const std::uint8_t*>(t.scales), s) *
                                   static_cast<float>(code));
    }
    case EmbedTableKind::Q8: {
      const std::int64_t s = r * (t.padded_k / 32) + c / 32;
      const auto code = static_cast<std::int8_t>(q[s * 32 + c % 32]);
      return drelix::float_to_bf16(load_fp16_scale(reinterpret_cast<const std::uint8_t*>(t.scales), s) *
                                   static_cast<float>(code));
    }
    case EmbedTableKind::Fp8: {
      const auto* scales = reinterpret_cast<const std::uint16_t*>(t.scales);
      return drelix::float_to_bf16(drelix::e4m3_to_float(q[r * t.k + c]) * drelix::bf16_to_float(scales[r]));
    }
  }
  return 0;
}

}  // namespace ops::kernel
