#pragma once
// The fused convolution launches of the gdn_input_proj convolution forms
// whose kernel units are not built, and the convolution operands every
// convolution unit takes. Provided by the device backend: the host backend
// runs the convolution contract (FP32 fma chain over the window, SiLU, one
// BF16 rounding; columns at or past the row's valid count are zero and
// publish nothing), enqueued on the stream; the cuda backend refuses with
// std::logic_error before anything is enqueued (a fused path launches
// nothing else).

#include "backend/runtime_handles.h"
#include "core/tensor.h"
#include "core/weight_view.h"

namespace ops::detail {

// The convolution operands of one call. `history` is null in the record
// form; `record` is null in the snapshot form and in the materialized record
// path (whose projection already wrote it).
struct GdnConvOperands {
  drelix::Tensor conv_weight, conv_state, valid_columns, selector, history, query, key, value;
  drelix::Tensor record;
  std::int32_t channels = 0, query_width = 0, key_width = 0, value_width = 0;
  std::int32_t columns = 0, rows = 0;  // W, B
};

// Fused path: the parent product (one weight, or the qk and value/z pair) in
// FP32 with the GEMV arithmetic, y kept in FP32, z rounded to BF16.
void launch_gdn_fused_conv_pending(const drelix::Tensor& x, const drelix::Weight& first,
                                   const drelix::Weight* second, const drelix::Tensor& z,
                                   const GdnConvOperands& conv, cudaStream_t stream);

}  // namespace ops::detail
