/*
 * Turns a causal attention call over a bf16 or int8 KV cache into a plain launch plan, holding
 * kernel names, grids, block sizes and shared memory, without touching the device. The small-T
 * plan pairs a partial pass, with one block per KV head, split slot and sequence, with a reduce
 * pass over query heads and rows. The prompt plan is a single launch. Tile shapes come from
 * tables, and a shape the bf16 table lacks throws instead of falling back to another tile.
 */
#include <stdexcept>
#include <string>

#include "ops/softmax_attention/dense/causal_cache/causal_cache_launch.h"
#include "ops/softmax_attention/dense/causal_cache/small_t_bf16_tiles.h"

namespace ops::detail {

std::int32_t bf16_small_t_instance(std::int32_t hq, std::int32_t rows, bool batched, bool row_limit,
                                   bool append) {
  std::int32_t i = 0;
  for (const Bf16SmallTTile& tile : kBf16SmallTTiles) {
    if (tile.hq == hq && tile.rows == rows) {
      // The three flags fill the low three bits, so each tile row owns eight consecutive
      // instances: tile row 3, batched, without row limit, appending gives 24 + 4 + 0 + 1 = 29.
      return 8 * i + (batched ? 4 : 0) + (row_limit ? 2 : 0) + (append ? 1 : 0);
    }
    ++i;
  }
  throw std::logic_error("causal_softmax_attention: no bf16 small-T instance for " + std::to_string(hq) +
                         " heads, " + std::to_string(rows) + " rows");
}

CausalSmallTPlan plan_causal_attention_small_t(std::int32_t hq, std::uint8_t kv_dtype,
                                               const CausalAttentionRowRange& rows,
                                               CausalAttentionExecutionEnvelope envelope) {
  CausalSmallTPlan plan;
  plan.splits = causal_attention_split_capacity(hq, rows.row_count, kv_dtype, envelope, rows.batch);
  plan.hq = hq;
  plan.hkv = hq == 24 ? 4 : 2;
  plan.rows = rows.row_count;
  plan.int8_kv = kv_dtype == 1;
  plan.batched = rows.batch != 1;
  plan.row_limit = rows.valid_columns != nullptr;
  plan.row_offset = rows.row_begin != 0;
  const LaunchDim grid{static_cast<std::uint32_t>(plan.hkv), static_cast<std::uint32_t>(plan.splits),
                       static_cast<std::uint32_t>(rows.batch)};
  plan.partial.grid = grid;
  // Every dtype other than 1 takes the bf16 branch, so the caller must have sorted out other
  // element types already.
  if (plan.int8_kv) {
    const CausalInt8TileVariant variant =
        causal_attention_small_t_i8_tile(hq, rows.row_count, envelope.max_context);
    plan.kv_tile = variant.kv_tile;
    plan.partial.kernel = "causal_attention_small_t_i8_tiled_kernel";
    plan.partial.block = LaunchDim{32u * static_cast<std::uint32_t>(variant.warps), 1, 1};
    if (variant.kv_tile == 64) {
      plan.partial.dynamic_shared_bytes = 65536;
      plan.partial.raises_shared_limit = true;
    }
  } else {
    plan.kv_tile = 32;
    plan.partial.kernel = "causal_attention_small_t_tc_partial_bf16_kernel";
    // With all flags false the instance is 8 * i, so dividing by 8 gives back the tile row.
    // Changing the eight-per-tile encoding means changing this divisor too.
    const Bf16SmallTTile& tile =
        kBf16SmallTTiles[bf16_small_t_instance(hq, rows.row_count, false, false, false) / 8];
    plan.partial.block = LaunchDim{32u * static_cast<std::uint32_t>(tile.warps), 1, 1};
  }
  // With 16 heads each row's 256 dims are shared by four blocks of 64, otherwise one block takes
  // them all. For 16 heads, 2 sequences and 3 rows the grid is 16 x 4 x 6.
  const std::uint32_t dims_per_block = hq == 16 ? 64 : 256;
  plan.reduce.kernel = "causal_attention_small_t_reduce_output_kernel";
  plan.reduce.grid = LaunchDim{static_cast<std::uint32_t>(hq), 256 / dims_per_block,
                               static_cast<std::uint32_t>(rows.batch * rows.row_count)};
  plan.reduce.block = LaunchDim{256, 1, 1};
  return plan;
}

CausalPromptPlan plan_causal_attention_prompt(std::int32_t hq, std::uint8_t kv_dtype, std::int32_t t,
                                              bool batch_form, bool has_valid_columns) {
  CausalPromptPlan plan;
  plan.hq = hq;
  plan.hkv = hq == 24 ? 4 : 2;
  plan.rows = t;
  plan.int8_kv = kv_dtype == 1;
  plan.batch_form = batch_form;
  plan.has_valid_columns = batch_form && has_valid_columns;
  // One block per 64 query rows, rounded up: t = 130 gives 193 / 64 = 3. The sum is done in 64
  // bits so that adding 63 cannot overflow for a large t.
  plan.launch.grid = LaunchDim{static_cast<std::uint32_t>((static_cast<std::int64_t>(t) + 63) / 64),
                               static_cast<std::uint32_t>(hq), 1};
  plan.launch.raises_shared_limit = true;
  if (plan.int8_kv) {
    plan.launch.kernel = "causal_attention_prompt_i8_kernel";
    plan.launch.block = LaunchDim{512, 1, 1};
    plan.launch.dynamic_shared_bytes = 92672;
  } else {
    plan.launch.kernel = "causal_attention_prompt_bf16_kernel";
    plan.launch.block = LaunchDim{128, 1, 1};
    plan.launch.dynamic_shared_bytes = 98304;
  }
  return plan;
}

}  // namespace ops::detail
