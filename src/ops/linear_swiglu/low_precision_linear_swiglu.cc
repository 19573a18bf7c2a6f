// The FP8 and NVFP4 routes of ops::linear_swiglu: the token bands that choose
// BF16 or quantised activations (and for NVFP4 the scratch projection), the
// scratch carving and its planning twins. The listed FP8 problem runs its
// units (fp8/fp8_linear_swiglu_units.h), the listed NVFP4 problem its units
// (nvfp4/nvfp4_linear_swiglu_units.h) and its generic route the plain NVFP4
// linear into scratch, then SiLU(gate) x up; structurally admitted weights
// (host backend) launch a pending unit.
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "core/workspace_layout.h"
#include "ops/launcher/silu_and_mul.h"
#include "ops/linear/linear.h"
#include "ops/linear/low_precision_weights.h"
#include "ops/linear/nvfp4/nvfp4_a4.h"
#include "ops/linear_swiglu/fp8/fp8_linear_swiglu_units.h"
#include "ops/linear_swiglu/linear_swiglu_routes.h"
#include "ops/linear_swiglu/linear_swiglu_unit_pending.h"
#include "ops/linear_swiglu/nvfp4/nvfp4_linear_swiglu_units.h"

namespace ops::detail {
namespace {

// Called just on the branches that carve scratch, so routes without scratch accept a null arena.
void require_workspace(const drelix::DeviceArena* workspace, const char* message) {
  if (workspace == nullptr) throw std::invalid_argument(message);
}

}  // namespace

// AllowA4 counts as AllowA8 here, because FP8 has no A4 path. T = 2 is the one count that keeps
// BF16 activations under either policy.
bool fp8_linear_swiglu_uses_a8(ActivationPolicy policy, int t) {
  if (t < 1) throw std::invalid_argument("fp8 linear_swiglu: T must be positive");
  if (policy == ActivationPolicy::A16Only) return false;
  if (policy != ActivationPolicy::AllowA8 && policy != ActivationPolicy::AllowA4) {
    throw std::invalid_argument("fp8 linear_swiglu admits only A16 or A8");
  }
  return t == 1 || t >= 3;
}

std::uint64_t fp8_linear_swiglu_workspace(ActivationPolicy policy, int lo, int hi, int, int k) {
  if (lo < 1 || hi < lo) throw std::invalid_argument("fp8 linear_swiglu workspace: invalid token interval");
  // Both ends are evaluated before the test, so each is validated. Looking at the ends is enough:
  // an interval other than [2, 2] has 1 or a count of at least 3 at one end.
  const bool low = fp8_linear_swiglu_uses_a8(policy, lo);
  const bool high = fp8_linear_swiglu_uses_a8(policy, hi);
  if (!low && !high) return 0;  // only [2, 2] stays A16 under an A8 policy
  // K is tested only once A8 planes are needed; a pure A16 interval returns 0 for any K.
  if (k < 1 || k % 32 != 0) throw std::invalid_argument("fp8 A8 workspace: invalid K");
  // Sized at hi even when only lo uses A8, as in [1, 2].
  return fp8_a8_workspace_bytes(hi, k);
}

void fp8_linear_swiglu(const drelix::Tensor& x, const drelix::Weight& weight, const drelix::Tensor& out,
                       ActivationPolicy policy, drelix::DeviceArena* workspace, cudaStream_t stream) {
  const int t = x.ne[1];
  const bool a8 = fp8_linear_swiglu_uses_a8(policy, t);
  if (linear_swiglu_profile_a(weight.rows, weight.k)) {
    // With A8 out of the way, T = 1 can only come from A16Only. The small-T unit then gets T = 2
    // under any policy and 3 or 4 under A16Only; larger counts go to the A16 unit.
    if (a8) return fp8_linear_swiglu_a8(x, weight, out, workspace, stream);
    if (t == 1) return fp8_linear_swiglu_decode(x, weight, out, stream);
    if (t <= 4) return fp8_linear_swiglu_small_t(x, weight, out, stream);
    return fp8_linear_swiglu_a16(x, weight, out, stream);
  }
  // A problem admitted only structurally (host backend) has no instances.
  if (!a8) {
    launch_linear_swiglu_unit_pending(x, weight, out, stream);
    return;
  }
  require_workspace(workspace, "fp8 A8 linear_swiglu requires caller workspace");
  const drelix::ArenaMark mark(workspace);
  const Fp8A8Workspace planes = allocate_fp8_a8_workspace(*workspace, t, weight.k);
  launch_fp8_linear_swiglu_a8_unit_pending(x, weight, out, planes, stream);
}

int nvfp4_linear_swiglu_route(ActivationPolicy policy, int t) {
  if (t < 1) throw std::invalid_argument("nvfp4 linear_swiglu: T must be positive");
  if (policy == ActivationPolicy::A16Only || policy == ActivationPolicy::AllowA8) {
    // Codes by T: 1 gives 0, 2 to 16 give 1, and 17 upward gives 2. AllowA8 behaves as A16Only,
    // since NVFP4 has no A8 route.
    return t == 1 ? 0 : t <= 16 ? 1 : 2;
  }
  if (policy != ActivationPolicy::AllowA4)
    throw std::invalid_argument("nvfp4 linear_swiglu: invalid compute policy");
  // Codes by T: 1 gives 0, 2 to 4 give 1, 5 to 255 give 3, and 256 upward gives 4. Code 2 does not
  // occur under this policy.
  return t == 1 ? 0 : t <= 4 ? 1 : t >= 256 ? 4 : 3;
}

std::uint64_t nvfp4_linear_swiglu_workspace(ActivationPolicy policy, int lo, int hi, int n, int k) {
  if (lo < 1 || hi < lo) throw std::invalid_argument("nvfp4 linear_swiglu workspace: invalid token interval");
  // The codes are ignored; the calls reject an invalid policy.
  nvfp4_linear_swiglu_route(policy, lo);
  nvfp4_linear_swiglu_route(policy, hi);
  // Below T = 5 no policy uses scratch. Under the BF16 policies that extends to 16, so hi = 16
  // returns 0 and hi = 17 sizes a full projection. Once a policy starts using scratch it does so
  // for every larger T, hence hi alone decides.
  if (hi < 5) return 0;
  if (policy != ActivationPolicy::AllowA4) {
    if (hi < 17) return 0;
    drelix::WorkspaceLayout layout;
    layout.add_tensor(drelix::DType::BF16, {n, hi}, 256);
    return layout.total_bytes(1);
  }
  if (k < 1 || k % 64 != 0) throw std::invalid_argument("nvfp4 A4 workspace: invalid K");
  return nvfp4_a4_workspace_bytes(hi, k);
}

void nvfp4_linear_swiglu(const drelix::Tensor& x, const drelix::Weight& weight, const drelix::Tensor& out,
                         ActivationPolicy policy, drelix::DeviceArena* workspace, cudaStream_t stream) {
  const int t = x.ne[1];
  const int code = nvfp4_linear_swiglu_route(policy, t);
  if (code < 0 || code > 4) throw std::logic_error("unreachable NVFP4 SwiGLU route");
  const bool listed = linear_swiglu_profile_a(weight.rows, weight.k);
  // Codes 0 and 1 finish before the workspace check, so they accept a null arena.
  if (code <= 1) {
    if (!listed) return launch_linear_swiglu_unit_pending(x, weight, out, stream);
    if (code == 0) return nvfp4_linear_swiglu_decode(x, weight, out, stream);
    return nvfp4_linear_swiglu_small_t(x, weight, out, stream);
  }
  require_workspace(workspace, "nvfp4 linear_swiglu requires caller workspace");
  // Receives the arena itself and returns before the mark and the carving below, which serve the
  // other routes.
  if (code == 3 && listed) return nvfp4_linear_swiglu_a4(x, weight, out, *workspace, stream);
  const drelix::ArenaMark mark(workspace);
  if (code == 2) {
    // The whole projection in BF16 (the plain linear's routes and rounding),
    // then bf16(silu(g) x u) of the rounded gate and up halves.
    const drelix::Tensor scratch = workspace->allocate_tensor(drelix::DType::BF16, {weight.rows, t}, 256);
    // A16Only is passed instead of the caller's policy, which may be AllowA8 here. The arena goes
    // along with the scratch already carved, so the projection's bytes stay reserved while the
    // linear runs.
    ops::linear(x, weight, scratch, ActivationPolicy::A16Only, workspace, stream);
    const std::int32_t f = weight.rows / 2;
    // Rows 0 to F-1 are the gate and F to 2F-1 the up half. The order matters because SiLU applies
    // to the first operand alone.
    ops::silu_mul(scratch.slice(0, 0, f), scratch.slice(0, f, f), out, stream);
    return;
  }
  // Code 3 gets this far only for unlisted problems, code 4 for both kinds. The same layout must
  // reach the quantiser and the operand builder, or the scales would be read in another order than
  // they were written.
  const Nvfp4ScaleLayout layout = code == 4 ? Nvfp4ScaleLayout::Tiles256 : Nvfp4ScaleLayout::RowMajor;
  const Nvfp4A4Workspace planes = allocate_nvfp4_a4_workspace(*workspace, t, weight.k);
  // Leaves before the quantise step because the pending unit quantises x into the planes itself.
  if (!listed) return launch_nvfp4_linear_swiglu_a4_unit_pending(x, weight, out, planes, layout, stream);
  // Enqueued on the same stream ahead of the TMA unit, which therefore reads filled planes.
  nvfp4_a4_quantize(x, weight, planes, layout, stream);
  const Nvfp4A4Operands o = nvfp4_a4_operands(planes, weight, t, layout);
  nvfp4_linear_swiglu_tma(o, out.data, weight, stream);
}

}  // namespace ops::detail
