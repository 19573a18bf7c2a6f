#pragma once
// ops::mtp_prepare_next_round: derives on the device, from the verification
// result of an MTP round, the inputs of the next round (alignment ids, next
// extents and the autoregressive positions, rope positions and valid
// columns), so a captured round needs no host round-trip. Called on the
// scheduler thread by the MTP decode batch; enqueues on `stream` and returns.

#include <cstdint>

#include "backend/runtime_handles.h"
#include "core/tensor.h"

namespace ops {

// verify_ids, alignment_ids I32 [T, B] (T in 2..6); the per-lane vectors
// I32 [B]; the three autoregressive outputs row-pitched I32 [B, max(T-2, 1)]
// sharing one row pitch. Throws std::invalid_argument before anything is
// enqueued.
void mtp_prepare_next_round(const drelix::Tensor& verify_ids, const drelix::Tensor& next_anchors,
                            const drelix::Tensor& accepted, const drelix::Tensor& updated_frontiers,
                            const drelix::Tensor& remaining_budgets, const drelix::Tensor& licensed_counts,
                            const drelix::Tensor& rope_deltas, const drelix::Tensor& alignment_ids,
                            const drelix::Tensor& next_extents, const drelix::Tensor& ar_positions,
                            const drelix::Tensor& ar_rope_positions, const drelix::Tensor& ar_valid_columns,
                            std::int32_t max_context, cudaStream_t stream);

}  // namespace ops
