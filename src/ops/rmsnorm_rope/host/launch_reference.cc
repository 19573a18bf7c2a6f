// Host backend of ops::rmsnorm_rope: the reference, enqueued on the stream.
// Per head: s = sum of squares in element order (single precision),
// r = 1 / sqrt(s / 128 + 1e-6), elements (x r) w kept in single precision,
// then rotated with the DFlash angles and rounded to BF16 once.
#include <cmath>
#include <cstdint>

#include "core/cuda_check.h"
#include "core/numeric_codecs.h"
#include "ops/kernel/rope_math.h"
#include "ops/launcher/host/reference_launch.h"
#include "ops/launcher/host/rope_reference.h"
#include "ops/rmsnorm_rope/launch_plan.h"

namespace ops::detail {

namespace {

void normalise_rotate(std::uint16_t* head, const std::uint16_t* weight, const float* sin_values,
                      const float* cos_values) {
  float v[128];
  float s = 0.0f;
  for (int i = 0; i < 128; ++i) {
    v[i] = drelix::bf16_to_float(head[i]);
    s += v[i] * v[i];
  }
  const float r = 1.0f / std::sqrt(s / 128.0f + 0.000001f);
  for (int i = 0; i < 128; ++i) v[i] = (v[i] * r) * drelix::bf16_to_float(weight[i]);
  for (int i = 0; i < 64; ++i) {
    float ra = 0.0f;
    float rb = 0.0f;
    kernel::rope_rotate(v[i], v[i + 64], sin_values[i], cos_values[i], &ra, &rb);
    head[i] = drelix::float_to_bf16(ra);
    head[i + 64] = drelix::float_to_bf16(rb);
  }
}

}  // namespace

void run_rmsnorm_rope(const RmsNormRopePlan& plan, const drelix::Tensor& positions,
                      const drelix::Tensor& q_norm_weight, const drelix::Tensor& k_norm_weight,
                      const drelix::Tensor& q, const drelix::Tensor& k, cudaStream_t stream) {
  const auto* pos = reinterpret_cast<const std::int32_t*>(positions.data);
  const auto* qw = reinterpret_cast<const std::uint16_t*>(q_norm_weight.data);
  const auto* kw = reinterpret_cast<const std::uint16_t*>(k_norm_weight.data);
  auto* qs = reinterpret_cast<std::uint16_t*>(q.data);
  auto* ks = reinterpret_cast<std::uint16_t*>(k.data);
  const std::int64_t tokens = static_cast<std::int64_t>(plan.w) * plan.b;
  CUDA_CHECK(host::launch_reference(plan.launch, stream, [pos, qw, kw, qs, ks, tokens] {
    kernel::RopeAngleSpec spec;
    spec.positions_mode = kernel::kRopeText;
    spec.rotary_dim = 128;
    spec.theta = kernel::kDflashRopeTheta;
    spec.dflash = true;
    const kernel::RopeTables tables = host::host_rope_tables();
    float sin_values[64];
    float cos_values[64];
    for (std::int64_t t = 0; t < tokens; ++t) {
      for (int i = 0; i < 64; ++i) {
        kernel::rope_sincos(spec, tables, pos, tokens, t, i, &sin_values[i], &cos_values[i]);
      }
      for (int h = 0; h < 32; ++h) normalise_rotate(qs + (t * 32 + h) * 128, qw, sin_values, cos_values);
      for (int h = 0; h < 8; ++h) normalise_rotate(ks + (t * 8 + h) * 128, kw, sin_values, cos_values);
    }
  }));
}

}  // namespace ops::detail
