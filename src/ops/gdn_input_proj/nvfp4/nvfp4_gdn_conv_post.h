#pragma once
// The convolution of one NVFP4 GDN row after its A4 projection into a BF16
// plane [10240, W]: 32 channels per block of 1024 threads, each warp taking
// chunks of 8 columns that restart from the three projected inputs before
// them (the convolution reads inputs, not outputs, so every chunk sees the
// sequential window), so a long row is not walked by one thread. Snapshot
// form when conv.history is set, else nothing is published (the record form's
// projection wrote the record). Results equal gdn_projected_conv's.

#include "backend/runtime_handles.h"
#include "core/tensor.h"
#include "ops/gdn_input_proj/gdn_conv_unit_pending.h"
#include "ops/launcher/launch_plan.h"

namespace ops::detail {

// Whether the unit serves the call: one row of the hidden-5120 geometry
// (C 10240: query 2048, key 2048, value 6144).
bool nvfp4_gdn_conv_post_serves(const GdnConvOperands& conv);

// Grid C / 32 blocks of 1024 threads, no dynamic shared memory.
KernelLaunch plan_nvfp4_gdn_conv_post(const GdnConvOperands& conv);

// Requires nvfp4_gdn_conv_post_serves(conv). Provided by the device backend:
// the host backend runs the projected convolution's reference.
void run_nvfp4_gdn_conv_post(const drelix::Tensor& projected, const GdnConvOperands& conv,
                             cudaStream_t stream);

}  // namespace ops::detail
