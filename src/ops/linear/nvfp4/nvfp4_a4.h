#pragma once
// NVFP4 A4 activation quantiser: BF16 activations x [K, T] become packed E2M1
// codes with one E4M3 scale per block of 16 values (the block maximum times
// the weight's activation divisor maps to 6), the scales laid out row-major or
// in tiles of 128 or 256 tokens. First step of every NVFP4 A4 product.
// Called on the thread that enqueues on `stream`; no state.

#include <cstdint>

#include "backend/runtime_handles.h"
#include "core/tensor.h"
#include "core/weight_view.h"
#include "ops/launcher/launch_plan.h"
#include "ops/linear/activation_workspaces.h"
#include "ops/linear/nvfp4/nvfp4_operands.h"
#include "ops/linear/nvfp4/nvfp4_scale_layout.h"

namespace ops::detail {

// Enqueues the quantiser. Throws std::invalid_argument before anything is
// enqueued, in this order: null planes; a tiled scale plane smaller than
// roundup(T, tile) x K/16 bytes; an unsupported K (tiled layouts need a
// multiple of 256); a token count whose grid does not fit a launch. The
// caller guarantees a contiguous BF16 x with the weight's K, T >= 1 and
// T*K/2 code bytes.
void nvfp4_a4_quantize(const drelix::Tensor& x, const drelix::Weight& weight, Nvfp4A4Workspace workspace,
                       Nvfp4ScaleLayout layout, cudaStream_t stream);

// The A4 operand record of `weight` over the planes of T quantised tokens
// in `layout`: alpha = 1 / (activation divisor x weight divisor), the
// product formed first.
Nvfp4A4Operands nvfp4_a4_operands(const Nvfp4A4Workspace& planes, const drelix::Weight& weight,
                                  std::int32_t t, Nvfp4ScaleLayout layout);

struct Nvfp4A4QuantizePlan {
  std::int64_t k = 0;
  std::int64_t tokens = 0;         // T
  std::int64_t padded_tokens = 0;  // P: T, or T rounded up to whole tiles
  Nvfp4ScaleLayout layout = Nvfp4ScaleLayout::RowMajor;
  float activation_divisor = 0.0f;
  KernelLaunch launch;
};

// Pure: one thread per (token, block of 16) over P tokens, 256 per block;
// the grid is computed in 64 bits. Throws std::invalid_argument
// "nvfp4 A4 quantize: token count exceeds the launch grid" when it does not
// fit grid.x.
Nvfp4A4QuantizePlan plan_nvfp4_a4_quantize(std::int64_t k, std::int64_t tokens, Nvfp4ScaleLayout layout,
                                           float activation_divisor);

// Defined by the device backend.
void run_nvfp4_a4_quantize(const Nvfp4A4QuantizePlan& plan, const drelix::Tensor& x,
                           const Nvfp4A4Workspace& workspace, cudaStream_t stream);

}  // namespace ops::detail
