#include "ops/linear/host/linear_band_reference.h"

#include <functional>

#include "core/cuda_check.h"
#include "ops/launcher/host/reference_launch.h"
#include "ops/linear/bf16/bf16_template_plan.h"
#include "ops/linear/fp8/fp8_template_plan.h"

namespace ops::detail {

void enqueue_linear_slice_reference(const KernelLaunch& launch, const drelix::Weight& weight,
                                    const drelix::Tensor& x, const drelix::Tensor& out,
                                    std::int64_t output_rows, std::int64_t offset, std::int64_t count,
                                    reference::LinearArithmetic arithmetic, cudaStream_t stream,
                                    bool add_residual, const Fp8A8Workspace* a8,
                                    reference::WarpLaneOrder lanes) {
  reference::LinearProblem p;
  p.lanes = lanes;
  p.x = reinterpret_cast<const std::uint16_t*>(x.data) + offset * x.ne[0];
  if (a8 != nullptr) {
    p.activation_codes = a8->codes + offset * x.ne[0];
    p.activation_scales = a8->scales + offset;
  }
  p.tokens = count;
  p.out = reinterpret_cast<std::uint16_t*>(out.data) + offset * output_rows;
  p.out_token_stride = output_rows;
  p.arithmetic = arithmetic;
  if (add_residual) {
    p.residual = p.out;
    p.residual_token_stride = output_rows;
  }
  KernelLaunch reference_launch = launch;
  reference_launch.kernel = a8 != nullptr ? "fp8_a8_linear_reference" : "linear_reference";
  CUDA_CHECK(host::launch_reference(reference_launch, stream, [weight, p]() mutable {
    p.weight = &weight;
    reference::linear(p);
  }));
}

void run_q8_band_reference(const Q8Band& band, const drelix::Tensor& x, const drelix::Weight& weight,
                           const drelix::Tensor& out, cudaStream_t stream, bool add_residual) {
  const Q8LinearOperands operands = q8_band_operands(x, weight);
  check_q8_band(band, operands);
  const std::int64_t output_rows = q8_band_output_rows(band, out);
  const reference::LinearArithmetic arithmetic = q8_band_arithmetic(band.kind);
  for_each_token_slice(
      operands.tokens, q8_band_slice_unit(band), [&](std::int64_t offset, std::int64_t count) {
        enqueue_linear_slice_reference(plan_q8_band_slice(band, operands, count), weight, x, out, output_rows,
                                       offset, count, arithmetic, stream, add_residual);
      });
}

void run_nibble_band_reference(const NibbleBand& pair, const drelix::Tensor& x, const drelix::Weight& weight,
                               const drelix::Tensor& out, cudaStream_t stream, bool add_residual) {
  const Q5LinearOperands operands = nibble_band_operands(x, weight);
  const NibbleBand band = nibble_band_for(pair, operands.tokens);
  check_nibble_band(band, operands);
  const reference::LinearArithmetic arithmetic = nibble_band_arithmetic(band);
  for_each_token_slice(
      operands.tokens, nibble_band_slice_unit(band), [&](std::int64_t offset, std::int64_t count) {
        enqueue_linear_slice_reference(plan_nibble_band_slice(band, operands, count).launch, weight, x, out,
                                       out.ne[0], offset, count, arithmetic, stream, add_residual, nullptr,
                                       nibble_band_lanes(band));
      });
}

void for_each_fp8_band_slice(
    const Fp8Band& band, const drelix::Tensor& x, const drelix::Weight& weight,
    const Fp8A8Workspace* workspace, cudaStream_t stream,
    const std::function<void(const KernelLaunch&, std::int64_t, std::int64_t)>& slice) {
  const Fp8LaunchShape& s = band.shape;
  const std::int64_t rows = weight.rows;
  if (s.kind == Fp8Kind::A8Mma) {
    const Fp8A8Operands operands = fp8_a8_band_operands(x, weight, workspace, stream);
    check_fp8_a8_mma(s, operands);
    for_each_token_slice(operands.tokens, s.token_tile, [&](std::int64_t offset, std::int64_t count) {
      slice(plan_fp8_a8_mma_slice(s, rows, count).launch, offset, count);
    });
    return;
  }
  const Fp8A16Operands operands = fp8_a16_band_operands(x, weight);
  switch (s.kind) {
    case Fp8Kind::Gemv:
      check_fp8_gemv(s, operands);
      slice(plan_fp8_gemv(s, operands), 0, operands.tokens);
      return;
    case Fp8Kind::Simt:
      check_fp8_simt(s, operands);
      slice(plan_fp8_simt(s, operands), 0, operands.tokens);
      return;
    case Fp8Kind::SlicedK:
      check_fp8_sliced_k(s, operands);
      for_each_token_slice(operands.tokens, s.token_tile, [&](std::int64_t offset, std::int64_t count) {
        slice(plan_fp8_sliced_k_slice(s, operands, count), offset, count);
      });
      return;
    default:
      check_fp8_a16_mma(s, operands);
      for_each_token_slice(operands.tokens, s.token_tile, [&](std::int64_t offset, std::int64_t count) {
        slice(plan_fp8_a16_mma_slice(s, rows, count).launch, offset, count);
      });
  }
}

void run_fp8_band_reference(const Fp8Band& band, const drelix::Tensor& x, const drelix::Weight& weight,
                            const drelix::Tensor& out, const Fp8A8Workspace* workspace, cudaStream_t stream,
                            bool add_residual) {
  const reference::LinearArithmetic arithmetic = fp8_band_arithmetic(band.shape.kind);
  const Fp8A8Workspace* a8 = band.shape.kind == Fp8Kind::A8Mma ? workspace : nullptr;
  for_each_fp8_band_slice(band, x, weight, workspace, stream,
                          [&](const KernelLaunch& launch, std::int64_t offset, std::int64_t count) {
                            enqueue_linear_slice_reference(launch, weight, x, out, out.ne[0], offset, count,
                                                           arithmetic, stream, add_residual, a8);
                          });
}

void run_bf16_band_reference(const Bf16Band& band, const drelix::Tensor& x, const drelix::Weight& weight,
                             const drelix::Tensor& out, cudaStream_t stream, bool add_residual) {
  const std::int64_t rows = weight.rows;
  check_bf16_template(band.shape, rows, weight.k, x.ne[1], x.data, weight.qdata);
  const reference::LinearArithmetic arithmetic = bf16_band_arithmetic(band.shape.kind);
  for_each_token_slice(x.ne[1], bf16_slice_unit(band.shape), [&](std::int64_t offset, std::int64_t count) {
    enqueue_linear_slice_reference(plan_bf16_slice(band.shape, rows, count).launch, weight, x, out, out.ne[0],
                                   offset, count, arithmetic, stream, add_residual);
  });
}

}  // namespace ops::detail
