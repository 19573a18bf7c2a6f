// CUDA backend of the NVFP4 A4 activation quantiser: one thread per (token,
// block of 16 values) over the planned tokens; tiled layouts also zero the
// scales of the padding tokens. Indices are 64-bit.
#include <cuda_runtime.h>

#include <cstdint>
#include <stdexcept>

#include "core/cuda_check.h"
#include "core/numeric_codecs.h"
#include "ops/launcher/cuda_launch.cuh"
#include "ops/linear/nvfp4/nvfp4_a4.h"
#include "ops/linear/nvfp4/nvfp4_a4_block.h"

namespace ops::detail {
namespace {

template <int K, Nvfp4ScaleLayout L>
__global__ void __launch_bounds__(256, 2)
    nvfp4_a4_quantize_kernel(const std::uint16_t* x, std::uint8_t* codes, std::uint8_t* scales, int tokens,
                             int padded, float divisor) {
  constexpr std::int64_t kBlocks = K / 16;
  const std::int64_t i = static_cast<std::int64_t>(blockIdx.x) * 256 + threadIdx.x;
  const std::int64_t t = i / kBlocks;
  const std::int64_t b = i % kBlocks;
  const std::uint64_t at =
      nvfp4_activation_scale_offset(static_cast<std::uint64_t>(t), static_cast<std::uint64_t>(b), kBlocks, L);
  if (t >= tokens) {
    if (L != Nvfp4ScaleLayout::RowMajor && t < padded) scales[at] = 0;
    return;
  }
  const auto* in = reinterpret_cast<const uint4*>(x + t * K + 16 * b);
  const uint4 halves[2] = {__ldg(in), __ldg(in + 1)};
  const auto* raw = reinterpret_cast<const std::uint16_t*>(halves);
  float v[16];
#pragma unroll
  for (int j = 0; j < 16; ++j) v[j] = drelix::bf16_to_float(raw[j]);
  uint2 packed;
  auto* bytes = reinterpret_cast<std::uint8_t*>(&packed);
  scales[at] = nvfp4_a4_quantize_block(v, divisor, bytes);
  *reinterpret_cast<uint2*>(codes + t * (K / 2) + 8 * b) = packed;
}

template <int K, Nvfp4ScaleLayout L>
void launch(const Nvfp4A4QuantizePlan& plan, const drelix::Tensor& x, const Nvfp4A4Workspace& ws,
            cudaStream_t stream) {
  ::ops::cuda::launch_kernel(
      nvfp4_a4_quantize_kernel<K, L>, cuda::to_dim3(plan.launch.grid), cuda::to_dim3(plan.launch.block), 0,
      stream, reinterpret_cast<const std::uint16_t*>(x.data), ws.codes, ws.scales,
      static_cast<int>(plan.tokens), static_cast<int>(plan.padded_tokens), plan.activation_divisor);
}

template <int K>
void launch_layout(const Nvfp4A4QuantizePlan& plan, const drelix::Tensor& x, const Nvfp4A4Workspace& ws,
                   cudaStream_t stream) {
  switch (plan.layout) {
    case Nvfp4ScaleLayout::RowMajor:
      return launch<K, Nvfp4ScaleLayout::RowMajor>(plan, x, ws, stream);
    case Nvfp4ScaleLayout::Tiles128:
      return launch<K, Nvfp4ScaleLayout::Tiles128>(plan, x, ws, stream);
    case Nvfp4ScaleLayout::Tiles256:
      return launch<K, Nvfp4ScaleLayout::Tiles256>(plan, x, ws, stream);
  }
  throw std::invalid_argument("nvfp4 A4 quantize: unknown scale layout");
}

}  // namespace

void run_nvfp4_a4_quantize(const Nvfp4A4QuantizePlan& plan, const drelix::Tensor& x,
                           const Nvfp4A4Workspace& workspace, cudaStream_t stream) {
  switch (plan.k) {
    case 5120:
      launch_layout<5120>(plan, x, workspace, stream);
      break;
    case 6144:
      launch_layout<6144>(plan, x, workspace, stream);
      break;
    case 17408:
      launch_layout<17408>(plan, x, workspace, stream);
      break;
    default:
      throw std::logic_error("nvfp4 A4 quantize: no kernel instance for K");
  }
  CUDA_CHECK(cudaGetLastError());
}

}  // namespace ops::detail
