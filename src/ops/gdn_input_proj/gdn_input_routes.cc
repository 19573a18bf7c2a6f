// Routes of the plain gdn_input_proj forms: the FP8 A8 and NVFP4 A4 choices
// with their scratch carving and sizing, the Q8 and paired route tables. The
// listed Q8, Q4/Q5, FP8 and NVFP4 problems run their units; every other
// route launches a segmented pending unit.
#include "ops/gdn_input_proj/gdn_input_routes.h"

#include <cstdint>
#include <limits>
#include <stdexcept>

#include "core/shape_admission.h"
#include "core/workspace_layout.h"
#include "ops/attn_input_proj/attn_input_unit_pending.h"
#include "ops/attn_input_proj/fp8/fp8_projection_units.h"
#include "ops/attn_input_proj/nvfp4/nvfp4_projection_units.h"
#include "ops/gdn_input_proj/q4_q5/q4_q5_gdn_input_plan.h"
#include "ops/gdn_input_proj/q8/q8_gdn_input_plan.h"
#include "ops/linear/low_precision_weights.h"

namespace ops::detail {
namespace {

// One inclusive range of column counts and the route that serves it.
struct RouteRow {
  int first_t;
  int last_t;
  int route;
};

// Each table must start at 1, leave no gaps and end at the int maximum, or route_of throws for an
// admitted count. At the edges, 96 columns take Q8 route 1 and 97 take route 2.
constexpr RouteRow kQ8Routes[] = {{1, 1, 0}, {2, 96, 1}, {97, std::numeric_limits<int>::max(), 2}};
constexpr RouteRow kQ4Q5Routes[] = {
    {1, 12, 0}, {13, 32, 1}, {33, 64, 2}, {65, std::numeric_limits<int>::max(), 3}};

// Returns the first row that contains t. A miss is a hole in the table and not a bad argument,
// hence logic_error.
int route_of(const RouteRow* begin, const RouteRow* end, int t, const char* message) {
  for (const RouteRow* row = begin; row != end; ++row) {
    if (row->first_t <= t && t <= row->last_t) return row->route;
  }
  throw std::logic_error(message);
}

}  // namespace

// T and the policy are validated even when the answer is false, and the sizer relies on that to
// check its lower bound. The switch lies between 7 and 8 columns and is separate from
// fp8_gdn_snapshot_plan, whose A8 limits are 10 columns for one row and 9 in total for several.
bool fp8_gdn_input_uses_a8(ActivationPolicy policy, int t) {
  if (t < 1) throw std::invalid_argument("fp8 gdn_input_proj: T must be positive");
  if (policy == ActivationPolicy::A16Only) return false;
  if (policy != ActivationPolicy::AllowA8 && policy != ActivationPolicy::AllowA4) {
    throw std::invalid_argument("fp8 gdn_input_proj: unsupported policy");
  }
  return t >= 8;
}

// AllowA8 does not enable A4, so it runs the same path as A16Only. Under AllowA4 every positive T
// uses A4, with no lower threshold.
bool nvfp4_gdn_input_uses_a4(ActivationPolicy policy, int t) {
  if (t < 1) throw std::invalid_argument("nvfp4 gdn_input_proj: T must be positive");
  if (policy == ActivationPolicy::A16Only || policy == ActivationPolicy::AllowA8) return false;
  if (policy != ActivationPolicy::AllowA4)
    throw std::invalid_argument("nvfp4 gdn_input_proj: unsupported policy");
  return true;
}

std::uint64_t fp8_gdn_input_proj_workspace(ActivationPolicy policy, int lo, int hi, int k) {
  if (lo < 1 || hi < lo) throw std::invalid_argument("fp8 gdn_input_proj workspace: invalid token interval");
  // The result is dropped; only the checks on lo matter. Once A8 is chosen it stays chosen as T
  // grows, so hi decides: 3 to 7 needs nothing, 3 to 8 is sized for 8 columns.
  fp8_gdn_input_uses_a8(policy, lo);
  if (!fp8_gdn_input_uses_a8(policy, hi)) return 0;
  // K is tested only once A8 is in use, so an A16 interval returns 0 even when K is not a multiple
  // of 32.
  if (k < 1 || k % 32 != 0) throw std::invalid_argument("fp8 A8 workspace: invalid K");
  return fp8_a8_workspace_bytes(hi, k);
}

std::uint64_t nvfp4_gdn_input_proj_workspace(ActivationPolicy policy, int lo, int hi, int k) {
  if (lo < 1 || hi < lo)
    throw std::invalid_argument("nvfp4 gdn_input_proj workspace: invalid token interval");
  nvfp4_gdn_input_uses_a4(policy, lo);
  if (!nvfp4_gdn_input_uses_a4(policy, hi)) return 0;
  // As with FP8, the K rule applies only when activation planes are needed, but here K must be a
  // multiple of 64.
  if (k < 1 || k % 64 != 0) throw std::invalid_argument("nvfp4 A4 workspace: invalid K");
  return nvfp4_a4_workspace_bytes(hi, k);
}

int q8_gdn_input_route(int k, int qkv_rows, int z_rows, int n, int padded_k, int t) {
  const bool listed = k == 2048 && qkv_rows == 8192 && z_rows == 4096 && n == 12288 && padded_k == 2048;
  // Holds for unlisted shapes too: K carries no padding, and the channel and z rows add up exactly
  // to N. The sum is taken in 64 bits so that large row counts cannot wrap into a match.
  const bool consistent = k > 0 && padded_k == k && qkv_rows > 0 && z_rows > 0 &&
                          static_cast<std::int64_t>(qkv_rows) + z_rows == n;
  // Structural admission can waive the listed shape, but never the positive T or the consistency
  // test.
  if (t < 1 || !drelix::admits_kernel_shape(listed) || !consistent) {
    throw std::invalid_argument("Q8 GDN input: exact problem or column count is not admitted");
  }
  return route_of(std::begin(kQ8Routes), std::end(kQ8Routes), t,
                  "Q8 GDN input: admitted problem has no covering route");
}

void q8_gdn_input_proj(const drelix::Tensor& x, const drelix::Weight& weight, const drelix::Tensor& qkv,
                       const drelix::Tensor& z, cudaStream_t stream) {
  // The lookup runs before the listed test because it also validates the shape and column count
  // for the fallback, which does not use the route number.
  const int route =
      q8_gdn_input_route(x.ne[0], qkv.ne[0], z.ne[0], weight.rows, weight.padded_shape[1], x.ne[1]);
  if (!q8_gdn_input_listed(x, weight)) {
    return launch_attn_input_unit_pending(x, weight, gdn_planes({qkv, z}), stream, "gdn_input_reference");
  }
  run_q8_gdn_input(route, x, weight, qkv, z, stream);
}

void fp8_gdn_input_proj(const drelix::Tensor& x, const drelix::Weight& weight, const drelix::Tensor& qkv,
                        const drelix::Tensor& z, ActivationPolicy policy, drelix::DeviceArena* workspace,
                        cudaStream_t stream) {
  const int t = x.ne[1];
  const AttnInputPlanes planes = gdn_planes({qkv, z});
  // The channel count is part of the test because the parent's size alone does not say how its
  // rows divide between qkv and z.
  const bool listed = weight.rows == 16384 && weight.k == 5120 && qkv.ne[0] == 10240;
  // The A16 path returns before the arena is looked at, so a null workspace is accepted when A8 is
  // not used.
  if (!fp8_gdn_input_uses_a8(policy, t)) {
    if (listed)
      return run_fp8_projection(fp8_gdn_input_a16_kernel(t), x, weight, planes, nullptr, true, stream);
    launch_attn_input_unit_pending(x, weight, planes, stream, "gdn_input_reference");
    return;
  }
  if (workspace == nullptr) throw std::invalid_argument("fp8 A8 gdn_input_proj requires caller workspace");
  // Must come before the allocations: the mark holds the offset to which the arena returns when
  // this scope ends, including by an exception.
  const drelix::ArenaMark mark(workspace);
  if (weight.k < 1 || weight.k % 32 != 0) throw std::invalid_argument("fp8 A8 workspace: invalid K");
  Fp8A8Workspace activations;
  // Codes first, then scales, in the order a8_regions counts them. The 4 is the size of one float
  // scale.
  activations.codes = reinterpret_cast<std::uint8_t*>(
      workspace->allocate(fp8_a8_plane_bytes(t, static_cast<std::uint64_t>(weight.k)), 256).address);
  activations.scales = reinterpret_cast<float*>(workspace->allocate(fp8_a8_plane_bytes(t, 4), 256).address);
  if (listed) return run_fp8_projection(kFp8GdnInputA8Kernel, x, weight, planes, &activations, true, stream);
  launch_fp8_attn_input_a8_unit_pending(x, weight, planes, activations, stream, "fp8_a8_gdn_input_reference");
}

void nvfp4_gdn_input_proj(const drelix::Tensor& x, const drelix::Weight& weight, const drelix::Tensor& qkv,
                          const drelix::Tensor& z, ActivationPolicy policy, drelix::DeviceArena* workspace,
                          cudaStream_t stream) {
  const int t = x.ne[1];
  const AttnInputPlanes planes = gdn_planes({qkv, z});
  const bool listed = weight.rows == 16384 && weight.k == 5120 && qkv.ne[0] == 10240;
  // As in the FP8 form, only the A4 path below needs the arena; the listed parent and the fallback
  // both run here without activation planes.
  if (!nvfp4_gdn_input_uses_a4(policy, t)) {
    if (listed) {
      return run_nvfp4_projection(plan_nvfp4_projection(Nvfp4Projection::GdnInput, false, t), x, weight,
                                  planes, nullptr, true, stream);
    }
    launch_attn_input_unit_pending(x, weight, planes, stream, "gdn_input_reference");
    return;
  }
  if (workspace == nullptr) throw std::invalid_argument("nvfp4 A4 gdn_input_proj requires caller workspace");
  // Taken before the A4 planes are carved, so that both leave the arena together when the function
  // ends.
  const drelix::ArenaMark mark(workspace);
  const Nvfp4A4Workspace activations = allocate_nvfp4_a4_workspace(*workspace, t, weight.k);
  if (listed) {
    return run_nvfp4_projection(plan_nvfp4_projection(Nvfp4Projection::GdnInput, true, t), x, weight, planes,
                                &activations, true, stream);
  }
  launch_nvfp4_attn_input_a4_unit_pending(x, weight, planes, activations, stream,
                                          "nvfp4_a4_gdn_input_reference");
}

void q4_q5_gdn_input_proj(const drelix::Tensor& x, const drelix::Weight& qk_weight,
                          const drelix::Weight& value_z_weight, const drelix::Tensor& qkv,
                          const drelix::Tensor& z, cudaStream_t stream) {
  const bool listed = x.ne[0] == 5120 && qk_weight.rows == 4096 && value_z_weight.rows == 12288 &&
                      qkv.ne[0] == 10240 && z.ne[0] == 6144 && qk_weight.padded_shape[1] == 5120;
  // The pair must agree with the planes: the same K as x, parent rows that sum to the channels
  // plus z, and fewer qk rows than channels. The strict comparison keeps the channel slice taken
  // from the value/z parent from being empty.
  const bool consistent =
      qk_weight.padded_shape[1] == x.ne[0] &&
      static_cast<std::int64_t>(qk_weight.rows) + value_z_weight.rows == qkv.ne[0] + z.ne[0] &&
      qk_weight.rows < qkv.ne[0];
  if (x.ne[1] < 1 || !drelix::admits_kernel_shape(listed) || !consistent) {
    throw std::invalid_argument("Q4/Q5 GDN input: exact problem or column count is not admitted");
  }
  // Only the listed kernels use the route; the fallback below launches the same two units at every
  // column count.
  const int route = route_of(std::begin(kQ4Q5Routes), std::end(kQ4Q5Routes), x.ne[1],
                             "Q4/Q5 GDN input: admitted problem has no covering route");
  if (listed) return run_q4_q5_gdn_input(route, x, qk_weight, value_z_weight, qkv, z, stream);
  // Structurally admitted parents outside the table: qkv rows [0, qk rows)
  // from the qk parent, the rest and z from the value/z parent.
  launch_attn_input_unit_pending(x, qk_weight, gdn_planes({qkv.slice(0, 0, qk_weight.rows)}), stream,
                                 "gdn_input_reference");
  // The value/z parent's leading rows fill the remaining channels and its last rows fill z. With
  // 1000 channels and 400 qk rows, the slice starts at channel 400 and is 600 rows long.
  launch_attn_input_unit_pending(x, value_z_weight,
                                 gdn_planes({qkv.slice(0, qk_weight.rows, qkv.ne[0] - qk_weight.rows), z}),
                                 stream, "gdn_input_reference");
}

}  // namespace ops::detail
