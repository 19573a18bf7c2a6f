#include "ops/sparse_moe/sparse_moe.h"

#include <algorithm>
#include <stdexcept>

#include "ops/sparse_moe/sparse_moe_checks.h"
#include "ops/sparse_moe/sparse_moe_launch.h"
#include "ops/sparse_moe/sparse_moe_plan.h"
#include "runtime/engine/public/trace.h"

namespace ops {
namespace {

drelix::TraceMessage trace_message(SparseMoeRoute route) {
  switch (route) {
    case SparseMoeRoute::Prefill:
      return drelix::TraceMessage::SparseMoePrefill;
    case SparseMoeRoute::SmallT:
      return drelix::TraceMessage::SparseMoeSmallT;
    case SparseMoeRoute::Decode:
      break;
  }
  return drelix::TraceMessage::SparseMoeDecode;
}

void check_capacity(const drelix::DeviceArena& arena, std::uint64_t bytes) {
  if (arena.base() == 0 || bytes > arena.capacity() || arena.offset() > arena.capacity() - bytes) {
    throw std::invalid_argument("sparse_moe: insufficient workspace capacity");
  }
}

}  // namespace

void sparse_moe(const drelix::Tensor& x, const SparseMoeWeights& weights, std::uint8_t epilogue,
                const drelix::Tensor& destination, const PrefetchWindow& prefetch,
                drelix::DeviceArena& workspace, cudaStream_t stream) {
  if (epilogue != 0) throw std::invalid_argument("sparse_moe: unsupported epilogue");
  const SparseMoeGeometry geometry = detail::sparse_moe_geometry(weights);
  const std::int32_t tokens = detail::check_sparse_moe_activations(geometry, x, destination);
  detail::MoeByteRanges ranges;
  detail::add_moe_range(ranges, x.data, x.bytes(), "x");
  detail::add_moe_range(ranges, destination.data, destination.bytes(), "destination");
  detail::check_sparse_moe_weights(geometry, weights, ranges);

  const MoeCodecProfile profile = moe_codec_profile(weights.routed_gate_up.qtype, weights.routed_down.qtype);
  const SparseMoeRoute route = select_sparse_moe_route(profile, tokens);
  const drelix::TraceRange trace(trace_message(route), drelix::TraceCategory::Moe,
                                 static_cast<std::uint64_t>(tokens));

  SparseMoeDecodePlan decode_plan;
  SparseMoeSmallTPlan small_t_plan;
  SparseMoePrefillPlan prefill_plan;
  std::uint64_t bytes = 0;
  switch (route) {
    case SparseMoeRoute::Decode:
      decode_plan = plan_sparse_moe_decode(profile, prefetch.data, prefetch.bytes);
      bytes = decode_plan.workspace_bytes;
      break;
    case SparseMoeRoute::SmallT:
      small_t_plan = plan_sparse_moe_small_t(profile, tokens);
      bytes = small_t_plan.workspace_bytes;
      break;
    case SparseMoeRoute::Prefill:
      prefill_plan = plan_sparse_moe_prefill(profile, tokens);
      bytes = prefill_plan.workspace_bytes;
      break;
  }
  check_capacity(workspace, bytes);
  detail::add_moe_range(ranges, workspace.base(), workspace.capacity(), "workspace");
  detail::check_moe_overlaps(ranges);

  const drelix::ArenaMark mark = workspace.mark();
  switch (route) {
    case SparseMoeRoute::Decode: {
      const SparseMoeDecodeWorkspace carved = carve_sparse_moe_decode_workspace(workspace);
      for (std::int32_t t = 0; t < tokens; ++t) {
        detail::launch_sparse_moe_decode(geometry, x.slice(1, t, 1), weights, destination.slice(1, t, 1),
                                         decode_plan, carved, stream);
      }
      break;
    }
    case SparseMoeRoute::SmallT:
      detail::launch_sparse_moe_small_t(geometry, x, weights, destination, small_t_plan,
                                        carve_sparse_moe_small_t_workspace(workspace, tokens), stream);
      break;
    case SparseMoeRoute::Prefill:
      detail::launch_sparse_moe_prefill(
          geometry, x, weights, destination, prefill_plan,
          carve_sparse_moe_prefill_workspace(workspace, prefill_plan.max_tokens), stream);
      break;
  }
}

std::size_t sparse_moe_workspace(drelix::QType gate_up, drelix::QType down, int lo, int hi) {
  if (lo < 1 || hi < lo) throw std::invalid_argument("sparse_moe workspace: invalid token interval");
  const MoeCodecProfile profile = moe_codec_profile(gate_up, down);
  plan_sparse_moe_decode(profile, 0, 0);
  const int threshold = moe_prefill_threshold(profile);
  std::uint64_t size = 0;
  if (lo == 1) size = sparse_moe_decode_workspace_bytes();
  const int small_hi = std::min({hi, kMoeSmallTMaxTokens, threshold - 1});
  if (std::max(lo, 2) <= small_hi) size = std::max(size, sparse_moe_small_t_workspace_bytes(small_hi));
  if (std::max(lo, threshold) <= hi) {
    size = std::max(size, sparse_moe_prefill_workspace_bytes(std::min(hi, kMoePrefillChunk)));
  }
  return static_cast<std::size_t>(size);
}

}  // namespace ops
