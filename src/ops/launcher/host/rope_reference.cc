// Host backend of the rotary embedding: the reference, enqueued on the
// stream, with the same angles as the kernels (kernel/rope_math.h).
#include "ops/launcher/host/rope_reference.h"

#include <cstdint>

#include "core/cuda_check.h"
#include "core/numeric_codecs.h"
#include "ops/kernel/rope_math.h"
#include "ops/kernel/rope_tables.h"
#include "ops/launcher/host/reference_launch.h"
#include "ops/launcher/rope_plan.h"

namespace ops::host {

namespace {

// Rotates the query heads, and the key heads if there are any, in place by angles derived from
// each token's position. Sines and cosines are computed once per token and then applied to all of
// its heads. The frequency tables and the rotation of a single head are also callable on their
// own.
constexpr float kText[32] = {DRELIX_TEXT_ROPE_INV_FREQUENCY};
constexpr float kVision[18] = {DRELIX_VISION_ROPE_INV_FREQUENCY};

}  // namespace

// The arrays have static storage, so the tables stay usable after the return.
kernel::RopeTables host_rope_tables() { return kernel::RopeTables{kText, kVision}; }

void rope_rotate_head(std::uint16_t* head, std::int32_t half, const float* sin_values,
                      const float* cos_values) {
  for (std::int32_t i = 0; i < half; ++i) {
    float ra = 0.0f;
    float rb = 0.0f;
    // Both halves of the pair are converted to float before either is written back, which makes
    // the in-place update correct. With half = 4, element 1 pairs with element 5.
    kernel::rope_rotate(drelix::bf16_to_float(head[i]), drelix::bf16_to_float(head[i + half]), sin_values[i],
                        cos_values[i], &ra, &rb);
    head[i] = drelix::float_to_bf16(ra);
    head[i + half] = drelix::float_to_bf16(rb);
  }
}

}  // namespace ops::host

namespace ops::detail {

void run_rope(const RopePlan& plan, const drelix::Tensor& positions, const drelix::Tensor& q,
              const drelix::Tensor& k, cudaStream_t stream) {
  const RopeGeometry g = plan.geometry;
  const auto* pos = reinterpret_cast<const std::int32_t*>(positions.data);
  auto* qs = reinterpret_cast<std::uint16_t*>(q.data);
  // With no key heads the k tensor is not read at all: pointer and stride stay null and zero, and
  // the key loop below does not run.
  auto* ks = g.k_heads > 0 ? reinterpret_cast<std::uint16_t*>(k.data) : nullptr;
  // Tensor strides are in bytes, and halving them gives steps in 16-bit elements.
  const std::int64_t q_stride = q.nb[2] / 2;
  const std::int64_t k_stride = g.k_heads > 0 ? k.nb[2] / 2 : 0;
  CUDA_CHECK(host::launch_reference(plan.launch, stream, [g, pos, qs, ks, q_stride, k_stride] {
    const kernel::RopeTables tables = host::host_rope_tables();
    const std::int32_t half = g.angles.rotary_dim / 2;
    // Room for 128 pairs, so rotary_dim must not exceed 256.
    float sin_values[128];
    float cos_values[128];
    for (std::int64_t t = 0; t < g.tokens; ++t) {
      for (std::int32_t i = 0; i < half; ++i) {
        kernel::rope_sincos(g.angles, tables, pos, g.tokens, t, i, &sin_values[i], &cos_values[i]);
      }
      for (std::int32_t h = 0; h < g.q_heads; ++h) {
        // Heads lie head_dim elements apart, but only the first 2 * half elements of each are
        // rotated. Any further elements keep their values.
        host::rope_rotate_head(qs + t * q_stride + static_cast<std::int64_t>(h) * g.head_dim, half,
                               sin_values, cos_values);
      }
      for (std::int32_t h = 0; h < g.k_heads; ++h) {
        host::rope_rotate_head(ks + t * k_stride + static_cast<std::int64_t>(h) * g.head_dim, half,
                               sin_values, cos_values);
      }
    }
  }));
}

}  // namespace ops::detail
