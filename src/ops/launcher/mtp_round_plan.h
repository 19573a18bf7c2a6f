#pragma once
// The launch plan of ops::mtp_prepare_next_round and its backend run (defined
// by the device backend).

#include <cstdint>

#include "backend/runtime_handles.h"
#include "core/tensor.h"
#include "ops/launcher/launch_plan.h"

namespace ops::detail {

// The device operands in the entry's order.
struct MtpRoundOperands {
  const std::int32_t* verify_ids;
  const std::int32_t* next_anchors;
  const std::int32_t* accepted;
  const std::int32_t* updated_frontiers;
  const std::int32_t* remaining_budgets;
  const std::int32_t* licensed_counts;
  const std::int32_t* rope_deltas;
  std::int32_t* alignment_ids;
  std::int32_t* next_extents;
  std::int32_t* ar_positions;
  std::int32_t* ar_rope_positions;
  std::int32_t* ar_valid_columns;
};

struct MtpRoundPlan {
  std::int32_t t = 0;
  std::int32_t b = 0;
  std::int32_t steps = 0;      // S = max(T - 2, 1)
  std::int64_t row_pitch = 0;  // elements between autoregressive steps
  std::int32_t max_context = 0;
  KernelLaunch launch;  // grid (ceil(T / 32), B), 32 threads
};

MtpRoundPlan plan_mtp_prepare_next_round(std::int32_t t, std::int32_t b, std::int64_t row_pitch,
                                         std::int32_t max_context);

void run_mtp_prepare_next_round(const MtpRoundPlan& plan, const MtpRoundOperands& operands,
                                cudaStream_t stream);

}  // namespace ops::detail
