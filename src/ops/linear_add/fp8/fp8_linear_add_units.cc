#include "ops/linear_add/fp8/fp8_linear_add_units.h"

#include <stdexcept>

#include "ops/linear/low_precision_weights.h"
#include "ops/linear_add/fp8/fp8_linear_add_instances.h"

namespace ops::detail {
namespace {

// The other FP8 problems of the model (K 5120) get their own message.
void check_problem(const drelix::Weight& weight, const char* other_problem) {
  const int n = weight.rows, k = weight.k;
  if (k == 5120 && (n == 14336 || n == 16384 || n == 34816 || n == 248320)) {
    throw std::invalid_argument(other_problem);
  }
  if (n != 5120 || (k != 6144 && k != 17408)) throw std::invalid_argument("unsupported FP8 problem");
}

}  // namespace

void fp8_linear_add_decode(const drelix::Tensor& x, const drelix::Weight& weight,
                           const drelix::Tensor& residual_out, cudaStream_t stream) {
  check_problem(weight, "fp8 linear_add: unsupported problem");
  launch_fp8_linear_add_instance(0, x, weight, residual_out, nullptr, stream);
}

void fp8_linear_add_small_t(const drelix::Tensor& x, const drelix::Weight& weight,
                            const drelix::Tensor& residual_out, cudaStream_t stream) {
  const std::int32_t t = x.ne[1];
  if (t < 2 || t > 4) throw std::invalid_argument("fp8 linear_add small-T: unsupported T");
  check_problem(weight, "fp8 linear_add small-T: unsupported problem");
  launch_fp8_linear_add_instance(kFp8AddSimt + t - 2, x, weight, residual_out, nullptr, stream);
}

void fp8_linear_add_a16(const drelix::Tensor& x, const drelix::Weight& weight,
                        const drelix::Tensor& residual_out, cudaStream_t stream) {
  const int index = kFp8AddA16Bands + fp8_linear_add_a16_band(x.ne[1]);
  launch_fp8_linear_add_instance(index, x, weight, residual_out, nullptr, stream);
}

void fp8_linear_add_a8(const drelix::Tensor& x, const drelix::Weight& weight,
                       const drelix::Tensor& residual_out, drelix::DeviceArena* workspace,
                       cudaStream_t stream) {
  if (workspace == nullptr) throw std::invalid_argument("fp8 A8 linear_add requires caller workspace");
  const drelix::ArenaMark mark(workspace);
  if (weight.k < 1 || weight.k % 32 != 0) throw std::invalid_argument("fp8 A8 workspace: invalid K");
  const std::int32_t t = x.ne[1];
  Fp8A8Workspace planes;
  planes.codes = reinterpret_cast<std::uint8_t*>(
      workspace->allocate(fp8_a8_plane_bytes(t, static_cast<std::uint64_t>(weight.k)), 256).address);
  planes.scales = reinterpret_cast<float*>(workspace->allocate(fp8_a8_plane_bytes(t, 4), 256).address);
  check_problem(weight, "fp8 linear_add: unsupported problem");
  launch_fp8_linear_add_instance(kFp8AddA8Bands + fp8_linear_add_a8_band(t), x, weight, residual_out, &planes,
                                 stream);
}

}  // namespace ops::detail
