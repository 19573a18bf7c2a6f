#pragma once
// The SiLU of every fused SwiGLU epilogue, silu(v) = v / (1 + e^-v) in single
// precision with a correctly rounded division (host and device), and the
// SwiGLU finish: silu of the gate times the up value in FP32, rounded to BF16
// once. Pure; any thread.

#include <cmath>
#include <cstdint>

#include "core/numeric_codecs.h"

namespace ops {

DRELIX_HOST_DEVICE inline float silu(float v) { return v / (1.0f + expf(-v)); }

inline std::uint16_t swiglu_bf16(float gate, float up) { return drelix::float_to_bf16(silu(gate) * up); }

}  // namespace ops
