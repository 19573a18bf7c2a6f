// Host backend of ops::add_bias: the reference, enqueued on the stream.
#include <cstdint>

#include "core/cuda_check.h"
#include "core/numeric_codecs.h"
#include "ops/launcher/add_bias_plan.h"
#include "ops/launcher/host/reference_launch.h"

namespace ops::detail {

void run_add_bias(const AddBiasPlan& plan, const drelix::Tensor& bias, const drelix::Tensor& x,
                  cudaStream_t stream) {
  const auto* bs = reinterpret_cast<const std::uint16_t*>(bias.data);
  auto* xs = reinterpret_cast<std::uint16_t*>(x.data);
  const std::int64_t d = plan.d;
  const std::int64_t rows = plan.rows;
  // Captures addresses and sizes by value, so the enqueued work does not depend on this call's
  // locals; the tensors' storage must stay valid until it has run.
  CUDA_CHECK(host::launch_reference(plan.launch, stream, [bs, xs, d, rows] {
    for (std::int64_t r = 0; r < rows; ++r) {
      for (std::int64_t i = 0; i < d; ++i) {
        std::uint16_t& v = xs[r * d + i];
        // Adds in single precision and rounds to BF16 once. The same d bias values serve every
        // row: with d 4, element 9 is row 2 and takes bs[1].
        v = drelix::float_to_bf16(drelix::bf16_to_float(v) + drelix::bf16_to_float(bs[i]));
      }
    }
  }));
}

}  // namespace ops::detail
