// Cuda unit of the FP8 projection kernels with FP8 activations: one
// instance of the A8 launch template per A8 entry of Fp8ProjectionKernel,
// K = 5120, the plane segments and the identity epilogue; and the run of a
// whole projection (the quantiser first on the A8 path).
#include <cuda_runtime.h>

#include <stdexcept>

#include "core/cuda_check.h"
#include "ops/attn_input_proj/fp8/fp8_projection_segments.cuh"
#include "ops/attn_input_proj/fp8/fp8_projection_units.h"
#include "ops/linear/fp8/fp8_a8.h"
#include "ops/linear/fp8/fp8_template_launch.cuh"

namespace ops::detail {
namespace {

template <int TT, int RT, int WT, int WR, int S, int B>
using A8 = Fp8ScheduleInstance<Fp8A8MmaSchedule<TT, RT, 128, WT, WR, S, B, 1, 1, 1, 1, 1>, 5120, 0, false>;

}  // namespace

void launch_fp8_projection_a8(Fp8ProjectionKernel kernel, const Fp8A8Workspace& activations,
                              std::int32_t tokens, const drelix::Weight& weight,
                              const AttnInputPlanes& planes, cudaStream_t stream) {
  const Fp8A8Operands o{reinterpret_cast<std::uint64_t>(activations.codes),
                        reinterpret_cast<std::uint64_t>(activations.scales),
                        weight.qdata,
                        weight.scales,
                        weight.rows,
                        weight.k,
                        tokens};
  const LinearBf16PlaneSegments out = fp8_plane_segments(planes);
  const LinearIdentityEpilogue e;
  const Fp8IdentityRows r;
  using K = Fp8ProjectionKernel;
  switch (kernel) {
    case K::A8T32R64:
      launch_fp8_a8_mma<A8<32, 64, 1, 2, 3, 2>>(o, out, e, r, stream);
      break;
    case K::A8T64R64:
      launch_fp8_a8_mma<A8<64, 64, 2, 2, 3, 2>>(o, out, e, r, stream);
      break;
    case K::A8T32R128:
      launch_fp8_a8_mma<A8<32, 128, 2, 4, 2, 2>>(o, out, e, r, stream);
      break;
    case K::A8T64R64S2:
      launch_fp8_a8_mma<A8<64, 64, 2, 2, 2, 3>>(o, out, e, r, stream);
      break;
    case K::A8T48R128:
      launch_fp8_a8_mma<A8<48, 128, 3, 4, 2, 2>>(o, out, e, r, stream);
      break;
    case K::A8T64R128:
      launch_fp8_a8_mma<A8<64, 128, 2, 4, 2, 2>>(o, out, e, r, stream);
      break;
    default:
      throw std::logic_error("fp8 projection: not an A8 kernel");
  }
  CUDA_CHECK(cudaGetLastError());
}

void run_fp8_projection(Fp8ProjectionKernel kernel, const drelix::Tensor& x, const drelix::Weight& weight,
                        const AttnInputPlanes& planes, const Fp8A8Workspace* activations, bool,
                        cudaStream_t stream) {
  if (activations == nullptr) return launch_fp8_projection(kernel, x, weight, planes, stream);
  fp8_a8_quantize(x, weight, *activations, stream);
  launch_fp8_projection_a8(kernel, *activations, x.ne[1], weight, planes, stream);
}

}  // namespace ops::detail
