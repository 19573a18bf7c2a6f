// The FP8 and NVFP4 routes of ops::linear_add: the admitted problems with the
// token count from which each quantises its activations (A8, A4), the scratch
// carving and its planning twin. The listed FP8 problems run their units
// (fp8/fp8_linear_add_units.h) and the listed NVFP4 problems their bands
// (nvfp4/nvfp4_linear_add_routes.h); the structurally admitted problems
// (host backend) launch the pending units.
#include <cstdint>
#include <limits>
#include <span>
#include <stdexcept>

#include "core/shape_admission.h"
#include "core/workspace_layout.h"
#include "ops/linear/low_precision_weights.h"
#include "ops/linear_add/fp8/fp8_linear_add_units.h"
#include "ops/linear_add/linear_add_routes.h"
#include "ops/linear_add/linear_add_unit_pending.h"
#include "ops/linear_add/nvfp4/nvfp4_linear_add_routes.h"

namespace ops::detail {
namespace {

// A problem and the first T that takes the low-precision path.
struct LowPrecisionAddShape {
  int n = 0;
  int k = 0;
  int first_low_precision_t = 0;
};

// The third number is the first T on the low-precision path: at K 6144 FP8 stays on A16 through T
// 21 and takes A8 from 22, when the policy allows it.
constexpr LowPrecisionAddShape kFp8Shapes[] = {{5120, 6144, 22}, {5120, 17408, 25}};
constexpr LowPrecisionAddShape kNvfp4Shapes[] = {{5120, 6144, 17}, {5120, 17408, 8}};

// The pointer refers to a row of a constant table and stays valid; nullptr means the shape is not
// listed.
const LowPrecisionAddShape* find(std::span<const LowPrecisionAddShape> table, int n, int k) {
  for (const LowPrecisionAddShape& row : table) {
    if (row.n == n && row.k == k) return &row;
  }
  return nullptr;
}

// The row of (n, k); nullptr for a shape admitted only structurally (A16).
const LowPrecisionAddShape* admitted_row(std::span<const LowPrecisionAddShape> table, int n, int k, int t,
                                         const char* message) {
  const LowPrecisionAddShape* row = find(table, n, k);
  // A T below 1 throws even for a listed shape. A null row gets past this line only when
  // admits_kernel_shape accepts an unlisted shape, so callers must test the pointer before reading
  // the threshold.
  if (t < 1 || !drelix::admits_kernel_shape(row != nullptr) || n < 1 || k < 1) {
    throw std::invalid_argument(message);
  }
  return row;
}

}  // namespace

bool low_precision_linear_add_supported(int n, int k) {
  // Being in either table is enough, and T and policy play no part; those are settled per format
  // by the two decision functions below.
  const bool listed = find(kFp8Shapes, n, k) != nullptr || find(kNvfp4Shapes, n, k) != nullptr;
  return drelix::admits_kernel_shape(listed) && n > 0 && k > 0;
}

// Validates as well as decides, so some callers use it only for its exceptions. AllowA4 permits A8
// here just as AllowA8 does.
bool fp8_linear_add_uses_a8(int n, int k, ActivationPolicy policy, int t) {
  // Comes before the policy tests, so an unsupported shape throws under A16Only too.
  const LowPrecisionAddShape* row = admitted_row(kFp8Shapes, n, k, t, "fp8 linear_add: unsupported shape");
  if (policy == ActivationPolicy::A16Only) return false;
  if (policy != ActivationPolicy::AllowA8 && policy != ActivationPolicy::AllowA4) {
    throw std::invalid_argument("fp8 linear_add: unsupported policy");
  }
  // An unlisted shape has no threshold and therefore stays on A16 at every T.
  return row != nullptr && t >= row->first_low_precision_t;
}

bool nvfp4_linear_add_uses_a4(int n, int k, ActivationPolicy policy, int t) {
  const LowPrecisionAddShape* row =
      admitted_row(kNvfp4Shapes, n, k, t, "nvfp4 linear_add: unsupported shape");
  // AllowA8 does not unlock A4: NVFP4 at T 1000 under AllowA8 still runs A16.
  if (policy == ActivationPolicy::A16Only || policy == ActivationPolicy::AllowA8) return false;
  if (policy != ActivationPolicy::AllowA4)
    throw std::invalid_argument("nvfp4 linear_add: unsupported policy");
  return row != nullptr && t >= row->first_low_precision_t;
}

void fp8_linear_add(const drelix::Tensor& x, const drelix::Weight& weight, const drelix::Tensor& residual_out,
                    ActivationPolicy policy, drelix::DeviceArena* workspace, cudaStream_t stream) {
  const int t = x.ne[1];
  const bool a8 = fp8_linear_add_uses_a8(weight.rows, weight.k, policy, t);
  // With K 6144 and A8 allowed, T 1 decodes, T 2 to 4 takes the small-T unit, 5 to 21 the A16
  // unit, and 22 upwards A8. Under A16Only the A16 unit also serves every larger T. Testing a8
  // first does not disturb the small cases, as both thresholds lie above 4.
  if (find(kFp8Shapes, weight.rows, weight.k) != nullptr) {
    if (a8) return fp8_linear_add_a8(x, weight, residual_out, workspace, stream);
    if (t == 1) return fp8_linear_add_decode(x, weight, residual_out, stream);
    if (t <= 4) return fp8_linear_add_small_t(x, weight, residual_out, stream);
    return fp8_linear_add_a16(x, weight, residual_out, stream);
  }
  if (!a8) {
    launch_linear_add_unit_pending(x, weight, residual_out, stream);
    return;
  }
  if (workspace == nullptr) throw std::invalid_argument("fp8 A8 linear_add requires caller workspace");
  const drelix::ArenaMark mark(workspace);
  if (weight.k < 1 || weight.k % 32 != 0) throw std::invalid_argument("fp8 A8 workspace: invalid K");
  Fp8A8Workspace planes;
  planes.codes = reinterpret_cast<std::uint8_t*>(
      workspace->allocate(fp8_a8_plane_bytes(t, static_cast<std::uint64_t>(weight.k)), 256).address);
  planes.scales = reinterpret_cast<float*>(workspace->allocate(fp8_a8_plane_bytes(t, 4), 256).address);
  launch_fp8_linear_add_a8_unit_pending(x, weight, residual_out, planes, stream);
}

void nvfp4_linear_add(const drelix::Tensor& x, const drelix::Weight& weight,
                      const drelix::Tensor& residual_out, ActivationPolicy policy,
                      drelix::DeviceArena* workspace, cudaStream_t stream) {
  const int t = x.ne[1];
  // The A16 paths use no scratch, so a null workspace is accepted whenever this decision is false.
  if (!nvfp4_linear_add_uses_a4(weight.rows, weight.k, policy, t)) {
    // A shape admitted only structurally has no band table.
    if (find(kNvfp4Shapes, weight.rows, weight.k) == nullptr) {
      launch_linear_add_unit_pending(x, weight, residual_out, stream);
    } else {
      nvfp4_linear_add_a16(x, weight, residual_out, stream);
    }
    return;
  }
  if (workspace == nullptr) throw std::invalid_argument("nvfp4 A4 linear_add requires caller workspace");
  // Must be constructed before the allocation, because it is what returns the arena to its entry
  // offset on leaving the scope, by return or by exception.
  const drelix::ArenaMark mark(workspace);
  const Nvfp4A4Workspace planes = allocate_nvfp4_a4_workspace(*workspace, t, weight.k);
  nvfp4_linear_add_a4(x, weight, residual_out, planes, stream);
}

std::uint64_t fp8_linear_add_workspace(int n, int k, ActivationPolicy policy, int lo, int hi) {
  if (lo < 1 || hi < lo) throw std::invalid_argument("fp8 linear_add workspace: invalid token interval");
  // Run for its checks on lo; the answer is not needed. The low-precision path starts at a
  // threshold and stays on from there, so if hi does not take A8, no smaller T does. For K 6144,
  // [1, 21] needs 0 bytes while [1, 22] is sized for 22 tokens.
  fp8_linear_add_uses_a8(n, k, policy, lo);
  if (!fp8_linear_add_uses_a8(n, k, policy, hi)) return 0;
  // Both listed K pass: 6144 is 192 x 32 and 17408 is 544 x 32.
  if (k < 1 || k % 32 != 0) throw std::invalid_argument("fp8 A8 workspace: invalid K");
  return fp8_a8_workspace_bytes(hi, k);
}

std::uint64_t nvfp4_linear_add_workspace(int n, int k, ActivationPolicy policy, int lo, int hi) {
  if (lo < 1 || hi < lo) throw std::invalid_argument("nvfp4 linear_add workspace: invalid token interval");
  nvfp4_linear_add_uses_a4(n, k, policy, lo);
  if (!nvfp4_linear_add_uses_a4(n, k, policy, hi)) return 0;
  if (k < 1 || k % 64 != 0) throw std::invalid_argument("nvfp4 A4 workspace: invalid K");
  // Both planes grow with T, so the size at hi covers the interval. For T 17 and K 6144 the codes
  // take 17 x 3072 = 52224 bytes and the scales, rounded up to 256 tokens, 256 x 384 = 98304.
  return nvfp4_a4_workspace_bytes(hi, k);
}

}  // namespace ops::detail
