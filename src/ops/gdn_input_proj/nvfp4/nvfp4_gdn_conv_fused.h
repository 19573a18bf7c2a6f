#pragma once
// The fused NVFP4 GDN convolution of one sequence row (parent [16384,
// 5120]: 10240 channels, then 6144 z rows): the GEMV at W = 1 (snapshot
// form) and the SIMT kernels for W = 2..16, whose row epilogue convolves
// each channel from its FP32 sums, publishes the history slots (snapshot
// form, conv.history set) or the record columns (record form, into
// conv.record), and writes z. Each form has a table of 15 kernels, entry
// W - 2 compiled for exactly W columns; a W outside 1..16 (record form:
// 2..16), or B other
// than 1, is refused with std::invalid_argument "nvfp4 GDN snapshot fused:
// unsupported B/W" ("nvfp4 GDN record fused: ...") before anything is
// enqueued. Provided by the device backend: the host backend runs the fused
// reference.

#include <cstddef>
#include <cstdint>

#include "backend/runtime_handles.h"
#include "core/tensor.h"
#include "core/weight_view.h"
#include "ops/gdn_input_proj/gdn_conv_unit_pending.h"

namespace ops::detail {

// Entry W - 2 of a form's small-T table (0 for the GEMV's W = 1). Throws
// std::logic_error "nvfp4 GDN fused convolution: no kernel serves W"
// outside 1..16.
std::size_t nvfp4_gdn_small_t_entry(std::int32_t w);

// The B/W refusal above.
void check_nvfp4_gdn_conv_fused(const drelix::Tensor& x, const GdnConvOperands& conv);

void run_nvfp4_gdn_conv_fused(const drelix::Tensor& x, const drelix::Weight& weight, const drelix::Tensor& z,
                              const GdnConvOperands& conv, cudaStream_t stream);

}  // namespace ops::detail
