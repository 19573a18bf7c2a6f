#pragma once
// The NVFP4 A4 TMA kernels over the planes of a projection parent: one
// launch per token slice over the whole parent, each 128-row tile stored
// into the plane that holds it. The attention input's [14336, 5120] parent
// into q, k, gate, v (128- and 256-token tiles) and the GDN input's [16384,
// 5120] into qkv, z (256-token tiles). Device backend only; included by .cu
// units.

#include <cuda_runtime.h>

#include "ops/linear/common/output.cuh"
#include "ops/linear/nvfp4/nvfp4_a4_tma.h"

namespace ops::detail {

using Nvfp4AttentionPlanesOutput = LinearBf16SegmentedOutput<6144, 1024, 6144, 1024>;
using Nvfp4GdnPlanesOutput = LinearBf16SegmentedOutput<10240, 6144>;

// Encodes the four maps over the whole parent and enqueues every slice.
// Throws the encoding's std::runtime_error before anything is enqueued, and
// std::logic_error when the plan is not an identity plan of the parent's
// rows (or, for the GDN input, not of 256-token tiles).
void run_nvfp4_tma_segments(const Nvfp4TmaPlan& plan, const Nvfp4A4Operands& operands,
                            const Nvfp4AttentionPlanesOutput& output, cudaStream_t stream);
void run_nvfp4_tma_segments(const Nvfp4TmaPlan& plan, const Nvfp4A4Operands& operands,
                            const Nvfp4GdnPlanesOutput& output, cudaStream_t stream);

}  // namespace ops::detail
