#pragma once
// Non-owning views of the quantised activation planes of one FP8 A8 or NVFP4
// A4 call, carved from the caller's arena by the dispatchers, filled by the
// activation quantisers and read by the low-precision products.

#include <cstdint>

namespace ops::detail {

struct Fp8A8Workspace {
  std::uint8_t* codes = nullptr;  // T x K E4M3 codes, token-major
  float* scales = nullptr;        // T FP32 scales, one per token
};

struct Nvfp4A4Workspace {
  std::uint8_t* codes = nullptr;   // T x K/2 bytes of packed E2M1 codes, token-major
  std::uint8_t* scales = nullptr;  // E4M3 scale per 16 values, in an Nvfp4ScaleLayout
  std::uint64_t scale_bytes = 0;   // size of the scale plane
};

}  // namespace ops::detail
