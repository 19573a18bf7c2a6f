// Host backend of the gdn_norm_gating_proj launches whose kernel units are not
// built: the result definition with the plan's rounding points, one thread
// per call, enqueued on the stream like a kernel.
#include "ops/gdn_gating_proj/gdn_gating_unit_pending.h"

#include <cmath>
#include <vector>

#include "core/cuda_check.h"
#include "core/numeric_codecs.h"
#include "ops/launcher/host/reference_launch.h"

namespace ops::detail {
namespace {

const std::uint16_t* bf16(const drelix::Tensor& t) { return reinterpret_cast<const std::uint16_t*>(t.data); }
const float* f32(const drelix::Tensor& t) { return reinterpret_cast<const float*>(t.data); }

// The input mode selects where values round: Fp32Scaled keeps the scaled row in FP32, Bf16Scaled
// rounds it to BF16 first, and NormedH reads h as stored. Sums accumulate in ascending element
// order, which fixes their FP32 result.
void run(const GdnGatingOperands& o, GdnGatingInput input) {
  const std::int64_t k = o.x.ne[0], tokens = o.x.ne[1], heads = o.a_weight.rows;
  const auto* aw = reinterpret_cast<const std::uint16_t*>(o.a_weight.qdata);
  const auto* bw = reinterpret_cast<const std::uint16_t*>(o.b_weight.qdata);
  auto* h = reinterpret_cast<std::uint16_t*>(o.h.data);
  auto* g = reinterpret_cast<float*>(o.g.data);
  auto* beta = reinterpret_cast<float*>(o.beta.data);
  std::vector<float> u(static_cast<std::size_t>(k));
  for (std::int64_t t = 0; t < tokens; ++t) {
    const std::uint16_t* xt = bf16(o.x) + t * k;
    float squares = 0.0f;
    for (std::int64_t e = 0; e < k; ++e) {
      const float v = drelix::bf16_to_float(xt[e]);
      squares = std::fma(v, v, squares);
    }
    const float inv = 1.0f / std::sqrt(squares / static_cast<float>(k) + o.eps);
    for (std::int64_t e = 0; e < k; ++e) {
      const float x = drelix::bf16_to_float(xt[e]);
      const float scale = 1.0f + drelix::bf16_to_float(bf16(o.norm_weight)[e]);
      if (input != GdnGatingInput::NormedH) h[t * k + e] = drelix::float_to_bf16((x * inv) * scale);
      // u holds the row before the RMS factor in the scaled modes, so each head multiplies its
      // sums by inv afterwards.
      u[static_cast<std::size_t>(e)] = input == GdnGatingInput::Fp32Scaled ? scale * x
                                       : input == GdnGatingInput::Bf16Scaled
                                           ? drelix::bf16_to_float(drelix::float_to_bf16(scale * x))
                                           : drelix::bf16_to_float(h[t * k + e]);
    }
    for (std::int64_t j = 0; j < heads; ++j) {
      float a = 0.0f, b = 0.0f;
      for (std::int64_t e = 0; e < k; ++e) {
        a = std::fma(drelix::bf16_to_float(aw[j * k + e]), u[static_cast<std::size_t>(e)], a);
        b = std::fma(drelix::bf16_to_float(bw[j * k + e]), u[static_cast<std::size_t>(e)], b);
      }
      const float bias = f32(o.dt_bias)[j];
      float v = 0.0f;
      if (input == GdnGatingInput::Fp32Scaled) {
        v = std::fma(a, inv, bias);
        b *= inv;
      } else if (input == GdnGatingInput::Bf16Scaled) {
        v = a * inv + bias;
        b *= inv;
      } else {
        // No inv here, because the h values behind this sum were normalised before they were
        // stored.
        v = a + bias;
      }
      // Above 20 the exact softplus exceeds v by less than about 2e-9, far below FP32 spacing
      // there, so v itself is returned. This also keeps exp(v) from overflowing to infinity near v
      // = 89.
      const float softplus = v > 20.0f ? v : std::log1p(std::exp(v));
      // Never positive for finite inputs: A_log = 0 and v = 0 give -1 * ln 2, about -0.693.
      g[t * heads + j] = -std::exp(f32(o.A_log)[j]) * softplus;
      // Logistic of b: 0 gives 0.5. For a very negative b the exponential becomes infinite and the
      // quotient settles at 0.
      beta[t * heads + j] = 1.0f / (1.0f + std::exp(-b));
    }
  }
}

}  // namespace

// Empty on this backend: run computes each mode itself, so there is no kernel unit to demand.
void require_gdn_gating_units() {}

void launch_gdn_gating_unit_pending(const GdnGatingOperands& operands, GdnGatingInput input,
                                    cudaStream_t stream) {
  KernelLaunch launch;
  launch.kernel = "gdn_gating_reference";
  // One block per token in the launch record; run reads its sizes from the operands, not from this
  // grid.
  launch.grid = LaunchDim{static_cast<std::uint32_t>(operands.x.ne[1]), 1, 1};
  launch.block = LaunchDim{256, 1, 1};
  CUDA_CHECK(host::launch_reference(launch, stream, [operands, input] { run(operands, input); }));
}

}  // namespace ops::detail
