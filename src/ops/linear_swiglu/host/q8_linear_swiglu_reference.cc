/*
 * Computes SwiGLU on the host from a weight whose first half of rows is the gate and whose second
 * half is the up projection. One shared enqueue step cuts out both halves as row views, captures
 * them in a closure and sums each half in FP32 there, before a single BF16 finish. The two Q8
 * launchers feed that step: the banded one checks its operands and submits one launch per token
 * slice, the decode one submits x whole.
 */
#include <vector>

#include "core/cuda_check.h"
#include "ops/launcher/host/reference_launch.h"
#include "ops/linear/common/template_operands.h"
#include "ops/linear/q8/q8_band_plan.h"
#include "ops/linear/q8/q8_mma_plan.h"
#include "ops/linear/q8/q8_sliced_k_plan.h"
#include "ops/linear_swiglu/host/swiglu_reference.h"
#include "ops/linear_swiglu/q8/q8_linear_swiglu_units.h"
#include "ops/linear_swiglu/silu.h"

namespace ops::detail {
namespace {

// Rows [first, first + rows) of a Q8, Q4 or FP8 weight as a weight of
// their own.
drelix::Weight row_view(const drelix::Weight& w, std::int64_t first, std::int64_t rows) {
  // Codes and scales advance by different strides. With 5120 padded columns a Q8 row takes 5120
  // code bytes and 160 two-byte scales (320 bytes), a Q4 row 2560 code bytes and 80 scales (160
  // bytes). FP8 has one two-byte scale per row.
  drelix::Weight v = w;
  const auto padded = static_cast<std::uint64_t>(w.padded_shape[1]);
  const auto r = static_cast<std::uint64_t>(first);
  if (w.qtype == drelix::QType::FP8) {
    v.qdata += r * static_cast<std::uint64_t>(w.k);
    v.scales += r * 2;
  } else {
    const bool q8 = w.qtype == drelix::QType::Q8_G32_FP16;
    v.qdata += r * (q8 ? padded : padded / 2);
    v.scales += r * (padded / (q8 ? 32 : 64)) * 2;
  }
  // The three row counts must agree; fields not touched here still describe the whole weight.
  v.rows = v.shape[0] = v.padded_shape[0] = static_cast<std::int32_t>(rows);
  return v;
}

}  // namespace

void enqueue_swiglu_reference(const KernelLaunch& launch, const drelix::Weight& weight,
                              const drelix::Tensor& x, const drelix::Tensor& out, std::int64_t out_rows,
                              std::int64_t first, std::int64_t features,
                              reference::LinearArithmetic arithmetic, cudaStream_t stream,
                              const Fp8A8Workspace* a8) {
  const drelix::Weight gate = row_view(weight, first, features);
  const drelix::Weight up = row_view(weight, weight.rows / 2 + first, features);
  const auto* xs = reinterpret_cast<const std::uint16_t*>(x.data);
  auto* dst = reinterpret_cast<std::uint16_t*>(out.data) + first;
  const std::int64_t tokens = x.ne[1];
  KernelLaunch reference_launch = launch;
  reference_launch.kernel = a8 != nullptr ? "fp8_a8_linear_swiglu_reference" : "linear_swiglu_reference";
  const std::uint8_t* codes = a8 != nullptr ? a8->codes : nullptr;
  const float* token_scales = a8 != nullptr ? a8->scales : nullptr;
  CUDA_CHECK(host::launch_reference(reference_launch, stream, [=]() {
    std::vector<float> sums(static_cast<std::size_t>(2 * features * tokens));
    for (int half = 0; half < 2; ++half) {
      reference::LinearProblem p;
      // Points at the closure's own copies of the views, so the enqueued work does not depend on
      // this call's stack frame.
      p.weight = half == 0 ? &gate : &up;
      p.x = xs;
      p.tokens = tokens;
      // Gate sums fill the first features * tokens floats and up sums the rest. With 4 features
      // and 3 tokens, feature 1 of token 2 has its gate sum at 9 and its up sum at 21.
      p.out_f32 = sums.data() + half * features * tokens;
      p.out_token_stride = features;
      p.arithmetic = arithmetic;
      p.activation_codes = codes;
      p.activation_scales = token_scales;
      reference::linear(p);
    }
    for (std::int64_t t = 0; t < tokens; ++t) {
      for (std::int64_t f = 0; f < features; ++f) {
        dst[t * out_rows + f] = swiglu_bf16(sums[static_cast<std::size_t>(t * features + f)],
                                            sums[static_cast<std::size_t>((tokens + t) * features + f)]);
      }
    }
  }));
}

void launch_q8_linear_swiglu_instance(int index, const drelix::Tensor& x, const drelix::Weight& weight,
                                      const drelix::Tensor& out, cudaStream_t stream) {
  const Q8Band band = q8_linear_swiglu_band(index);
  const Q8LinearOperands operands = q8_band_operands(x, weight);
  // The check sees the whole operands, before the first slice is enqueued.
  if (band.kind == Q8BandKind::Mma) {
    check_q8_mma(band.mma, operands, true);
  } else {
    check_q8_sliced_k(band.sliced_k, operands, true);
  }
  const std::int64_t rows = q8_band_output_rows(band, out);
  for_each_token_slice(
      operands.tokens, q8_band_slice_unit(band), [&](std::int64_t first, std::int64_t count) {
        const drelix::Tensor xs =
            x.slice(1, static_cast<std::int32_t>(first), static_cast<std::int32_t>(count));
        // The band's row count is the token stride here: with 17408 rows, token 128 starts 4456448
        // bytes into out.
        const drelix::Tensor outs =
            drelix::Tensor(out.data + static_cast<std::uint64_t>(first * rows * 2), drelix::DType::BF16,
                           {static_cast<std::int32_t>(rows), static_cast<std::int32_t>(count)});
        enqueue_swiglu_reference(plan_q8_band_slice(band, operands, count), weight, xs, outs, rows, 0,
                                 weight.rows / 2, q8_band_arithmetic(band.kind), stream);
      });
}

void launch_q8_linear_swiglu_decode(const drelix::Tensor& x, const drelix::Weight& weight,
                                    const drelix::Tensor& out, cudaStream_t stream) {
  KernelLaunch launch;
  // Rounds up to one block per 16 outputs, so 17408 outputs give 1088. The closure does not read
  // the grid; it computes the full feature range regardless.
  launch.grid = {static_cast<std::uint32_t>((weight.rows / 2 + 15) / 16), 1, 1};
  launch.block = {512, 1, 1};
  enqueue_swiglu_reference(launch, weight, x, out, out.ne[0], 0, weight.rows / 2,
                           reference::LinearArithmetic::Fp32WeightChain, stream);
}

}  // namespace ops::detail
