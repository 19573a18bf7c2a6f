/*
 * Runs both RMS norms through one entry: the public functions choose an epilogue, rmsnorm_entry
 * validates the operands and flattens them to rows, and plan_rmsnorm turns epilogue, width, row
 * count and alignment into a kernel, grid and block size. The backend then runs that plan. An
 * operand set that no specialised kernel fits is still served, by the generic kernel of its
 * epilogue.
 */
#include "ops/launcher/rmsnorm.h"

#include <cmath>
#include <stdexcept>

#include "ops/launcher/entry_checks.h"
#include "ops/launcher/rmsnorm_plan.h"

namespace ops {

namespace detail {

// The enum value is the index, so the table and RmsNormInstance must keep the same order; an
// instance inserted in one but not the other would launch the wrong kernel.
const char* rmsnorm_kernel_name(RmsNormInstance instance) {
  static constexpr const char* kNames[kRmsNormInstanceCount] = {
      "rmsnorm_generic_kernel<0>",
      "rmsnorm_generic_kernel<1>",
      "rmsnorm_generic_kernel<2>",
      "rmsnorm_cta_bf16x2_kernel<1, 256, 10, true, 5120>",
      "rmsnorm_cta_bf16x2_kernel<0, 256, 10, true, 5120>",
      "rmsnorm_cta_bf16x2_kernel<0, 256, 6, true, 0>",
      "rmsnorm_cta_bf16x2_kernel<1, 256, 6, true, 0>",
      "rmsnorm_cta_bf16x2_kernel<2, 256, 6, true, 0>",
      "rmsnorm_cta_bf16x2_kernel<0, 512, 8, true, 0>",
      "rmsnorm_cta_bf16x2_kernel<1, 512, 8, true, 0>",
      "rmsnorm_cta_bf16x2_kernel<2, 512, 8, true, 0>",
      "rmsnorm_cta_bf16x2_kernel<2, 512, 8, false, 0>",
      "rmsnorm_warp_bf16x2_kernel<0, 128, true, 256>",
      "rmsnorm_warp_bf16x2_kernel<0, 512, true, 0>",
      "rmsnorm_warp_bf16x2_kernel<1, 512, true, 0>",
      "rmsnorm_warp_bf16x2_kernel<2, 512, true, 0>",
      "rmsnorm_warp_bf16x2_kernel<2, 512, false, 0>",
      "rmsnorm_d128_bf16x2_kernel<1, 128>",
      "rmsnorm_d2048_bf16x2_kernel<1>",
  };
  return kNames[static_cast<int>(instance)];
}

namespace {

using Instance = RmsNormInstance;

// The selected kernel with its block count and its threads per block.
struct Choice {
  Instance instance;
  std::uint32_t grid;
  std::uint32_t block;
};

// Rounds up so that a partial last block is counted: 9 rows at 4 per block give (9 + 3) / 4 = 3.
std::uint32_t blocks_of(std::int64_t rows, std::int64_t rows_per_block) {
  return static_cast<std::uint32_t>((rows + rows_per_block - 1) / rows_per_block);
}

// The order of the tests matters: the kernels for one exact width come before the ranges that also
// contain that width. D = 128, 256, 2048 and 5120 would otherwise be caught by the broader rules.
Choice choose(RmsEpilogue epilogue, std::int64_t d, std::int64_t rows, bool aligned4) {
  const int e = static_cast<int>(epilogue);
  const auto rows_grid = static_cast<std::uint32_t>(rows);
  // Adding e to GenericE0 works only while the three generic instances stay adjacent and in
  // epilogue order.
  const Choice generic{static_cast<Instance>(static_cast<int>(Instance::GenericE0) + e), rows_grid, 256};
  if (!aligned4) return generic;
  // The gated epilogue has no kernel of its own at this width; it falls through to the
  // 1024-multiple range below, as 5120 = 5 * 1024.
  if (d == 5120 && e != 2) {
    return {e == 1 ? Instance::CtaE1D5120 : Instance::CtaE0D5120, rows_grid, 256};
  }
  if (d == 128 && e == 1) return {Instance::D128E1, blocks_of(rows, 4), 128};
  if (d == 256 && e == 0) return {Instance::WarpE0D256, blocks_of(rows, 4), 128};
  if (d >= 64 && d <= 256 && d % 64 == 0) {
    const std::uint32_t grid = blocks_of(rows, 16);
    static constexpr Instance kWarp[3] = {Instance::WarpE0T512, Instance::WarpE1T512, Instance::WarpE2T512};
    // The threshold is on blocks, not rows: at 16 rows per block, 2720 rows make 170 blocks and
    // 2721 rows make the 171 that switch the instance.
    const Instance instance = e == 2 && grid >= 171 ? Instance::WarpE2T512Late : kWarp[e];
    return {instance, grid, 512};
  }
  if (d == 2048 && e == 1) return {Instance::D2048E1, rows_grid, 512};
  if (d >= 512 && d <= 3072 && d % 512 == 0) {
    static constexpr Instance kCta[3] = {Instance::CtaE0T256, Instance::CtaE1T256, Instance::CtaE2T256};
    return {kCta[e], rows_grid, 256};
  }
  // A width such as 3584 lies in this range but is no multiple of 1024, so it ends at the generic
  // kernel.
  if (d >= 3073 && d <= 8192 && d % 1024 == 0) {
    static constexpr Instance kCta[3] = {Instance::CtaE0T512, Instance::CtaE1T512, Instance::CtaE2T512};
    // With one block per row here, the same limit of 171 can be tested on the rows directly.
    const Instance instance = e == 2 && rows >= 171 ? Instance::CtaE2T512Late : kCta[e];
    return {instance, rows_grid, 512};
  }
  return generic;
}

}  // namespace

RmsNormPlan plan_rmsnorm(RmsEpilogue epilogue, std::int64_t d, std::int64_t rows, float eps, bool aligned4) {
  const Choice choice = choose(epilogue, d, rows, aligned4);
  RmsNormPlan plan;
  plan.instance = choice.instance;
  plan.epilogue = epilogue;
  plan.d = d;
  plan.rows = rows;
  plan.eps = eps;
  plan.launch.kernel = rmsnorm_kernel_name(choice.instance);
  plan.launch.grid.x = choice.grid;
  plan.launch.block.x = choice.block;
  return plan;
}

namespace {

// The shared entry of both norms; `z` is null for the ungated ones.
void rmsnorm_entry(const drelix::Tensor& x, const drelix::Tensor& weight, const drelix::Tensor* z, float eps,
                   RmsEpilogue epilogue, const drelix::Tensor& out, cudaStream_t stream) {
  using drelix::DType;
  require(x.dtype == DType::BF16 && weight.dtype == DType::BF16 && out.dtype == DType::BF16 &&
              (z == nullptr || z->dtype == DType::BF16),
          "rmsnorm: x/weight/z/out must be BF16");
  // A NaN eps fails the first comparison. A positive eps also keeps the value under the root above
  // zero for a row of zeros.
  require(eps > 0.0f && std::isfinite(eps), "rmsnorm: eps must be positive and finite");
  const char* overflow = "rmsnorm: tensor size overflows int64";
  const std::int64_t n = element_count(x, "rmsnorm: x dimensions must be nonnegative", overflow);
  // These calls are made for their sign and overflow checks; the counts themselves are dropped.
  element_count(out, "rmsnorm: out dimensions must be nonnegative", overflow);
  element_count(weight, "rmsnorm: weight dimensions must be nonnegative", overflow);
  if (z != nullptr) element_count(*z, "rmsnorm: z dimensions must be nonnegative", overflow);
  require(same_extents(x, out), "rmsnorm: x/out shapes must match");
  require(z == nullptr || same_extents(x, *z), "rmsnorm: x/z shapes must match");
  require(weight.ne[0] == x.ne[0] && weight.ne[1] == 1 && weight.ne[2] == 1 && weight.ne[3] == 1,
          "rmsnorm: weight must be 1-D with ne[0] == x.ne[0]");
  // Past this point x.ne[0] cannot be zero, which the division below depends on.
  if (n == 0) return;
  // The outer three extents collapse into one row count, so x of [4096, 10, 2] has 20 rows.
  const std::int64_t rows = n / x.ne[0];
  // Must precede planning, where the row count is narrowed to 32 bits for the grid.
  if (rows > 2147483647) throw std::overflow_error("rmsnorm: row count exceeds CUDA grid limit");
  require(x.is_contiguous() && weight.is_contiguous() && out.is_contiguous() &&
              (z == nullptr || z->is_contiguous()),
          "rmsnorm: x/weight/z/out must be contiguous");
  require(x.data != 0 && weight.data != 0 && out.data != 0 && (z == nullptr || z->data != 0),
          "rmsnorm: x/weight/z/out data must be non-null");
  // One operand that is off by 2 bytes sends the whole call to the generic kernel.
  const bool aligned4 =
      x.data % 4 == 0 && weight.data % 4 == 0 && out.data % 4 == 0 && (z == nullptr || z->data % 4 == 0);
  const RmsNormPlan plan = plan_rmsnorm(epilogue, x.ne[0], rows, eps, aligned4);
  // The run takes z by reference, so the ungated norms pass a default tensor in its place.
  run_rmsnorm(plan, x, weight, z != nullptr ? *z : drelix::Tensor(), out, stream);
}

}  // namespace

}  // namespace detail

void rmsnorm(const drelix::Tensor& x, const drelix::Tensor& weight, float eps, bool unit_offset_weight,
             const drelix::Tensor& out, cudaStream_t stream) {
  detail::rmsnorm_entry(
      x, weight, nullptr, eps,
      unit_offset_weight ? detail::RmsEpilogue::UnitOffsetWeight : detail::RmsEpilogue::Weight, out, stream);
}

// Passing the address of z together with WeightSiluGate keeps the two in step: z is non-null
// exactly when the epilogue reads it.
void rmsnorm_gated(const drelix::Tensor& x, const drelix::Tensor& weight, const drelix::Tensor& z, float eps,
                   const drelix::Tensor& out, cudaStream_t stream) {
  detail::rmsnorm_entry(x, weight, &z, eps, detail::RmsEpilogue::WeightSiluGate, out, stream);
}

}  // namespace ops
