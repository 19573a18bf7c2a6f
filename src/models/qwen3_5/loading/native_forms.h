// Native operand forms of projection weights. Fused operations read several
// projection matrices in one launch (attention and GDN input projections, GDN
// gating, SwiGLU gate/up, sparse MoE, draft QKV); they take the stacked
// matrices as one Weight whose rows are the inputs' rows one after another,
// which requires them to lie in one contiguous range of one parent object.
// These builders make those forms from declared parameters at load time and
// check that the geometry and formats are ones the fused operations
// implement. Which geometries and formats are admitted is the device
// backend's kernel-shape admission: exact admits only the implemented
// combinations; structural (the host default) any structurally valid stacked
// parent. A format an operation never reads (a non-BF16 GDN gating weight) is
// refused under both. Pure functions over resident views; failures are
// std::invalid_argument. Called by the weight binding on the start-up thread.
#pragma once

#include <span>
#include <variant>

#include "core/weight_view.h"
#include "models/qwen3_5/loading/model_load_plan.h"
#include "ops/sparse_moe/sparse_moe_weights.h"

namespace drelix::models::qwen3_5 {

struct NativeProjectionWeight {
  Weight weight;
  ActivationPolicy policy = ActivationPolicy::A16Only;  // most restrictive of the inputs
};

struct PairedProjectionWeights {
  Weight first;
  Weight second;
};

// Index 0: one parent; index 1: two parents.
using ProjectionNativeForm = std::variant<NativeProjectionWeight, PairedProjectionWeights>;

const WeightView& check_projection_weight(const ProjectionInput& input);
WeightView make_projection_bank(std::span<const ProjectionInput> inputs);
NativeProjectionWeight make_native_projection(std::span<const ProjectionInput> inputs);
inline NativeProjectionWeight make_native_projection_single(const ProjectionInput& input) {
  return make_native_projection(std::span<const ProjectionInput>(&input, 1));
}
inline NativeProjectionWeight make_native_projection_span(std::span<const ProjectionInput> inputs) {
  return make_native_projection(inputs);
}
NativeProjectionWeight make_swiglu_input(const ProjectionInput& gate, const ProjectionInput& up);
ProjectionNativeForm make_input_projection_form(const ProjectionInput& w0, const ProjectionInput& w1,
                                                const ProjectionInput& w2, const ProjectionInput& w3,
                                                bool attention);
inline ProjectionNativeForm make_attention_input_projection(const ProjectionInput& query,
                                                            const ProjectionInput& key,
                                                            const ProjectionInput& gate,
                                                            const ProjectionInput& value) {
  return make_input_projection_form(query, key, gate, value, true);
}
inline ProjectionNativeForm make_gdn_input_projection(const ProjectionInput& query,
                                                      const ProjectionInput& key,
                                                      const ProjectionInput& value,
                                                      const ProjectionInput& z) {
  return make_input_projection_form(query, key, value, z, false);
}
NativeProjectionWeight make_qkv_input_projection(const ProjectionInput& query, const ProjectionInput& key,
                                                 const ProjectionInput& value);
ProjectionNativeForm make_gdn_control(const ProjectionInput& a, const ProjectionInput& b);
// gate_up interleaves the routed experts' gate and up inputs (gate 0, up 0,
// gate 1, ...); down holds the down inputs in expert order.
ops::SparseMoeWeights make_sparse_moe_weights(
    const ProjectionInput& router, const ProjectionInput& shared_score,
    std::span<const ProjectionInput> gate_up, std::span<const ProjectionInput> down,
    const ProjectionInput& shared_gate, const ProjectionInput& shared_up, const ProjectionInput& shared_down);

}  // namespace drelix::models::qwen3_5
