// Launch plans of causal attention over the compressed KV caches (tile and
// shared-memory table per unit, reduce shapes, row switch, active splits,
// prompt grid), the launches each route enqueues, and the entry checks that
// still guard a compressed view.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/arena.h"
#include "device/host_control.h"
#include "ops/softmax_attention/causal_attention.h"
#include "ops/softmax_attention/causal_attention_plan.h"
#include "ops/softmax_attention/compressed/compressed_cache.h"
#include "ops/softmax_attention/dense/causal_cache/compressed_kv_launch.h"
#include "ops/softmax_attention/dense/causal_cache/small_t_compressed_tiles.h"

namespace ops {
namespace {

using drelix::DType;
using drelix::KVCacheDType;
using drelix::Tensor;

// Checks the launch plans as plain values first, then the launches that real calls make from them.
// The plan tests call the planners directly and need no stream: they compare kernel names, grids,
// block sizes and shared memory, and trace how a context is cut into splits. The launch fixture
// adds a deferred stream and runs whole attention calls, reading the host call log to see which
// kernels were enqueued and in what order. Output values are not examined here. The last test
// changes a cache view and expects the call to be refused before it takes scratch memory or queues
// work.
TEST(CompressedAttentionPlanTest, SmallTTilesFollowTheUnitAndTheRowsPerKvHead) {
  struct Case {
    // As the kernel names in the table show, 2 is fp8, 3 is nvfp4 and 4 is k8v4.
    std::uint8_t kind;
    std::int32_t hq, rows;
    const char* partial;
    std::uint32_t threads, shared;
    // The tile size is not a function of the row count alone: at 24 heads and five rows k8v4 takes
    // 64-token tiles while nvfp4 stays at 32.
    std::int32_t kv_tile, min_blocks;
  } cases[] = {
      {2, 16, 1, "causal_attention_small_t_fp8_tiled_kernel", 256, 32768, 32, 2},
      {2, 16, 4, "causal_attention_small_t_fp8_tiled_kernel", 256, 65536, 64, 1},
      {2, 24, 6, "causal_attention_small_t_fp8_tiled_kernel", 384, 65536, 64, 1},
      {3, 16, 4, "causal_attention_small_t_nvfp4_tiled_kernel", 256, 24576, 32, 2},
      {3, 16, 5, "causal_attention_small_t_nvfp4_tiled_kernel", 384, 40960, 32, 1},
      {3, 24, 5, "causal_attention_small_t_nvfp4_tiled_kernel", 256, 24576, 32, 2},
      {4, 24, 1, "causal_attention_small_t_k8v4_tiled_kernel", 256, 28672, 32, 2},
      {4, 24, 5, "causal_attention_small_t_k8v4_tiled_kernel", 256, 57344, 64, 1},
      {4, 24, 8, "causal_attention_small_t_k8v4_tiled_kernel", 384, 57344, 64, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.kind) + " " + std::to_string(c.hq) + " " + std::to_string(c.rows));
    // The range spans the whole call, so its row count equals the total.
    CausalAttentionRowRange rows;
    rows.total_rows = c.rows;
    rows.row_count = c.rows;
    rows.batch = 3;
    const CausalAttentionExecutionEnvelope envelope{1, 4096};
    const detail::CompressedSmallTPlan plan =
        detail::plan_causal_attention_small_t_compressed(c.hq, c.kind, rows, envelope);
    // The split count comes from the capacity function rather than the table, so this test ties
    // the plan's grid to that function and does not pin the number itself.
    const std::int32_t s = causal_attention_split_capacity(c.hq, c.rows, c.kind, envelope, 3);
    EXPECT_STREQ(plan.partial.kernel, c.partial);
    // One block handles one KV head, one split and one batch row, hence 4 or 2 by the split
    // capacity by 3.
    EXPECT_EQ(plan.partial.grid, (LaunchDim{c.hq == 24 ? 4u : 2u, static_cast<std::uint32_t>(s), 3}));
    EXPECT_EQ(plan.partial.block, (LaunchDim{c.threads, 1, 1}));
    EXPECT_EQ(plan.partial.dynamic_shared_bytes, c.shared);
    EXPECT_EQ(plan.kv_tile, c.kv_tile);
    EXPECT_EQ(plan.min_blocks_per_sm, c.min_blocks);
    EXPECT_TRUE(plan.batched);
    // The nvfp4 and k8v4 plans report a rotated output and fp8 does not; a caller has to know this
    // to get the result back in the original basis.
    EXPECT_EQ(plan.rotated_out, c.kind != 2);
    // fp8 merges 64 (16 heads) or 256 dimensions per block; nvfp4 and k8v4
    // one (head, row) per block.
    const std::uint32_t row_blocks = 3u * static_cast<std::uint32_t>(c.rows);
    // For fp8 with 16 heads and four rows this is {16, 4, 12}, as 256 dimensions at 64 per block
    // need four blocks. For nvfp4 with 24 heads and five rows it is {24, 15, 1}.
    const LaunchDim reduce =
        c.kind == 2 ? LaunchDim{static_cast<std::uint32_t>(c.hq), c.hq == 16 ? 4u : 1u, row_blocks}
                    : LaunchDim{static_cast<std::uint32_t>(c.hq), row_blocks, 1};
    EXPECT_EQ(plan.reduce.grid, reduce);
  }
}

// Every row count of the three units' row switches plans its tile table row
// (the compiled instance the launch takes), and every row is planned.
TEST(CompressedAttentionPlanTest, EveryTileTableRowIsThePlanOfOneRowCount) {
  // Collects the table index of each plan, to show at the end that row counts and table rows match
  // one to one.
  std::vector<std::int32_t> reached;
  for (const std::uint8_t kind : {2, 3, 4}) {
    for (const std::int32_t hq : {16, 24}) {
      // A single small-T range holds at most eight rows with 24 heads and six with 16, which gives
      // 14 plans per kind and 42 in all.
      for (std::int32_t t = 1; t <= (hq == 24 ? 8 : 6); ++t) {
        CausalAttentionRowRange rows;
        rows.total_rows = t;
        rows.row_count = t;
        const auto plan = detail::plan_causal_attention_small_t_compressed(hq, kind, rows, {1, 1024});
        // The instance number indexes the tile table directly, so reordering the table without the
        // planner would select a kernel built for other sizes.
        const detail::CompressedSmallTTile& tile = detail::kCompressedSmallTTiles[plan.instance];
        EXPECT_EQ(tile.kind, kind);
        EXPECT_EQ(tile.hq, hq);
        EXPECT_EQ(tile.rows, t);
        // A warp is 32 threads, so a tile of 12 warps gives a block of 384.
        EXPECT_EQ(plan.partial.block.x, 32u * static_cast<std::uint32_t>(tile.warps));
        EXPECT_EQ(plan.partial.dynamic_shared_bytes, tile.shared_bytes);
        reached.push_back(plan.instance);
      }
    }
  }
  // std::unique drops only neighbouring duplicates, so the list has to be sorted first.
  std::sort(reached.begin(), reached.end());
  EXPECT_EQ(std::unique(reached.begin(), reached.end()) - reached.begin(),
            static_cast<std::ptrdiff_t>(std::size(detail::kCompressedSmallTTiles)));
  // The line above shows that the distinct indices fill the table. Equal totals then rule out two
  // row counts sharing one entry.
  EXPECT_EQ(reached.size(), std::size(detail::kCompressedSmallTTiles));
}

TEST(CompressedAttentionPlanTest, RowCountsOutsideTheTileTableAreRefused) {
  CausalAttentionRowRange rows;
  // Seven is one past the 16-head limit of six.
  rows.row_count = 7;
  rows.total_rows = 7;
  for (const std::uint8_t kind : {2, 3, 4}) {
    // The exception is caught by hand because its text is checked too. The message is that of the
    // split capacity function, so that function is where the row count is refused.
    try {
      detail::plan_causal_attention_small_t_compressed(16, kind, rows, {1, 256});
      ADD_FAILURE() << "7 rows with 16 heads accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "causal_softmax_attention split capacity: invalid profile");
    }
  }
  rows.row_count = 8;
  // Eight rows are accepted with 24 heads, so the limit depends on the head count.
  EXPECT_NO_THROW(detail::plan_causal_attention_small_t_compressed(24, 3, rows, {1, 256}));
  // Kind 1 is not one of the three compressed kinds. std::invalid_argument derives from
  // std::logic_error, so either type would satisfy this check.
  EXPECT_THROW(detail::plan_causal_attention_prompt_compressed(24, 1, 4, false, false), std::logic_error);
}

TEST(CompressedAttentionPlanTest, ActiveSplitsFollowTheQuantisedRule) {
  // 24 heads, one row, past 8198 keys: 85 splits, bounded by the capacity.
  EXPECT_EQ(detail::causal_small_t_quantized_active_splits(24, 9000, 1, 85), 85);
  // The same context with room for 40 splits yields 40: the capacity caps the result.
  EXPECT_EQ(detail::causal_small_t_quantized_active_splits(24, 9000, 1, 40), 40);
  // From two rows on, the count must equal that of the general small-T rule.
  EXPECT_EQ(detail::causal_small_t_quantized_active_splits(24, 9000, 2, 85),
            causal_small_t_active_splits(24, false, 9000, 2, 85));
  // No guard for L <= 0: the floor of 4X splits.
  EXPECT_EQ(detail::causal_small_t_quantized_active_splits(16, 0, 1, 100), 8);
  // The capacity still wins over the floor, so a negative length with room for three splits gives
  // 3.
  EXPECT_EQ(detail::causal_small_t_quantized_active_splits(24, -5, 1, 3), 3);
}

// One row spreads the KV tiles proportionally over the active splits; more
// rows take the uniform rule of the bf16 and int8 kernels.
TEST(CompressedAttentionPlanTest, SplitRangesOfOneRowAreProportional) {
  // Ranges are half-open token intervals, one per active split. For one row, split s takes tiles
  // floor(s * N / A) up to floor((s + 1) * N / A). With N 10 and A 8, split 3 runs from floor(30 /
  // 8) = 3 to floor(40 / 8) = 5, which is tokens 96 to 160. The last range is cut at the context
  // length.
  struct Case {
    std::int64_t l;
    int active, tile, rows;
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
  } cases[] = {
      // L 20, A 8: splits 0..6 empty, split 7 holds the one tile.
      {20, 8, 32, 1, {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 20}}},
      // 10 tiles over 8 splits: 1, 1, 1, 2, 1, 1, 1, 2 tiles.
      {300, 8, 32, 1, {{0, 32}, {32, 64}, {64, 96}, {96, 160}, {160, 192}, {192, 224}, {224, 256}, {256, 300}}},
      // The same with two rows: 2 tiles each, splits 5..7 empty.
      {300, 8, 32, 2, {{0, 64}, {64, 128}, {128, 192}, {192, 256}, {256, 300}, {320, 300}, {384, 300}, {448, 300}}},
      // Two rows, fewer tiles than splits: 5 tokens each.
      {40, 8, 64, 2, {{0, 5}, {5, 10}, {10, 15}, {15, 20}, {20, 25}, {25, 30}, {30, 35}, {35, 40}}},
  };
  for (const Case& c : cases) {
    for (int s = 0; s < c.active; ++s) {
      // A range may begin past its end, as {320, 300} does in the two-row case. Code that walks a
      // range must treat begin >= end as empty and not subtract blindly.
      const CausalSplitRange r = detail::causal_small_t_quantized_split_range(c.l, c.active, c.tile, c.rows, s);
      EXPECT_EQ(std::make_pair(r.begin, r.end), c.ranges[s]) << "L " << c.l << ", rows " << c.rows << ", slot " << s;
    }
  }
  // 24 heads, L 8199, 85 splits: the proportional ranges cover the context
  // in order, each at most two pages.
  std::int64_t covered = 0;
  // 8199 keys make 257 tiles of 32. Spread over 85 splits that is three or four tiles each, so the
  // longest range is 128 tokens, or two pages of 64.
  for (int s = 0; s < 85; ++s) {
    const CausalSplitRange r = detail::causal_small_t_quantized_split_range(8199, 85, 32, 1, s);
    // Each range must start where the previous one stopped, which excludes both gaps and overlaps.
    ASSERT_EQ(r.begin, covered);
    ASSERT_LE(r.end - r.begin, 128);
    covered = r.end;
  }
  // The 257 tiles would reach 8224, so this also checks that the last range is cut to the context.
  EXPECT_EQ(covered, 8199);
}

TEST(CompressedAttentionPlanTest, PromptPlansCoverTheQueryTilesAndHeads) {
  struct Case {
    std::uint8_t kind;
    std::int32_t hq, t;
    const char* kernel;
    // Query tiles hold 64 rows and round up: 64 rows need one tile, 65 need two and 1000 need 16.
    std::uint32_t tiles, shared;
  } cases[] = {
      {2, 24, 1, "causal_attention_prompt_fp8_kernel", 1, 92416},
      {2, 16, 64, "causal_attention_prompt_fp8_kernel", 1, 92416},
      {3, 24, 65, "causal_attention_prompt_nvfp4_kernel", 2, 98336},
      {4, 16, 1000, "causal_attention_prompt_k8v4_kernel", 16, 85120},
  };
  for (const Case& c : cases) {
    const detail::CompressedPromptPlan plan =
        detail::plan_causal_attention_prompt_compressed(c.hq, c.kind, c.t, true, false);
    EXPECT_STREQ(plan.launch.kernel, c.kernel);
    // The second dimension counts query heads, whereas the small-T grid counts KV heads.
    EXPECT_EQ(plan.launch.grid, (LaunchDim{c.tiles, static_cast<std::uint32_t>(c.hq), 1}));
    EXPECT_EQ(plan.launch.block, (LaunchDim{512, 1, 1}));
    EXPECT_EQ(plan.launch.dynamic_shared_bytes, c.shared);
    // The shared sizes here run from 85120 to 98336 bytes, above the small-T maximum of 65536, and
    // the plan has to ask for the raised limit.
    EXPECT_TRUE(plan.launch.raises_shared_limit);
    EXPECT_EQ(plan.rotated_out, c.kind != 2);
  }
  // The valid-column flag must follow the argument; the cases above passed true.
  EXPECT_FALSE(detail::plan_causal_attention_prompt_compressed(16, 2, 8, false, true).has_valid_columns);
}

class CompressedAttentionLaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    drelix::host::reset_controls();
    ASSERT_EQ(cudaStreamCreateWithFlags(&stream_, cudaStreamNonBlocking), cudaSuccess);
    // Set after the reset, which could otherwise undo it.
    drelix::host::set_stream_mode(drelix::host::StreamMode::kDeferred);
  }
  void TearDown() override {
    drelix::host::drain_all();
    drelix::host::reset_controls();
    EXPECT_EQ(cudaStreamDestroy(stream_), cudaSuccess);
  }

  // The first tensor has no memory and exists only to compute the byte size from type and shape.
  // The returned one has storage whose contents are not set, which is enough for tests that look
  // at launches and errors.
  Tensor tensor(DType dtype, std::initializer_list<std::int32_t> shape) {
    const Tensor t(0, dtype, shape);
    return Tensor(buffers_.allocate(t.bytes()), dtype, shape);
  }

  test::DeviceBuffers buffers_;
  cudaStream_t stream_ = nullptr;
};

// In the two small-T style cases no separate append launch is expected. Eight rows with 16 heads
// exceed the six-row limit, so that case runs the tile and reduce pair twice, once per row range.
TEST_F(CompressedAttentionLaunchTest, EachRouteEnqueuesTheUnitsLaunchesInOrder) {
  struct Case {
    const char* what;
    KVCacheDType kind;
    std::int32_t heads, t;
    std::uint32_t hi;
    std::vector<std::string> launches;  // "append" stands for the KV-cache append
  } cases[] = {
      {"small-T fp8",
       KVCacheDType::fp8,
       24,
       2,
       512,
       {"causal_attention_small_t_fp8_tiled_kernel", "causal_attention_small_t_fp8_reduce_output_kernel"}},
      {"split rows k8v4",
       KVCacheDType::k8v4,
       16,
       8,
       2000,
       {"causal_attention_small_t_k8v4_tiled_kernel", "causal_attention_small_t_k8v4_reduce_output_kernel",
        "causal_attention_small_t_k8v4_tiled_kernel", "causal_attention_small_t_k8v4_reduce_output_kernel"}},
      {"prompt nvfp4: the new rows are stored first",
       KVCacheDType::nvfp4,
       24,
       12,
       256,
       {"append", "causal_attention_prompt_nvfp4_kernel"}},
  };
  for (const Case& c : cases) {
    const int hkv = c.heads == 24 ? 4 : 2;
    test::CompressedCache cache(buffers_, c.kind, hkv, static_cast<int>((c.hi + 63) / 64), 1);
    const Tensor q = tensor(DType::BF16, {256, c.heads, c.t, 1});
    const Tensor out = tensor(DType::BF16, {256, c.heads, c.t, 1});
    const Tensor k = tensor(DType::BF16, {256, hkv, c.t, 1});
    const Tensor v = tensor(DType::BF16, {256, hkv, c.t, 1});
    std::vector<std::int32_t> positions;
    for (int t = 0; t < c.t; ++t) positions.push_back(40 + t);
    const Tensor pos(buffers_.upload(positions), DType::I32, {c.t, 1});
    const Tensor rows(buffers_.upload(std::vector<std::int32_t>{0}), DType::I32, {1});
    drelix::DeviceArena arena(8u << 20);
    // Cleared before logging is switched on, so that records of the previous case do not count.
    drelix::host::clear_call_log();
    drelix::host::set_call_log_enabled(true);
    causal_softmax_attention(q, k, v, pos, Tensor(), rows,
                             {256, static_cast<std::uint32_t>(c.heads), static_cast<std::uint32_t>(hkv)},
                             0.0625f, cache.view, {1, c.hi}, arena, out, stream_);
    // Drained while logging is still on, so launches recorded as late as execution are also seen.
    drelix::host::drain_all();
    drelix::host::set_call_log_enabled(false);
    EXPECT_EQ(arena.offset(), 0u) << c.what;
    std::vector<std::string> launches;
    for (const drelix::host::CallRecord& r : drelix::host::call_log()) {
      // Records without "kernel" in their name are other host calls and are skipped.
      if (r.function.find("kernel") == std::string::npos) continue;
      // A search anchored at position 0 is a prefix test. It folds the nvfp4 append kernel into
      // one word, so the table does not depend on the rest of its name.
      launches.push_back(r.function.rfind("kv_cache_append_full_nvfp4", 0) == 0 ? "append" : r.function);
    }
    // Comparing whole vectors checks the order and the number of launches as well as the names.
    EXPECT_EQ(launches, c.launches) << c.what;
  }
}

TEST_F(CompressedAttentionLaunchTest, EntryChecksStillGuardCompressedViews) {
  test::CompressedCache cache(buffers_, KVCacheDType::k8v4, 2, 4, 1);
  const Tensor q = tensor(DType::BF16, {256, 16, 2, 1});
  const Tensor out = tensor(DType::BF16, {256, 16, 2, 1});
  const Tensor pos(buffers_.upload(std::vector<std::int32_t>{3, 4}), DType::I32, {2});
  // Runs the cached form on a given view and returns the error text, or an empty string if the
  // call went through.
  auto run = [&](const drelix::PagedKVCacheView& view) -> std::string {
    drelix::DeviceArena arena(8u << 20);
    try {
      causal_softmax_attention_cached(q, pos, {256, 16, 2}, 0.0625f, view, {1, 256}, arena, out, stream_);
    } catch (const std::exception& e) {
      // A refusal must come before any side effect: no scratch was ever taken from the arena and
      // nothing is waiting on the stream.
      EXPECT_EQ(arena.peak(), 0u);
      EXPECT_EQ(drelix::host::pending_work(stream_), 0u);
      return e.what();
    }
    drelix::host::drain_all();
    return "";
  };
  // The unchanged view has to pass first. This shows that the later refusals come from the altered
  // view and not from the shared arguments.
  EXPECT_EQ(run(cache.view), "");
  // Each alteration starts from a fresh copy of the view, so the changes do not add up.
  drelix::PagedKVCacheView wrong_scale = cache.view;
  wrong_scale.v_scale.dtype = DType::FP16;  // k8v4 V scales are E4M3 bytes
  EXPECT_EQ(run(wrong_scale), "causal_softmax_attention_cached: invalid KV cache scale dtype");
  drelix::PagedKVCacheView nvfp4_k = cache.view;
  nvfp4_k.kind = static_cast<std::uint8_t>(KVCacheDType::nvfp4);  // K plane holds 256 bytes, not 128
  // Any error text is accepted here, as long as the call is refused.
  EXPECT_NE(run(nvfp4_k), "");
}

}  // namespace
}  // namespace ops
