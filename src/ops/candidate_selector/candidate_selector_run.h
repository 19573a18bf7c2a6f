#pragma once
// The backend seam of candidate_selector_path. The host backend enqueues the
// reference walk (and lattice) on the stream; the cuda backend refuses with
// std::logic_error before anything is carved or enqueued while the kernel
// units are not built.

#include <cstdint>

#include "backend/runtime_handles.h"
#include "core/tensor.h"
#include "core/weight_view.h"
#include "ops/candidate_selector/candidate_selector_plan.h"

namespace ops::detail {

struct SelectorCall {
  drelix::Tensor candidate_ids, unary_scores, projected_hidden, anchors, base_positions, drafts, proposal_q;
  drelix::Weight predecessor, successor;
  std::uint64_t configs = 0;
  std::int32_t k = 0;
  std::int32_t b = 0;
  SelectorPlan plan;
  drelix::Tensor lattice;  // FP32 [16, 16, K, B] for route 1; null otherwise
};

void require_selector_units(bool nvfp4);

void run_candidate_selector(const SelectorCall& call, cudaStream_t stream);

}  // namespace ops::detail
