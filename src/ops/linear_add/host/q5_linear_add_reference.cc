// Host backend of the Q5 linear_add units: each unit's checks and token
// slices, every slice computed by the reference in the rounding of the
// unit's kernel family. The residual-add schedules add the residual before
// the one rounding; the tile-epilogue schedule (code 11) rounds the product
// to BF16 first, then adds the residual and rounds again.
#include "ops/linear_add/host/q5_linear_add_reference.h"

#include <cstdint>
#include <vector>

#include "core/cuda_check.h"
#include "core/numeric_codecs.h"
#include "ops/launcher/host/reference_launch.h"
#include "ops/linear/host/linear_band_reference.h"
#include "ops/linear_add/q5/q5_linear_add_instances.h"

namespace ops::detail {
namespace {

// Tokens [offset, offset + count): product rounded to BF16, then added to
// the residual and rounded again.
void enqueue_tile_epilogue_slice(const KernelLaunch& launch, const drelix::Weight& weight,
                                 const drelix::Tensor& x, const drelix::Tensor& residual_out,
                                 std::int64_t offset, std::int64_t count, cudaStream_t stream) {
  const std::int64_t rows = weight.rows;
  const std::int64_t stride = residual_out.nb[1] / 2;
  const auto* xs = reinterpret_cast<const std::uint16_t*>(x.data) + offset * x.ne[0];
  auto* out = reinterpret_cast<std::uint16_t*>(residual_out.data) + offset * stride;
  KernelLaunch reference_launch = launch;
  reference_launch.kernel = "q5_linear_add_tile_epilogue_reference";
  CUDA_CHECK(host::launch_reference(reference_launch, stream, [weight, xs, out, rows, stride, count]() {
    std::vector<float> sums(static_cast<std::size_t>(rows * count));
    reference::LinearProblem p;
    p.weight = &weight;
    p.x = xs;
    p.tokens = count;
    p.out_f32 = sums.data();
    p.out_token_stride = rows;
    p.arithmetic = reference::LinearArithmetic::Bf16Weight;
    reference::linear(p);
    for (std::int64_t t = 0; t < count; ++t) {
      for (std::int64_t r = 0; r < rows; ++r) {
        std::uint16_t& at = out[t * stride + r];
        const float product =
            drelix::bf16_to_float(drelix::float_to_bf16(sums[static_cast<std::size_t>(t * rows + r)]));
        at = drelix::float_to_bf16(drelix::bf16_to_float(at) + product);
      }
    }
  }));
}

}  // namespace

void launch_q5_linear_add_simt(int t, int k, const drelix::Tensor& x, const drelix::Weight& weight,
                               const drelix::Tensor& residual_out, cudaStream_t stream) {
  run_nibble_band_reference(q5_linear_add_simt_band(t, k), x, weight, residual_out, stream, true);
}

void launch_q5_linear_add_sliced_k(int code, const drelix::Tensor& x, const drelix::Weight& weight,
                                   const drelix::Tensor& residual_out, cudaStream_t stream) {
  run_nibble_band_reference(kQ5LinearAddBands[code], x, weight, residual_out, stream, true);
}

void q5_linear_add_tile_epilogue_reference(const drelix::Tensor& x, const drelix::Weight& weight,
                                           const drelix::Tensor& residual_out, cudaStream_t stream) {
  const NibbleBand& band = kQ5LinearAddBands[11];
  const Q5LinearOperands operands = nibble_band_operands(x, weight);
  check_nibble_band(band, operands);
  for_each_token_slice(operands.tokens, nibble_band_slice_unit(band),
                       [&](std::int64_t offset, std::int64_t count) {
                         enqueue_tile_epilogue_slice(plan_nibble_band_slice(band, operands, count).launch,
                                                     weight, x, residual_out, offset, count, stream);
                       });
}

void launch_q5_linear_add_mma(int code, const drelix::Tensor& x, const drelix::Weight& weight,
                              const drelix::Tensor& residual_out, cudaStream_t stream) {
  if (code == 11) return q5_linear_add_tile_epilogue_reference(x, weight, residual_out, stream);
  run_nibble_band_reference(kQ5LinearAddBands[code], x, weight, residual_out, stream, true);
}

}  // namespace ops::detail
