// Cuda unit of the FP8 projection kernels with BF16 activations: one
// instance of the FP8 launch templates per A16 entry of
// Fp8ProjectionKernel, K = 5120, the plane segments and the identity
// epilogue.
#include <cuda_runtime.h>

#include <stdexcept>

#include "core/cuda_check.h"
#include "ops/attn_input_proj/fp8/fp8_projection_segments.cuh"
#include "ops/attn_input_proj/fp8/fp8_projection_units.h"
#include "ops/linear/fp8/fp8_template_launch.cuh"

namespace ops::detail {
namespace {

using Gemv = Fp8ScheduleInstance<Fp8A16GemvSchedule<8, 2, 8, 4, 0, 2, 6>, 5120, 0, false>;
template <int T, int Access>
using Simt = Fp8ScheduleInstance<Fp8A16SimtSchedule<8, 2, 16, T, 1, Access, 0, 1, 0, 1>, 5120, T, true>;
template <int Slices, int Tokens>
using SlicedK = Fp8ScheduleInstance<Fp8A16SlicedKMmaSchedule<Slices, Tokens, 1, 0, 1, 0, 1>, 5120, 0, false>;
template <int R, int P, int KT, int WR, int S, int B>
using Mma = Fp8ScheduleInstance<Fp8A16MmaSchedule<R, P, KT, WR, 16, S, B, 1, 1, 1>, 5120, 0, false>;

}  // namespace

void launch_fp8_projection(Fp8ProjectionKernel kernel, const drelix::Tensor& x, const drelix::Weight& weight,
                           const AttnInputPlanes& planes, cudaStream_t stream) {
  const Fp8A16Operands o{x.data, weight.qdata, weight.scales, weight.rows, weight.k, x.ne[1]};
  const LinearBf16PlaneSegments out = fp8_plane_segments(planes);
  const LinearIdentityEpilogue e;
  const Fp8IdentityRows r;
  using K = Fp8ProjectionKernel;
  switch (kernel) {
    case K::Gemv:
      launch_fp8_a16_gemv<Gemv>(o, out, e, r, stream);
      break;
    case K::Simt2:
      launch_fp8_a16_simt<Simt<2, 0>>(o, out, e, r, stream);
      break;
    case K::Simt3:
      launch_fp8_a16_simt<Simt<3, 1>>(o, out, e, r, stream);
      break;
    case K::Simt4:
      launch_fp8_a16_simt<Simt<4, 1>>(o, out, e, r, stream);
      break;
    case K::Simt5:
      launch_fp8_a16_simt<Simt<5, 0>>(o, out, e, r, stream);
      break;
    case K::SlicedK8:
      launch_fp8_a16_sliced_k<SlicedK<16, 8>>(o, out, e, r, stream);
      break;
    case K::SlicedK16:
      launch_fp8_a16_sliced_k<SlicedK<8, 16>>(o, out, e, r, stream);
      break;
    case K::SlicedK24:
      launch_fp8_a16_sliced_k<SlicedK<8, 24>>(o, out, e, r, stream);
      break;
    case K::SlicedK32:
      launch_fp8_a16_sliced_k<SlicedK<4, 32>>(o, out, e, r, stream);
      break;
    case K::SlicedK40:
      launch_fp8_a16_sliced_k<SlicedK<4, 40>>(o, out, e, r, stream);
      break;
    case K::Mma32x64:
      launch_fp8_a16_mma<Mma<32, 64, 128, 16, 1, 3>>(o, out, e, r, stream);
      break;
    case K::Mma32x80:
      launch_fp8_a16_mma<Mma<32, 80, 128, 32, 1, 3>>(o, out, e, r, stream);
      break;
    case K::Mma64x96:
      launch_fp8_a16_mma<Mma<64, 96, 128, 64, 1, 2>>(o, out, e, r, stream);
      break;
    case K::Mma64x128:
      launch_fp8_a16_mma<Mma<64, 128, 64, 32, 2, 2>>(o, out, e, r, stream);
      break;
    default:
      throw std::logic_error("fp8 projection: not an A16 kernel");
  }
  CUDA_CHECK(cudaGetLastError());
}

}  // namespace ops::detail
