// Host backend of ops::silu_mul: the reference, enqueued on the stream. It
// addresses gate and up through their full strides, so every route gives the
// same result; the split-row route is checked per token slice as launched.
#include <cmath>
#include <cstdint>

#include "core/cuda_check.h"
#include "core/numeric_codecs.h"
#include "ops/launcher/host/reference_launch.h"
#include "ops/launcher/silu_and_mul_plan.h"

namespace ops::detail {

namespace {

float load_bf16(std::uint64_t address) {
  return drelix::bf16_to_float(*reinterpret_cast<const std::uint16_t*>(address));
}

}  // namespace

void run_silu_mul(const SiluMulPlan& plan, const drelix::Tensor& gate, const drelix::Tensor& up,
                  const drelix::Tensor& out, cudaStream_t stream) {
  KernelLaunch launch = plan.launch;
  if (plan.route == SiluMulRoute::Dim0Split) {
    // Every slice's launch must be admissible, as the GPU checks each one.
    for (std::int32_t s = 0; s < plan.slices; ++s) {
      launch.grid.y = static_cast<std::uint32_t>(token_slice(out.ne[1], s).count);
      CUDA_CHECK(host::check_launch_limits(launch));
    }
  }
  CUDA_CHECK(host::launch_reference(plan.launch, stream, [gate, up, out] {
    auto* os = reinterpret_cast<std::uint16_t*>(out.data);
    std::int64_t i = 0;
    for (std::int64_t i3 = 0; i3 < out.ne[3]; ++i3) {
      for (std::int64_t i2 = 0; i2 < out.ne[2]; ++i2) {
        for (std::int64_t i1 = 0; i1 < out.ne[1]; ++i1) {
          for (std::int64_t i0 = 0; i0 < out.ne[0]; ++i0, ++i) {
            const float g =
                load_bf16(gate.data + i0 * gate.nb[0] + i1 * gate.nb[1] + i2 * gate.nb[2] + i3 * gate.nb[3]);
            const float u =
                load_bf16(up.data + i0 * up.nb[0] + i1 * up.nb[1] + i2 * up.nb[2] + i3 * up.nb[3]);
            os[i] = drelix::float_to_bf16(g / (1.0f + std::exp(-g)) * u);
          }
        }
      }
    }
  }));
}

}  // namespace ops::detail
