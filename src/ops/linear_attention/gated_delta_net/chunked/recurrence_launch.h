#pragma once
// The two launch steps of the chunked gated delta net (cuda backend only).

#include "ops/linear_attention/gated_delta_net/gated_delta_net_plan.h"

namespace ops::detail {

void launch_gdn_prepare(const GdnPlan& plan, const gated_delta_net::chunked::Arguments& arguments,
                        bool normalize_qk, const GdnChunkWorkspace& workspace, cudaStream_t stream);
void launch_gdn_chunk_recurrence(const GdnPlan& plan, const gated_delta_net::chunked::Arguments& arguments,
                                 const GdnChunkWorkspace& workspace, cudaStream_t stream);

}  // namespace ops::detail
