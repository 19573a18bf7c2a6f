/*
 * Plans causal attention launches over the compressed KV caches as pure data that the backend runs
 * consume. The small-T planner gets the split capacity, checks the element type and row count,
 * then looks up a tile whose table index also serves as the compiled instance index. The prompt
 * planner needs no table and picks its kernel and shared memory by element type alone. Both mark
 * the output as rotated for every kind but fp8, and the split rules are passed through to
 * split_rules so that they live in one place.
 */
#include <algorithm>
#include <stdexcept>
#include <string>

#include "ops/softmax_attention/causal_attention_plan.h"
#include "ops/softmax_attention/dense/causal_cache/compressed_kv_launch.h"
#include "ops/softmax_attention/dense/causal_cache/small_t_compressed_tiles.h"

namespace ops::detail {

namespace {

constexpr std::uint8_t kFp8 = 2;
// Kind 4, k8v4, has no constant here: the branches below reach it as whatever is neither fp8 nor
// nvfp4, which holds only because compressed_kv_unit refuses other kinds.
constexpr std::uint8_t kNvfp4 = 3;

}  // namespace

// Doubles as the check that a kind is compressed: bf16, int8 and unknown values throw. The names
// returned are string literals, so callers may keep the pointer.
const char* compressed_kv_unit(std::uint8_t kv_dtype) {
  switch (kv_dtype) {
    case 2:
      return "fp8";
    case 3:
      return "nvfp4";
    case 4:
      return "k8v4";
    default:
      throw std::logic_error("compressed KV launch: KV-cache element type " +
                             std::to_string(static_cast<int>(kv_dtype)) + " is not compressed");
  }
}

CompressedSmallTPlan plan_causal_attention_small_t_compressed(std::int32_t hq, std::uint8_t kv_dtype,
                                                              const CausalAttentionRowRange& rows,
                                                              CausalAttentionExecutionEnvelope envelope) {
  CompressedSmallTPlan plan;
  plan.splits = causal_attention_split_capacity(hq, rows.row_count, kv_dtype, envelope, rows.batch);
  // Runs before the kind is used to choose kernels, so a kind that is not compressed stops here.
  const char* unit = compressed_kv_unit(kv_dtype);
  if (rows.row_count < 1 || rows.row_count > 8) {
    throw std::invalid_argument(std::string("causal_attention_small_t_") + unit + "_launch: unsupported T");
  }
  // Geometries other than 24 heads stop at 6 rows: 7 rows pass with 24 heads and are refused with
  // 16. Both row checks come before the tile lookup, so a bad count is reported as an invalid
  // argument and not as a missing table entry.
  if (hq != 24 && rows.row_count > 6) throw std::invalid_argument("unsupported query-row tile");
  plan.kind = kv_dtype;
  plan.hq = hq;
  plan.hkv = hq == 24 ? 4 : 2;
  plan.rows = rows.row_count;
  plan.batched = rows.batch != 1;
  plan.row_limit = rows.valid_columns != nullptr;
  plan.row_offset = rows.row_begin != 0;
  // Only fp8 keeps V unrotated. For nvfp4 and k8v4 the merged output is still in the rotated
  // basis, and the reduce has to turn it back.
  plan.rotated_out = kv_dtype != kFp8;
  // The index is stored as well as used, since it names both the tile row and the compiled partial
  // instance. Reordering the table therefore changes which instance a plan selects.
  plan.instance = compressed_small_t_tile(kv_dtype, hq, rows.row_count);
  const CompressedSmallTTile& tile = kCompressedSmallTTiles[plan.instance];
  plan.warps = tile.warps;
  plan.min_blocks_per_sm = tile.min_blocks_per_sm;
  plan.kv_tile = tile.kv_tile;
  const auto batch = static_cast<std::uint32_t>(rows.batch);
  plan.partial.grid =
      LaunchDim{static_cast<std::uint32_t>(plan.hkv), static_cast<std::uint32_t>(plan.splits), batch};
  // A warp is 32 threads, so a tile of 8 warps gives a block of 256.
  plan.partial.block = LaunchDim{32u * static_cast<std::uint32_t>(tile.warps), 1, 1};
  plan.partial.dynamic_shared_bytes = tile.shared_bytes;
  plan.partial.raises_shared_limit = true;
  const auto row_blocks = batch * static_cast<std::uint32_t>(rows.row_count);
  plan.reduce.block = LaunchDim{256, 1, 1};
  if (kv_dtype == kFp8) {
    plan.partial.kernel = "causal_attention_small_t_fp8_tiled_kernel";
    plan.reduce.kernel = "causal_attention_small_t_fp8_reduce_output_kernel";
    // Without a rotation the dims are independent, so 16 heads can split a row into 256 / 64 = 4
    // blocks, while 24 heads use one.
    const std::uint32_t dims_per_block = hq == 24 ? 256 : 64;
    plan.reduce.grid = LaunchDim{static_cast<std::uint32_t>(hq), 256 / dims_per_block, row_blocks};
  } else {
    plan.partial.kernel = kv_dtype == kNvfp4 ? "causal_attention_small_t_nvfp4_tiled_kernel"
                                             : "causal_attention_small_t_k8v4_tiled_kernel";
    plan.reduce.kernel = kv_dtype == kNvfp4 ? "causal_attention_small_t_nvfp4_reduce_output_kernel"
                                            : "causal_attention_small_t_k8v4_reduce_output_kernel";
    // Rotating back mixes all 256 dims of a row, so each head and row gets one whole block and the
    // grid has no dim axis. With 16 heads, 2 sequences and 3 rows it is 16 x 6 x 1.
    plan.reduce.grid = LaunchDim{static_cast<std::uint32_t>(hq), row_blocks, 1};
  }
  return plan;
}

std::int32_t compressed_small_t_tile(std::uint8_t kind, std::int32_t hq, std::int32_t rows) {
  std::int32_t i = 0;
  for (const CompressedSmallTTile& tile : kCompressedSmallTTiles) {
    // The first match wins, so a (kind, hq, rows) triple should appear once in the table; a later
    // duplicate would never be chosen.
    if (tile.kind == kind && tile.hq == hq && tile.rows == rows) return i;
    ++i;
  }
  throw std::logic_error("causal_softmax_attention: no compressed small-T tile for " + std::to_string(hq) +
                         " heads, " + std::to_string(rows) + " rows");
}

std::int32_t causal_small_t_quantized_active_splits(std::int32_t hq, std::int64_t l, std::int32_t rows,
                                                    std::int32_t s) {
  return split_rules::quantized_active_splits(hq, l, rows, s);
}

CausalSplitRange causal_small_t_quantized_split_range(std::int64_t l, std::int32_t active, std::int32_t tile,
                                                      std::int32_t rows, std::int32_t slot) {
  return split_rules::quantized_split_range(l, active, tile, rows, slot);
}

CompressedPromptPlan plan_causal_attention_prompt_compressed(std::int32_t hq, std::uint8_t kv_dtype,
                                                             std::int32_t t, bool batch_form,
                                                             bool has_valid_columns) {
  CompressedPromptPlan plan;
  plan.kind = kv_dtype;
  plan.hq = hq;
  plan.hkv = hq == 24 ? 4 : 2;
  plan.rows = t;
  plan.batch_form = batch_form;
  // A valid count has meaning only in batch form, so the flag is dropped for a direct call even if
  // the caller sets it.
  plan.has_valid_columns = batch_form && has_valid_columns;
  plan.rotated_out = kv_dtype != kFp8;
  // Rounds up to blocks of 64 query rows, so t = 65 gives 128 / 64 = 2, with the last block only
  // partly filled.
  plan.launch.grid = LaunchDim{static_cast<std::uint32_t>((static_cast<std::int64_t>(t) + 63) / 64),
                               static_cast<std::uint32_t>(hq), 1};
  plan.launch.block = LaunchDim{512, 1, 1};
  plan.launch.raises_shared_limit = true;
  switch (kv_dtype) {
    case kFp8:
      plan.launch.kernel = "causal_attention_prompt_fp8_kernel";
      plan.launch.dynamic_shared_bytes = 92416;
      break;
    case kNvfp4:
      plan.launch.kernel = "causal_attention_prompt_nvfp4_kernel";
      plan.launch.dynamic_shared_bytes = 98336;
      break;
    default:
      // Called only for its throw, with the name ignored: kind 4 returns and goes on to the k8v4
      // settings, any other value leaves here.
      compressed_kv_unit(kv_dtype);  // refuses a kind that is not compressed
      plan.launch.kernel = "causal_attention_prompt_k8v4_kernel";
      plan.launch.dynamic_shared_bytes = 85120;
      break;
  }
  return plan;
}

}  // namespace ops::detail
