#pragma once
// Shared checks of FP8 and NVFP4 weight operands and the sizing and carving of
// their activation planes. Every operation multiplying by such a weight calls
// the check with its own name as message prefix. Pure functions apart from the
// arena carving; any thread.

#include <cstdint>

#include "core/arena.h"
#include "core/weight_view.h"
#include "ops/linear/activation_workspaces.h"

namespace ops::detail {

struct Fp8WeightGeometry {
  std::uint64_t code_bytes = 0;
  std::uint64_t scale_offset = 0;
  std::uint64_t scale_bytes = 0;
  std::uint64_t total_bytes = 0;
};

struct Nvfp4WeightGeometry {
  std::uint64_t code_bytes = 0;
  std::uint64_t scale_offset = 0;
  std::uint64_t scale_bytes = 0;
  std::uint64_t total_bytes = 0;
};

// Proves the operand is one complete, self-consistent FP8 (NVFP4) matrix.
// Messages are "<op>: ..."; std::invalid_argument, std::overflow_error.
Fp8WeightGeometry check_fp8_weight(const drelix::Weight& weight, const char* op);
Nvfp4WeightGeometry check_nvfp4_weight(const drelix::Weight& weight, const char* op);

// t x bytes_per_token (bytes_per_token >= 1) with the checks of each path.
std::uint64_t fp8_a8_plane_bytes(int t, std::uint64_t bytes_per_token);
std::uint64_t nvfp4_a4_plane_bytes(int t, std::uint64_t bytes_per_token);

// Workspace bytes of the activation planes of up to `t` tokens of `k` values,
// each plane 256-byte aligned: FP8 A8 T x K codes and T FP32 scales; NVFP4 A4
// as allocate_nvfp4_a4_workspace carves them. The caller checks K.
std::uint64_t fp8_a8_workspace_bytes(int t, int k);
std::uint64_t nvfp4_a4_workspace_bytes(int t, int k);

// Carves T x K code bytes and T FP32 scales, both 256-byte aligned; K must
// be a positive multiple of 32 (std::invalid_argument "fp8 A8 workspace:
// invalid K"). The caller owns the mark and the rewind.
Fp8A8Workspace allocate_fp8_a8_workspace(drelix::DeviceArena& arena, int t, int k);

// Carves T x K/2 code bytes and roundup(T, 256) x K/16 scale bytes, both
// 256-byte aligned. The caller owns the mark and the rewind.
Nvfp4A4Workspace allocate_nvfp4_a4_workspace(drelix::DeviceArena& arena, int t, int k);

}  // namespace ops::detail
