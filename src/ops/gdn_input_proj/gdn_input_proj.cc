/*
 * Checks the operands of the plain projection and hands them to the route for the weight's format.
 * Each entry first settles the expected row counts, from a listed profile or, when structural
 * admission is on, from the weight and z themselves. Planes and weights are then tested against
 * those counts before control passes to the detail functions, which pick a kernel by column count.
 * The workspace sizer applies the same policy range and leaves the byte counts to the per-format
 * sizers. Nothing is kept between calls.
 */
#include "ops/gdn_input_proj/gdn_input_proj.h"

#include <stdexcept>
#include <string>

#include "core/shape_admission.h"
#include "ops/gdn_input_proj/gdn_input_routes.h"
#include "ops/linear/low_precision_weights.h"

namespace ops {
namespace {

using drelix::DType;
using drelix::QType;
using drelix::Tensor;
using drelix::Weight;
using drelix::WeightLayout;

void require(bool ok, const char* message) {
  if (!ok) throw std::invalid_argument(message);
}

[[noreturn]] void invalid(const char* name) {
  throw std::invalid_argument(std::string("gdn_input_proj: invalid ") + name);
}

// Row counts of the plain form: x (= K), qkv channels C, z; parent rows C + z.
struct Profile {
  std::int32_t x = 0, qkv = 0, z = 0;
};

constexpr Profile kWide{5120, 10240, 6144};  // FP8, NVFP4 [16384, 5120]; the Q4/Q5 pair
constexpr Profile kQ8{2048, 8192, 4096};     // Q8 [12288, 2048]

// A parent outside the tables (structural admission): K from the weight, z
// from its plane, the remaining parent rows are the channels.
Profile structural(std::int32_t k, std::int64_t parent_rows, const Tensor& z) {
  const std::int64_t c = parent_rows - z.ne[0];
  // A channel count that is not positive or does not fit 32 bits becomes 0, which check_plane
  // later rejects as an invalid qkv. With 12000 parent rows and 4000 z rows the result is 8000
  // channels; with 12000 z rows it is 0.
  return Profile{k, c > 0 && c < (1ll << 31) ? static_cast<std::int32_t>(c) : 0, z.ne[0]};
}

// A plane must be a dense BF16 matrix of rows by tokens at a non-null address that is a multiple
// of 16. The rows > 0 test is what turns the 0 from structural() into an error.
void check_plane(const Tensor& t, std::int32_t rows, std::int32_t tokens, const char* name) {
  const bool ok = rows > 0 && t.dtype == DType::BF16 && t.ne[0] == rows && t.ne[1] == tokens &&
                  t.ne[2] == 1 && t.ne[3] == 1 && t.is_contiguous() && t.data != 0 && t.data % 16 == 0;
  if (!ok) invalid(name);
}

// The order decides which operand is named when several are wrong: x, then qkv, then z.
void check_planes(const Tensor& x, const Tensor& qkv, const Tensor& z, const Profile& p, std::int32_t t) {
  check_plane(x, p.x, t, "x");
  check_plane(qkv, p.qkv, t, "qkv");
  check_plane(z, p.z, t, "z");
}

void check_overlap(const Tensor& x, const Tensor& qkv, const Tensor& z) {
  require(
      !workspace_overlap_bound(x, qkv) && !workspace_overlap_bound(x, z) && !workspace_overlap_bound(qkv, z),
      "gdn_input_proj: x, qkv, and z must not overlap");
}

// The tests shared by the Q4, Q5 and Q8 weights. The padded shape must equal the real one, so
// padded rows or columns are refused. Scales are only required to be present here, because their
// alignment differs by format and is tested by the callers.
bool row_split(const Weight& w, QType qtype, std::int32_t group, std::int64_t n, std::int32_t k) {
  return w.qtype == qtype && w.layout == WeightLayout::RowSplit && w.scale_dtype == DType::FP16 &&
         w.group == group && w.group_size == group && w.rank == 2 && w.rows == n && w.k == k &&
         w.shape[0] == n && w.shape[1] == k && w.padded_shape[0] == n && w.padded_shape[1] == k &&
         w.qdata != 0 && w.qdata % 16 == 0 && w.scales != 0;
}

}  // namespace

namespace detail {

// Q8 codes fit in the main data plane, so a weight that carries a high plane is refused, and its
// scales need 16-byte alignment.
void check_gdn_q8_weight(const Weight& weight, std::int64_t n, std::int32_t k) {
  if (!(row_split(weight, QType::Q8_G32_FP16, 32, n, k) && weight.high == 0 && weight.high_bytes == 0 &&
        weight.scales % 16 == 0)) {
    invalid("query/key/value/z weight");
  }
}

// The two halves differ in the high plane: Q4 must have none, while Q5 must have one, aligned to
// 16 bytes. Both accept scales aligned to 4, and both must share the same k.
void check_gdn_pair_weights(const Weight& qk_weight, const Weight& value_z_weight, std::int64_t qk_rows,
                            std::int64_t value_z_rows, std::int32_t k) {
  if (!(row_split(qk_weight, QType::Q4_G64_FP16, 64, qk_rows, k) && qk_weight.high == 0 &&
        qk_weight.high_bytes == 0 && qk_weight.scales % 4 == 0)) {
    invalid("qk weight");
  }
  if (!(row_split(value_z_weight, QType::Q5_G64_FP16, 64, value_z_rows, k) && value_z_weight.high != 0 &&
        value_z_weight.high_bytes != 0 && value_z_weight.high % 16 == 0 && value_z_weight.scales % 4 == 0)) {
    invalid("value/z weight");
  }
}

}  // namespace detail

// The ranges are half-open, so planes that merely touch do not count: 64 bytes at 1024 and a
// tensor starting at 1088 are disjoint.
bool workspace_overlap_bound(const Tensor& a, const Tensor& b) {
  return a.data < b.data + b.bytes() && b.data < a.data + a.bytes();
}

void gdn_input_proj(const Tensor& x, const Weight& weight, const Tensor& qkv, const Tensor& z,
                    ActivationPolicy policy, drelix::DeviceArena* workspace,
                    const drelix::ExecutionDevice& device) {
  require(static_cast<unsigned>(policy) <= 2, "gdn_input_proj: invalid compute policy");
  const std::int32_t t = x.ne[1];
  require(t >= 1, "gdn_input_proj: T must be positive");
  // Any format other than NVFP4 and FP8 starts from the Q8 profile and ends at the Q8 weight
  // check, which rejects it if it is not Q8.
  const bool wide = weight.qtype == QType::NVFP4 || weight.qtype == QType::FP8;
  Profile p = wide ? kWide : kQ8;
  const bool listed = weight.rows == p.qkv + p.z && weight.k == p.x;
  // With the gate closed, p keeps the listed counts and a mismatched weight is refused by the
  // shape tests further down.
  if (!listed && drelix::admits_kernel_shape(false)) p = structural(weight.k, weight.rows, z);
  check_planes(x, qkv, z, p, t);
  check_overlap(x, qkv, z);
  // Computed again because p may have been replaced. It is tested only after the format's own
  // weight check, so a malformed weight is reported ahead of an unsupported shape.
  const bool shape = weight.rows == p.qkv + p.z && weight.k == p.x;
  if (weight.qtype == QType::NVFP4) {
    detail::check_nvfp4_weight(weight, "nvfp4 gdn_input_proj");
    require(shape, "nvfp4 gdn_input_proj: unsupported weight shape");
    return detail::nvfp4_gdn_input_proj(x, weight, qkv, z, policy, workspace, device.stream);
  }
  if (weight.qtype == QType::FP8) {
    detail::check_fp8_weight(weight, "fp8 gdn_input_proj");
    require(shape, "fp8 gdn_input_proj: unsupported weight shape");
    return detail::fp8_gdn_input_proj(x, weight, qkv, z, policy, workspace, device.stream);
  }
  detail::check_gdn_q8_weight(weight, static_cast<std::int64_t>(p.qkv) + p.z, p.x);
  detail::q8_gdn_input_proj(x, weight, qkv, z, device.stream);
}

void gdn_input_proj(const Tensor& x, const Weight& qk_weight, const Weight& value_z_weight, const Tensor& qkv,
                    const Tensor& z, const drelix::ExecutionDevice& device) {
  const std::int32_t t = x.ne[1];
  require(t >= 1, "gdn_input_proj: T must be positive");
  Profile p = kWide;
  std::int32_t qk_rows = 4096;
  // The listed pair stacks 4096 and 12288 rows into 16384, the same 10240 channels plus 6144 z
  // rows as the wide single parent.
  const bool listed = qk_weight.rows == qk_rows && qk_weight.k == p.x && value_z_weight.rows == 12288;
  if (!listed && drelix::admits_kernel_shape(false)) {
    p = structural(qk_weight.k, static_cast<std::int64_t>(qk_weight.rows) + value_z_weight.rows, z);
    qk_rows = qk_weight.rows;
  }
  check_planes(x, qkv, z, p, t);
  // The value/z parent supplies the channels the qk parent does not, plus z: 10240 - 4096 + 6144 =
  // 12288 rows in the listed case.
  detail::check_gdn_pair_weights(qk_weight, value_z_weight, qk_rows,
                                 static_cast<std::int64_t>(p.qkv) - qk_rows + p.z, p.x);
  detail::q4_q5_gdn_input_proj(x, qk_weight, value_z_weight, qkv, z, device.stream);
}

std::uint64_t gdn_input_proj_workspace(QType qtype, int n, int k, ActivationPolicy policy, int lo, int hi) {
  require(static_cast<unsigned>(policy) <= 2, "gdn_input_proj: invalid compute policy");
  require(lo >= 1 && hi >= lo, "gdn_input_proj workspace: invalid token interval");
  const bool structural_shape = drelix::admits_kernel_shape(false) && n > 0 && k > 0;
  const bool wide = n == kWide.qkv + kWide.z && k == kWide.x;
  switch (qtype) {
    case QType::NVFP4:
      require(wide || structural_shape, "gdn_input_proj workspace: unsupported NVFP4 profile");
      return detail::nvfp4_gdn_input_proj_workspace(policy, lo, hi, k);
    case QType::FP8:
      require(wide || structural_shape, "gdn_input_proj workspace: unsupported FP8 profile");
      return detail::fp8_gdn_input_proj_workspace(policy, lo, hi, k);
    case QType::Q8_G32_FP16:
      // Q8 uses no scratch, so the size is 0 in both cases. For the listed parent the route
      // lookups only validate the two ends of the interval.
      if (n == kQ8.qkv + kQ8.z && k == kQ8.x) {
        detail::q8_gdn_input_route(kQ8.x, kQ8.qkv, kQ8.z, n, k, lo);
        detail::q8_gdn_input_route(kQ8.x, kQ8.qkv, kQ8.z, n, k, hi);
        return 0;
      }
      require(structural_shape, "gdn_input_proj workspace: unsupported parent profile");
      return 0;
    default:
      throw std::invalid_argument("gdn_input_proj workspace: unsupported parent profile");
  }
}

}  // namespace ops
