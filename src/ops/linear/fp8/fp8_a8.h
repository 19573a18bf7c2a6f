#pragma once
// FP8 A8 activation quantiser: BF16 activations x [K, T] become E4M3 codes
// with one FP32 scale per token (scale = the token's largest magnitude / 448),
// written into a caller-carved workspace. First step of every FP8 A8 product.
// Called on the thread that enqueues on `stream`; no state.

#include <cstdint>

#include "backend/runtime_handles.h"
#include "core/tensor.h"
#include "core/weight_view.h"
#include "ops/launcher/launch_plan.h"
#include "ops/linear/activation_workspaces.h"

namespace ops::detail {

// Enqueues the quantiser. Throws std::invalid_argument before anything is
// enqueued: null planes, then an unsupported K (the weight's K). The caller
// guarantees a contiguous, 16-byte aligned x with the weight's K, T*K code
// bytes and T scales.
void fp8_a8_quantize(const drelix::Tensor& x, const drelix::Weight& weight, const Fp8A8Workspace& workspace,
                     cudaStream_t stream);

struct Fp8A8QuantizePlan {
  std::int64_t k = 0;
  std::int64_t tokens = 0;
  KernelLaunch launch;
};

// Pure: grid (T, 1, 1), block 256.
Fp8A8QuantizePlan plan_fp8_a8_quantize(std::int64_t k, std::int64_t tokens);

// Defined by the device backend.
void run_fp8_a8_quantize(const Fp8A8QuantizePlan& plan, const drelix::Tensor& x,
                         const Fp8A8Workspace& workspace, cudaStream_t stream);

}  // namespace ops::detail
