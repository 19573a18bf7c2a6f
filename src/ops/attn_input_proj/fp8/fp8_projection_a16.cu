// Cuda unit of the FP8 projection kernels with BF16 activations: a table of
// one instance of the FP8 launch templates per A16 entry of
// Fp8ProjectionKernel, K = 5120, the plane segments and the identity
// epilogue.
#include <cuda_runtime.h>

#include <iterator>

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

using Launches = Fp8LaunchPointers<LinearBf16PlaneSegments, LinearIdentityEpilogue>;
using Launch = Launches::A16;

// Indexed by Fp8ProjectionKernel: its A16 values, in order.
constexpr Launch kA16[] = {
    Launches::gemv<Gemv>,
    Launches::simt<Simt<2, 0>>,
    Launches::simt<Simt<3, 1>>,
    Launches::simt<Simt<4, 1>>,
    Launches::simt<Simt<5, 0>>,
    Launches::sliced_k<SlicedK<16, 8>>,
    Launches::sliced_k<SlicedK<8, 16>>,
    Launches::sliced_k<SlicedK<8, 24>>,
    Launches::sliced_k<SlicedK<4, 32>>,
    Launches::sliced_k<SlicedK<4, 40>>,
    Launches::mma<Mma<32, 64, 128, 16, 1, 3>>,
    Launches::mma<Mma<32, 80, 128, 32, 1, 3>>,
    Launches::mma<Mma<64, 96, 128, 64, 1, 2>>,
    Launches::mma<Mma<64, 128, 64, 32, 2, 2>>,
};
static_assert(std::size(kA16) == static_cast<std::size_t>(Fp8ProjectionKernel::A8T32R64),
              "one entry per A16 kernel");

}  // namespace

void launch_fp8_projection(Fp8ProjectionKernel kernel, const drelix::Tensor& x, const drelix::Weight& weight,
                           const AttnInputPlanes& planes, cudaStream_t stream) {
  const Launch launch =
      fp8_projection_launcher(kA16, Fp8ProjectionKernel::Gemv, kernel, "fp8 projection: not an A16 kernel");
  const Fp8A16Operands o{x.data, weight.qdata, weight.scales, weight.rows, weight.k, x.ne[1]};
  launch(o, fp8_plane_segments(planes), LinearIdentityEpilogue{}, Fp8IdentityRows{}, stream);
  CUDA_CHECK(cudaGetLastError());
}

}  // namespace ops::detail
