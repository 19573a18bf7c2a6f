#pragma once
// The launches every attn_input_proj route returns while the kernel unit of
// its schedule is not built. Provided by the device backend: the host backend
// computes the parent product with the reference linear algebra (one BF16
// rounding per output) and writes each parent row range into its plane (a
// plane may be a row range of a larger tensor: its column stride is kept),
// enqueued on the stream under `kernel`; the cuda backend refuses with
// std::logic_error before anything is enqueued. The other segmented-output
// projections (gdn_input_proj) use them too.

#include "backend/runtime_handles.h"
#include "core/tensor.h"
#include "core/weight_view.h"
#include "ops/attn_input_proj/attn_input_routes.h"
#include "ops/linear/activation_workspaces.h"

namespace ops::detail {

void launch_attn_input_unit_pending(const drelix::Tensor& x, const drelix::Weight& weight,
                                    const AttnInputPlanes& planes, cudaStream_t stream,
                                    const char* kernel = "attn_input_reference");

// FP8 A8: quantises x into the activation planes, then the A8 product.
void launch_fp8_attn_input_a8_unit_pending(const drelix::Tensor& x, const drelix::Weight& weight,
                                           const AttnInputPlanes& planes, const Fp8A8Workspace& activations,
                                           cudaStream_t stream,
                                           const char* kernel = "fp8_a8_attn_input_reference");

// NVFP4 A4: quantises x (row-major scales), then the A4 product.
void launch_nvfp4_attn_input_a4_unit_pending(const drelix::Tensor& x, const drelix::Weight& weight,
                                             const AttnInputPlanes& planes,
                                             const Nvfp4A4Workspace& activations, cudaStream_t stream,
                                             const char* kernel = "nvfp4_a4_attn_input_reference");

}  // namespace ops::detail
