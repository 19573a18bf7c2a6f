#pragma once
// Operand records of the NVFP4 launch templates, built by the calling unit
// from its tensors and weight and passed to a template by reference. Plain
// values; the A16 record is also a kernel parameter.

#include <cstdint>

namespace ops {

// BF16 activations x [K, T] (K contiguous per token) against an NVFP4
// weight: codes N rows of K/2 bytes, scales the BlockScale plane,
// weight_scale = 1 / weight divisor.
struct Nvfp4A16Operands {
  std::uint64_t x = 0;
  std::uint64_t codes = 0;
  std::uint64_t scales = 0;
  std::int32_t rows = 0;
  std::int32_t k = 0;
  std::int32_t tokens = 0;
  float weight_scale = 0.0f;
};
static_assert(sizeof(Nvfp4A16Operands) == 40);

// NVFP4 activations (codes T rows of K/2 bytes, E4M3 scales per 16 values
// in `scale_layout`, an `Nvfp4ScaleLayout` value) against an NVFP4 weight;
// alpha = 1 / (activation divisor x weight divisor).
struct Nvfp4A4Operands {
  std::uint64_t activation_codes = 0;
  std::uint64_t activation_scales = 0;
  std::uint64_t weight_codes = 0;
  std::uint64_t weight_scales = 0;
  std::int32_t rows = 0;
  std::int32_t k = 0;
  std::int32_t tokens = 0;
  float alpha = 0.0f;
  std::uint8_t scale_layout = 0;
};

// The epilogue of an NVFP4 instance as the route units name it: the identity
// (out = product), the residual add (out = out + product, one rounding) or
// SwiGLU (weight rows [0, N/2) are the gate and [N/2, N) the up projection;
// out[f] = silu(gate f) x up f, rounded once, into an [N/2, T] output).
enum class Nvfp4Epilogue : std::uint8_t { Identity, ResidualAdd, SwiGlu };

}  // namespace ops
