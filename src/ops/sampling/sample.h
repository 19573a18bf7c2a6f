#pragma once
// The GPU sampler: one token id per batch lane from a column of BF16 logits,
// entirely on the device (penalties, greedy choice, top-k <= 20, temperature,
// top-p, min-p and a seeded, position-keyed draw), plus the per-lane token
// counts that the penalties read. Called on the scheduler thread by the model
// execution; entries enqueue on `stream` and return without synchronising.

#include <cstddef>

#include "backend/runtime_handles.h"
#include "core/arena.h"
#include "core/tensor.h"
#include "ops/sampling_config.h"

namespace ops {


// logits BF16 [physical_rows, B] (rows below token_domain are read); out I32
// [B]; configs: device array of B records; logical_positions I32 [B], the
// position of the token being drawn (the key of the draw, with draw_index).
// Writes out[b] and adds 1 to the chosen id's count when the lane has counts.
// Argument failures throw std::invalid_argument before anything is enqueued.
void sample(const drelix::Tensor& logits, const drelix::Tensor& out, int token_domain,
            const SamplingConfig* configs, const drelix::Tensor& logical_positions, int draw_index,
            drelix::DeviceArena& workspace, cudaStream_t stream);

// Bytes of workspace `sample` needs for any lane count in [lanes_lo,
// lanes_hi]; 0 when no lane count needs one.
std::size_t sampling_workspace(int token_domain, int lanes_lo, int lanes_hi);

// Adds 1 to token_counts[id] for every id of token_ids (a repeated id counts
// each time). Ids must lie in [0, length of token_counts): not checked.
void increment_token_counts(const drelix::Tensor& token_ids, const drelix::Tensor& token_counts,
                            cudaStream_t stream);

}  // namespace ops
