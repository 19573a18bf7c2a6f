// Host backend of the FP8 A8 and NVFP4 A4 activation quantisers: the same
// per-token and per-block rules as the kernels (shared headers), enqueued on
// the stream.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/cuda_check.h"
#include "core/numeric_codecs.h"
#include "ops/launcher/host/reference_launch.h"
#include "ops/linear/fp8/fp8_a8.h"
#include "ops/linear/fp8/fp8_a8_scale.h"
#include "ops/linear/nvfp4/nvfp4_a4.h"
#include "ops/linear/nvfp4/nvfp4_a4_block.h"

namespace ops::detail {

void run_fp8_a8_quantize(const Fp8A8QuantizePlan& plan, const drelix::Tensor& x,
                         const Fp8A8Workspace& workspace, cudaStream_t stream) {
  const auto* xs = reinterpret_cast<const std::uint16_t*>(x.data);
  const Fp8A8Workspace ws = workspace;
  const std::int64_t k = plan.k, tokens = plan.tokens;
  CUDA_CHECK(host::launch_reference(plan.launch, stream, [xs, ws, k, tokens] {
    for (std::int64_t t = 0; t < tokens; ++t) {
      const std::uint16_t* v = xs + t * k;
      float a = 0.0f;
      for (std::int64_t e = 0; e < k; ++e) {
        const float m = std::fabs(drelix::bf16_to_float(v[e]));
        if (m > a) a = m;
      }
      const Fp8TokenScale s = fp8_a8_token_scale(a);
      std::uint8_t* codes = ws.codes + t * k;
      for (std::int64_t e = 0; e < k; ++e)
        codes[e] = drelix::float_to_e4m3(drelix::bf16_to_float(v[e]) * s.reciprocal);
      ws.scales[t] = s.scale;
    }
  }));
}

void run_nvfp4_a4_quantize(const Nvfp4A4QuantizePlan& plan, const drelix::Tensor& x,
                           const Nvfp4A4Workspace& workspace, cudaStream_t stream) {
  const auto* xs = reinterpret_cast<const std::uint16_t*>(x.data);
  const Nvfp4A4Workspace ws = workspace;
  const Nvfp4A4QuantizePlan p = plan;
  CUDA_CHECK(host::launch_reference(p.launch, stream, [xs, ws, p] {
    const auto blocks = static_cast<std::uint64_t>(p.k / 16);
    for (std::int64_t t = 0; t < p.padded_tokens; ++t) {
      for (std::uint64_t b = 0; b < blocks; ++b) {
        const std::uint64_t at =
            nvfp4_activation_scale_offset(static_cast<std::uint64_t>(t), b, blocks, p.layout);
        if (t >= p.tokens) {
          ws.scales[at] = 0;  // padding of a tiled plane
          continue;
        }
        float v[16];
        const std::uint16_t* in =
            xs + static_cast<std::uint64_t>(t) * static_cast<std::uint64_t>(p.k) + 16 * b;
        for (int j = 0; j < 16; ++j) v[j] = drelix::bf16_to_float(in[j]);
        std::uint8_t codes[8];
        ws.scales[at] = nvfp4_a4_quantize_block(v, p.activation_divisor, codes);
        std::memcpy(ws.codes + static_cast<std::uint64_t>(t) * static_cast<std::uint64_t>(p.k / 2) + 8 * b,
                    codes, 8);
      }
    }
  }));
}

}  // namespace ops::detail
