/*
 * Picks the kernel, block count and block size of an embedding gather from the table's kind, its
 * width, the token count and, on one route, the output address. It is host arithmetic only: the
 * finished plan goes to run_embedding, which does the launch.
 */
#include "ops/launcher/embed_gather/embed_gather_plan.h"

namespace ops::detail {

namespace {

using kernel::EmbedTableKind;

// total_blocks keeps the full count, at least 1, while grid.x gets the capped one, so no work is
// lost from the plan when the grid is cut.
void set_launch(EmbedGatherPlan& plan, const char* kernel, std::int64_t blocks, std::uint32_t threads) {
  plan.launch.kernel = kernel;
  plan.total_blocks = blocks < 1 ? 1 : blocks;
  plan.launch.grid.x = capped_blocks(plan.total_blocks, 1, kMaxGridX);
  plan.launch.block.x = threads;
}

// Rounds up for a >= 0 and b > 0: 129 values in blocks of 128 give 2.
std::int64_t ceil_div(std::int64_t a, std::int64_t b) { return (a + b - 1) / b; }

}  // namespace

EmbedGatherPlan plan_embedding(const kernel::EmbedTable& table, std::int64_t tokens, std::uint64_t out_data) {
  EmbedGatherPlan plan;
  plan.table = table;
  plan.tokens = tokens;
  const std::int64_t d = table.k;
  const std::int64_t outputs = tokens * d;
  switch (table.kind) {
    case EmbedTableKind::Bf16:
      plan.route = EmbedRoute::Dense;
      set_launch(plan, "embed_gather_dense_kernel", ceil_div(outputs, 128), 128);
      break;
    case EmbedTableKind::Q6:
      // Needs rows without padding: d 5120 takes 40 blocks a token, while d 200 padded to 256
      // falls to the general Q6 route.
      if (d == table.padded_k && d % 64 == 0) {
        plan.route = EmbedRoute::Q6Grouped;
        set_launch(plan, "embed_gather_q6_grouped_kernel", tokens * ceil_div(d, 128), 128);
      } else {
        plan.route = EmbedRoute::Q6;
        set_launch(plan, "embed_gather_q6_kernel", ceil_div(outputs, 128), 128);
      }
      break;
    case EmbedTableKind::Q8:
      // Must stand before the next branch, which takes the same table for 6 tokens or fewer: 7
      // tokens launch 7 blocks of 256 threads, 6 tokens launch 384 blocks of 32.
      if (d == 2048 && table.padded_k == 2048 && tokens > 6) {
        plan.route = EmbedRoute::Q8Row2048;
        set_launch(plan, "embed_gather_q8_row_2048_kernel", tokens, 256);
      } else if (d == 2048 && table.padded_k == 2048) {
        plan.route = EmbedRoute::Q8Grouped2048;
        set_launch(plan, "embed_gather_q8_grouped_2048_kernel", tokens * 64, 32);
      } else if (d == 5120 && table.padded_k == 5120 && table.qdata % 4 == 0) {
        static constexpr const char* kNames[2][2] = {{"embed_gather_q8_packed_5120_kernel<10, 128, false>",
                                                      "embed_gather_q8_packed_5120_kernel<10, 128, true>"},
                                                     {"embed_gather_q8_packed_5120_kernel<5, 128, false>",
                                                      "embed_gather_q8_packed_5120_kernel<5, 128, true>"}};
        plan.route = EmbedRoute::Q8Packed5120;
        // The longer batch halves the blocks a token: 128 tokens launch 1280 blocks, 129 launch
        // 645. The name's block argument must agree with blocks_per_token, so both follow this
        // flag.
        const bool wide = tokens > 128;
        plan.pair_stores = out_data % 4 == 0;
        plan.blocks_per_token = wide ? 5 : 10;
        set_launch(plan, kNames[wide ? 1 : 0][plan.pair_stores ? 1 : 0], tokens * plan.blocks_per_token, 128);
      } else {
        plan.route = EmbedRoute::Q8;
        set_launch(plan, "embed_gather_q8_kernel", ceil_div(outputs, 128), 128);
      }
      break;
    case EmbedTableKind::Fp8: {
      plan.route = EmbedRoute::Fp8;
      // Same trade as the packed Q8 route with a later switch: 176 tokens launch 1760 blocks, 177
      // launch 885.
      const bool wide = tokens > 176;
      plan.blocks_per_token = wide ? 5 : 10;
      set_launch(plan, wide ? "embed_gather_fp8_kernel<5, 128>" : "embed_gather_fp8_kernel<10, 128>",
                 tokens * plan.blocks_per_token, 128);
      break;
    }
  }
  return plan;
}

}  // namespace ops::detail
