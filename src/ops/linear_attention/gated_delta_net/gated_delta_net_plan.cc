/*
 * Turns head counts, token count and SM count into kernel names, grids and block sizes, without
 * touching the device. Sequences below one chunk get a single direct launch; longer ones get a
 * preparation launch and a recurrence launch whose column width comes from a small cost model. The
 * scratch layout rounds tokens up to chunks by the same formula as the plan, and the two must stay
 * equal because the kernels index the scratch by chunk.
 */
#include "ops/linear_attention/gated_delta_net/gated_delta_net_plan.h"

#include <stdexcept>

namespace ops::detail {

// Rounds up, so T = 16 gives one chunk and T = 17 gives two, the last one partly filled. Chunks
// are the middle extent and heads the outer one, which yields the head * N + chunk order in which
// the scratch is addressed.
GdnChunkWorkspaceLayout::GdnChunkWorkspaceLayout(std::int32_t qk_heads, std::int32_t value_heads,
                                                 std::int32_t tokens)
    : chunks((tokens + kGdnChunkTokens - 1) / kGdnChunkTokens) {
  qk = layout.reserve_tensor("gdn.qk", drelix::DType::U8,
                             {static_cast<std::int32_t>(kGdnQkChunkBytes), chunks, qk_heads}, 256);
  control =
      layout.reserve_tensor("gdn.control", drelix::DType::U8,
                            {static_cast<std::int32_t>(kGdnControlChunkBytes), chunks, value_heads}, 256);
}

std::uint64_t GdnChunkWorkspaceLayout::total_bytes() const {
  return layout.aligned_peak(256, "GDN chunk workspace");
}

// Estimates cost as a weight per block times the number of waves needed to run all blocks, one
// block per SM. On 132 SMs, 32 heads cost 34 at width 64 (64 blocks, 1 wave), 20 at width 32 (128,
// 1 wave) and 26 at width 16 (256, 2 waves), so 32 wins. With 48 heads the costs are 34, 40 and
// 39, and 64 wins.
std::int32_t gdn_value_columns(std::int32_t value_heads, std::int32_t multiprocessors) {
  const std::int64_t hv = value_heads;
  const std::int64_t sms = multiprocessors;
  // Width 8 cuts a head's 128 columns into 16 slices, so this asks whether all blocks fit in one
  // wave. Otherwise width 8 is not considered.
  if (sms >= 16 * hv) return 8;
  struct Candidate {
    std::int32_t columns;
    std::int64_t weight;
  };
  const Candidate candidates[] = {{64, 34}, {32, 20}, {16, 13}};
  std::int32_t best = 0;
  std::int64_t best_cost = 0;
  for (const Candidate& c : candidates) {
    const std::int64_t blocks = hv * (128 / c.columns);
    const std::int64_t cost = c.weight * ((blocks + sms - 1) / sms);
    // best == 0 marks that no candidate has been taken yet. The strict comparison keeps the
    // earlier, wider candidate on a tie.
    if (best == 0 || cost < best_cost) {
      best = c.columns;
      best_cost = cost;
    }
  }
  return best;
}

namespace {

// The grid has one block per slice and value head, the same block count that the cost model
// assumes.
KernelLaunch recurrence_launch(std::int32_t columns, std::int32_t value_heads) {
  struct Row {
    std::int32_t columns;
    const char* kernel;
    std::uint32_t block;
    std::uint32_t slices;
    std::uint32_t shared;
  };
  // In each row, slices times columns must be 128, or part of the state would be skipped or done
  // twice. The shared bytes follow 20992 + 640 * columns, for example 41472 for 32, and change
  // along with the width.
  static constexpr Row kRows[] = {
      {8, "chunk_recurrence_kernel<8>", 128, 16, 26112},
      {16, "chunk_recurrence_kernel<16>", 128, 8, 31232},
      {32, "chunk_recurrence_kernel<32>", 256, 4, 41472},
      {64, "chunk_recurrence_kernel<64>", 256, 2, 61952},
  };
  for (const Row& row : kRows) {
    if (row.columns != columns) continue;
    KernelLaunch launch;
    launch.kernel = row.kernel;
    launch.block = LaunchDim{row.block, 1, 1};
    launch.grid = LaunchDim{row.slices * static_cast<std::uint32_t>(value_heads), 1, 1};
    launch.dynamic_shared_bytes = row.shared;
    // The launcher sets the kernel's shared-memory limit before every launch.
    launch.raises_shared_limit = true;
    return launch;
  }
  // Reached only if the width selection returns a value that has no row in the table.
  throw std::logic_error("gated_delta_net: unhandled value-column slice");
}

}  // namespace

GdnPlan plan_gated_delta_net(std::int32_t qk_heads, std::int32_t value_heads, std::int32_t tokens,
                             std::int32_t multiprocessors) {
  GdnPlan plan;
  plan.tokens = tokens;
  plan.heads = gated_delta_net::make_head_map(qk_heads, value_heads);
  const auto hv = static_cast<std::uint32_t>(value_heads);
  // On this route chunks, value_columns and the two chunked launches keep their defaults, so the
  // route must be checked before they are read.
  if (tokens < kGdnChunkTokens) {
    plan.route = GdnRoute::Direct;
    plan.direct.kernel = "recurrent_bf16_direct_kernel";
    plan.direct.grid = LaunchDim{hv, 1, 8};
    plan.direct.block = LaunchDim{32, 4, 1};
    return plan;
  }
  plan.route = GdnRoute::Chunked;
  plan.chunks = (tokens + kGdnChunkTokens - 1) / kGdnChunkTokens;
  plan.prepare.kernel = "prepare_kernel";
  // One block per chunk and value head: T = 40 with 32 value heads launches 3 x 32 = 96 blocks.
  plan.prepare.grid = LaunchDim{static_cast<std::uint32_t>(plan.chunks), hv, 1};
  plan.prepare.block = LaunchDim{256, 1, 1};
  plan.value_columns = gdn_value_columns(value_heads, multiprocessors);
  plan.recurrence = recurrence_launch(plan.value_columns, value_heads);
  return plan;
}

// Rows span the second grid axis, where the direct launch has 1. The slot count does not shape the
// grid and is only carried along for the backend run.
GdnBatchPlan plan_gated_delta_net_batch_update(std::int32_t value_heads, std::int32_t rows,
                                               std::int32_t slots) {
  GdnBatchPlan plan;
  plan.rows = rows;
  plan.slots = slots;
  plan.launch.kernel = "recurrent_batch_update_kernel";
  plan.launch.grid = LaunchDim{static_cast<std::uint32_t>(value_heads), static_cast<std::uint32_t>(rows), 8};
  plan.launch.block = LaunchDim{32, 4, 1};
  return plan;
}

}  // namespace ops::detail
