#pragma once
// Launch plans of ops::sample and ops::increment_token_counts and their
// backend runs. Plans are pure host code; the runs are defined by the device
// backend (the CUDA kernels, or the host reference enqueued on the stream).

#include <cstdint>

#include "backend/runtime_handles.h"
#include "core/tensor.h"
#include "ops/common/sampling_workspace.h"
#include "ops/launcher/launch_plan.h"
#include "ops/sampling/sample.h"

namespace ops::detail {

enum class SampleRoute : std::uint8_t {
  Row = 0,         // one 256-thread block per lane
  MultiBlock = 1,  // G partial blocks then F finalize blocks per lane
};

struct SamplePlan {
  SampleRoute route = SampleRoute::Row;
  std::int32_t token_domain = 0;
  std::int32_t physical_rows = 0;
  std::int32_t lanes = 0;
  SamplingWorkspaceLayout workspace;  // defined exactly for MultiBlock
  KernelLaunch row;                   // Row
  KernelLaunch partial;               // MultiBlock, grid (G, B)
  KernelLaunch finalize;              // MultiBlock, grid (F, B)
};

// Requires 1 <= token_domain <= physical_rows and lanes >= 1.
SamplePlan plan_sample(int token_domain, int physical_rows, int lanes);

struct IncrementTokenCountsPlan {
  std::int64_t ids = 0;
  std::int64_t counts = 0;
  KernelLaunch launch;
};

// Requires ids >= 1.
IncrementTokenCountsPlan plan_increment_token_counts(std::int64_t ids, std::int64_t counts);

// Enqueue the planned work on `stream`; defined by the device backend.
// `workspace` is the resolved record for MultiBlock, the null record for Row.
void run_sample(const SamplePlan& plan, const drelix::Tensor& logits, const drelix::Tensor& out,
                const SamplingConfig* configs, const drelix::Tensor& logical_positions, int draw_index,
                const SamplingWorkspace& workspace, cudaStream_t stream);

void run_increment_token_counts(const IncrementTokenCountsPlan& plan, const drelix::Tensor& token_ids,
                                const drelix::Tensor& token_counts, cudaStream_t stream);

}  // namespace ops::detail
