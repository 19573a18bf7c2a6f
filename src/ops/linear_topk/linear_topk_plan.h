#pragma once
// The pure plan of linear_topk: the head profile of a weight, the tile
// configuration of each chunk of at most 128 columns, the producer family and
// its launch, the merge levels and their launches, and the workspace of one
// chunk. Host code without a device; any thread.

#include <cstdint>

#include "core/tensor.h"
#include "core/weight_encoding.h"
#include "core/workspace_layout.h"
#include "ops/launcher/launch_plan.h"

namespace ops {

enum class TopkHeadProfile : std::uint8_t {
  Q8Full = 0,
  Fp8Full = 1,
  Q4Optimized = 2,
  // A plain BF16 full head: only under structural kernel-shape admission,
  // computed by the host reference (no kernel unit reads it).
  Bf16Full = 3,
};

inline constexpr std::int32_t kTopkCandidates = 16;
inline constexpr std::int32_t kTopkChunkColumns = 128;
inline constexpr std::int32_t kTopkHiddenSize = 5120;
inline constexpr std::int32_t kTopkFullHeadRows = 248320;
inline constexpr std::int32_t kTopkFullHeadValidRows = 248077;
inline constexpr std::int32_t kTopkOptimizedHeadRows = 131072;
// Input groups one merge block reduces; the last merge level holds at most
// this many groups per column.
inline constexpr std::int32_t kTopkMergeFanIn = 32;

struct TopkTileConfig {
  std::int32_t rows_per_group = 0;
  std::int32_t tile_columns = 0;  // 0: the small-column producers
  std::int32_t block_k = 128;
  bool operator==(const TopkTileConfig&) const = default;
};

// The resolved head: its profile and geometry (N rows of K values). The
// tabled geometries always resolve; other (N, K) of the three formats only
// under structural kernel-shape admission (the host reference computes any).
struct TopkHead {
  TopkHeadProfile profile = TopkHeadProfile::Q8Full;
  std::int32_t rows = 0;
  std::int32_t k = 0;
};

// std::invalid_argument "linear_topk: unsupported head profile" unless the
// (qtype, rows, k) names a head.
TopkHead resolve_topk_head(drelix::QType qtype, std::int32_t rows, std::int32_t k);

// The tile configuration of a chunk of n columns (1..128); std::logic_error
// outside that range.
TopkTileConfig topk_tile_config(TopkHeadProfile profile, std::int32_t n);

enum class TopkProducerFamily : std::uint8_t {
  Q8KSplit = 0,
  Fp8KSplit = 1,
  Q4SlicedK = 2,
  Q8M64 = 3,
  Fp8M64 = 4,
  Q4M64 = 5,
  Bf16Reference = 6,  // the BF16 head's reference producer (host backend only)
};

struct TopkProducerPlan {
  TopkProducerFamily family = TopkProducerFamily::Q8KSplit;
  KernelLaunch launch;
  // Columns per k-split or sliced-K tile (8, 16 or 24); the M64 tile width.
  std::int32_t tile_columns = 0;
};

// The producer of a chunk; "invalid linear_topk MMA tile"
// (std::invalid_argument) for an M64 tile outside the launch table.
TopkProducerPlan plan_topk_producer(const TopkHead& head, const TopkTileConfig& tile, std::int32_t n);

struct TopkGroupCounts {
  std::int32_t groups = 0;
  std::int32_t level1_groups = 0;
  std::int32_t level2_groups = 0;  // 0: one merge level
};

// groups = ceil(rows / rows_per_group), level1 = ceil(groups / 32),
// level2 = ceil(level1 / 32) when level1 > 32, else 0.
TopkGroupCounts topk_group_counts(std::int32_t rows, std::int32_t rows_per_group);

// The merge launches of a chunk in order: one final merge, or a non-final then
// a final one. Kernel linear_topk_merge_kernel, 256 threads, grid
// (out_groups, n).
struct TopkMergePlan {
  std::int32_t launches = 1;
  KernelLaunch launch[2];
  std::int32_t in_groups[2] = {0, 0};
  std::int32_t out_groups[2] = {0, 0};
};
TopkMergePlan plan_topk_merge(const TopkGroupCounts& counts, std::int32_t n);

// The workspace record handed to producers and merge.
struct LinearTopkWorkspace {
  std::int32_t tile_columns = 0;
  std::int32_t block_k = 128;
  drelix::Tensor partial;     // I64 [16, groups, n]
  drelix::Tensor level1;      // I64 [16, level1_groups, n]
  drelix::Tensor level2;      // I64 [16, level2_groups, n]; null when level2_groups is 0
  drelix::Tensor group_done;  // I32 [n]
  std::int32_t groups = 0;
  std::int32_t level1_groups = 0;
  std::int32_t level2_groups = 0;
  std::int32_t columns = 0;
  std::int32_t rows_per_group = 0;
};

// The regions of one chunk's workspace, reserved in `layout` in the order
// partial, level1, level2 (only when present), group_done, each 256-byte
// aligned.
struct TopkWorkspaceRegions {
  drelix::TensorRegion partial;
  drelix::TensorRegion level1;
  drelix::TensorRegion level2;
  drelix::TensorRegion group_done;
  bool has_level2 = false;
};
TopkWorkspaceRegions reserve_topk_workspace(drelix::WorkspaceLayout& layout, const TopkGroupCounts& counts,
                                            std::int32_t n);

}  // namespace ops
