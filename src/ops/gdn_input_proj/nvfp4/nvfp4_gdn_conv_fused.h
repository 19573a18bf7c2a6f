#pragma once
// The fused NVFP4 GDN convolution of one sequence row (parent [16384,
// 5120]: 10240 channels, then 6144 z rows): the GEMV at W = 1 (snapshot
// form) and the SIMT kernel for W = 2..16, whose row epilogue convolves
// each channel from its FP32 sums, publishes the history slots (snapshot
// form, conv.history set) or the record columns (record form, into
// conv.record), and writes z. The kernel is chosen by the entry
// W - 1 of the W table; a W outside 1..16 (record form: 2..16), or B other
// than 1, is refused with std::invalid_argument "nvfp4 GDN snapshot fused:
// unsupported B/W" ("nvfp4 GDN record fused: ...") before anything is
// enqueued. Provided by the device backend: the host backend runs the fused
// reference.

#include <cstdint>

#include "backend/runtime_handles.h"
#include "core/tensor.h"
#include "core/weight_view.h"
#include "ops/gdn_input_proj/gdn_conv_unit_pending.h"

namespace ops::detail {

// The SIMT token capacity that serves W columns (the GEMV at W = 1): 2, 4,
// 8 or 16. Throws std::logic_error outside 1..16.
std::int32_t nvfp4_gdn_conv_fused_capacity(std::int32_t w);

// The B/W refusal above.
void check_nvfp4_gdn_conv_fused(const drelix::Tensor& x, const GdnConvOperands& conv);

void run_nvfp4_gdn_conv_fused(const drelix::Tensor& x, const drelix::Weight& weight, const drelix::Tensor& z,
                              const GdnConvOperands& conv, cudaStream_t stream);

}  // namespace ops::detail
