/*
 * Validates the operands of the two gated delta net forms on the host, then hands device addresses
 * to the backend runs. The sequence form derives Hqk, Hv and T from q and v, holds every other
 * tensor to them, asks for a plan and either steps directly or carves chunk scratch from the arena
 * first. The batch form advances one token for up to eight rows against a pooled state and needs
 * no scratch. All checks come before the first run call, so a rejected call has enqueued nothing.
 * The workspace query must agree with the plan on where the chunked route starts, and both compare
 * against kGdnChunkTokens.
 */
#include "ops/linear_attention/gated_delta_net/gated_delta_net.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "ops/launcher/entry_checks.h"
#include "ops/launcher/workspace.h"
#include "ops/linear_attention/gated_delta_net/gated_delta_net_plan.h"

namespace ops {

namespace {

using detail::require;
using drelix::DType;
using drelix::Tensor;

const std::string kPrefix = "gated_delta_net: ";

void require_type(const Tensor& t, DType dtype, const char* name, const char* type) {
  if (t.dtype != dtype) throw std::invalid_argument(kPrefix + name + " must be " + type);
}

// Compares all four extents, so a tensor of lower rank must carry 1 in its unused ones: g with Hv
// 32 and T 5 has to be exactly [32, 5, 1, 1].
void require_shape(const Tensor& t, std::int32_t a, std::int32_t b, std::int32_t c, std::int32_t d,
                   const char* name) {
  if (t.ne[0] != a || t.ne[1] != b || t.ne[2] != c || t.ne[3] != d) {
    throw std::invalid_argument(kPrefix + "invalid shape for " + name);
  }
}

// The runs receive bare addresses and head or token counts, no strides. A tensor with gaps between
// its rows would therefore be read at wrong offsets, which is why contiguity is demanded here.
void require_usable(const Tensor& t, const char* name) {
  if (!t.is_contiguous()) throw std::invalid_argument(kPrefix + name + " must be contiguous");
  if (t.data == 0) throw std::invalid_argument(kPrefix + name + " data must be non-null");
}

// 1/sqrt(128) is about 0.0883883, and the 1e-6 tolerance admits callers that computed it with
// slightly different rounding. A NaN or infinite scale already fails the isfinite test.
void require_scale(float scale) {
  require(std::isfinite(scale) && scale > 0.0f && std::fabs(scale - 1.0f / std::sqrt(128.0f)) <= 1e-6f,
          "gated_delta_net: scale must be 1/sqrt(128)");
}

// Element types, head dimension and head relation shared by both forms.
void check_types_and_heads(const Tensor& q, const Tensor& k, const Tensor& v, const Tensor& g,
                           const Tensor& beta, const Tensor& state, const char* state_name,
                           const Tensor& out) {
  require_type(q, DType::BF16, "q", "BF16");
  require_type(k, DType::BF16, "k", "BF16");
  require_type(v, DType::BF16, "v", "BF16");
  require_type(out, DType::BF16, "out", "BF16");
  require_type(g, DType::FP32, "g", "FP32");
  require_type(beta, DType::FP32, "beta", "FP32");
  require_type(state, DType::FP32, state_name, "FP32");
}

// Reads Hqk and Hv from the tensors that define them; the callers then hold the remaining operands
// to the same counts.
void check_heads(const Tensor& q, const Tensor& v) {
  require(q.ne[0] == 128, "gated_delta_net: state/head dimension must be 128");
  const std::int32_t hqk = q.ne[1];
  const std::int32_t hv = v.ne[1];
  // hqk >= 1 is tested first so that the modulo can't divide by zero. With 16 q/k heads, 48 value
  // heads pass (three per q/k head), while 40 fail because 40 % 16 is 8.
  require(hqk >= 1 && hv >= hqk && hv % hqk == 0,
          "gated_delta_net: value heads must be at least q/k heads and divisible by them");
}

// Fills the record by position, so this order must follow the fields of Arguments. The eight
// addresses share one type, and swapping two of them would still compile. T is taken from q, which
// is valid only after the shape checks have tied the other operands to it.
detail::gated_delta_net::chunked::Arguments arguments_of(const Tensor& q, const Tensor& k, const Tensor& v,
                                                         const Tensor& g, const Tensor& beta,
                                                         const Tensor& state_in, const Tensor& state,
                                                         const Tensor& out, float scale) {
  return {q.data,     k.data,   v.data,  g.data,  beta.data, state_in.data,
          state.data, out.data, q.ne[1], v.ne[1], q.ne[2],   scale};
}

}  // namespace

void gated_delta_net(const Tensor& q, const Tensor& k, const Tensor& v, const Tensor& g, const Tensor& beta,
                     float scale, bool normalize_qk, drelix::DeviceArena& workspace,
                     const Tensor& ssm_state_in, const Tensor& ssm_state, const Tensor& out,
                     drelix::ExecutionDevice device) {
  check_types_and_heads(q, k, v, g, beta, ssm_state, "ssm_state", out);
  check_heads(q, v);
  const std::int32_t hqk = q.ne[1];
  const std::int32_t hv = v.ne[1];
  const std::int32_t tokens = q.ne[2];
  require(tokens > 0, "gated_delta_net: T must be positive");
  // hqk and tokens were read from q itself, so for q this call mainly pins the fourth extent to 1.
  // For the tensors below it enforces agreement with q and v.
  require_shape(q, 128, hqk, tokens, 1, "q");
  require_shape(k, 128, hqk, tokens, 1, "k");
  require_shape(v, 128, hv, tokens, 1, "v");
  require_shape(out, 128, hv, tokens, 1, "out");
  require_shape(g, hv, tokens, 1, 1, "g");
  require_shape(beta, hv, tokens, 1, 1, "beta");
  require_shape(ssm_state, 128, 128, hv, 1, "ssm_state");
  require_usable(q, "q");
  require_usable(k, "k");
  require_usable(v, "v");
  require_usable(out, "out");
  require_usable(g, "g");
  require_usable(beta, "beta");
  require_usable(ssm_state, "ssm_state");
  require_scale(scale);
  // The input state gets the same checks as the output state. The two are not compared with each
  // other, since updating one state in place is allowed.
  require_type(ssm_state_in, DType::FP32, "ssm_state_in", "FP32");
  require_shape(ssm_state_in, 128, 128, hv, 1, "ssm_state_in");
  require_usable(ssm_state_in, "ssm_state_in");
  // The plan divides by this count when it picks the column width of the chunk recurrence, so zero
  // must not get through. The check applies to short sequences too, although their plan does not
  // use the count.
  require(device.multiprocessor_count >= 1, "gated_delta_net: invalid SM count");

  const detail::GdnPlan plan = detail::plan_gated_delta_net(hqk, hv, tokens, device.multiprocessor_count);
  const auto arguments = arguments_of(q, k, v, g, beta, ssm_state_in, ssm_state, out, scale);
  // Taken for T < 16. This route returns before the arena is touched, which matches the workspace
  // query answering 0 for such lengths.
  if (plan.route == detail::GdnRoute::Direct) {
    detail::run_gated_delta_net_direct(plan, arguments, normalize_qk, device.stream);
    return;
  }
  const drelix::ArenaMark mark = workspace.mark();
  // Sized for the actual T, which may need less than the caller reserved for its longest sequence.
  // T = 40 gives N = 3 chunks, so with Hqk 16 and Hv 32 the regions hold 3 * 16 * 8192 = 393216
  // and 3 * 32 * 2304 = 221184 bytes.
  const detail::GdnChunkWorkspaceLayout layout(hqk, hv, tokens);
  const drelix::DeviceSpan scratch = detail::carve_workspace(workspace, layout.layout);
  // Both members are plain addresses, query/key scratch first and control scratch second, so this
  // order has to match GdnChunkWorkspace.
  const detail::GdnChunkWorkspace resolved{layout.qk.resolve(scratch).data,
                                           layout.control.resolve(scratch).data};
  detail::run_gated_delta_net_chunked(plan, arguments, normalize_qk, resolved, device.stream);
}

// Slot numbers stay in device tensors and only their addresses pass through here. Keeping them
// within the pool and the destinations distinct is thus a precondition on the caller, not
// something these checks establish.
void gated_delta_net_batch_update(const Tensor& q, const Tensor& k, const Tensor& v, const Tensor& g,
                                  const Tensor& beta, float scale, bool normalize_qk,
                                  const Tensor& ssm_states, const Tensor& source_state_slots,
                                  const Tensor& destination_state_slots, const Tensor& out,
                                  cudaStream_t stream) {
  check_types_and_heads(q, k, v, g, beta, ssm_states, "ssm_states", out);
  require_type(source_state_slots, DType::I32, "source_state_slots", "I32");
  require_type(destination_state_slots, DType::I32, "destination_state_slots", "I32");
  check_heads(q, v);
  const std::int32_t hqk = q.ne[1];
  const std::int32_t hv = v.ne[1];
  const std::int32_t rows = q.ne[3];
  // The batch index lives in the fourth extent of q, k, v and out, but in the third of g and beta,
  // which have no head dimension. The token extent stays in place as 1.
  require(rows >= 1 && rows <= 8 && q.ne[2] == 1, "gated_delta_net: batch update requires B=1..8 and W=1");
  require_shape(q, 128, hqk, 1, rows, "q");
  require_shape(k, 128, hqk, 1, rows, "k");
  require_shape(v, 128, hv, 1, rows, "v");
  require_shape(out, 128, hv, 1, rows, "out");
  require_shape(g, hv, 1, rows, 1, "g");
  require_shape(beta, hv, 1, rows, 1, "beta");
  // The slot count is free, so it is read from the pool and only needs to be at least 1. The other
  // three extents are fixed, as for a single state.
  const std::int32_t slots = ssm_states.ne[3];
  if (ssm_states.ne[0] != 128 || ssm_states.ne[1] != 128 || ssm_states.ne[2] != hv || slots < 1) {
    throw std::invalid_argument("gated_delta_net: invalid shape for pooled ssm_states");
  }
  require_shape(source_state_slots, rows, 1, 1, 1, "source_state_slots");
  require_shape(destination_state_slots, rows, 1, 1, 1, "destination_state_slots");
  require_usable(q, "q");
  require_usable(k, "k");
  require_usable(v, "v");
  require_usable(out, "out");
  require_usable(g, "g");
  require_usable(beta, "beta");
  require_usable(ssm_states, "ssm_states");
  require_usable(source_state_slots, "source_state_slots");
  require_usable(destination_state_slots, "destination_state_slots");
  require_scale(scale);

  const auto map = detail::gated_delta_net::make_head_map(hqk, hv);
  // The pool address appears twice, as the state read and the state written, and the slot tensors
  // select the part each row uses. The stride counts floats, not bytes: one slot is Hv matrices of
  // 128 * 128 = 16384, so 48 heads give 786432. The cast makes the product 64-bit.
  const detail::gated_delta_net::BatchUpdateAccess access{q.data,
                                                          k.data,
                                                          v.data,
                                                          g.data,
                                                          beta.data,
                                                          ssm_states.data,
                                                          ssm_states.data,
                                                          source_state_slots.data,
                                                          destination_state_slots.data,
                                                          out.data,
                                                          hqk,
                                                          hv,
                                                          map.multiplier,
                                                          map.shift,
                                                          map.group,
                                                          static_cast<std::uint64_t>(hv) * 16384,
                                                          scale};
  detail::run_gated_delta_net_batch_update(detail::plan_gated_delta_net_batch_update(hv, rows, slots), access,
                                           normalize_qk, stream);
}

// The chunk count never falls as T grows, so the scratch for t_hi covers every shorter length.
// t_lo takes part only in the validation.
std::uint64_t gated_delta_net_workspace(std::int32_t qk_heads, std::int32_t value_heads, std::int32_t t_lo,
                                        std::int32_t t_hi) {
  if (qk_heads < 1 || value_heads < qk_heads || value_heads % qk_heads != 0 || t_lo < 1 || t_hi < t_lo) {
    throw std::invalid_argument("gated_delta_net workspace: invalid profile or interval");
  }
  // Every T in the interval then takes the direct route. An interval such as 8 to 40 still gets
  // the full size for 40, although its lengths below 16 use none of it.
  if (t_hi < detail::kGdnChunkTokens) return 0;
  return detail::GdnChunkWorkspaceLayout(qk_heads, value_heads, t_hi).total_bytes();
}

}  // namespace ops
