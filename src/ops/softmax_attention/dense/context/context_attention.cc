/*
 * Validates, plans and launches attention from a short block of query rows over a paged context
 * plus the block's own keys and values. The entry point checks the tensors, the cache and the
 * envelope, derives a plan from the row count and the largest context, takes three partial tensors
 * from the arena, and hands everything on as one run record. The workspace functions use the same
 * plan and the same tensor shapes, so a caller can size the arena beforehand. The plan depends on
 * the envelope's maximum, not on the actual context lengths, which stay in a device tensor and are
 * not read here.
 */
#include "ops/softmax_attention/dense/context/context_attention.h"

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

constexpr const char* kOp = "context_softmax_attention";
// Unsigned so that it compares directly with the envelope's unsigned bounds.
constexpr std::uint32_t kMaxInt32 = 2147483647u;

[[noreturn]] void fail(const char* op, const char* what) {
  throw std::invalid_argument(std::string(op) + ": " + what);
}

}  // namespace

// The positivity tests come first so that the modulo never divides by zero. The final three
// equalities then narrow the accepted set to a single geometry.
void check_context_head_geometry(const AttentionHeadGeometry& g, const char* op) {
  const bool ok = g.head_dim > 0 && g.q_heads > 0 && g.kv_heads > 0 && g.q_heads % g.kv_heads == 0 &&
                  g.head_dim == 128 && g.q_heads == 32 && g.kv_heads == 8;
  if (!ok) fail(op, "unsupported head geometry");
}

// Establishes what the run record later relies on: K and V planes with equal page counts, an I32
// block table of width entries per row, and a capacity that fits int32.
std::int64_t check_paged_context(const drelix::PagedKVCacheView& c, const char* op) {
  using drelix::DType;
  if (c.kind != 0 || c.kv_heads != 8 || c.head_dim != 128) fail(op, "invalid context geometry or dtype");
  const std::int32_t pages = c.k.ne[2];
  const std::int32_t width = c.block_table.ne[0];
  const std::int32_t rows = c.block_table.ne[1];
  if (pages <= 0 || c.v.ne[2] != pages || width <= 0 || rows <= 0) fail(op, "invalid context capacity");
  if (c.k.dtype != DType::BF16 || c.v.dtype != DType::FP16) fail(op, "context K/V must be BF16");
  check_attention_tensor_shape(c.k, 128, 64, pages, 8, op, "context k pages");
  check_attention_tensor_shape(c.v, 128, 64, pages, 8, op, "context v pages");
  check_attention_tensor_storage(c.k, op, "context k pages");
  check_attention_tensor_storage(c.v, op, "context v pages");
  check_attention_tensor_shape(c.block_table, width, rows, 1, 1, op, "context block tables");
  if (c.block_table.dtype != DType::I32) fail(op, "context block tables must be I32");
  check_attention_tensor_storage(c.block_table, op, "context block tables");
  if (c.k_scale.data != 0 || c.v_scale.data != 0) fail(op, "BF16 context must not have scales");
  // Widened before multiplying, so the product cannot overflow before it is tested. A width of
  // 33554431 gives 2147483584 and passes; one more gives 2147483648 and throws.
  const std::int64_t capacity = 64 * static_cast<std::int64_t>(width);
  if (capacity > kMaxInt32)
    throw std::overflow_error(std::string(op) + ": logical context capacity exceeds int32");
  return capacity;
}

// Chooses tile size and split count from the row count and the largest context. Both the launch
// and the workspace size go through here, so a changed threshold reaches both. For t = 4 and a
// maximum of 500, the tile is 32 and 16 tiles give 16 splits; for t = 12 and 150000, the tile is
// 64 and 2344 tiles are capped at 38 splits.
ContextAttentionPlan plan_context_attention(int t, CausalAttentionExecutionEnvelope envelope) {
  const std::uint32_t hi = envelope.max_context;
  ContextAttentionPlan plan;
  plan.split = hi == 0 ? 0 : 1;
  plan.rows = static_cast<std::uint32_t>(t);
  // Rounds up to one warp per four rows: 8 rows take 2 warps, 9 take 3.
  plan.warps = static_cast<std::uint32_t>((t + 3) / 4);
  plan.kv_tile = (t >= 9 && hi > 65536) ? 64 : 32;
  // The cap remains 32 for nine or more rows with the 32-key tile, a case that only occurs up to a
  // maximum of 65536.
  std::uint32_t cap = 32;
  if (plan.kv_tile == 32 && t <= 8) {
    cap = hi <= 131072 ? 32 : (hi <= 196608 ? 48 : 64);
  } else if (plan.kv_tile == 64) {
    cap = hi <= 131072 ? 32 : (hi <= 196608 ? 38 : 40);
  }
  // Added in 64 bits, since a maximum near the top of uint32 would wrap when rounded up.
  const std::uint32_t tiles =
      static_cast<std::uint32_t>((static_cast<std::uint64_t>(hi) + plan.kv_tile - 1) / plan.kv_tile);
  plan.splits = hi == 0 ? 1 : std::min(std::max(tiles, 1u), cap);
  return plan;
}

// Every check runs before the arena is touched, so rejected input leaves it unchanged and enqueues
// nothing.
void context_softmax_attention(const drelix::Tensor& q, const drelix::Tensor& k, const drelix::Tensor& v,
                               const drelix::Tensor& context_lengths, const drelix::Tensor& valid_columns,
                               const drelix::Tensor& table_rows, const AttentionHeadGeometry& geometry,
                               float scale, const drelix::PagedKVCacheView& context,
                               CausalAttentionExecutionEnvelope envelope, drelix::DeviceArena& workspace,
                               const drelix::Tensor& out, cudaStream_t stream) {
  using drelix::DType;
  check_context_head_geometry(geometry, kOp);
  if (q.dtype != DType::BF16 || k.dtype != DType::BF16 || v.dtype != DType::BF16 ||
      out.dtype != DType::BF16) {
    fail(kOp, "q/k/v/out must be BF16");
  }
  if (context_lengths.dtype != DType::I32 || valid_columns.dtype != DType::I32 ||
      table_rows.dtype != DType::I32) {
    fail(kOp, "lengths/valid_columns/table_rows must be I32");
  }
  const int t = q.ne[2];
  const int b = q.ne[3];
  // T and B are bounded before they serve as the expected extents in the shape checks below.
  if (t < 1 || t > 16) fail(kOp, "optimized domain is T=1..16");
  if (b < 1 || b > 8) fail(kOp, "B must be 1..8");
  check_attention_tensor_shape(q, 128, 32, t, b, kOp, "q");
  check_attention_tensor_shape(k, 128, 8, t, b, kOp, "query k");
  check_attention_tensor_shape(v, 128, 8, t, b, kOp, "query v");
  check_attention_tensor_shape(context_lengths, b, 1, 1, 1, kOp, "context lengths");
  check_attention_tensor_shape(valid_columns, b, 1, 1, 1, kOp, "valid columns");
  check_attention_tensor_shape(table_rows, b, 1, 1, 1, kOp, "table rows");
  check_attention_tensor_shape(out, 128, 32, t, b, kOp, "out");
  check_attention_tensor_storage(q, kOp, "q");
  check_attention_tensor_storage(k, kOp, "query k");
  check_attention_tensor_storage(v, kOp, "query v");
  check_attention_tensor_storage(context_lengths, kOp, "context lengths");
  check_attention_tensor_storage(valid_columns, kOp, "valid columns");
  check_attention_tensor_storage(table_rows, kOp, "table rows");
  check_attention_tensor_storage(out, kOp, "out");
  const std::int64_t capacity = check_paged_context(context, kOp);
  // The maximum may not exceed the table's logical capacity, which also keeps it within int32. The
  // actual lengths are not compared with the envelope here.
  if (envelope.min_context > envelope.max_context || envelope.max_context > capacity) {
    fail(kOp, "invalid execution envelope");
  }
  // The finiteness test is needed because a NaN difference compares false against the tolerance
  // and would pass. A rounded 0.0884 is off by about 1.2e-5 and is refused.
  if (!std::isfinite(scale) || std::fabs(static_cast<double>(scale) - 0.088388346) > 1e-7) {
    fail(kOp, "scale must be 1/sqrt(128)");
  }
  detail::require_context_query_backend(kOp);
  drelix::ArenaMark scope(&workspace);
  const ContextAttentionPlan plan = plan_context_attention(t, envelope);
  // One slot per split and batch row: 32 splits with B = 2 make 64 slots. With T = 4 the
  // accumulators then take 2 MiB, and the maxima and sums 32 KiB each.
  const int slots = static_cast<int>(plan.splits) * b;
  // These three allocations must keep the types, shapes, order and alignment used in
  // context_attention_workspace_for_t; a change made only here would leave callers with a wrong
  // workspace size. They are made for a single-pass plan too, with one split.
  const drelix::Tensor acc = workspace.allocate_tensor(DType::BF16, {128, 32, t, slots}, 256);
  const drelix::Tensor max = workspace.allocate_tensor(DType::FP32, {32, t, slots}, 256);
  const drelix::Tensor sum = workspace.allocate_tensor(DType::FP32, {32, t, slots}, 256);
  launch_context_attention(q, k, v, context_lengths, valid_columns, table_rows, scale, context, plan, acc,
                           max, sum, out, stream);
}

// Workspace for exactly t rows. It checks nothing itself; context_softmax_attention_workspace
// validates the arguments before calling it.
std::size_t context_attention_workspace_for_t(CausalAttentionExecutionEnvelope envelope, int b, int t) {
  const ContextAttentionPlan plan = plan_context_attention(t, envelope);
  const int slots = static_cast<int>(plan.splits) * b;
  drelix::WorkspaceLayout layout;
  layout.add_tensor(drelix::DType::BF16, {128, 32, t, slots}, 256);
  layout.add_tensor(drelix::DType::FP32, {32, t, slots}, 256);
  layout.add_tensor(drelix::DType::FP32, {32, t, slots}, 256);
  return layout.total_bytes(1);
}

// Returns a size that covers every row count in [t_lo, t_hi]. The split count changes with t only
// between 8 and 9, so within each side the largest t needs the most and only two candidates have
// to be compared.
std::size_t context_softmax_attention_workspace(const AttentionHeadGeometry& geometry,
                                                CausalAttentionExecutionEnvelope envelope, int t_lo, int t_hi,
                                                int b) {
  const char* op = "context_softmax_attention workspace";
  check_context_head_geometry(geometry, op);
  // There is no cache to compare with at this point, so the maximum context is bounded by int32
  // alone.
  if (t_lo < 1 || t_hi < t_lo || t_hi > 16 || b < 1 || b > 8 || envelope.min_context > envelope.max_context ||
      envelope.max_context > kMaxInt32) {
    fail(op, "invalid envelope or token interval");
  }
  std::size_t bytes = 0;
  if (t_lo <= 8) bytes = context_attention_workspace_for_t(envelope, b, std::min(t_hi, 8));
  // The larger t does not always need more. At a maximum of 200000, 8 rows use 64 splits, or 512
  // row slots per batch row, while 9 rows use 40 splits, or 360; for the interval 8 to 9 the first
  // candidate wins.
  if (t_hi >= 9) bytes = std::max(bytes, context_attention_workspace_for_t(envelope, b, t_hi));
  return bytes;
}

// Builds the record without launching or validating, so arguments must already have passed the
// entry point's checks.
detail::ContextQueryRun context_attention_run(
    const drelix::Tensor& q, const drelix::Tensor& k, const drelix::Tensor& v,
    const drelix::Tensor& context_lengths, const drelix::Tensor& valid_columns,
    const drelix::Tensor& table_rows, float scale, const drelix::PagedKVCacheView& context,
    const ContextAttentionPlan& plan, const drelix::Tensor& partial_acc, const drelix::Tensor& partial_max,
    const drelix::Tensor& partial_sum, const drelix::Tensor& out) {
  const std::uint32_t b = static_cast<std::uint32_t>(q.ne[3]);
  detail::ContextQueryRun run;
  run.op = kOp;
  run.policy = detail::ContextQueryPolicy::Context;
  run.rows = static_cast<std::int32_t>(plan.rows);
  run.batch = static_cast<std::int32_t>(b);
  // A plan for an empty maximum context asks for the single pass; the partial and reduce launches
  // are still described below.
  run.direct = plan.split == 0;
  run.kv_tile = static_cast<std::int32_t>(plan.kv_tile);
  run.splits = static_cast<std::int32_t>(plan.splits);
  run.bf16_partials = true;
  run.scale = scale;
  run.partial.kernel = "context_attention_split_partial_kernel";
  // One block per KV head, split and batch row, with 32 threads for each planned warp.
  run.partial.grid = LaunchDim{8, plan.splits, b};
  run.partial.block = LaunchDim{32 * plan.warps, 1, 1};
  // Scales with the tile: 16384 bytes for 32 keys, 32768 for 64.
  run.partial.dynamic_shared_bytes = plan.kv_tile * 512;
  run.reduce.kernel = "context_attention_reduce_kernel";
  // One block per query head, row and batch row, so each merges the splits of a single output row.
  run.reduce.grid = LaunchDim{32, plan.rows, b};
  run.reduce.block = LaunchDim{128, 1, 1};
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
  run.context_lengths = context_lengths.data;
  run.table_rows = table_rows.data;
  run.block_tables = context.block_table.data;
  run.physical_pages = context.k.ne[2];
  run.table_stride = context.block_table.ne[0];
  run.table_height = context.block_table.ne[1];
  // The narrowing holds because check_paged_context has already refused tables whose capacity
  // exceeds int32.
  run.context_capacity = static_cast<std::int32_t>(64 * static_cast<std::int64_t>(context.block_table.ne[0]));
  return run;
}

// Takes a finished plan and partials sized for it; nothing is checked or allocated at this level.
void launch_context_attention(const drelix::Tensor& q, const drelix::Tensor& k, const drelix::Tensor& v,
                              const drelix::Tensor& context_lengths, const drelix::Tensor& valid_columns,
                              const drelix::Tensor& table_rows, float scale,
                              const drelix::PagedKVCacheView& context, const ContextAttentionPlan& plan,
                              const drelix::Tensor& partial_acc, const drelix::Tensor& partial_max,
                              const drelix::Tensor& partial_sum, const drelix::Tensor& out,
                              cudaStream_t stream) {
  detail::run_context_query_attention(
      context_attention_run(q, k, v, context_lengths, valid_columns, table_rows, scale, context, plan,
                            partial_acc, partial_max, partial_sum, out),
      stream);
}

}  // namespace ops
