// Entries and plans of the speculative round's id and position operations:
// proposal remapping, verify inputs and the accepted hidden-state selection.
#include "ops/sampling/speculative_round.h"

#include <algorithm>

#include "ops/launcher/entry_checks.h"
#include "ops/sampling/operand_checks.h"
#include "ops/sampling/speculative_round_plan.h"

namespace ops {

namespace detail {

// Sizes the launch in 256-thread blocks, one thread per token, by rounding the token count up: 256
// tokens give 511 / 256 = 1 block, 257 give 512 / 256 = 2. The lower bound of 1 keeps the grid
// non-zero even for a count of 0, which the entry below rejects before it plans.
ProposalRemapPlan plan_proposal_remap(std::int64_t tokens, int map_size) {
  ProposalRemapPlan plan;
  plan.tokens = tokens;
  plan.map_size = map_size;
  plan.launch.kernel = "proposal_remap_token_ids_kernel";
  plan.launch.grid =
      LaunchDim{static_cast<std::uint32_t>(std::max<std::int64_t>((tokens + 255) / 256, 1)), 1, 1};
  plan.launch.block = LaunchDim{256, 1, 1};
  return plan;
}

// The x extent covers the K + 1 output columns in blocks of 32 threads, and y holds one row of
// blocks per lane. With K = 31 the sum is 63 and one block suffices; K = 32 gives 64 / 32 = 2.
PrepareVerifyPlan plan_prepare_verify(int drafts, int lanes) {
  PrepareVerifyPlan plan;
  plan.drafts = drafts;
  plan.lanes = lanes;
  plan.launch.kernel = "speculative_prepare_verify_inputs_kernel";
  // K is widened before the additions, so a draft count near the 32-bit limit cannot overflow
  // ahead of the division.
  plan.launch.grid = LaunchDim{static_cast<std::uint32_t>((static_cast<std::int64_t>(drafts) + 1 + 31) / 32),
                               static_cast<std::uint32_t>(lanes), 1};
  plan.launch.block = LaunchDim{32, 1, 1};
  return plan;
}

// Spreads the D elements of a hidden column over 256-thread blocks in x and the lanes over y. For
// D = 1024, (1024 + 255) / 256 = 4 blocks per lane. The window W does not affect the grid; it
// travels in the plan for the run.
SelectHiddenPlan plan_select_hidden(int width, int window, int lanes) {
  SelectHiddenPlan plan;
  plan.width = width;
  plan.window = window;
  plan.lanes = lanes;
  plan.launch.kernel = "speculative_select_accepted_hidden_kernel";
  plan.launch.grid = LaunchDim{static_cast<std::uint32_t>(std::max((width + 255) / 256, 1)),
                               static_cast<std::uint32_t>(lanes), 1};
  plan.launch.block = LaunchDim{256, 1, 1};
  return plan;
}

}  // namespace detail

void proposal_remap_token_ids(const drelix::Tensor& proposal_tokens, const std::int32_t* id_map, int n,
                              cudaStream_t stream) {
  constexpr const char* kOp = "proposal_remap_token_ids";
  detail::check_operand(kOp, "proposal_tokens", proposal_tokens, drelix::DType::I32);
  const drelix::Tensor& t = proposal_tokens;
  // Only ne[0] may exceed 1, which lets the plan take it as the whole token count.
  detail::require(t.ne[0] >= 1 && t.ne[1] == 1 && t.ne[2] == 1 && t.ne[3] == 1,
                  "proposal_remap_token_ids: proposal_tokens must be a non-empty vector");
  detail::require(id_map != nullptr && n > 0, "proposal_remap_token_ids: id_map must be non-null and n>0");
  detail::run_proposal_remap(detail::plan_proposal_remap(t.ne[0], n), proposal_tokens, id_map, stream);
}

// K and B are read from drafts, and the remaining operands are then measured against them, so a
// mismatch is reported under the other operand's name.
void speculative_prepare_verify_inputs(const drelix::Tensor& anchors, const drelix::Tensor& drafts,
                                       const drelix::Tensor& base_positions,
                                       const drelix::Tensor& current_extents,
                                       const drelix::Tensor& verify_ids, const drelix::Tensor& positions,
                                       cudaStream_t stream) {
  constexpr const char* kOp = "speculative_prepare_verify_inputs";
  using drelix::DType;
  const int k = drafts.ne[0];
  const int b = drafts.ne[1];
  detail::require(k >= 1, "speculative_prepare_verify_inputs: K must be >=1");
  detail::require(b >= 1, "speculative_prepare_verify_inputs: B must be >=1");
  // The outputs have one column more than drafts because column 0 holds the anchor. The 64-bit sum
  // keeps K + 1 from overflowing.
  const std::int64_t columns = static_cast<std::int64_t>(k) + 1;
  detail::check_vector_operand(kOp, "anchors", anchors, DType::I32, b);
  detail::check_matrix_operand(kOp, "drafts", drafts, DType::I32, k, b);
  detail::check_vector_operand(kOp, "base_positions", base_positions, DType::I32, b);
  detail::check_vector_operand(kOp, "current_extents", current_extents, DType::I32, b);
  detail::check_matrix_operand(kOp, "verify_ids", verify_ids, DType::I32, columns, b);
  detail::check_matrix_operand(kOp, "positions", positions, DType::I32, columns, b);
  detail::run_prepare_verify(detail::plan_prepare_verify(k, b), anchors, drafts, base_positions,
                             current_extents, verify_ids, positions, stream);
}

// Here hidden supplies D, W and B. The checks cover the shape of selectors, not its values, which
// are device data this host code does not read.
void speculative_select_accepted_hidden(const drelix::Tensor& hidden, const drelix::Tensor& selectors,
                                        const drelix::Tensor& out, cudaStream_t stream) {
  constexpr const char* kOp = "speculative_select_accepted_hidden";
  using drelix::DType;
  detail::check_operand(kOp, "hidden", hidden, DType::BF16);
  const int d = hidden.ne[0];
  const int w = hidden.ne[1];
  const int b = hidden.ne[2];
  detail::require(d >= 1 && w >= 1 && b >= 1 && hidden.ne[3] == 1,
                  "speculative_select_accepted_hidden: invalid hidden shape");
  detail::check_vector_operand(kOp, "selectors", selectors, DType::I32, b);
  detail::check_operand(kOp, "out", out, DType::BF16);
  // The window dimension is gone from out: lanes move from ne[2] of hidden to ne[1], so [D, W, B]
  // becomes [D, B].
  detail::require(out.ne[0] == d && out.ne[1] == b && out.ne[2] == 1 && out.ne[3] == 1,
                  "speculative_select_accepted_hidden: invalid output shape");
  detail::run_select_hidden(detail::plan_select_hidden(d, w, b), hidden, selectors, out, stream);
}

}  // namespace ops
