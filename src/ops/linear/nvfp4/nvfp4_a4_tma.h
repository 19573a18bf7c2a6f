#pragma once
// NVFP4 A4 linear over tensor-memory-accelerator tiles, for the largest
// token counts of the A4 routes: out[N, T] = alpha (W x) with both operands
// in NVFP4 form, the activation scales in 128- or 256-token tiles. One
// geometry per calling shape picks the instance (static K, L2 promotion of
// the weight codes); the scale layout picks the token tile (1: 128 tokens
// and four stages, 2: 256 tokens and three). The four tensor maps are one
// kernel parameter, so a launch allocates nothing and is safe inside graph
// capture. With the residual epilogue the output is also the residual:
// alpha x sum, then the old value added, rounded once. With the SwiGLU
// epilogue (256-token tiles, N a multiple of 256, no L2 promotion) the
// output is [N/2, T]: bf16(silu(alpha g) x alpha u) of gate row f and up
// row N/2 + f. Called on the thread that enqueues on `stream`.

#include <cstdint>

#include "backend/runtime_handles.h"
#include "core/weight_view.h"
#include "ops/launcher/launch_plan.h"
#include "ops/linear/nvfp4/nvfp4_operands.h"

namespace ops::detail {

struct Nvfp4TmaPlan {
  std::int32_t token_tile = 0;  // P
  std::int32_t stages = 0;
  std::int32_t static_k = 0;
  bool l2_promotion = false;  // of the weight-code map
  std::uint32_t shared_bytes = 0;
  std::uint32_t threads = 0;
  Nvfp4Epilogue epilogue = Nvfp4Epilogue::Identity;
};

// Pure: the instance of `geometry` (0 to 4: 14336, 16384 and 34816 x 5120,
// 5120 x 6144, 5120 x 17408) for the operands' layout, after the checks in
// order. Throws std::invalid_argument "NVFP4 TMA linear: unsupported
// geometry", the template checks ("NVFP4 templates require complete
// M128/K64 tiles and aligned operands", "NVFP4 A4 scales require 16-byte
// alignment", "NVFP4 static K does not match operands") and "NVFP4 TMA
// operands do not match row/K tiles or activation-scale layout" (also for
// the residual and SwiGLU epilogues on 128-token tiles and SwiGLU with N
// not a multiple of 256).
Nvfp4TmaPlan plan_nvfp4_tma(std::uint8_t geometry, const Nvfp4A4Operands& operands,
                            Nvfp4Epilogue epilogue = Nvfp4Epilogue::Identity);

// One token slice of at most 65535 x P tokens: grid (N / 128, ceil(count /
// P)), the instance's block and dynamic shared memory (raised once).
KernelLaunch plan_nvfp4_tma_slice(const Nvfp4TmaPlan& plan, std::int64_t rows, std::int64_t count);

// Plans, then enqueues every slice. `out` is the contiguous BF16 [N, T]
// output ([N/2, T] with the SwiGLU epilogue); `weight` is the weight the operands' planes belong to (the host
// backend's reference reads its divisors). Throws the plan's messages, or std::runtime_error from the map
// encoding ("encode activation codes TMA: ..." and the like), before
// anything is enqueued.
void nvfp4_tma_linear(std::uint8_t geometry, const Nvfp4A4Operands* operands, std::uint64_t out,
                      const drelix::Weight& weight, cudaStream_t stream,
                      Nvfp4Epilogue epilogue = Nvfp4Epilogue::Identity);

// Defined by the device backend.
void run_nvfp4_tma(const Nvfp4TmaPlan& plan, const Nvfp4A4Operands& operands, std::uint64_t out,
                   const drelix::Weight& weight, cudaStream_t stream);

}  // namespace ops::detail
