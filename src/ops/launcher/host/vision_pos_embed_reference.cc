// Host backend of ops::vision_pos_embed_add: the reference, enqueued on the
// stream. Taps outside the grid are skipped, as on the device.
#include <cmath>
#include <cstdint>

#include "core/cuda_check.h"
#include "core/numeric_codecs.h"
#include "ops/launcher/host/reference_launch.h"
#include "ops/launcher/vision_pos_embed_plan.h"

namespace ops::detail {

void run_vision_pos_embed_add(const VisionPosEmbedPlan& plan, const drelix::Tensor& table,
                              const drelix::Tensor& indices, const drelix::Tensor& weights,
                              const drelix::Tensor& x, cudaStream_t stream) {
  const auto* ts = reinterpret_cast<const std::uint16_t*>(table.data);
  const auto* is = reinterpret_cast<const std::int32_t*>(indices.data);
  const auto* ws = reinterpret_cast<const float*>(weights.data);
  auto* xs = reinterpret_cast<std::uint16_t*>(x.data);
  // The plan is copied into the closure because the loop reads it when the stream runs it, when
  // the caller's plan may be gone.
  CUDA_CHECK(host::launch_reference(plan.launch, stream, [plan, ts, is, ws, xs] {
    for (std::int64_t p = 0; p < plan.patches; ++p) {
      for (std::int64_t c = 0; c < plan.d; ++c) {
        float acc = 0.0f;
        for (int k = 0; k < 4; ++k) {
          // Patch p owns entries 4p to 4p + 3 in both indices and weights; patch 2 reads 8 to 11.
          const std::int64_t i = is[4 * p + k];
          // Tested before the table read; a skipped tap's weight is dropped and the others are not
          // rescaled.
          if (i < 0 || i >= plan.rows) continue;
          acc = std::fma(drelix::bf16_to_float(ts[i * plan.d + c]), ws[4 * p + k], acc);
        }
        std::uint16_t& v = xs[p * plan.d + c];
        // The sum stays in single precision until this one rounding; with all four taps skipped,
        // acc is 0.
        v = drelix::float_to_bf16(drelix::bf16_to_float(v) + acc);
      }
    }
  }));
}

}  // namespace ops::detail
