#pragma once
// Launch steps of the context KV materialisation (cuda backend only).

#include "ops/context_kv_materialize/context_kv_materialize_plan.h"

namespace ops::detail {

void launch_context_kv_q8(const ContextKVPlan& plan, const ContextKVOperands& operands,
                          const DeviceLayers& layers, float* workspace, cudaStream_t stream);
void launch_context_kv_nvfp4(const ContextKVPlan& plan, const ContextKVOperands& operands,
                             const DeviceLayers& layers, float* workspace, cudaStream_t stream);
void launch_context_kv_key_post(const ContextKVPlan& plan, const ContextKVOperands& operands,
                                const DeviceLayers& layers, const float* workspace, cudaStream_t stream);

}  // namespace ops::detail
