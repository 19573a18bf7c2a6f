// Entries, workspace companions and plans of the speculative acceptance
// operations (greedy and sparse proposals).
#include <algorithm>
#include <limits>
#include <stdexcept>

#include "core/shape_admission.h"
#include "ops/launcher/entry_checks.h"
#include "ops/launcher/workspace.h"
#include "ops/sampling/operand_checks.h"
#include "ops/sampling/speculative_round.h"
#include "ops/sampling/speculative_round_plan.h"

namespace ops {

namespace detail {

namespace {

// Fills the two-stage route shared by the greedy and the sampled sparse plans, which differ here
// only in the finalize kernel. It reads drafts, lanes and column_layout from the plan, so those
// must be set first. Both grids put groups on x, the K+1 columns on y and lanes on z: 4 drafts and
// 2 lanes give a (G, 5, 2) partial grid and an (F, 5, 2) finalize grid.
void plan_multi_block(SpeculativeAcceptPlan& plan, const char* finalize_kernel) {
  plan.route = SpeculativeAcceptRoute::MultiBlock;
  // The layout covers the K+1 columns of a single lane, so this is the size of one lane's copy,
  // not of the batch.
  plan.copy_bytes = plan.column_layout.bytes;
  const auto columns = static_cast<std::uint32_t>(plan.drafts + 1);
  const auto lanes = static_cast<std::uint32_t>(plan.lanes);
  plan.partial.kernel = "speculative_sampling_partial_topk_kernel";
  plan.partial.grid =
      LaunchDim{static_cast<std::uint32_t>(plan.column_layout.partial_groups), columns, lanes};
  plan.partial.block = LaunchDim{256, 1, 1};
  plan.finalize.kernel = finalize_kernel;
  plan.finalize.grid =
      LaunchDim{static_cast<std::uint32_t>(plan.column_layout.finalize_groups), columns, lanes};
  plan.finalize.block = LaunchDim{256, 1, 1};
}

// B copies of S bytes, refusing a product beyond size_t.
std::size_t copies_bytes(std::uint64_t copy, int lanes, const char* message) {
  // Dividing the limit avoids forming a product that could already have wrapped. The zero test
  // keeps the division defined and lets a profile without scratch return 0. With a 64-bit size_t
  // and a copy of 2^62 bytes the quotient is 3, so 3 lanes pass and 4 throw.
  if (copy != 0 && static_cast<std::uint64_t>(lanes) > std::numeric_limits<std::size_t>::max() / copy) {
    throw std::overflow_error(message);
  }
  return static_cast<std::size_t>(copy * static_cast<std::uint64_t>(lanes));
}

}  // namespace

SpeculativeAcceptPlan plan_speculative_accept_greedy(int drafts, int lanes, int token_domain,
                                                     int physical_rows) {
  SpeculativeAcceptPlan plan;
  plan.drafts = drafts;
  plan.lanes = lanes;
  plan.token_domain = token_domain;
  plan.physical_rows = physical_rows;
  // Each of the K+1 logit columns takes the place of a lane in the sampling layout. Widening
  // before the addition keeps the largest int from overflowing.
  plan.column_layout = sampling_workspace_layout(token_domain, static_cast<std::int64_t>(drafts) + 1);
  if (plan.column_layout.defined) {
    plan_multi_block(plan, "speculative_sampling_group_finalize_kernel<false>");
  } else {
    // Without a column layout one block handles a whole lane, and copy_bytes stays unset because
    // this route carves nothing.
    plan.route = SpeculativeAcceptRoute::Row;
    plan.row.kernel = "speculative_accept_greedy_drafts_kernel";
    plan.row.grid = LaunchDim{static_cast<std::uint32_t>(lanes), 1, 1};
    plan.row.block = LaunchDim{256, 1, 1};
  }
  return plan;
}

// Expects arguments already admitted by admits_sparse_token_domain and the K and B limits; nothing
// is validated here.
SpeculativeAcceptPlan plan_speculative_accept_sparse(int drafts, int lanes, bool greedy, int token_domain,
                                                     int physical_rows) {
  SpeculativeAcceptPlan plan;
  plan.sparse = true;
  plan.drafts = drafts;
  plan.lanes = lanes;
  plan.token_domain = token_domain;
  plan.physical_rows = physical_rows;
  if (greedy) {
    plan.route = SpeculativeAcceptRoute::WarpGreedy;
    plan.warp.kernel = "speculative_accept_sparse_warp_greedy_kernel";
    // Gives each lane 32 threads inside one block, so B = 8 makes a 256-thread block. The bound on
    // B in the entry therefore also bounds the block size.
    plan.warp.block = LaunchDim{static_cast<std::uint32_t>(32 * lanes), 1, 1};
    // Returning here leaves column_layout at its default, in line with the workspace query, which
    // reports 0 bytes for greedy.
    return plan;
  }
  // There is no Row fallback for sampled proposals: the multi-block launches are filled in without
  // testing the layout, so this path depends on the earlier admission of the domain.
  plan.column_layout = sampling_workspace_layout(token_domain, static_cast<std::int64_t>(drafts) + 1);
  plan_multi_block(plan, "speculative_sampling_group_finalize_kernel<true>");
  return plan;
}

bool admits_sparse_token_domain(int token_domain, bool greedy, int k_hi) {
  // The built-in domain is accepted whatever greedy and k_hi are, so callers must check the draft
  // limit separately.
  if (token_domain == kSparseTokenDomain) return true;
  // Other domains run only where every shape meeting the structural rules is
  // admitted; sampled proposals still need the multi-block column layout.
  if (!drelix::admits_kernel_shape(false) || token_domain < 1) return false;
  // Greedy needs no column layout and is admitted at once. For sampled proposals the draft limit
  // is tested first, so the layout is only asked for up to kSparseMaxDrafts + 1 columns.
  return greedy || (k_hi < kSparseMaxDrafts + 1 && sampling_workspace_layout(token_domain, k_hi + 1).defined);
}

}  // namespace detail

std::size_t speculative_accept_workspace(int token_domain, int k_lo, int k_hi, int b_lo, int b_hi) {
  // k_hi is increased by one below, so the largest int is refused here before that addition can
  // overflow.
  if (token_domain < 1 || k_lo < 1 || k_hi < k_lo || b_lo < 1 || b_hi < b_lo ||
      k_hi == std::numeric_limits<int>::max()) {
    throw std::invalid_argument("speculative accept workspace: invalid draft interval");
  }
  // K drafts mean K+1 columns, and every batch lane has its own copy. K in 2..4 with B up to 3
  // asks for the scratch of 3..5 columns and multiplies it by 3.
  return detail::copies_bytes(sampling_workspace(token_domain, k_lo + 1, k_hi + 1), b_hi,
                              "speculative accept workspace capacity overflows size_t");
}

std::size_t sparse_speculative_accept_workspace(int token_domain, bool greedy, int k_lo, int k_hi, int b_lo,
                                                int b_hi) {
  // The draft and lane limits come before the domain test, so admission only sees a k_hi within
  // range.
  if (k_lo < 1 || k_hi < k_lo || k_hi > kSparseMaxDrafts || b_lo < 1 || b_hi < b_lo ||
      b_hi > kSparseMaxLanes || !detail::admits_sparse_token_domain(token_domain, greedy, k_hi)) {
    throw std::invalid_argument("sparse speculative accept workspace: unsupported profile");
  }
  // The greedy route is a single kernel planned without a column layout, so no scratch is reserved
  // for it.
  if (greedy) return 0;
  return sampling_workspace(token_domain, k_lo + 1, k_hi + 1) * static_cast<std::size_t>(b_hi);
}

namespace {

// Carves `bytes` under the caller's mark and returns copy 0's record.
SamplingWorkspace carve_copies(drelix::DeviceArena& arena, const detail::SpeculativeAcceptPlan& plan,
                               std::size_t bytes) {
  // The Row and WarpGreedy routes get an empty record and leave the arena untouched.
  if (plan.route != detail::SpeculativeAcceptRoute::MultiBlock) return SamplingWorkspace{};
  // The size arrives from the public workspace query and is compared with the plan's own figure.
  // The two are computed separately, so a change to one alone stops here instead of carving a span
  // that the launches do not fit. It is a logic_error because the entries pass the same K and B to
  // both.
  if (bytes != plan.copy_bytes * static_cast<std::uint64_t>(plan.lanes)) {
    throw std::logic_error("speculative accept: workspace size does not match the launch plan");
  }
  drelix::WorkspaceLayout layout;
  // Reserves the copies of all lanes as one span.
  layout.add_bytes(bytes, 256);
  const drelix::DeviceSpan scratch = detail::carve_workspace(arena, layout);
  // The layout describes one lane, so the span is cut down to copy_bytes before it is resolved.
  // With 3 lanes the carve holds 3 * copy_bytes and the record covers the first third.
  return detail::resolve_sampling_workspace(plan.column_layout,
                                            drelix::DeviceSpan{scratch.address, plan.copy_bytes});
}

}  // namespace

void speculative_accept_greedy_drafts(const drelix::Tensor& target_tokens, const drelix::Tensor& logits,
                                      const drelix::Tensor& drafts, const drelix::Tensor& current_extents,
                                      const drelix::Tensor& lengths, const drelix::Tensor& anchors,
                                      const drelix::Tensor& licensed_tokens,
                                      const drelix::Tensor& licensed_counts, const drelix::Tensor& accepted,
                                      int token_domain, const SamplingConfig* configs,
                                      drelix::DeviceArena& workspace, cudaStream_t stream) {
  constexpr const char* kOp = "speculative_accept_greedy_drafts";
  using drelix::DType;
  // K and B are taken from drafts and become the reference for every other operand, so they are
  // tested for being positive before use. The later check of drafts itself then adds its type,
  // contiguity, data and unused extents.
  const int k = drafts.ne[0];
  const int b = drafts.ne[1];
  detail::require(k >= 1, "speculative_accept_greedy_drafts: K must be >=1");
  detail::require(b >= 1, "speculative_accept_greedy_drafts: B must be >=1");
  // Widened before adding 1, so that the largest int value of K does not overflow.
  const std::int64_t columns = static_cast<std::int64_t>(k) + 1;
  detail::check_matrix_operand(kOp, "target_tokens", target_tokens, DType::I32, columns, b);
  // Logits use the plain operand check because their row count is free. It is read from the tensor
  // and only has to cover token_domain, while the other extents must be exactly [K+1, B].
  detail::check_operand(kOp, "logits", logits, DType::BF16);
  const int rows = logits.ne[0];
  detail::require(rows >= 1 && logits.ne[1] == columns && logits.ne[2] == b && logits.ne[3] == 1,
                  "speculative_accept_greedy_drafts: logits must be [physical_rows,K+1,B]");
  detail::require(token_domain >= 1 && token_domain <= rows,
                  "speculative_accept_greedy_drafts: token_domain must be in [1, logits.ne[0]]");
  detail::check_matrix_operand(kOp, "drafts", drafts, DType::I32, k, b);
  detail::check_vector_operand(kOp, "current_extents", current_extents, DType::I32, b);
  detail::check_vector_operand(kOp, "lengths", lengths, DType::I32, b);
  detail::check_vector_operand(kOp, "anchors", anchors, DType::I32, b);
  detail::check_matrix_operand(kOp, "licensed_tokens", licensed_tokens, DType::I32, columns, b);
  detail::check_vector_operand(kOp, "licensed_counts", licensed_counts, DType::I32, b);
  detail::check_vector_operand(kOp, "accepted", accepted, DType::I32, b);
  detail::require(configs != nullptr, "speculative_accept_greedy_drafts: configs must be non-null");

  // Planning starts only after all operand checks, so a bad operand is reported before the arena
  // is marked or any work is enqueued.
  const detail::SpeculativeAcceptPlan plan = detail::plan_speculative_accept_greedy(k, b, token_domain, rows);
  const drelix::ArenaMark mark = workspace.mark();
  const SamplingWorkspace record =
      carve_copies(workspace, plan, speculative_accept_workspace(token_domain, k, k, b, b));
  // candidate_ids and proposal_q stay at their defaults; only the sparse entry sets them.
  detail::SpeculativeAcceptArgs args;
  args.target_tokens = target_tokens;
  args.logits = logits;
  args.drafts = drafts;
  args.current_extents = current_extents;
  args.lengths = lengths;
  args.anchors = anchors;
  args.licensed_tokens = licensed_tokens;
  args.licensed_counts = licensed_counts;
  args.accepted = accepted;
  args.configs = configs;
  detail::run_speculative_accept(plan, args, record, stream);
}

void speculative_accept_sparse_drafts(
    const drelix::Tensor& target_tokens, const drelix::Tensor& logits, const drelix::Tensor& drafts,
    const drelix::Tensor& candidate_ids, const drelix::Tensor& proposal_q,
    const drelix::Tensor& current_extents, const drelix::Tensor& round_lengths,
    const drelix::Tensor& round_anchors, const drelix::Tensor& licensed_tokens,
    const drelix::Tensor& licensed_counts, const drelix::Tensor& accepted_drafts, int token_domain,
    const SamplingConfig* configs, bool greedy, drelix::DeviceArena& workspace, cudaStream_t stream) {
  constexpr const char* kOp = "speculative_accept_sparse_drafts";
  using drelix::DType;
  const int k = drafts.ne[0];
  const int b = drafts.ne[1];
  // K is clamped for this test so that an oversized K does not fail as a domain error. With K = 20
  // the domain is judged at 15 drafts, and the next check then reports K.
  detail::require(detail::admits_sparse_token_domain(token_domain, greedy, std::min(k, kSparseMaxDrafts)),
                  "speculative_accept_sparse_drafts: token_domain must be 248077");
  detail::require(k >= 1 && k <= kSparseMaxDrafts, "speculative_accept_sparse_drafts: K must be 1..15");
  detail::require(b >= 1 && b <= kSparseMaxLanes, "speculative_accept_sparse_drafts: B must be 1..8");
  // Plain int is enough here, since K has already been limited to kSparseMaxDrafts.
  const int columns = k + 1;
  detail::check_matrix_operand(kOp, "target_tokens", target_tokens, DType::I32, columns, b);
  // The Qwen3.5 domain has its fixed logit rows; another admitted domain
  // takes the logits' rows, which must cover it.
  const int rows =
      token_domain == kSparseTokenDomain ? kSparseLogitRows : std::max(logits.ne[0], token_domain);
  // For another admitted domain the expected row count follows the tensor unless it is too small.
  // With a domain of 1000, 1024 rows are expected as 1024 and pass, while 800 rows are compared
  // with 1000 and fail as an invalid shape.
  detail::check_tensor3_operand(kOp, "logits", logits, DType::BF16, rows, columns, b);
  detail::check_matrix_operand(kOp, "drafts", drafts, DType::I32, k, b);
  // Candidates and their proposal values share the extents [kSparseCandidates, K, B], one column
  // for each draft rather than for each of the K+1 target columns.
  detail::check_tensor3_operand(kOp, "candidate_ids", candidate_ids, DType::I32, kSparseCandidates, k, b);
  detail::check_tensor3_operand(kOp, "proposal_q", proposal_q, DType::FP32, kSparseCandidates, k, b);
  detail::check_vector_operand(kOp, "current_extents", current_extents, DType::I32, b);
  detail::check_vector_operand(kOp, "round_lengths", round_lengths, DType::I32, b);
  detail::check_vector_operand(kOp, "round_anchors", round_anchors, DType::I32, b);
  detail::check_matrix_operand(kOp, "licensed_tokens", licensed_tokens, DType::I32, columns, b);
  detail::check_vector_operand(kOp, "licensed_counts", licensed_counts, DType::I32, b);
  detail::check_vector_operand(kOp, "accepted_drafts", accepted_drafts, DType::I32, b);
  detail::require(configs != nullptr, "speculative_accept_sparse_drafts: configs must be non-null");

  const detail::SpeculativeAcceptPlan plan =
      detail::plan_speculative_accept_sparse(k, b, greedy, token_domain, rows);
  const drelix::ArenaMark mark = workspace.mark();
  // For greedy the query returns 0 and the route is WarpGreedy, so the record is empty. Otherwise
  // one copy is carved for each lane.
  const SamplingWorkspace record =
      carve_copies(workspace, plan, sparse_speculative_accept_workspace(token_domain, greedy, k, k, b, b));
  detail::SpeculativeAcceptArgs args;
  args.target_tokens = target_tokens;
  args.logits = logits;
  args.drafts = drafts;
  args.candidate_ids = candidate_ids;
  args.proposal_q = proposal_q;
  args.current_extents = current_extents;
  // The round_ operands go into the same lengths and anchors fields that the greedy entry fills,
  // so the backend takes one argument struct for both operations and the plan's sparse flag tells
  // them apart.
  args.lengths = round_lengths;
  args.anchors = round_anchors;
  args.licensed_tokens = licensed_tokens;
  args.licensed_counts = licensed_counts;
  args.accepted = accepted_drafts;
  args.configs = configs;
  detail::run_speculative_accept(plan, args, record, stream);
}

}  // namespace ops
