// Host backend of the RMS norms: the reference, enqueued on the stream. The
// sum of squares runs in row order in single precision; kernels reduce in
// another order, so results may differ from them in the last bits.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "core/cuda_check.h"
#include "core/numeric_codecs.h"
#include "ops/launcher/host/reference_launch.h"
#include "ops/launcher/rmsnorm_plan.h"

namespace ops::detail {
namespace {

// Sums of squares of `Rows` rows side by side: each row keeps its own sum in
// row order; the rows' chains interleave.
template <int Rows>
void sums_of_squares(const std::uint16_t* x, std::int64_t d, float* sums) {
  float s[Rows] = {};
  for (std::int64_t i = 0; i < d; ++i) {
    for (int r = 0; r < Rows; ++r) {
      const float v = drelix::bf16_to_float(x[r * d + i]);
      s[r] += v * v;
    }
  }
  for (int r = 0; r < Rows; ++r) sums[r] = s[r];
}

template <RmsEpilogue kEpilogue>
void normalize_row(const std::uint16_t* xr, const std::uint16_t* ws, const std::uint16_t* zr, float r,
                   std::int64_t d, std::uint16_t* out) {
  for (std::int64_t i = 0; i < d; ++i) {
    const float normed = r * drelix::bf16_to_float(xr[i]);
    const float w = drelix::bf16_to_float(ws[i]);
    float value = 0.0f;
    if constexpr (kEpilogue == RmsEpilogue::UnitOffsetWeight) {
      value = normed * (1.0f + w);
    } else if constexpr (kEpilogue == RmsEpilogue::Weight) {
      value = normed * w;
    } else {
      const float g = drelix::bf16_to_float(zr[i]);
      value = (normed * w) * (g / (1.0f + std::exp(-g)));
    }
    out[i] = drelix::float_to_bf16(value);
  }
}

}  // namespace

void run_rmsnorm(const RmsNormPlan& plan, const drelix::Tensor& x, const drelix::Tensor& weight,
                 const drelix::Tensor& z, const drelix::Tensor& out, cudaStream_t stream) {
  const auto* xs = reinterpret_cast<const std::uint16_t*>(x.data);
  const auto* ws = reinterpret_cast<const std::uint16_t*>(weight.data);
  const auto* zs = reinterpret_cast<const std::uint16_t*>(z.data);
  auto* os = reinterpret_cast<std::uint16_t*>(out.data);
  CUDA_CHECK(host::launch_reference(plan.launch, stream, [plan, xs, ws, zs, os] {
    const std::int64_t d = plan.d;
    constexpr int kBlock = 8;
    float sums[kBlock];
    for (std::int64_t row0 = 0; row0 < plan.rows; row0 += kBlock) {
      const std::int64_t rows = std::min<std::int64_t>(kBlock, plan.rows - row0);
      if (rows == kBlock) {
        sums_of_squares<kBlock>(xs + row0 * d, d, sums);
      } else {
        for (std::int64_t r = 0; r < rows; ++r) sums_of_squares<1>(xs + (row0 + r) * d, d, sums + r);
      }
      for (std::int64_t r = 0; r < rows; ++r) {
        const std::int64_t row = row0 + r;
        const float inv = 1.0f / std::sqrt(plan.eps + sums[r] / static_cast<float>(d));
        const std::uint16_t* xr = xs + row * d;
        std::uint16_t* o = os + row * d;
        switch (plan.epilogue) {
          case RmsEpilogue::UnitOffsetWeight:
            normalize_row<RmsEpilogue::UnitOffsetWeight>(xr, ws, nullptr, inv, d, o);
            break;
          case RmsEpilogue::Weight:
            normalize_row<RmsEpilogue::Weight>(xr, ws, nullptr, inv, d, o);
            break;
          case RmsEpilogue::WeightSiluGate:
            normalize_row<RmsEpilogue::WeightSiluGate>(xr, ws, zs + row * d, inv, d, o);
            break;
        }
      }
    }
  }));
}

}  // namespace ops::detail
