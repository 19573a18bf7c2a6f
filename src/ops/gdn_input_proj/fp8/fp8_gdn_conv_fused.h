#pragma once
// The fused FP8 GDN convolution of one sequence row (parent [16384, 5120]:
// 10240 channels, then 6144 z rows): the GEMV at W = 1 (snapshot form) and
// one exact-W SIMT kernel per W = 2..10, whose row epilogue convolves each
// channel from its FP32 sums and writes z. Snapshot form when conv.history
// is set ("fp8 GDN snapshot fused: unsupported B/W" outside W 1..10), record
// form into conv.record otherwise ("fp8 GDN record fused: unsupported B/W"
// outside W 2..10). Provided by the device backend: the host backend runs
// the fused reference.

#include "backend/runtime_handles.h"
#include "core/tensor.h"
#include "core/weight_view.h"
#include "ops/gdn_input_proj/gdn_conv_unit_pending.h"

namespace ops::detail {

void run_fp8_gdn_conv_fused(const drelix::Tensor& x, const drelix::Weight& weight, const drelix::Tensor& z,
                            const GdnConvOperands& conv, cudaStream_t stream);

}  // namespace ops::detail
