#pragma once
// The launch plan of ops::embedding and its backend run (defined by the
// device backend).

#include <cstdint>

#include "backend/runtime_handles.h"
#include "core/tensor.h"
#include "ops/kernel/embed_gather_decode.h"
#include "ops/launcher/launch_plan.h"

namespace ops::detail {

enum class EmbedRoute : std::uint8_t {
  Dense = 0,          // embed_gather_dense_kernel
  Q6Grouped = 1,      // embed_gather_q6_grouped_kernel: two groups of 64 a block
  Q6 = 2,             // embed_gather_q6_kernel
  Q8Row2048 = 3,      // embed_gather_q8_row_2048_kernel: a block per token
  Q8Grouped2048 = 4,  // embed_gather_q8_grouped_2048_kernel: a warp per group
  Q8Packed5120 = 5,   // embed_gather_q8_packed_5120_kernel<blocks, 128, pair stores>
  Q8 = 6,             // embed_gather_q8_kernel
  Fp8 = 7,            // embed_gather_fp8_kernel<blocks, 128>
};

struct EmbedGatherPlan {
  EmbedRoute route = EmbedRoute::Dense;
  kernel::EmbedTable table;
  std::int64_t tokens = 0;
  std::int32_t blocks_per_token = 0;  // Q8Packed5120 and Fp8: 5 or 10
  bool pair_stores = false;           // Q8Packed5120: out 4-byte aligned
  std::int64_t total_blocks = 0;      // blocks of work; grid.x is capped, kernels loop
  KernelLaunch launch;
};

// Requires tokens >= 1 and a table the entry admitted.
EmbedGatherPlan plan_embedding(const kernel::EmbedTable& table, std::int64_t tokens, std::uint64_t out_data);

void run_embedding(const EmbedGatherPlan& plan, const drelix::Tensor& ids, const drelix::Tensor& out,
                   cudaStream_t stream);

}  // namespace ops::detail
