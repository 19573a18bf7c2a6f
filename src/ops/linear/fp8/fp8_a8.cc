#include "ops/linear/fp8/fp8_a8.h"

#include <stdexcept>

#include "core/shape_admission.h"

namespace ops::detail {

Fp8A8QuantizePlan plan_fp8_a8_quantize(std::int64_t k, std::int64_t tokens) {
  Fp8A8QuantizePlan plan;
  plan.k = k;
  plan.tokens = tokens;
  plan.launch.kernel = "fp8_a8_quantize_kernel";
  plan.launch.grid = LaunchDim{static_cast<std::uint32_t>(tokens), 1, 1};
  plan.launch.block = LaunchDim{256, 1, 1};
  return plan;
}

void fp8_a8_quantize(const drelix::Tensor& x, const drelix::Weight& weight, const Fp8A8Workspace& workspace,
                     cudaStream_t stream) {
  if (workspace.codes == nullptr || workspace.scales == nullptr) {
    throw std::invalid_argument("fp8 A8 requires caller workspace");
  }
  const std::int64_t k = weight.k;
  const bool compiled = k == 5120 || k == 6144 || k == 17408;
  // The kernel keeps K / 512 value pairs per thread; other K need a
  // structurally admitting backend.
  if (!drelix::admits_kernel_shape(compiled) || k < 1)
    throw std::invalid_argument("fp8 A8 quantize: unsupported K");
  run_fp8_a8_quantize(plan_fp8_a8_quantize(k, x.ne[1]), x, workspace, stream);
}

}  // namespace ops::detail
