#pragma once
// Launch plan of gdn_projected_conv, the convolution that follows a
// materialised projection: the instance by the widths of the projected plane
// and of query, key and value, and by the columns W and rows B; one thread
// per channel and row. Pure host code; the materialised paths plan before
// they launch their projection, so a refused geometry enqueues nothing.

#include <cstdint>

#include "backend/runtime_handles.h"
#include "core/tensor.h"
#include "ops/gdn_input_proj/gdn_conv_unit_pending.h"
#include "ops/launcher/launch_plan.h"

namespace ops::detail {

// The registered instances (static W 0 = the column count at run time).
struct GdnProjectedConvInstance {
  std::int32_t channels, query_width, key_width, value_width;
  std::int32_t static_columns;
  std::int32_t threads;
};
inline constexpr GdnProjectedConvInstance kGdnProjectedConvInstances[] = {
    {10240, 2048, 2048, 6144, 4, 160},
    {10240, 2048, 2048, 6144, 0, 256},
    {8192, 2048, 2048, 4096, 0, 256},
};

struct GdnProjectedConvPlan {
  // Index into kGdnProjectedConvInstances; -1: a structurally admitted
  // geometry outside the table (host backend only).
  int instance = -1;
  KernelLaunch launch;
};

// Throws std::invalid_argument "GDN projected-conv received an unregistered
// geometry" for a geometry outside the table unless shape admission is
// structural.
GdnProjectedConvPlan plan_gdn_projected_conv(std::int32_t channels, std::int32_t query_width,
                                             std::int32_t key_width, std::int32_t value_width,
                                             std::int32_t columns, std::int32_t rows);

// Convolves the projected BF16 plane [C, W, B] (element (c, t, b) at
// c + C (t + W b)) into query, key and value; the snapshot form
// (conv.history set) publishes each real column's window into its history
// slot. Provided by the device backend; never allocates.
void run_gdn_projected_conv(const GdnProjectedConvPlan& plan, const drelix::Tensor& projected,
                            const GdnConvOperands& conv, cudaStream_t stream);

}  // namespace ops::detail
