#pragma once
// The backend seam of linear_topk. Provided by the device backend: the host
// backend enqueues the reference producers and merge on the stream; the cuda
// backend refuses (std::logic_error) before anything is carved or enqueued
// while the producer and merge kernel units are not built.

#include <cstdint>

#include "backend/runtime_handles.h"
#include "core/arena.h"
#include "core/tensor.h"
#include "core/weight_view.h"
#include "ops/linear_topk/linear_topk_plan.h"

namespace ops::detail {

// One chunk of at most 128 columns, fully planned and carved.
struct LinearTopkChunk {
  TopkHead head;
  drelix::Weight weight;
  drelix::Tensor hidden;            // BF16 [K, n] at the chunk's first column
  drelix::Tensor candidate_ids;     // I32 [16, n]
  drelix::Tensor candidate_scores;  // FP32 [16, n]
  std::int32_t valid_rows = 0;      // full heads
  drelix::Tensor row_map;           // optimized head: I32 [rows]; else null
  TopkTileConfig tile;
  TopkProducerPlan producer;
  TopkMergePlan merge;
  LinearTopkWorkspace workspace;
};

// Chunk [first_column, first_column + 128) of a call (fewer at the end):
// views, tile, producer and merge plans, and the workspace carved from
// `arena` (the caller marks and rewinds it).
LinearTopkChunk plan_linear_topk_chunk(const TopkHead& head, const drelix::Weight& weight,
                                       const drelix::Tensor& hidden, std::int32_t valid_rows,
                                       const drelix::Tensor& row_map, const drelix::Tensor& ids,
                                       const drelix::Tensor& scores, std::int32_t first_column,
                                       drelix::DeviceArena& arena);

// Throws std::logic_error when the backend has no kernels for the profile.
void require_linear_topk_units(TopkHeadProfile profile);

// Enqueues the chunk's producer, the clear of group_done and the merges.
void run_linear_topk_chunk(const LinearTopkChunk& chunk, cudaStream_t stream);

}  // namespace ops::detail
