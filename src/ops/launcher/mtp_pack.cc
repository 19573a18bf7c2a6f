/*
 * Checks and plans the two column-packing operations of the MTP layer. Each entry checks type,
 * layout and address operand by operand, then takes reference extents and compares every shape
 * with them, and last builds a plan and passes it to the backend run. Packing is planned per token
 * slice because tokens lie on grid.y, while splitting flattens all values onto grid.x and needs no
 * slices.
 */
#include "ops/launcher/mtp_pack.h"

#include "core/shape_admission.h"
#include "ops/launcher/entry_checks.h"
#include "ops/launcher/mtp_pack_plan.h"
#include "ops/launcher/named_checks.h"

namespace ops {

namespace detail {

MtpPackFcPlan plan_mtp_pack_fc_input(std::int64_t d, std::int64_t tokens) {
  MtpPackFcPlan plan;
  plan.d = d;
  plan.tokens = tokens;
  plan.slices = token_slice_count(tokens);
  plan.launch.kernel = "mtp_pack_fc_input_kernel";
  // One thread per row of D: 1000 rows take 4 blocks of 256.
  plan.launch.grid.x = capped_blocks(d, 256, kMaxGridX);
  // Covers the first slice only: 70000 tokens give slices = 2 and grid.y = 65535, leaving 4465
  // tokens for the second launch.
  plan.launch.grid.y = static_cast<std::uint32_t>(token_slice(tokens, 0).count);
  plan.launch.block.x = 256;
  return plan;
}

MtpSplitAttnPlan plan_mtp_split_attn_in(std::int64_t tokens, std::int64_t q_rows, std::int64_t k_rows) {
  MtpSplitAttnPlan plan;
  plan.tokens = tokens;
  plan.q_rows = q_rows;
  plan.k_rows = k_rows;
  plan.launch.kernel = "mtp_split_attn_in_kernel";
  // The factor 2 counts gate beside q and v beside k. With 6144 and 1024 rows, one token is 14336
  // values, or 56 blocks.
  plan.launch.grid.x = capped_blocks(2 * (q_rows + k_rows) * tokens, 256, kMaxGridX);
  plan.launch.block.x = 256;
  return plan;
}

namespace {

// BF16, contiguous and non-null, in that order, with the operand's name.
void check_column_operand(const drelix::Tensor& t, const char* op, const char* name) {
  require_named(t.dtype == drelix::DType::BF16, op, name, " must be BF16");
  require_named(t.is_contiguous(), op, name, " must be contiguous");
  require_named(t.data != 0, op, name, " data must be non-null");
}

// The fourth extent must be 1, so callers pass only three.
bool has_extents(const drelix::Tensor& t, std::int64_t a, std::int64_t b, std::int64_t c) {
  return t.ne[0] == a && t.ne[1] == b && t.ne[2] == c && t.ne[3] == 1;
}

}  // namespace

}  // namespace detail

void mtp_pack_fc_input(const drelix::Tensor& embedding_norm, const drelix::Tensor& hidden_norm,
                       const drelix::Tensor& out, cudaStream_t stream) {
  constexpr const char* kOp = "mtp_pack_fc_input: ";
  detail::check_column_operand(embedding_norm, kOp, "embedding_norm");
  detail::check_column_operand(hidden_norm, kOp, "hidden_norm");
  detail::check_column_operand(out, kOp, "out");
  // embedding_norm sets D and T for the other operands.
  const std::int64_t d = embedding_norm.ne[0];
  const std::int64_t t = embedding_norm.ne[1];
  detail::require(d > 0, "mtp_pack_fc_input: D must be positive");
  detail::require(t > 0, "mtp_pack_fc_input: T must be positive");
  // D and T come from this same tensor, so the test really demands that its extents 2 and 3 are 1.
  // The fixed text fills the name slot, which puts the operand last in the message.
  detail::require_named(detail::has_extents(embedding_norm, d, t, 1), kOp, "invalid shape for ",
                        "embedding_norm");
  detail::require_named(detail::has_extents(hidden_norm, d, t, 1), kOp, "invalid shape for ", "hidden_norm");
  // Two D-row inputs are stacked in each column; d is 64-bit, so doubling it cannot wrap at 32
  // bits.
  detail::require_named(detail::has_extents(out, 2 * d, t, 1), kOp, "invalid shape for ", "out");
  detail::run_mtp_pack_fc_input(detail::plan_mtp_pack_fc_input(d, t), embedding_norm, hidden_norm, out,
                                stream);
}

void mtp_split_attn_in(const drelix::Tensor& attn_in, const drelix::Tensor& q, const drelix::Tensor& k,
                       const drelix::Tensor& gate, const drelix::Tensor& v, cudaStream_t stream) {
  constexpr const char* kOp = "mtp_split_attn_in: ";
  detail::check_column_operand(attn_in, kOp, "attn_in");
  detail::check_column_operand(q, kOp, "q");
  detail::check_column_operand(k, kOp, "k");
  detail::check_column_operand(gate, kOp, "gate");
  detail::check_column_operand(v, kOp, "v");
  const std::int64_t t = attn_in.ne[1];
  detail::require(t >= 1, "mtp_split_attn_in: T must be positive");
  // Kernels exist for the model's MTP geometry; structural admission (host
  // references) takes the geometry of q and k.
  const bool any_geometry = drelix::admits_kernel_shape(false);
  // Without structural admission the constants are the reference and q and k must match them; with
  // it, q and k supply the geometry that the other operands must match.
  const std::int64_t d = any_geometry ? q.ne[0] : detail::kMtpHeadDim;
  const std::int64_t hq = any_geometry ? q.ne[1] : detail::kMtpQueryHeads;
  const std::int64_t hk = any_geometry ? k.ne[1] : detail::kMtpKeyHeads;
  // For 256-value heads, 24 query and 4 key heads, this is 256 * (48 + 8) = 14336 rows.
  detail::require(d > 0 && hq > 0 && hk > 0 && detail::has_extents(attn_in, d * (2 * hq + 2 * hk), t, 1),
                  "mtp_split_attn_in: invalid shape for attn_in");
  detail::require(detail::has_extents(q, d, hq, t), "mtp_split_attn_in: invalid shape for q");
  detail::require(detail::has_extents(k, d, hk, t), "mtp_split_attn_in: invalid shape for k");
  detail::require(detail::has_extents(gate, d, hq, t), "mtp_split_attn_in: invalid shape for gate");
  detail::require(detail::has_extents(v, d, hk, t), "mtp_split_attn_in: invalid shape for v");
  // The plan takes rows per column, not heads: 256 * 24 = 6144 for q and 256 * 4 = 1024 for k.
  detail::run_mtp_split_attn_in(detail::plan_mtp_split_attn_in(t, d * hq, d * hk), attn_in, q, k, gate, v,
                                stream);
}

}  // namespace ops
