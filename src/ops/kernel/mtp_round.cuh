#pragma once
// Device code of ops::mtp_prepare_next_round (arithmetic in
// kernel/mtp_round.h): block (x, b), thread i = 32x + lane writes alignment
// id i of lane b; thread 0 of block x = 0 writes the lane's extent and its
// autoregressive rows alone, so they stay consistent.

#include <cuda_runtime.h>

#include <cstdint>

#include "ops/kernel/mtp_round.h"
#include "ops/launcher/mtp_round_plan.h"

namespace ops::kernel {

__global__ void mtp_prepare_next_round_kernel(detail::MtpRoundOperands o, std::int32_t t, std::int32_t steps,
                                              std::int64_t pitch, std::int32_t max_context) {
  const std::int64_t b = blockIdx.y;
  const std::int64_t n = mtp_accepted_count(o.accepted[b], t);
  const std::int64_t i = static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
  if (i < t) o.alignment_ids[b * t + i] = i < n ? o.verify_ids[b * t + i + 1] : o.next_anchors[b];
  if (blockIdx.x != 0 || threadIdx.x != 0) return;
  const std::int32_t frontier = o.updated_frontiers[b];
  const std::int32_t ext =
      mtp_next_extent(o.remaining_budgets[b], o.licensed_counts[b], max_context, frontier, t);
  o.next_extents[b] = ext;
  for (std::int32_t k = 0; k < steps; ++k) {
    o.ar_positions[b + k * pitch] = wrap_i32(static_cast<std::int64_t>(frontier) + k);
    o.ar_rope_positions[b + k * pitch] = wrap_i32(static_cast<std::int64_t>(frontier) + o.rope_deltas[b] + k);
    o.ar_valid_columns[b + k * pitch] = k + 1 < ext ? 1 : 0;
  }
}

}  // namespace ops::kernel
