// Small-T kernel choice of the paired Q4/Q5 projections by token count.
#include "ops/attn_input_proj/q4_q5/q4_q5_small_t.h"

#include <stdexcept>

namespace ops::detail {
namespace {

using K = Q4Q5SmallTKernel;

}  // namespace

Q4Q5SmallTPlan plan_q4q5_attn_small_t(std::int32_t t) {
  if (t < 1 || t > 12) throw std::invalid_argument("attention Q4 split-output requires T in [1,12]");
  Q4Q5SmallTPlan plan{};
  plan.q4 = t == 1 ? K::Q4Gemv : t <= 6 ? K::Q4Simt4 : q4q5_sliced_k_kernel(t);
  plan.q5 = t == 1 ? K::Q5Gemv : t <= 9 ? q4q5_direct_kernel(t) : K::Q5Simt4;
  return plan;
}

Q4Q5SmallTPlan plan_q4q5_gdn_independent(std::int32_t t) {
  if (t < 1 || t > 15) throw std::invalid_argument("Q4/Q5 GDN independent launch requires T in [1,15]");
  Q4Q5SmallTPlan plan{};
  plan.q4 = t == 1    ? K::Q4Gemv
            : t <= 4  ? K::Q4Simt4
            : t <= 6  ? K::Q4Simt8
            : t <= 12 ? q4q5_sliced_k_kernel(t)
                      : K::Q4Simt8;
  plan.q5 = t == 1 ? K::Q5Gemv : t <= 10 ? q4q5_direct_kernel(t) : t <= 12 ? K::Q5Simt4 : K::Q5Simt8;
  plan.q5_first = t == 4;
  return plan;
}

Q4Q5SplitOutput q4q5_split_output(const drelix::Tensor& first, const drelix::Tensor* second) {
  Q4Q5SplitOutput out;
  out.first = first.data;
  out.first_stride = first.nb[1] / 2;
  if (second != nullptr) {
    out.second = second->data;
    out.second_stride = second->nb[1] / 2;
  }
  return out;
}

}  // namespace ops::detail
