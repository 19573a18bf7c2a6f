/*
 * Validates a sliding-window attention call, decides between a single pass and a split pass with a
 * reduce, and fills the run record that the shared context-query backend executes. The plan
 * depends only on window, T, B and the envelope's upper bound, so the workspace query can repeat
 * it ahead of the call and arrive at the same sizes. Partial results exist only for split plans
 * and are taken from the caller's arena after every check has passed.
 */
#include "ops/softmax_attention/sliding_window/sliding_window_attention.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "core/workspace_layout.h"
#include "ops/softmax_attention/attention_checks.h"
#include "ops/softmax_attention/causal_attention_checks.h"
#include "ops/softmax_attention/common/context_query.h"

namespace ops {

namespace {

constexpr const char* kOp = "sliding_window_attention";
constexpr std::uint32_t kMaxInt32 = 2147483647u;

[[noreturn]] void fail(const char* op, const char* what) {
  throw std::invalid_argument(std::string(op) + ": " + what);
}

// Upper bound on context splits for window w, T rows, B batch rows and g context tiles of 32
// columns. For a fixed g the bound never rises as T or B grows, which restrains the partial
// storage, since that scales with T * B * splits. At window 2048 and g = 20, T = 6 with B = 6 gets
// the quarter value 20 / 4 = 5, while T = 12 with B = 6 gets 4.
std::uint32_t split_cap(int w, int t, int b, std::uint32_t g) {
  if (w == 4096) return 32;
  const std::uint32_t quarter = std::min<std::uint32_t>(std::max<std::uint32_t>(4, g / 4), 8);
  if (t <= 4) return b <= 2 ? 32 : (b <= 6 ? 16 : 8);
  if (t <= 8) return b == 1 ? 32 : (b == 2 ? 16 : (b <= 5 ? 8 : quarter));
  if (b == 1) return 16;
  if (b == 2) return std::min<std::uint32_t>(std::max<std::uint32_t>(4, g / 2), 16);
  return b <= 5 ? quarter : 4;
}

}  // namespace

void check_sliding_window_geometry(const AttentionHeadGeometry& g, int window, const char* op) {
  const bool ok = g.head_dim > 0 && g.q_heads > 0 && g.kv_heads > 0 && g.q_heads % g.kv_heads == 0 &&
                  g.head_dim == 128 && g.q_heads == 32 && g.kv_heads == 8;
  if (!ok) fail(op, "unsupported head geometry");
  if (window != 2048 && window != 4096) fail(op, "supported windows are 2048 and 4096");
}

void check_cyclic_context(const drelix::CyclicKVLayer& context, int window, const char* op) {
  const drelix::CyclicKVGeometry& g = context.geometry;
  // Compared as unsigned, so the test against the capacity and the int32 limit below both work on
  // the same converted value.
  const auto padded = static_cast<std::uint32_t>(g.padded_capacity);
  if (g.heads != 8 || g.head_dim != 128 || g.capacity != static_cast<std::uint32_t>(window) ||
      padded < g.capacity || g.slots <= 0) {
    fail(op, "invalid cyclic context");
  }
  if (padded > kMaxInt32) throw std::overflow_error(std::string(op) + ": padded capacity exceeds int32");
  // The stored context mixes formats, BF16 keys with FP16 values, unlike the block's own K and V,
  // which must both be BF16.
  if (context.k.dtype != drelix::DType::BF16 || context.v.dtype != drelix::DType::FP16) {
    fail(op, "context K/V must be BF16/FP16");
  }
  check_attention_tensor_shape(context.k, 128, g.padded_capacity, 8, g.slots, op, "context k");
  check_attention_tensor_shape(context.v, 128, g.padded_capacity, 8, g.slots, op, "context v");
  check_attention_tensor_storage(context.k, op, "context k");
  check_attention_tensor_storage(context.v, op, "context v");
}

// Expects arguments already checked by the callers. Window 2048, T = 6, B = 3 and an upper bound
// of 1000 give g = 1031 / 32 = 32 tiles and a cap of 8, hence 8 splits.
SlidingWindowAttentionPlan plan_sliding_window_attention(int window, int t, int b,
                                                         CausalAttentionExecutionEnvelope envelope) {
  const std::uint32_t hi = envelope.max_context;
  // The lookback is at most window - 1 positions, so longer contexts add no tiles: window 2048
  // tops out at 2078 / 32 = 64. Taking the minimum first also keeps the rounding addition from
  // wrapping.
  const std::uint32_t g = (std::min<std::uint32_t>(static_cast<std::uint32_t>(window) - 1, hi) + 31) / 32;
  // Short contexts skip the split and its reduce: up to 96 columns, or 128 for the large T and B
  // corner of window 2048.
  const bool single = (window == 2048 && t >= 9 && b >= 6) ? hi <= 128 : hi <= 96;
  SlidingWindowAttentionPlan plan;
  plan.split = single ? 0 : 1;
  plan.rows = static_cast<std::uint32_t>(t);
  // One warp for every four query rows, rounded up, so T = 5 takes 2 warps and T = 16 takes 4.
  plan.warps = static_cast<std::uint32_t>((t + 3) / 4);
  plan.kv_tile = 32;
  plan.reduce_heads = window == 2048 ? 4 : 1;
  plan.splits = single ? 1 : std::min(std::max(g, 1u), split_cap(window, t, b, g));
  plan.max_context = hi;
  plan.window = static_cast<std::uint32_t>(window);
  return plan;
}

void sliding_window_attention(const drelix::Tensor& q, const drelix::Tensor& k, const drelix::Tensor& v,
                              const drelix::Tensor& positions, const drelix::Tensor& valid_columns,
                              const drelix::Tensor& lanes, const AttentionHeadGeometry& geometry, int window,
                              float scale, const drelix::CyclicKVLayer& context,
                              CausalAttentionExecutionEnvelope envelope, drelix::DeviceArena& workspace,
                              const drelix::Tensor& out, cudaStream_t stream) {
  using drelix::DType;
  check_sliding_window_geometry(geometry, window, kOp);
  if (q.dtype != DType::BF16 || k.dtype != DType::BF16 || v.dtype != DType::BF16 ||
      out.dtype != DType::BF16) {
    fail(kOp, "q/k/v/out must be BF16");
  }
  if (positions.dtype != DType::I32 || valid_columns.dtype != DType::I32 || lanes.dtype != DType::I32) {
    fail(kOp, "positions/valid_columns/lanes must be I32");
  }
  const int t = q.ne[2];
  const int b = q.ne[3];
  // T and B are bounded before any shape check uses them, and every later tensor is measured
  // against these two values from q.
  if (t < 1 || t > 16) fail(kOp, "optimized domain is T=1..16");
  if (b < 1 || b > 8) fail(kOp, "B must be 1..8");
  check_attention_tensor_shape(q, 128, 32, t, b, kOp, "q");
  check_attention_tensor_shape(k, 128, 8, t, b, kOp, "query k");
  check_attention_tensor_shape(v, 128, 8, t, b, kOp, "query v");
  check_attention_tensor_shape(positions, t, b, 1, 1, kOp, "positions");
  check_attention_tensor_shape(valid_columns, b, 1, 1, 1, kOp, "valid columns");
  check_attention_tensor_shape(lanes, b, 1, 1, 1, kOp, "lanes");
  check_attention_tensor_shape(out, 128, 32, t, b, kOp, "out");
  check_attention_tensor_storage(q, kOp, "q");
  check_attention_tensor_storage(k, kOp, "query k");
  check_attention_tensor_storage(v, kOp, "query v");
  check_attention_tensor_storage(positions, kOp, "positions");
  check_attention_tensor_storage(valid_columns, kOp, "valid columns");
  check_attention_tensor_storage(lanes, kOp, "lanes");
  check_attention_tensor_storage(out, kOp, "out");
  check_cyclic_context(context, window, kOp);
  // The upper bound must fit int32 because the run record stores it through a cast to that type.
  if (envelope.min_context > envelope.max_context || envelope.max_context > kMaxInt32) {
    fail(kOp, "invalid execution envelope");
  }
  if (!std::isfinite(scale) || std::fabs(static_cast<double>(scale) - 0.088388346) > 1e-7) {
    fail(kOp, "scale must be 1/sqrt(128)");
  }
  // Placed ahead of the arena work, so a throw here leaves the workspace untouched.
  detail::require_context_query_backend(kOp);
  drelix::ArenaMark scope(&workspace);
  const SlidingWindowAttentionPlan plan = plan_sliding_window_attention(window, t, b, envelope);
  drelix::Tensor acc, max, sum;
  if (plan.split == 1) {
    // Each batch row gets its own partial per split. With T = 6, B = 3 and 8 splits there are 24
    // slots, making acc 128 * 32 * 6 * 24 floats, or 2359296 bytes, and max and sum 18432 bytes
    // each.
    const int slots = static_cast<int>(plan.splits) * b;
    acc = workspace.allocate_tensor(DType::FP32, {128, 32, t, slots}, 256);
    max = workspace.allocate_tensor(DType::FP32, {32, t, slots}, 256);
    sum = workspace.allocate_tensor(DType::FP32, {32, t, slots}, 256);
  }
  launch_sliding_window_attention(q, k, v, positions, valid_columns, lanes, scale, context, plan, acc, max,
                                  sum, out, stream);
}

// Gives the largest partial storage over the token interval, or 0 when every T in it runs as a
// single pass.
std::size_t sliding_window_attention_workspace(const AttentionHeadGeometry& geometry, int window,
                                               CausalAttentionExecutionEnvelope envelope, int t_lo, int t_hi,
                                               int b) {
  const char* op = "sliding_window_attention workspace";
  check_sliding_window_geometry(geometry, window, op);
  if (t_lo < 1 || t_hi < t_lo || t_hi > 16 || b < 1 || b > 8 || envelope.min_context > envelope.max_context ||
      envelope.max_context > kMaxInt32) {
    fail(op, "invalid envelope or token interval");
  }
  std::size_t bytes = 0;
  // Every T is tried because the largest one need not cost the most: at window 2048, B = 1 and a
  // full context, T = 8 has 32 splits (T * splits = 256) but T = 9 only 16 (144).
  for (int t = t_lo; t <= t_hi; ++t) {
    const SlidingWindowAttentionPlan plan = plan_sliding_window_attention(window, t, b, envelope);
    if (plan.split == 0) continue;
    const int slots = static_cast<int>(plan.splits) * b;
    drelix::WorkspaceLayout layout;
    // These three tensors must match the shapes, order and alignment allocated in
    // sliding_window_attention, or the reported size no longer covers the call.
    layout.add_tensor(drelix::DType::FP32, {128, 32, t, slots}, 256);
    layout.add_tensor(drelix::DType::FP32, {32, t, slots}, 256);
    layout.add_tensor(drelix::DType::FP32, {32, t, slots}, 256);
    bytes = std::max<std::size_t>(bytes, layout.total_bytes(1));
  }
  return bytes;
}

// Builds the record without enqueuing anything. Only tensor addresses are copied, not the tensors'
// extents or strides, so the operands must already have passed the entry's checks, and their
// memory must stay valid until the work has run.
detail::ContextQueryRun sliding_window_attention_run(
    const drelix::Tensor& q, const drelix::Tensor& k, const drelix::Tensor& v,
    const drelix::Tensor& positions, const drelix::Tensor& valid_columns, const drelix::Tensor& lanes,
    float scale, const drelix::CyclicKVLayer& context, const SlidingWindowAttentionPlan& plan,
    const drelix::Tensor& partial_acc, const drelix::Tensor& partial_max, const drelix::Tensor& partial_sum,
    const drelix::Tensor& out) {
  const std::uint32_t b = static_cast<std::uint32_t>(q.ne[3]);
  const std::uint32_t t = plan.rows;
  detail::ContextQueryRun run;
  run.op = kOp;
  run.policy = detail::ContextQueryPolicy::SlidingWindow;
  run.rows = static_cast<std::int32_t>(t);
  run.batch = static_cast<std::int32_t>(b);
  run.kv_tile = 32;
  // In a direct run the partial tensors are the caller's default-constructed ones with no arena
  // storage behind them.
  run.direct = plan.split == 0;
  run.splits = run.direct ? 1 : static_cast<std::int32_t>(plan.splits);
  run.scale = scale;
  run.partial.kernel = "sliding_window_attention_split_partial_kernel";
  run.partial.grid = LaunchDim{8, run.direct ? 1u : plan.splits, b};
  run.partial.block = LaunchDim{32 * plan.warps, 1, 1};
  run.partial.dynamic_shared_bytes = 16384;
  run.reduce.kernel = "sliding_window_attention_reduce_kernel";
  // Both shapes cover 32 query heads times T rows for each batch row: either 8 * T blocks of 128
  // threads, four heads to a block, or 32 * T blocks of 32 threads, one head each. The grid and
  // the block size on the next line must switch together.
  run.reduce.grid = plan.reduce_heads == 4 ? LaunchDim{8 * t, 1, b} : LaunchDim{32 * t, 1, b};
  run.reduce.block = LaunchDim{plan.reduce_heads == 4 ? 128u : 32u, 1, 1};
  run.q = q.data;
  run.query_k = k.data;
  run.query_v = v.data;
  run.valid_columns = valid_columns.data;
  run.out = out.data;
  run.partial_acc = partial_acc.data;
  run.partial_max = partial_max.data;
  run.partial_sum = partial_sum.data;
  run.context_k = context.k.data;
  run.context_v = context.v.data;
  run.positions = positions.data;
  run.lanes = lanes.data;
  run.padded_capacity = context.geometry.padded_capacity;
  // The lookback excludes one position of the window, matching the window - 1 used when the plan
  // counts tiles.
  run.max_lookback = static_cast<std::int32_t>(plan.window) - 1;
  run.max_context = static_cast<std::int32_t>(plan.max_context);
  run.slots = context.geometry.slots;
  return run;
}

void launch_sliding_window_attention(const drelix::Tensor& q, const drelix::Tensor& k,
                                     const drelix::Tensor& v, const drelix::Tensor& positions,
                                     const drelix::Tensor& valid_columns, const drelix::Tensor& lanes,
                                     float scale, const drelix::CyclicKVLayer& context,
                                     const SlidingWindowAttentionPlan& plan,
                                     const drelix::Tensor& partial_acc, const drelix::Tensor& partial_max,
                                     const drelix::Tensor& partial_sum, const drelix::Tensor& out,
                                     cudaStream_t stream) {
  detail::run_context_query_attention(
      sliding_window_attention_run(q, k, v, positions, valid_columns, lanes, scale, context, plan,
                                   partial_acc, partial_max, partial_sum, out),
      stream);
}

}  // namespace ops
