// Host backend of the dynamic grouped convolution: the partial projection,
// the per-group reduce/finish of the prepare, the Q8 sliced-K output
// projection and the add's finish as reference C++, enqueued on the stream
// under their planned launches. FP32 arithmetic with the kernels' rounding
// points (FMA where the kernels fuse, one BF16 rounding per output).
#include <cmath>
#include <functional>

#include "core/cuda_check.h"
#include "core/numeric_codecs.h"
#include "ops/dynamic_grouped_conv/dynamic_grouped_conv_run.h"
#include "ops/launcher/host/reference_launch.h"
#include "ops/linear/reference/reference_linear.h"
#include "ops/linear/reference/row_parallel.h"

namespace ops::detail {
namespace {

using drelix::bf16_to_float;
using drelix::float_to_bf16;

float at(const drelix::Tensor& t, std::int64_t i) {
  return bf16_to_float(reinterpret_cast<const std::uint16_t*>(t.data)[i]);
}
void put(const drelix::Tensor& t, std::int64_t i, float v) {
  reinterpret_cast<std::uint16_t*>(t.data)[i] = float_to_bf16(v);
}

// The first convolution and the kept deltas of group g of lane b; p(q, w)
// gives the delta block q of token w.
void prepare_group(const DgcPrepareCall& c, std::int32_t g, std::int32_t b,
                   const std::function<float(int, std::int32_t)>& p) {
  const std::int32_t channels = c.channels, groups = channels / 16;
  float n[16][16];
  for (std::int32_t w = 0; w < c.w; ++w) {
    for (int i = 0; i < 16; ++i)
      n[w][i] = at(c.prepared, (static_cast<std::int64_t>(b) * c.w + w) * channels + g * 16 + i);
  }
  for (std::int32_t w = 0; w < c.w; ++w) {
    const std::int64_t token = static_cast<std::int64_t>(b) * c.w + w;
    const float p0 = p(0, w), p1 = p(1, w);
    for (int tap = 0; tap < 2; ++tap)
      put(c.finish_delta, g + groups * tap + 2 * groups * token, p(2 + tap, w));
    for (int i = 0; i < 16; ++i) {
      const std::int32_t ch = g * 16 + i;
      float out = (at(c.base_kernel, ch) + p0) * n[w][i];
      if (w > 0) out = std::fma(at(c.base_kernel, ch + channels) + p1, n[w - 1][i], out);
      put(c.prepared, token * channels + ch, out);
    }
  }
}

void partial_projection(const DgcPrepareCall& c, const drelix::Weight& weight, std::int32_t splits,
                        const drelix::Tensor& partial) {
  const std::int32_t channels = c.channels, rows = channels / 4;
  // The K slices of the kernel's splits; the last takes any remainder.
  const std::int32_t t = c.w * c.b, slice = channels / splits;
  const auto* wrow = reinterpret_cast<const std::uint16_t*>(weight.qdata);
  auto* out = reinterpret_cast<float*>(partial.data);
  reference::parallel_items(rows, 1.0 * rows * t * channels, [&](int, std::int64_t j) {
    for (std::int32_t n = 0; n < t; ++n) {
      for (std::int32_t s = 0; s < splits; ++s) {
        float acc = 0.0f;
        const std::int32_t end = s + 1 == splits ? channels : (s + 1) * slice;
        for (std::int32_t k = s * slice; k < end; ++k)
          acc = std::fma(bf16_to_float(wrow[j * channels + k]),
                         at(c.prepared, static_cast<std::int64_t>(n) * channels + k), acc);
        out[(static_cast<std::int64_t>(s) * t + n) * rows + j] = acc;
      }
    }
  });
}

}  // namespace

void require_dgc_prepare_units(bool) {}
void require_dgc_add_units(bool) {}

void run_dgc_prepare_bf16(const DgcPrepareCall& call, const drelix::Weight& kernel_projection,
                          const DgcPartialTile& tile, const drelix::Tensor& partial, cudaStream_t stream) {
  const std::int32_t splits = tile.splits;
  CUDA_CHECK(host::launch_reference(tile.launch, stream, [call, kernel_projection, splits, partial] {
    partial_projection(call, kernel_projection, splits, partial);
  }));
  CUDA_CHECK(host::launch_reference(
      plan_dgc_prepare_finish(call.w, call.b, false, call.channels / 16), stream, [call, splits, partial] {
        const auto* sums = reinterpret_cast<const float*>(partial.data);
        const std::int64_t t = static_cast<std::int64_t>(call.w) * call.b;
        const std::int32_t groups = call.channels / 16, rows = call.channels / 4;
        for (std::int32_t b = 0; b < call.b; ++b) {
          for (std::int32_t g = 0; g < groups; ++g) {
            prepare_group(call, g, b, [&](int q, std::int32_t w) {
              float s = 0.0f;
              for (std::int32_t i = 0; i < splits; ++i)
                s += sums[(i * t + static_cast<std::int64_t>(b) * call.w + w) * rows + q * groups + g];
              return s;
            });
          }
        }
      }));
}

void run_dgc_prepare_nvfp4_finish(const DgcPrepareCall& call, const drelix::Tensor& projection,
                                  cudaStream_t stream) {
  CUDA_CHECK(host::launch_reference(
      plan_dgc_prepare_finish(call.w, call.b, true, call.channels / 16), stream, [call, projection] {
        const std::int32_t groups = call.channels / 16, rows = call.channels / 4;
        for (std::int32_t b = 0; b < call.b; ++b) {
          for (std::int32_t g = 0; g < groups; ++g) {
            prepare_group(call, g, b, [&](int q, std::int32_t w) {
              return at(projection, (static_cast<std::int64_t>(b) * call.w + w) * rows + q * groups + g);
            });
          }
        }
      }));
}

void run_dgc_q8_projection(const drelix::Tensor& x, const drelix::Weight& weight, const DgcQ8Band& band,
                           const drelix::Tensor& y, cudaStream_t stream) {
  CUDA_CHECK(host::launch_reference(band.launch, stream, [x, weight, y] {
    reference::LinearProblem p;
    p.weight = &weight;
    p.x = reinterpret_cast<const std::uint16_t*>(x.data);
    p.tokens = x.ne[1];
    p.out = reinterpret_cast<std::uint16_t*>(y.data);
    p.out_token_stride = y.ne[0];
    p.arithmetic = reference::LinearArithmetic::IntegerGroupFold;
    reference::linear(p);
  }));
}

void run_dgc_add_finish(const drelix::Tensor& y, const drelix::Tensor& base_kernel,
                        const drelix::Tensor& finish_delta, const drelix::Tensor& residual, std::int32_t w,
                        cudaStream_t stream) {
  const std::int32_t t = y.ne[1], channels = y.ne[0], groups = channels / 16;
  CUDA_CHECK(host::launch_reference(plan_dgc_add_finish(t, channels), stream, [=] {
    for (std::int32_t n = 0; n < t; ++n) {
      const std::int32_t pos = n % w;
      for (std::int32_t ch = 0; ch < channels; ++ch) {
        const std::int64_t i = static_cast<std::int64_t>(n) * channels + ch;
        const std::int32_t g = ch / 16;
        float acc = std::fma(at(base_kernel, ch + 2 * channels) + at(finish_delta, g + 2 * groups * n),
                             at(y, i), at(residual, i));
        if (pos > 0)
          acc = std::fma(at(base_kernel, ch + 3 * channels) + at(finish_delta, g + groups + 2 * groups * n),
                         at(y, i - channels), acc);
        put(residual, i, acc);
      }
    }
  }));
}

}  // namespace ops::detail
