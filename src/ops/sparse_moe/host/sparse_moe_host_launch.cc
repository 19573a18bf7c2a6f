// Host backend of the sparse-MoE routes: the reference implementation,
// enqueued on the stream, one work item per route call (prefill: per chunk).
// The routing results pass through the workspace as on the GPU, and are read
// back with bounds checks.
#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "core/cuda_check.h"
#include "ops/launcher/host/reference_launch.h"
#include "ops/sparse_moe/host/sparse_moe_reference.h"
#include "ops/sparse_moe/sparse_moe_launch.h"

namespace ops::detail {
namespace {

using reference::MoeOperands;

template <typename T>
T* at(const drelix::Tensor& t) {
  return reinterpret_cast<T*>(t.data);
}

MoeOperands operands(const SparseMoeGeometry& g, const drelix::Tensor& x,
                     const ops::SparseMoeWeights& weights, const drelix::Tensor& destination,
                     std::int64_t tokens) {
  MoeOperands p;
  p.shape = reference::MoeShape{g.hidden, g.experts, g.intermediate};
  p.weights = &weights;
  p.x = at<const std::uint16_t>(x);
  p.destination = at<std::uint16_t>(destination);
  p.tokens = tokens;
  return p;
}

KernelLaunch route_launch(const char* name, std::uint32_t grid) {
  KernelLaunch launch;
  launch.kernel = name;
  launch.grid = LaunchDim{grid, 1, 1};
  launch.block = LaunchDim{256, 1, 1};
  return launch;
}

// Routing into the workspace's ids/alpha/shared_scale, then the GEMV math.
void gemv_route(const MoeOperands& p, std::int32_t* ids, float* alpha, float* shared_scale, float* act) {
  reference::moe_route_tokens(p, ids, alpha, shared_scale, act);
  reference::moe_gemv_activations(p, ids, act);
  reference::moe_gemv_combine(p, ids, alpha, shared_scale, act);
}

}  // namespace

void launch_sparse_moe_decode(const SparseMoeGeometry& geometry, const drelix::Tensor& x,
                              const ops::SparseMoeWeights& weights, const drelix::Tensor& destination,
                              const SparseMoeDecodePlan&, const SparseMoeDecodeWorkspace& workspace,
                              cudaStream_t stream) {
  const MoeOperands p = operands(geometry, x, weights, destination, 1);
  auto* ids = at<std::int32_t>(workspace.ids);
  auto* alpha = at<float>(workspace.alpha);
  auto* shared_scale = at<float>(workspace.shared_scale);
  auto* act = at<float>(workspace.act);
  CUDA_CHECK(host::launch_reference(
      route_launch("sparse_moe_decode", kMoeRouterRows), stream,
      [p, ids, alpha, shared_scale, act] { gemv_route(p, ids, alpha, shared_scale, act); }));
}

void launch_sparse_moe_small_t(const SparseMoeGeometry& geometry, const drelix::Tensor& x,
                               const ops::SparseMoeWeights& weights,
                               const drelix::Tensor& destination, const SparseMoeSmallTPlan& plan,
                               const SparseMoeSmallTWorkspace& workspace, cudaStream_t stream) {
  if (plan.T < 1 || plan.T > kMoeSmallTMaxTokens) {
    throw std::invalid_argument("sparse_moe small-T: unsupported token count");
  }
  if (plan.d3_schedule > 2) throw std::logic_error("sparse_moe: unknown small-T D3 schedule");
  if (plan.d4_schedule > 2) throw std::logic_error("sparse_moe: unknown small-T D4 schedule");
  const MoeOperands p = operands(geometry, x, weights, destination, plan.T);
  auto* ids = at<std::int32_t>(workspace.token_ids);
  auto* alpha = at<float>(workspace.token_alpha);
  auto* shared_scale = at<float>(workspace.shared_scale);
  auto* act = at<float>(workspace.act);
  CUDA_CHECK(host::launch_reference(
      route_launch("sparse_moe_small_t", 1028), stream,
      [p, ids, alpha, shared_scale, act] { gemv_route(p, ids, alpha, shared_scale, act); }));
}

void launch_sparse_moe_prefill(const SparseMoeGeometry& geometry, const drelix::Tensor& x,
                               const ops::SparseMoeWeights& weights,
                               const drelix::Tensor& destination, const SparseMoePrefillPlan& plan,
                               const SparseMoePrefillWorkspace& workspace, cudaStream_t stream) {
  if (x.ne[1] != plan.T || destination.ne[1] != plan.T || plan.max_tokens < 1) {
    throw std::invalid_argument("sparse_moe prefill: launch plan does not match tensors");
  }
  const drelix::QType gate_up = weights.routed_gate_up.qtype;
  const drelix::QType down = weights.routed_down.qtype;
  if (gate_up != drelix::QType::Q4_G64_FP16 && gate_up != drelix::QType::Q8_G32_FP16) {
    throw std::invalid_argument("sparse_moe prefill: unsupported gate/up codec");
  }
  if (down != drelix::QType::Q5_G64_FP16 && down != drelix::QType::Q6_G64_FP16 &&
      down != drelix::QType::Q8_G32_FP16) {
    throw std::invalid_argument("sparse_moe prefill: unsupported down codec");
  }
  auto* ids = at<std::int32_t>(workspace.ids);
  auto* alpha = at<float>(workspace.alpha);
  auto* shared_scale = at<float>(workspace.shared_scale);
  auto* logits = at<float>(workspace.logits);
  auto* control = at<std::int32_t>(workspace.control);
  auto* act = at<float>(workspace.expert_rows);  // the fallback's FP32 activations
  for (std::int32_t c = 0; c < plan.T; c += plan.max_tokens) {
    const std::int32_t n = std::min(plan.max_tokens, plan.T - c);
    const MoeOperands p = operands(geometry, x.slice(1, c, n), weights, destination.slice(1, c, n), n);
    const bool fallback = (down == drelix::QType::Q5_G64_FP16 && n >= 47 && n <= 51) ||
                          (down == drelix::QType::Q6_G64_FP16 && n >= 47 && n <= 52);
    CUDA_CHECK(
        host::launch_reference(route_launch("sparse_moe_prefill", static_cast<std::uint32_t>((n + 7) / 8)),
                               stream, [p, fallback, ids, alpha, shared_scale, logits, control, act] {
                                 reference::moe_route_tokens(p, ids, alpha, shared_scale, logits);
                                 const reference::MoePrefillControl word =
                                     reference::moe_prefill_control(p.shape, ids, p.tokens, fallback);
                                 control[0] = word.tiles;
                                 control[1] = word.active;
                                 if (control[0] < 0) {
                                   reference::moe_gemv_activations(p, ids, act);
                                   reference::moe_gemv_combine(p, ids, alpha, shared_scale, act);
                                 } else {
                                   reference::moe_grouped_prefill(p, ids, alpha, shared_scale);
                                 }
                               }));
  }
}

}  // namespace ops::detail
