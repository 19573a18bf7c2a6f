#pragma once
// Launch plan of the context KV materialisation and its backend run. The
// profile follows the number of grid rows R = B * hi; plans are pure host
// code, the run comes from the device backend.

#include <cstdint>

#include "backend/runtime_handles.h"
#include "ops/launcher/launch_plan.h"

namespace ops::detail {

// Bf16 weights pass only under structural shape admission: no kernel unit
// reads them, the host backend's reference does.
enum class ContextKVFormat : std::uint8_t { Q8 = 0, Nvfp4 = 1, Bf16 = 2 };

struct ContextKVPlan {
  ContextKVFormat format = ContextKVFormat::Q8;
  std::int32_t profile = 0;
  std::int32_t rows = 0;  // R = B * hi
  std::int32_t layers = 5;
  KernelLaunch projection;
  bool key_post = false;              // profiles other than 5: keys go through the workspace
  KernelLaunch post;                  // context_kv_key_post_kernel
  std::uint64_t workspace_bytes = 0;  // FP32 [1024, R, layers], 0 in profile 5
};

// Requires 1 <= rows and 1 <= layers <= 5.
std::int32_t context_kv_profile(std::int32_t rows);
ContextKVPlan plan_context_kv_materialize(ContextKVFormat format, std::int32_t rows, std::int32_t layers = 5);

// Per-layer record handed to the kernels, fields in order.
struct ContextKVDeviceLayer {
  std::uint64_t key_codes, key_scales, value_codes, value_scales;
  float key_factor;  // 1 / weight divisor for NVFP4, else 1
  float value_factor;
  std::uint64_t key_norm_weight, cache_k, cache_v;
  std::int32_t padded_capacity;
};

struct DeviceLayers {
  ContextKVDeviceLayer layer[5];
};

struct ContextKVOperands {
  std::uint64_t context, positions, counts, state_slots;
  std::int32_t width;  // W
  std::int32_t lanes;  // B
  std::uint32_t lo, hi;
  std::int32_t slots;            // of the caches (bound of the state slots)
  std::int32_t features = 5120;  // elements of a context column
};

// `workspace` is the FP32 [1024, R, layers] key scratch (0 in profile 5).
void run_context_kv_materialize(const ContextKVPlan& plan, const ContextKVOperands& operands,
                                const DeviceLayers& layers, std::uint64_t workspace, cudaStream_t stream);

}  // namespace ops::detail
