/*
 * Validates the draft tail's input, weight and packed output, then launches one norm per kept
 * column. Type, alignment and address are checked first, then the shapes, and last the overlap,
 * whose element counts come from shapes already accepted.
 */
#include "ops/launcher/rmsnorm_pack_tail.h"

#include <stdexcept>
#include <string>
#include <utility>

#include "core/shape_admission.h"
#include "ops/launcher/entry_checks.h"
#include "ops/launcher/rmsnorm_pack_tail_plan.h"

namespace ops {

namespace detail {

// The grid is W - 1 by B, one block for each output column: w = 8 and b = 2 give 7 * 2 = 14
// blocks. It needs w >= 2, since w = 1 would give an empty grid and w = 0 would wrap to a huge
// one.
RmsNormPackTailPlan plan_rmsnorm_pack_tail(std::int32_t w, std::int32_t b, std::int32_t hidden) {
  RmsNormPackTailPlan plan;
  plan.hidden = hidden;
  plan.w = w;
  plan.b = b;
  plan.launch.kernel = "rmsnorm_pack_tail_kernel<512>";
  plan.launch.grid = LaunchDim{static_cast<std::uint32_t>(w - 1), static_cast<std::uint32_t>(b), 1};
  plan.launch.block.x = 512;
  return plan;
}

}  // namespace detail

void rmsnorm_pack_tail(const drelix::Tensor& input, const drelix::Tensor& weight,
                       const drelix::Tensor& output, cudaStream_t stream) {
  const auto operand_ok = [](const drelix::Tensor& t) {
    return t.dtype == drelix::DType::BF16 && t.is_contiguous() && t.data != 0 && t.data % 16 == 0;
  };
  for (const auto& [tensor, name] : {std::pair<const drelix::Tensor&, const char*>{input, "input"},
                                     {weight, "weight"},
                                     {output, "output"}}) {
    if (!operand_ok(tensor)) {
      throw std::invalid_argument(std::string("rmsnorm_pack_tail: ") + name +
                                  " must be contiguous 16-byte-aligned BF16");
    }
  }
  const std::int32_t hidden = input.ne[0];
  const std::int32_t w = input.ne[1];
  const std::int32_t b = input.ne[2];
  // The kernel is built for the draft model's width; the reference takes any
  // width of whole 16-byte vectors.
  const bool admitted =
      drelix::admits_kernel_shape(hidden == detail::kPackTailHidden) && hidden > 0 && hidden % 8 == 0;
  // The limits on W and B also protect the product (w - 1) * b below, which can reach at most 15 *
  // 8 = 120.
  detail::require(admitted && w >= 2 && w <= 16 && b >= 1 && b <= 8 && input.ne[3] == 1,
                  "rmsnorm_pack_tail: input must have shape [5120,W,B], W=2..16, B=1..8");
  detail::require(weight.ne[0] == hidden && weight.ne[1] == 1 && weight.ne[2] == 1 && weight.ne[3] == 1,
                  "rmsnorm_pack_tail: weight must have shape [5120]");
  // The first column of each lane is not kept, hence W - 1 columns per lane.
  detail::require(
      output.ne[0] == hidden && output.ne[1] == (w - 1) * b && output.ne[2] == 1 && output.ne[3] == 1,
      "rmsnorm_pack_tail: output must have shape [5120,(W-1)B]");
  const std::int64_t in_n = input.elements();
  const std::int64_t w_n = weight.elements();
  const std::int64_t out_n = output.elements();
  // All three pairs are compared, so the norm cannot be run in place, and the weight must be apart
  // from the input as well.
  detail::require(!detail::overlaps(input, in_n, weight, w_n) &&
                      !detail::overlaps(input, in_n, output, out_n) &&
                      !detail::overlaps(weight, w_n, output, out_n),
                  "rmsnorm_pack_tail: tensors must not overlap");
  detail::run_rmsnorm_pack_tail(detail::plan_rmsnorm_pack_tail(w, b, hidden), input, weight, output, stream);
}

}  // namespace ops
