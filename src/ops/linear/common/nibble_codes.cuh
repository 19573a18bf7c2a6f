#pragma once
// Decoding of the grouped nibble weight formats on the device. A row of
// padded K elements keeps padded K / 2 code bytes (element 2i in the low
// nibble of byte i, 2i + 1 in the high nibble), HB high bits per element
// (Q5: one, element e in bit e % 8 of byte e / 8; Q6: two, in bits
// 2 (e % 4) of byte e / 4; Q4: none) and one FP16 scale per 64 elements.
// The code is the nibble with its high bits above it, read as a
// two's-complement integer of 4 + HB bits: Q4 -8..7, Q5 -16..15, Q6
// -32..31, all exact in BF16 and FP32.

#include <cuda_bf16.h>
#include <cuda_fp16.h>
#include <cuda_runtime.h>

#include <cstdint>
#include <type_traits>

namespace ops::detail {

// Code of element j of a run whose nibbles are `nibbles` (element j in bits
// 4j) and whose high bits are `high` (element j in bits HB j).
template <int HB>
__device__ __forceinline__ int nibble_code(std::uint32_t nibbles, std::uint32_t high, int j) {
  constexpr int kSign = 1 << (3 + HB);
  std::uint32_t value = (nibbles >> (4 * j)) & 0xfu;
  if constexpr (HB > 0) value |= ((high >> (HB * j)) & ((1u << HB) - 1u)) << 4;
  return (static_cast<int>(value) ^ kSign) - kSign;
}

// The high bits of the element pair (c, c + 1), c even, from the high bytes
// of its run (`high` points at the byte holding element 0 of the run).
template <int HB>
__device__ __forceinline__ std::uint32_t nibble_pair_high(const unsigned char* high, int c) {
  if constexpr (HB == 0) {
    return 0u;
  } else {
    return static_cast<std::uint32_t>(high[HB * c / 8]) >> (HB * c % 8);
  }
}

__device__ __forceinline__ float nibble_scale(std::uint16_t bits) {
  return __half2float(__ushort_as_half(bits));
}

__device__ __forceinline__ std::uint32_t nibble_bf16_bits(float value) {
  return static_cast<std::uint32_t>(__bfloat16_as_ushort(__float2bfloat16_rn(value)));
}

// The codes of a pair as an exact BF16 pair (element c in the low half).
template <int HB>
__device__ __forceinline__ std::uint32_t nibble_integer_pair(std::uint32_t code_byte, std::uint32_t high) {
  return nibble_bf16_bits(static_cast<float>(nibble_code<HB>(code_byte, high, 0))) |
         (nibble_bf16_bits(static_cast<float>(nibble_code<HB>(code_byte, high, 1))) << 16);
}

// The weights of a pair, scale x code in FP32 rounded once to a BF16 pair.
template <int HB>
__device__ __forceinline__ std::uint32_t nibble_weight_pair(std::uint32_t code_byte, std::uint32_t high,
                                                            float scale) {
  return nibble_bf16_bits(scale * static_cast<float>(nibble_code<HB>(code_byte, high, 0))) |
         (nibble_bf16_bits(scale * static_cast<float>(nibble_code<HB>(code_byte, high, 1))) << 16);
}

// The FP16 pair whose halves are the low and high 16 bits of `bits`.
__device__ __forceinline__ __half2 nibble_half_pair(std::uint32_t bits) {
  return __halves2half2(__ushort_as_half(static_cast<unsigned short>(bits & 0xffffu)),
                        __ushort_as_half(static_cast<unsigned short>(bits >> 16)));
}

// Eight FP32 weights scale x code of one code word (four bytes, elements in
// byte order, low nibble first) and its high bits. Q4 and Q5 decode by the
// FP16 magic number: elements j and j + 4 form one FP16 pair whose
// mantissa's low bits carry the code offset into a positive range and whose
// other bits are those of 1024; one FP16 pair subtraction removes 1024 and
// the offset exactly (every value is an integer below 2048), and each half
// is widened and multiplied by the scale in FP32. Q4: the nibble XOR 8 in
// bits 0-3, minus 1032. Q5: the nibble in bits 0-3 and the inverted high bit
// in bit 4, minus 1040. Both give the code itself, so the product is the
// same as scale x code.
template <int HB>
__device__ __forceinline__ void nibble_decode_eight(std::uint32_t word, std::uint32_t high, float scale,
                                                    float (&weights)[8]) {
  if constexpr (HB == 0 || HB == 1) {
    constexpr std::uint32_t kMagic = 0x64006400u;
    const __half2 bias = nibble_half_pair(HB == 0 ? 0x64086408u : 0x64106410u);
    const std::uint32_t nibbles = HB == 0 ? word ^ 0x88888888u : word;
    const std::uint32_t inverted = ~high;
#pragma unroll
    for (int j = 0; j < 4; ++j) {
      std::uint32_t bits = ((nibbles >> (4 * j)) & 0x000f000fu) | kMagic;
      if constexpr (HB == 1) {
        const std::uint32_t sign = (inverted >> j) & 0x11u;  // bit 0: element j, bit 4: element j + 4
        bits |= ((sign & 0x1u) << 4) | ((sign & 0x10u) << 16);
      }
      const float2 codes = __half22float2(__hsub2(nibble_half_pair(bits), bias));
      weights[j] = scale * codes.x;
      weights[j + 4] = scale * codes.y;
    }
  } else {
#pragma unroll
    for (int j = 0; j < 8; ++j) weights[j] = scale * static_cast<float>(nibble_code<HB>(word, high, j));
  }
}

__device__ __forceinline__ float nibble_bf16_value(std::uint32_t bits) { return __uint_as_float(bits << 16); }

// Epilogues that pair weight rows from two places (a gate row and its up
// row) set kMapsRows and give weight_row(block, tile row): the weight row a
// block's tile row reads. Other epilogues read rows block x R + tile row.
template <typename Epilogue, typename = void>
inline constexpr bool kNibbleRowMap = false;
template <typename Epilogue>
inline constexpr bool kNibbleRowMap<Epilogue, std::void_t<decltype(Epilogue::kMapsRows)>> =
    Epilogue::kMapsRows;

template <typename Epilogue>
__device__ __forceinline__ int nibble_weight_row(const Epilogue& epilogue, int row0, int tile_row) {
  if constexpr (kNibbleRowMap<Epilogue>) {
    return epilogue.weight_row(static_cast<int>(blockIdx.x), tile_row);
  } else {
    return row0 + tile_row;
  }
}

}  // namespace ops::detail
