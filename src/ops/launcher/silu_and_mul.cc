#include "ops/launcher/silu_and_mul.h"

#include <algorithm>

#include "ops/launcher/entry_checks.h"
#include "ops/launcher/silu_and_mul_plan.h"

namespace ops {

namespace detail {

namespace {

bool two_dimensional(const drelix::Tensor& t) { return t.ne[2] == 1 && t.ne[3] == 1; }

// A [D, T] view whose rows are packed BF16 pairs: element stride 2 bytes and
// a token stride that keeps every row 4-byte aligned.
bool split_rows(const drelix::Tensor& t) { return two_dimensional(t) && t.nb[0] == 2 && t.nb[1] % 4 == 0; }

std::uint32_t blocks_upto_grid_x(std::int64_t work, std::int64_t per_block) {
  return capped_blocks(work, per_block, kMaxGridX);
}

}  // namespace

SiluMulPlan plan_silu_mul(const drelix::Tensor& gate, const drelix::Tensor& up, const drelix::Tensor& out) {
  SiluMulPlan plan;
  plan.elements = out.elements();
  plan.launch.block = LaunchDim{128, 1, 1};
  const bool aligned4 = gate.data % 4 == 0 && up.data % 4 == 0 && out.data % 4 == 0;
  const std::int64_t n = plan.elements;
  const std::int64_t d = out.ne[0];
  if (gate.is_contiguous() && up.is_contiguous()) {
    if (aligned4) {
      plan.route = SiluMulRoute::Pairs;
      plan.launch.kernel = "silu_and_mul_kernel";
      plan.launch.grid.x = blocks_upto_grid_x(n / 2, 512);
    } else {
      plan.route = SiluMulRoute::Scalar;
      plan.launch.kernel = "silu_and_mul_scalar_kernel";
      plan.launch.grid.x = blocks_upto_grid_x(n, 128);
    }
  } else if (split_rows(gate) && split_rows(up) && d % 2 == 0 && aligned4) {
    plan.route = SiluMulRoute::Dim0Split;
    plan.launch.kernel = "silu_and_mul_dim0_split_kernel";
    const std::int64_t tokens = out.ne[1];
    plan.slices = token_slice_count(tokens);
    plan.launch.grid.x = capped_blocks(d, 1024, kMaxGridX);
    plan.launch.grid.y = static_cast<std::uint32_t>(token_slice(tokens, 0).count);
  } else {
    plan.route = SiluMulRoute::StridedInput;
    plan.launch.kernel = "silu_and_mul_strided_input_kernel";
    plan.launch.grid.x = blocks_upto_grid_x(n, 128);
  }
  return plan;
}

}  // namespace detail

void silu_mul(const drelix::Tensor& gate, const drelix::Tensor& up, const drelix::Tensor& out,
              cudaStream_t stream) {
  using drelix::DType;
  detail::require(gate.dtype == DType::BF16 && up.dtype == DType::BF16 && out.dtype == DType::BF16,
                  "silu_mul: gate/up/out must be BF16");
  detail::require(detail::same_extents(gate, out) && detail::same_extents(up, out),
                  "silu_mul: gate/up/out shapes must match");
  const std::int64_t n = detail::element_count(out, "silu_mul: gate/up/out dimensions must be nonnegative",
                                               "silu_mul: tensor size overflows int64");
  detail::require(out.is_contiguous() || n == 0, "silu_mul: out must be contiguous");
  if (n == 0) return;
  detail::require(gate.data != 0 && up.data != 0 && out.data != 0,
                  "silu_mul: gate/up/out data must be non-null");
  detail::run_silu_mul(detail::plan_silu_mul(gate, up, out), gate, up, out, stream);
}

}  // namespace ops
