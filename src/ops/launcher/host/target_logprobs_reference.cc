// Host backend of ops::target_logprobs: the reference, enqueued on the
// stream; sums run in row order in single precision, and every target id is
// bounds-checked against the valid rows.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "core/cuda_check.h"
#include "core/numeric_codecs.h"
#include "ops/launcher/host/reference_launch.h"
#include "ops/launcher/target_logprobs_plan.h"

namespace ops::detail {

void run_target_logprobs(const TargetLogprobsPlan& plan, const drelix::Tensor& logits,
                         const drelix::Tensor& target_ids, const drelix::Tensor& output,
                         cudaStream_t stream) {
  const auto* x = reinterpret_cast<const std::uint16_t*>(logits.data);
  const auto* ids = reinterpret_cast<const std::int32_t*>(target_ids.data);
  auto* out = reinterpret_cast<float*>(output.data);
  CUDA_CHECK(host::launch_reference(plan.launch, stream, [plan, x, ids, out] {
    for (std::int64_t c = 0; c < plan.columns; ++c) {
      const std::uint16_t* column = x + c * plan.physical_rows;
      host::check_device_index("target_logprobs", "target id", ids[c], plan.valid_rows);
      float m = -std::numeric_limits<float>::infinity();
      for (std::int64_t r = 0; r < plan.valid_rows; ++r) {
        m = std::fmax(m, drelix::bf16_to_float(column[r]));
      }
      float sum = 0.0f;
      for (std::int64_t r = 0; r < plan.valid_rows; ++r) {
        sum += std::exp(drelix::bf16_to_float(column[r]) - m);
      }
      out[c] = (drelix::bf16_to_float(column[ids[c]]) - m) - std::log(sum);
    }
  }));
}

}  // namespace ops::detail
