/*
 * Selects and runs the route for an NVFP4 weight product, and tells callers how much workspace
 * that choice needs. Both entry points find the shape's row and ask its predicate whether A4
 * applies: the launch for its one token count, the sizing for a whole interval. They must go on
 * sharing that decision, or a call could take the A4 path after the sizing had returned zero. A16
 * uses no workspace, while A4 carves its planes from the caller's arena.
 */
#include "ops/linear/nvfp4/nvfp4_linear.h"

#include <limits>
#include <stdexcept>

#include "core/shape_admission.h"
#include "core/workspace_layout.h"
#include "ops/linear/linear_unit_pending.h"
#include "ops/linear/low_precision_weights.h"

namespace ops::detail {
namespace {

using drelix::Tensor;
using drelix::Weight;

constexpr Nvfp4LinearShape kN14336K5120{14336, 5120, nvfp4_route_n14336_k5120_a16,
                                        nvfp4_route_n14336_k5120_a4, nvfp4_a4_wanted_n14336_k5120};
// With low_precision_always this shape takes A4 for every token count once the policy allows it.
constexpr Nvfp4LinearShape kN16384K5120{16384, 5120, nvfp4_route_n16384_k5120_a16,
                                        nvfp4_route_n16384_k5120_a4, low_precision_always};
constexpr Nvfp4LinearShape kN34816K5120{34816, 5120, nvfp4_route_n34816_k5120_a16,
                                        nvfp4_route_n34816_k5120_a4, low_precision_always};
constexpr Nvfp4LinearShape kN5120K6144{5120, 6144, nvfp4_route_n5120_k6144_a16, nvfp4_route_n5120_k6144_a4,
                                       nvfp4_a4_wanted_n5120_k6144};
constexpr Nvfp4LinearShape kN5120K17408{5120, 17408, nvfp4_route_n5120_k17408_a16,
                                        nvfp4_route_n5120_k17408_a4, nvfp4_a4_wanted_n5120_k17408};
// The DFlash2 shapes: A16 only.
constexpr Nvfp4LinearShape kN5120K25600{5120, 25600, nvfp4_route_n5120_k25600_a16, nullptr,
                                        low_precision_never};
constexpr Nvfp4LinearShape kN6144K5120{6144, 5120, nvfp4_route_n6144_k5120_a16, nullptr, low_precision_never};
constexpr Nvfp4LinearShape kN5120K4096{5120, 4096, nvfp4_route_n5120_k4096_a16, nullptr, low_precision_never};
constexpr Nvfp4LinearShape kN1280K5120{1280, 5120, nvfp4_route_n1280_k5120_a16, nullptr, low_precision_never};
constexpr Nvfp4LinearShape kN256K5120{256, 5120, nvfp4_route_n256_k5120_a16, nullptr, low_precision_never};
// Each N x K pair appears once, so the order of the rows does not affect which one a search
// returns.
constexpr const Nvfp4LinearShape* kShapes[] = {&kN14336K5120, &kN16384K5120, &kN34816K5120, &kN5120K6144,
                                               &kN5120K17408, &kN5120K25600, &kN6144K5120,  &kN5120K4096,
                                               &kN1280K5120,  &kN256K5120};

// A shape outside the table that the backend admits: A16 only.
constexpr Nvfp4LinearShape kUnlisted{0, 0, launch_linear_unit_pending, nullptr, low_precision_never};

}  // namespace

// The three predicates ignore the lower bound: A4 applies from a threshold upwards, so an interval
// contains such a count exactly when its upper end reaches the threshold. Here 1 to 3 gives false
// and 1 to 8 gives true.
bool nvfp4_a4_wanted_n14336_k5120(int, int t_hi) { return t_hi >= 4; }
bool nvfp4_a4_wanted_n5120_k6144(int, int t_hi) { return t_hi >= 17; }
bool nvfp4_a4_wanted_n5120_k17408(int, int t_hi) { return t_hi >= 8; }

std::span<const Nvfp4LinearShape* const> nvfp4_linear_shapes() { return kShapes; }

const Nvfp4LinearShape& find_nvfp4_linear_shape(int n, int k, ActivationPolicy policy) {
  // The cast turns a negative enum value into a large one, so a single comparison rejects both
  // ends of the range.
  if (static_cast<unsigned>(policy) > 2) throw std::invalid_argument("nvfp4 linear: unsupported policy");
  for (const Nvfp4LinearShape* row : kShapes) {
    // Widened to signed 64 bits because the table's fields are unsigned: compared directly, a
    // negative argument would be converted to a large positive number.
    if (static_cast<std::int64_t>(row->n) == n && static_cast<std::int64_t>(row->k) == k) return *row;
  }
  if (drelix::admits_kernel_shape(false)) return kUnlisted;
  throw std::invalid_argument("nvfp4 linear: unsupported shape");
}

void nvfp4_linear(const Tensor& x, const Weight& weight, const Tensor& out, ActivationPolicy policy,
                  drelix::DeviceArena* workspace, cudaStream_t stream) {
  // Runs before the row is chosen, so the later steps can rely on positive rows and K in whole
  // tiles. The returned geometry is not needed here.
  check_nvfp4_weight(weight, "nvfp4 linear");
  const int t = x.ne[1];
  if (t < 1) throw std::invalid_argument("nvfp4 linear: T must be positive");
  const Nvfp4LinearShape& row = find_nvfp4_linear_shape(weight.rows, weight.k, policy);
  // A row without an A4 launcher has a predicate that is always false, so the null pointer is
  // never called. A null workspace is accepted on this branch.
  if (!(policy == ActivationPolicy::AllowA4 && row.low_precision_wanted(t, t))) {
    row.launch_a16(x, weight, out, stream);
    return;
  }
  if (workspace == nullptr) throw std::invalid_argument("nvfp4 A4 linear requires caller workspace");
  // Taken before the carve, so that both planes lie after the mark.
  const drelix::ArenaMark mark = workspace->mark();
  const Nvfp4A4Workspace planes = allocate_nvfp4_a4_workspace(*workspace, t, weight.k);
  // The planes view is a local variable; the launcher gets a pointer that is valid only until this
  // function returns.
  row.launch_low_precision(x, weight, out, &planes, stream);
}

std::uint64_t nvfp4_linear_workspace(int n, int k, ActivationPolicy policy, int t_lo, int t_hi) {
  if (t_lo < 1 || t_hi < t_lo) throw std::invalid_argument("nvfp4 linear workspace: invalid token interval");
  const Nvfp4LinearShape& row = find_nvfp4_linear_shape(n, k, policy);
  // For 5120 x 6144, an interval of 1 to 16 needs nothing. One of 1 to 17 needs planes for 17
  // tokens: 17 x 3072 = 52224 code bytes and 256 x 384 = 98304 scale bytes.
  if (policy != ActivationPolicy::AllowA4 || !row.low_precision_wanted(t_lo, t_hi)) return 0;
  if (k < 1 || k % 64 != 0) throw std::invalid_argument("nvfp4 A4 workspace: invalid K");
  // Both planes grow or stay equal as T grows, so sizing for the upper end covers every smaller
  // count in the interval.
  return nvfp4_a4_workspace_bytes(t_hi, k);
}

}  // namespace ops::detail
