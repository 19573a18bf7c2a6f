// Tables of linear_topk: head profiles, per-chunk tile configurations and the
// producers' launch shapes.
#include "ops/linear_topk/linear_topk_plan.h"

#include <stdexcept>

#include "core/shape_admission.h"

namespace ops {
namespace {

using drelix::QType;

// Upper column bound of a band, then the configuration per profile.
struct TileRow {
  // Inclusive: 16 columns still use the first band, 17 the next.
  std::int32_t max_columns;
  // Indexed by the numeric value of TopkHeadProfile, so the order here must follow the enum.
  // Bf16Full has no entry and must be handled before the lookup.
  TopkTileConfig by_profile[3];
};

// Each triple is rows per group, tile columns, block K; tile columns 0 selects a producer that
// splits K instead of an M64 kernel. Bounds must ascend because the first match wins, and the last
// must reach the chunk limit. A nonzero width needs a row in that profile's M64 table: Q4 uses 48
// for 33 to 40 columns, as it has no 40-wide instance.
constexpr TileRow kTileTable[] = {
    {16, {{128, 0, 128}, {128, 0, 128}, {16, 0, 128}}},
    {24, {{128, 0, 128}, {128, 0, 128}, {64, 32, 128}}},
    {32, {{128, 32, 128}, {64, 32, 128}, {64, 32, 128}}},
    {40, {{64, 40, 128}, {64, 40, 128}, {64, 48, 128}}},
    {48, {{64, 48, 128}, {64, 48, 128}, {64, 48, 128}}},
    {64, {{64, 64, 128}, {64, 64, 128}, {64, 64, 128}}},
    {80, {{64, 80, 128}, {64, 80, 128}, {64, 80, 128}}},
    {88, {{64, 96, 128}, {64, 96, 128}, {64, 96, 128}}},
    {96, {{64, 96, 128}, {64, 96, 64}, {64, 96, 128}}},
    {112, {{64, 112, 64}, {64, 112, 64}, {64, 112, 64}}},
    {120, {{64, 120, 64}, {64, 120, 64}, {64, 120, 64}}},
    {128, {{64, 128, 64}, {64, 128, 64}, {64, 128, 64}}},
};

// One M64 kernel instance: tile width, block K, threads, dynamic shared bytes.
struct M64Row {
  // The search key of find_m64.
  std::int32_t tile_columns;
  std::int32_t block_k;
  std::uint32_t threads;
  // Requested with the launch, and compared with the default limit to decide whether the limit
  // must be raised.
  std::uint32_t shared_bytes;
  const char* kernel;
};

// The last kernel argument equals the rows per group that kTileTable gives for that width: 128 for
// the 32-wide tile, 64 for the others. find_m64 does not compare it, so the two tables must be
// changed together.
constexpr M64Row kQ8M64[] = {
    {32, 128, 512, 37376, "q8_m64_linear_topk_kernel<32,128,128>"},
    {40, 128, 640, 35328, "q8_m64_linear_topk_kernel<40,128,64>"},
    {48, 128, 768, 37376, "q8_m64_linear_topk_kernel<48,128,64>"},
    {64, 128, 256, 41472, "q8_m64_linear_topk_kernel<64,128,64>"},
    {80, 128, 256, 45568, "q8_m64_linear_topk_kernel<80,128,64>"},
    {96, 128, 256, 49664, "q8_m64_linear_topk_kernel<96,128,64>"},
    {112, 64, 256, 32832, "q8_m64_linear_topk_kernel<112,64,64>"},
    {120, 64, 384, 36960, "q8_m64_linear_topk_kernel<120,64,64>"},
    {128, 64, 256, 36928, "q8_m64_linear_topk_kernel<128,64,64>"},
};

// Width 96 appears twice. Chunks of 81 to 88 columns ask for block K 128 and chunks of 89 to 96
// for 64, so here the width alone does not identify a kernel.
constexpr M64Row kFp8M64[] = {
    {32, 128, 512, 32768, "fp8_m64_linear_topk_kernel<32,128>"},
    {40, 128, 640, 34816, "fp8_m64_linear_topk_kernel<40,128>"},
    {48, 128, 768, 36864, "fp8_m64_linear_topk_kernel<48,128>"},
    {64, 128, 256, 40960, "fp8_m64_linear_topk_kernel<64,128>"},
    {80, 128, 256, 45056, "fp8_m64_linear_topk_kernel<80,128>"},
    {96, 128, 256, 49152, "fp8_m64_linear_topk_kernel<96,128>"},
    {96, 64, 256, 28736, "fp8_m64_linear_topk_kernel<96,64>"},
    {112, 64, 256, 32832, "fp8_m64_linear_topk_kernel<112,64>"},
    {120, 64, 384, 36960, "fp8_m64_linear_topk_kernel<120,64>"},
    {128, 64, 256, 36928, "fp8_m64_linear_topk_kernel<128,64>"},
};

// One row per width, so the width alone is enough to find the kernel.
constexpr M64Row kQ4M64[] = {
    {32, 128, 256, 28928, "q4_m64_linear_topk_kernel<32,128>"},
    {48, 128, 256, 33024, "q4_m64_linear_topk_kernel<48,128>"},
    {64, 128, 256, 37120, "q4_m64_linear_topk_kernel<64,128>"},
    {80, 128, 256, 41216, "q4_m64_linear_topk_kernel<80,128>"},
    {96, 128, 256, 45312, "q4_m64_linear_topk_kernel<96,128>"},
    {112, 64, 256, 32832, "q4_m64_linear_topk_kernel<112,64>"},
    {120, 64, 384, 36960, "q4_m64_linear_topk_kernel<120,64>"},
    {128, 64, 256, 36928, "q4_m64_linear_topk_kernel<128,64>"},
};

// Returns a reference into a table with static storage, so the caller may keep its address. The
// table length is deduced, which lets the three tables differ in size.
template <std::size_t N>
const M64Row& find_m64(const M64Row (&rows)[N], const TopkTileConfig& tile, bool match_block_k) {
  // The FP8 dispatcher takes the (96, 64) kernel for block_k 64 and otherwise
  // switches on the tile width alone.
  for (const M64Row& r : rows) {
    if (r.tile_columns != tile.tile_columns) continue;
    // Compares whether each side has block K 64: for tile (96, 64) the 128 row is skipped and the
    // search goes on to the 64 row.
    if (match_block_k && tile.tile_columns == 96 && (r.block_k == 64) != (tile.block_k == 64)) continue;
    return r;
  }
  // Reached when the tile table names a width that has no kernel instance.
  throw std::invalid_argument("invalid linear_topk MMA tile");
}

// The 64-bit parameters keep a + b - 1 from overflowing; b must be positive. 248320 rows in groups
// of 128 give 1940, and 5 columns in tiles of 8 give 1.
std::int32_t ceil_div(std::int64_t a, std::int64_t b) { return static_cast<std::int32_t>((a + b - 1) / b); }

}  // namespace

TopkHead resolve_topk_head(QType qtype, std::int32_t rows, std::int32_t k) {
  TopkHead head{TopkHeadProfile::Q8Full, rows, k};
  bool known = true;
  // Holds for both tabled full-head formats; the Q4 and BF16 cases replace it.
  std::int32_t tabled_rows = kTopkFullHeadRows;
  switch (qtype) {
    case QType::Q8_G32_FP16:
      head.profile = TopkHeadProfile::Q8Full;
      break;
    case QType::FP8:
      head.profile = TopkHeadProfile::Fp8Full;
      break;
    case QType::Q4_G64_FP16:
      head.profile = TopkHeadProfile::Q4Optimized;
      tabled_rows = kTopkOptimizedHeadRows;
      break;
    case QType::BF16:
      head.profile = TopkHeadProfile::Bf16Full;
      tabled_rows = 0;  // never listed
      break;
    default:
      known = false;
  }
  // An exact match with the tabled geometry; whether anything else may pass is left to
  // admits_kernel_shape.
  const bool listed = known && rows == tabled_rows && k == kTopkHiddenSize;
  // The merge covers at most 32 x 32 x 32 groups of the smallest (16-row)
  // grouping.
  const bool structural =
      known && rows >= 1 && k >= 1 && rows <= kTopkMergeFanIn * kTopkMergeFanIn * kTopkMergeFanIn * 16;
  // The structural bound applies in either admission mode. It allows up to 524288 rows, which
  // makes 32768 groups of 16, then 1024, then 32: just what one last merge can take.
  if (!structural || !drelix::admits_kernel_shape(listed))
    throw std::invalid_argument("linear_topk: unsupported head profile");
  return head;
}

TopkTileConfig topk_tile_config(TopkHeadProfile profile, std::int32_t n) {
  // A logic_error rather than invalid_argument, because run_core cuts the columns into chunks of
  // valid width before asking.
  if (n < 1 || n > kTopkChunkColumns) throw std::logic_error("linear_topk: chunk column count out of range");
  // The BF16 reference producer reduces groups of 64 rows over the whole chunk.
  if (profile == TopkHeadProfile::Bf16Full) return TopkTileConfig{64, n, 128};
  for (const TileRow& row : kTileTable) {
    // For 20 columns the band is 24: Q8 and FP8 get groups of 128 rows and a K split, Q4 gets
    // groups of 64 and a 32-wide tile.
    if (n <= row.max_columns) return row.by_profile[static_cast<int>(profile)];
  }
  throw std::logic_error("linear_topk: chunk column count out of range");
}

// Expects the tile that topk_tile_config gave for the same profile and n. The order of the tests
// matters: the BF16 and 16-row Q4 cases return first, then a zero tile width means a K split, and
// what remains is looked up in the M64 tables.
TopkProducerPlan plan_topk_producer(const TopkHead& head, const TopkTileConfig& tile, std::int32_t n) {
  const TopkGroupCounts counts = topk_group_counts(head.rows, tile.rows_per_group);
  TopkProducerPlan plan;
  KernelLaunch& l = plan.launch;
  if (head.profile == TopkHeadProfile::Bf16Full) {
    plan.family = TopkProducerFamily::Bf16Reference;
    plan.tile_columns = n;
    l.kernel = "bf16_reference_linear_topk";
    l.grid = LaunchDim{static_cast<std::uint32_t>(counts.groups), 1, 1};
    l.block = LaunchDim{256, 1, 1};
    return plan;
  }
  // The 16-row grouping is what marks the sliced-K producer; its tile width is also 0, so this
  // test has to precede the one for the K split.
  if (head.profile == TopkHeadProfile::Q4Optimized && tile.rows_per_group == 16) {
    static const char* const kNames[] = {"q4_a16_sliced_k_mma_kernel<Q4TopKOutput,8>",
                                         "q4_a16_sliced_k_mma_kernel<Q4TopKOutput,16>"};
    plan.family = TopkProducerFamily::Q4SlicedK;
    plan.tile_columns = n <= 8 ? 8 : 16;
    l.kernel = kNames[n <= 8 ? 0 : 1];
    // One block per 16 rows, 8192 for the tabled head, which equals counts.groups. With n at most
    // 16 the second extent is 1.
    l.grid = LaunchDim{static_cast<std::uint32_t>(ceil_div(head.rows, 16)),
                       static_cast<std::uint32_t>(ceil_div(n, plan.tile_columns)), 1};
    l.block = LaunchDim{256, 1, 1};
    return plan;
  }
  if (tile.tile_columns == 0) {
    static const char* const kQ8[] = {"q8_grouped_ksplit_topk_kernel<8>", "q8_grouped_ksplit_topk_kernel<16>",
                                      "q8_grouped_ksplit_topk_kernel<24>"};
    static const char* const kFp8[] = {"fp8_grouped_ksplit_topk_kernel<8>",
                                       "fp8_grouped_ksplit_topk_kernel<16>",
                                       "fp8_grouped_ksplit_topk_kernel<24>"};
    // Rounds up to the next width of 8, 16 or 24: 17 columns give slot 2 and the 24-wide kernel.
    const std::int32_t slot = ceil_div(n, 8) - 1;
    // Keeps slot within the three names, and stops a Q4 tile, for which there is no K-split
    // kernel.
    if (head.profile == TopkHeadProfile::Q4Optimized || slot < 0 || slot > 2)
      throw std::logic_error("linear_topk: no small-column producer for this chunk");
    const bool q8 = head.profile == TopkHeadProfile::Q8Full;
    plan.family = q8 ? TopkProducerFamily::Q8KSplit : TopkProducerFamily::Fp8KSplit;
    plan.tile_columns = 8 * (slot + 1);
    l.kernel = q8 ? kQ8[slot] : kFp8[slot];
    // One block per row group takes all the chunk's columns, so the grid has no column extent; the
    // tabled Q8 head in groups of 128 launches 1940 blocks.
    l.grid = LaunchDim{static_cast<std::uint32_t>(counts.groups), 1, 1};
    l.block = LaunchDim{256, 1, 1};
    return plan;
  }
  // Stays null only for BF16, which has already returned, so the dereferences after the switch
  // always have a row.
  const M64Row* row = nullptr;
  switch (head.profile) {
    case TopkHeadProfile::Q8Full:
      plan.family = TopkProducerFamily::Q8M64;
      row = &find_m64(kQ8M64, tile, false);
      break;
    case TopkHeadProfile::Fp8Full:
      plan.family = TopkProducerFamily::Fp8M64;
      row = &find_m64(kFp8M64, tile, true);
      break;
    case TopkHeadProfile::Q4Optimized:
      plan.family = TopkProducerFamily::Q4M64;
      row = &find_m64(kQ4M64, tile, false);
      break;
    case TopkHeadProfile::Bf16Full:
      break;  // planned above
  }
  // May be wider than the chunk: 70 columns run in one 80-wide tile.
  plan.tile_columns = row->tile_columns;
  l.kernel = row->kernel;
  l.grid = LaunchDim{static_cast<std::uint32_t>(counts.groups),
                     static_cast<std::uint32_t>(ceil_div(n, row->tile_columns)), 1};
  l.block = LaunchDim{row->threads, 1, 1};
  l.dynamic_shared_bytes = row->shared_bytes;
  l.raises_shared_limit = row->shared_bytes > kDefaultDynamicSharedBytes;
  return plan;
}

TopkGroupCounts topk_group_counts(std::int32_t rows, std::int32_t rows_per_group) {
  TopkGroupCounts c;
  c.groups = ceil_div(rows, rows_per_group);
  c.level1_groups = ceil_div(c.groups, kTopkMergeFanIn);
  // Zero means that one level is enough: up to 32 level-1 groups fit in the last block's final
  // merge. 248320 rows in groups of 128 give 1940 groups, then 61, which is over 32, so a second
  // level leaves 2.
  c.level2_groups = c.level1_groups > kTopkMergeFanIn ? ceil_div(c.level1_groups, kTopkMergeFanIn) : 0;
  return c;
}

// Each launch has one block per output group and column. The input count of the second launch must
// be the output count of the first, because it reads the keys that launch wrote.
TopkMergePlan plan_topk_merge(const TopkGroupCounts& counts, std::int32_t n) {
  TopkMergePlan plan;
  auto level = [&](int i, const char* kernel, std::int32_t in, std::int32_t out) {
    // The <true> kernel goes to the last launch, the level that also writes the ids and scores.
    plan.launch[i].kernel = kernel;
    plan.launch[i].grid = LaunchDim{static_cast<std::uint32_t>(out), static_cast<std::uint32_t>(n), 1};
    plan.launch[i].block = LaunchDim{256, 1, 1};
    plan.in_groups[i] = in;
    plan.out_groups[i] = out;
  };
  if (counts.level2_groups > 0) {
    plan.launches = 2;
    level(0, "linear_topk_merge_kernel<false>", counts.groups, counts.level1_groups);
    level(1, "linear_topk_merge_kernel<true>", counts.level1_groups, counts.level2_groups);
  } else {
    plan.launches = 1;
    level(0, "linear_topk_merge_kernel<true>", counts.groups, counts.level1_groups);
  }
  return plan;
}

// Serves both the size query and the real carve, so a region added here is counted in both.
TopkWorkspaceRegions reserve_topk_workspace(drelix::WorkspaceLayout& layout, const TopkGroupCounts& counts,
                                            std::int32_t n) {
  using drelix::DType;
  TopkWorkspaceRegions r;
  // 16 keys of 8 bytes per group and column; 3880 groups by 128 columns take 63569920 bytes.
  r.partial =
      layout.reserve_tensor("linear_topk partial keys", DType::I64, {kTopkCandidates, counts.groups, n}, 256);
  r.level1 = layout.reserve_tensor("linear_topk level1 keys", DType::I64,
                                   {kTopkCandidates, counts.level1_groups, n}, 256);
  if (counts.level2_groups > 0) {
    r.has_level2 = true;
    r.level2 = layout.reserve_tensor("linear_topk level2 keys", DType::I64,
                                     {kTopkCandidates, counts.level2_groups, n}, 256);
  }
  // One counter per column for finished final-level blocks. The host run clears it before the
  // merges, and the block that brings it up to the group count writes that column's result.
  r.group_done = layout.reserve_tensor("linear_topk group_done", DType::I32, {n}, 256);
  return r;
}

}  // namespace ops
