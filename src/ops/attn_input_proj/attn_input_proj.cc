/*
 * Checks the operands of the three projection forms and hands them to the route for their weight
 * format. Each entry first settles a Profile, from a table or, where structural admission allows,
 * from the operands themselves; the planes and then the weights are checked against it, so the
 * routes receive matching extents. Output planes are passed on as a list whose order is the order
 * of the parent's rows, which differs from the argument order when there is a gate. The sizing
 * function accepts or refuses the single-parent shapes by the same tables and admission test.
 */
#include "ops/attn_input_proj/attn_input_proj.h"

#include <stdexcept>
#include <string>

#include "core/shape_admission.h"
#include "ops/attn_input_proj/attn_input_routes.h"
#include "ops/linear/low_precision_weights.h"

namespace ops {
namespace {

using detail::AttnInputPlanes;
using drelix::DType;
using drelix::QType;
using drelix::Tensor;
using drelix::Weight;
using drelix::WeightLayout;

void require(bool ok, const char* message) {
  if (!ok) throw std::invalid_argument(message);
}

[[noreturn]] void invalid(const char* name) {
  throw std::invalid_argument(std::string("attn_input_proj: invalid ") + name);
}

// Row counts of one form's operands; K is the parent's column count.
struct Profile {
  std::int32_t x = 0, q = 0, gate = 0, k = 0, v = 0;
  std::int32_t parent_rows = 0;
};

// The planes of a form use up the parent exactly: 6144 + 6144 + 1024 + 1024 = 14336, and for Q8
// 4096 + 4096 + 512 + 512 = 9216.
constexpr Profile kWide{5120, 6144, 6144, 1024, 1024, 14336};
constexpr Profile kQ8{2048, 4096, 4096, 512, 512, 9216};
// Here parent_rows counts one parent of the pair, 6144 + 1024 = 7168; both parents must have that
// many rows.
constexpr Profile kPair{5120, 6144, 6144, 1024, 1024, 7168};

// Under structural admission a parent outside the tables takes its extents
// from the weight and the key plane: K from the weight, the query rows from
// what the parent leaves after `kv_segments` key/value segments per
// `q_segments` query segments. A remainder that does not split evenly would
// leave parent rows no plane receives: the profile then admits no parent, so
// the weight check refuses it.
Profile structural_profile(const Weight& w, const Tensor& key, int q_segments, int kv_segments, bool gate) {
  // With 14336 rows, a 1024-row key plane and two segments of each kind, 14336 - 2 * 1024 leaves
  // 12288, so the query and gate planes get 6144 rows each.
  Profile p;
  p.x = w.k;
  p.k = p.v = key.ne[0];
  // Computed in 64 bits so that the key/value product cannot overflow before the subtraction.
  const std::int64_t rest = static_cast<std::int64_t>(w.rows) - kv_segments * static_cast<std::int64_t>(p.k);
  const std::int64_t q = rest / q_segments;
  // A key plane too large for the parent makes the quotient zero or negative. The query rows then
  // become 0, which plane_ok refuses.
  p.q = q > 0 && q < (1ll << 31) ? static_cast<std::int32_t>(q) : 0;
  p.gate = gate ? p.q : 0;
  // One extra row, 14337, leaves a remainder of 1 and sets parent_rows to 0.
  p.parent_rows = rest % q_segments == 0 ? w.rows : 0;
  return p;
}

bool listed(const Weight& w, const Profile& p) { return w.rows == p.parent_rows && w.k == p.x; }

bool plane_ok(const Tensor& t, std::int32_t rows, std::int32_t tokens) {
  // Requires the exact two-dimensional shape, with no gaps between columns, and a non-null address
  // on a 16-byte boundary.
  return rows > 0 && tokens > 0 && t.dtype == DType::BF16 && t.ne[0] == rows && t.ne[1] == tokens &&
         t.ne[2] == 1 && t.ne[3] == 1 && t.is_contiguous() && t.data != 0 && t.data % 16 == 0;
}

void check_plane(const Tensor& t, std::int32_t rows, std::int32_t tokens, const char* name) {
  if (!plane_ok(t, rows, tokens)) invalid(name);
}

bool matrix(const Weight& w, std::int32_t n, std::int32_t k) {
  // Padded and logical shapes must both equal the expected extents, so a padded weight is refused.
  return w.rank == 2 && w.rows == n && w.k == k && w.shape[0] == n && w.shape[1] == k && w.shape[2] == 1 &&
         w.shape[3] == 1 && w.padded_shape[0] == n && w.padded_shape[1] == k && w.padded_shape[2] == 1 &&
         w.padded_shape[3] == 1;
}

bool row_split(const Weight& w, QType qtype, std::int32_t group, std::int32_t n, std::int32_t k) {
  // Holds what the Q8, Q4 and Q5 weights share. The alignment of the scales and the presence of a
  // high plane differ by format and are left to the callers.
  return w.qtype == qtype && w.layout == WeightLayout::RowSplit && w.scale_dtype == DType::FP16 &&
         w.group == group && w.group_size == group && matrix(w, n, k) && w.qdata != 0 && w.qdata % 16 == 0 &&
         w.scales != 0;
}

void check_q8(const Weight& w, std::int32_t n, std::int32_t k, const char* name) {
  if (!(row_split(w, QType::Q8_G32_FP16, 32, n, k) && w.high == 0 && w.high_bytes == 0 &&
        w.scales % 16 == 0)) {
    invalid(name);
  }
}

void check_bf16(const Weight& w, std::int32_t n, std::int32_t k) {
  // Two bytes per element, multiplied in 64 bits: 14336 * 5120 * 2 = 146800640. The payload may be
  // larger than this but not smaller.
  const std::uint64_t bytes = static_cast<std::uint64_t>(n) * static_cast<std::uint64_t>(k) * 2;
  if (!(w.qtype == QType::BF16 && w.layout == WeightLayout::Direct && matrix(w, n, k) && w.group == 0 &&
        w.group_size == 0 && w.high == 0 && w.high_bytes == 0 && w.scales == 0 && w.payload_bytes >= bytes &&
        w.qdata != 0 && w.qdata % 16 == 0)) {
    invalid("query/key/gate/value weight");
  }
}

AttnInputPlanes planes_of(std::initializer_list<Tensor> planes) {
  AttnInputPlanes p;
  // List order is kept, and the routes address planes by index, so callers must list them in
  // parent row order.
  for (const Tensor& t : planes) p.planes[static_cast<std::size_t>(p.count++)] = t;
  return p;
}

}  // namespace

void attn_input_proj(const Tensor& x, const Weight& weight, const Tensor& q, const Tensor& gate,
                     const Tensor& k, const Tensor& v, ActivationPolicy policy,
                     drelix::DeviceArena* workspace, cudaStream_t stream) {
  // The unsigned cast lets one comparison refuse negative values too.
  require(static_cast<unsigned>(policy) <= 2, "attn_input_proj: invalid compute policy");
  const bool wide = weight.qtype == QType::BF16 || weight.qtype == QType::NVFP4 || weight.qtype == QType::FP8;
  // Formats other than the three wide ones start from the Q8 table; any that is not Q8 is refused
  // later by check_q8. If structural admission is off, an unlisted parent keeps the table profile
  // and fails a check below.
  Profile p = wide ? kWide : kQ8;
  if (!listed(weight, p) && drelix::admits_kernel_shape(false)) p = structural_profile(weight, k, 2, 2, true);
  const std::int32_t t = x.ne[1];
  require(t >= 1, "attn_input_proj: T must be positive");
  check_plane(x, p.x, t, "x");
  check_plane(q, p.q, t, "q");
  check_plane(gate, p.gate, t, "gate");
  check_plane(k, p.k, t, "k");
  check_plane(v, p.v, t, "v");
  // Key comes before gate here, unlike in the argument list, because that is how the parent's rows
  // are ordered.
  const AttnInputPlanes planes = planes_of({q, k, gate, v});
  switch (weight.qtype) {
    case QType::BF16:
      check_bf16(weight, p.parent_rows, p.x);
      return detail::bf16_attn_input_proj(x, weight, planes, stream);
    case QType::NVFP4:
      detail::check_nvfp4_weight(weight, "nvfp4 attn_input_proj");
      require(weight.rows == p.parent_rows && weight.k == p.x,
              "nvfp4 attn_input_proj: unsupported weight shape");
      return detail::nvfp4_attn_input_proj(x, weight, planes, policy, workspace, stream);
    case QType::FP8:
      detail::check_fp8_weight(weight, "fp8 attn_input_proj");
      require(weight.rows == p.parent_rows && weight.k == p.x,
              "fp8 attn_input_proj: unsupported weight shape");
      return detail::fp8_attn_input_proj(x, weight, planes, policy, workspace, stream);
    default:
      check_q8(weight, p.parent_rows, p.x, "query/key/gate/value weight");
      return detail::q8_attn_input_proj(x, weight, planes, stream);
  }
}

void attn_input_proj(const Tensor& x, const Weight& query_key_weight, const Weight& gate_value_weight,
                     const Tensor& q, const Tensor& gate, const Tensor& k, const Tensor& v,
                     cudaStream_t stream) {
  Profile p = kPair;
  if (!listed(query_key_weight, p) && drelix::admits_kernel_shape(false)) {
    // One query and one key segment per parent: 7168 - 1024 leaves 6144. The gate and value planes
    // take the same extents from the other parent.
    p = structural_profile(query_key_weight, k, 1, 1, true);
  }
  const std::int32_t t = x.ne[1];
  check_plane(x, p.x, t, "x");
  check_plane(q, p.q, t, "q");
  check_plane(gate, p.gate, t, "gate");
  check_plane(k, p.k, t, "k");
  check_plane(v, p.v, t, "v");
  const Weight& qk = query_key_weight;
  // Q4 must come without a high plane, while the Q5 weight below must have one.
  if (!(row_split(qk, QType::Q4_G64_FP16, 64, p.parent_rows, p.x) && qk.high == 0 && qk.high_bytes == 0 &&
        qk.scales % 4 == 0)) {
    invalid("query/key weight");
  }
  const Weight& gv = gate_value_weight;
  if (!(row_split(gv, QType::Q5_G64_FP16, 64, p.parent_rows, p.x) && gv.high != 0 && gv.high_bytes != 0 &&
        gv.high % 16 == 0 && gv.scales % 4 == 0)) {
    invalid("gate/value weight");
  }
  detail::q4q5_attn_input_proj(x, qk, gv, planes_of({q, k}), planes_of({gate, v}), stream);
}

void attn_input_proj(const Tensor& x, const Weight& weight, const Tensor& q, const Tensor& k, const Tensor& v,
                     cudaStream_t stream) {
  const std::int32_t t = x.ne[1];
  require(t >= 1, "attn_input_proj: T must be positive");
  const std::int32_t kx = x.ne[0];
  const bool listed_k = kx == 2048 || kx == 5120;
  require(drelix::admits_kernel_shape(listed_k) && kx > 0, "attn_input_proj: unsupported Q8 Q/K/V profile");
  // There is no gate, so its rows are 0 and 4096 + 1024 + 1024 makes up the 6144 parent rows.
  Profile p{kx, 4096, 0, 1024, 1024, 6144};
  if (!(listed_k && weight.rows == p.parent_rows) && drelix::admits_kernel_shape(false)) {
    p = structural_profile(weight, k, 1, 2, false);
    // The width is taken from x again, so a weight with another column count fails the weight
    // check and is not blamed on x.
    p.x = kx;
  }
  check_plane(x, p.x, t, "x");
  check_plane(q, p.q, t, "q");
  check_plane(k, p.k, t, "k");
  check_plane(v, p.v, t, "v");
  const AttnInputPlanes planes = planes_of({q, k, v});
  if (weight.qtype == QType::NVFP4) {
    // Narrower than listed_k: a width of 2048 is listed for Q8 but needs structural admission for
    // NVFP4.
    const bool listed_nvfp4 = kx == 5120 && weight.rows == 6144 && weight.k == 5120;
    require(drelix::admits_kernel_shape(listed_nvfp4) && weight.k == kx && weight.rows == p.parent_rows,
            "attn_input_proj: unsupported NVFP4 Q/K/V profile");
    detail::check_nvfp4_weight(weight, "attn_input_proj");
    return detail::nvfp4_dflash2_attn_input(x, weight, planes, stream);
  }
  check_q8(weight, p.parent_rows, kx, "query/key/value weight");
  detail::q8_qkv_attn_input_proj(x, weight, planes, stream);
}

std::uint64_t attn_input_proj_workspace(QType parent_format, int n, int k, ActivationPolicy policy, int lo,
                                        int hi) {
  require(static_cast<unsigned>(policy) <= 2, "attn_input_proj: invalid compute policy");
  require(lo >= 1 && hi >= lo, "attn_input_proj workspace: invalid token interval");
  const bool structural = drelix::admits_kernel_shape(false) && n > 0 && k > 0;
  const bool wide = n == kWide.parent_rows && k == kWide.x;
  switch (parent_format) {
    case QType::Q8_G32_FP16:
      if (n == kQ8.parent_rows && k == kQ8.x) {
        // Both ends of the interval are planned and the results dropped. The size is 0 because the
        // Q8 route takes no workspace.
        detail::plan_q8_attn_input({kQ8.x, kQ8.q, kQ8.k, kQ8.parent_rows, kQ8.x, lo});
        detail::plan_q8_attn_input({kQ8.x, kQ8.q, kQ8.k, kQ8.parent_rows, kQ8.x, hi});
        return 0;
      }
      require(structural, "attn_input_proj workspace: unsupported Q8 profile");
      return 0;
    case QType::BF16:
      require(wide || structural, "attn_input_proj workspace: unsupported BF16 profile");
      return 0;
    case QType::NVFP4:
      require(wide || structural, "attn_input_proj workspace: unsupported NVFP4 profile");
      return detail::nvfp4_attn_input_proj_workspace(policy, lo, hi, k);
    case QType::FP8:
      require(wide || structural, "attn_input_proj workspace: unsupported FP8 profile");
      return detail::fp8_attn_input_proj_workspace(policy, lo, hi, k);
    default:
      throw std::invalid_argument("attn_input_proj workspace: unsupported parent qtype");
  }
}

}  // namespace ops
