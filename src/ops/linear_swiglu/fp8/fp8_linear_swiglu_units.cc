#include "ops/linear_swiglu/fp8/fp8_linear_swiglu_units.h"

#include <stdexcept>

#include "ops/linear/low_precision_weights.h"
#include "ops/linear_swiglu/fp8/fp8_linear_swiglu_instances.h"

namespace ops::detail {

void fp8_linear_swiglu_decode(const drelix::Tensor& x, const drelix::Weight& weight,
                              const drelix::Tensor& out, cudaStream_t stream) {
  if (x.ne[0] != kFp8SwiGluK || x.ne[1] != 1 || out.ne[0] != kFp8SwiGluRows / 2 || out.ne[1] != 1 ||
      weight.rows != kFp8SwiGluRows || weight.k != kFp8SwiGluK) {
    throw std::invalid_argument("fp8 linear_swiglu decode: invalid exact problem");
  }
  launch_fp8_linear_swiglu_instance(0, x, weight, out, nullptr, stream);
}

void fp8_linear_swiglu_small_t(const drelix::Tensor& x, const drelix::Weight& weight,
                               const drelix::Tensor& out, cudaStream_t stream) {
  const std::int32_t t = x.ne[1];
  if (t < 2 || t > 4) throw std::invalid_argument("fp8 linear_swiglu small-T: unsupported T");
  launch_fp8_linear_swiglu_instance(kFp8SwiGluSimt + t - 2, x, weight, out, nullptr, stream);
}

void fp8_linear_swiglu_a16(const drelix::Tensor& x, const drelix::Weight& weight, const drelix::Tensor& out,
                           cudaStream_t stream) {
  launch_fp8_linear_swiglu_instance(fp8_linear_swiglu_a16_instance(x.ne[1]), x, weight, out, nullptr, stream);
}

void fp8_linear_swiglu_a8(const drelix::Tensor& x, const drelix::Weight& weight, const drelix::Tensor& out,
                          drelix::DeviceArena* workspace, cudaStream_t stream) {
  if (workspace == nullptr) throw std::invalid_argument("fp8 A8 linear_swiglu requires caller workspace");
  const drelix::ArenaMark mark(workspace);
  const std::int32_t t = x.ne[1];
  const Fp8A8Workspace planes = allocate_fp8_a8_workspace(*workspace, t, weight.k);
  launch_fp8_linear_swiglu_instance(fp8_linear_swiglu_a8_instance(t), x, weight, out, &planes, stream);
}

}  // namespace ops::detail
