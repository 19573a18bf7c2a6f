// Cuda unit of the FP8 projection kernels with FP8 activations: per parent
// a table of one instance of the A8 launch template per A8 entry of
// Fp8ProjectionKernel it runs, K = 5120, the identity epilogue and the
// parent's compiled segmented output; and the run of a whole projection
// (the quantiser first on the A8 path).
#include <cuda_runtime.h>

#include <iterator>

#include "core/cuda_check.h"
#include "ops/attn_input_proj/fp8/fp8_projection_segments.cuh"
#include "ops/attn_input_proj/fp8/fp8_projection_units.h"
#include "ops/linear/fp8/fp8_a8.h"
#include "ops/linear/fp8/fp8_template_launch.cuh"

namespace ops::detail {
namespace {

template <int TT, int RT, int WT, int WR, int S, int B>
using A8 = Fp8ScheduleInstance<Fp8A8MmaSchedule<TT, RT, 128, WT, WR, S, B, 1, 1, 1, 1, 1>, 5120, 0, false>;

template <typename Output>
using A8Launches = Fp8LaunchPointers<Output, LinearIdentityEpilogue>;
using A8Attention = A8Launches<Fp8AttnInputOutput>;
using A8Gdn = A8Launches<Fp8GdnInputOutput>;

// Indexed by Fp8ProjectionKernel from its first A8 value, in order; the GDN
// input runs the widest tile only.
constexpr A8Attention::A8 kA8Attention[] = {
    A8Attention::a8<A8<32, 64, 1, 2, 3, 2>>,  A8Attention::a8<A8<64, 64, 2, 2, 3, 2>>,
    A8Attention::a8<A8<32, 128, 2, 4, 2, 2>>, A8Attention::a8<A8<64, 64, 2, 2, 2, 3>>,
    A8Attention::a8<A8<48, 128, 3, 4, 2, 2>>, A8Attention::a8<A8<64, 128, 2, 4, 2, 2>>,
};
static_assert(std::size(kA8Attention) == 1 + static_cast<std::size_t>(Fp8ProjectionKernel::A8T64R128) -
                                           static_cast<std::size_t>(Fp8ProjectionKernel::A8T32R64),
              "one entry per A8 kernel");
constexpr A8Gdn::A8 kA8Gdn[] = {nullptr, nullptr, nullptr, nullptr, nullptr, A8Gdn::a8<A8<64, 128, 2, 4, 2, 2>>};
static_assert(std::size(kA8Gdn) == std::size(kA8Attention), "one entry per A8 kernel");
static_assert(kFp8GdnInputA8Kernel == Fp8ProjectionKernel::A8T64R128, "the GDN input's A8 tile");

template <typename Output, typename Launch, std::size_t N>
void launch_a8(const Launch (&table)[N], Fp8ProjectionKernel kernel, const Fp8A8Workspace& activations,
            std::int32_t tokens, const drelix::Weight& weight, const AttnInputPlanes& planes,
            cudaStream_t stream) {
  const Launch run = fp8_projection_launcher(table, Fp8ProjectionKernel::A8T32R64, kernel,
                                             "fp8 projection: not an A8 kernel");
  const Fp8A8Operands o{reinterpret_cast<std::uint64_t>(activations.codes),
                        reinterpret_cast<std::uint64_t>(activations.scales),
                        weight.qdata,
                        weight.scales,
                        weight.rows,
                        weight.k,
                        tokens};
  run(o, fp8_projection_output<Output>(planes), LinearIdentityEpilogue{}, Fp8IdentityRows{}, stream);
}

}  // namespace

void launch_fp8_projection_a8(Fp8ProjectionKernel kernel, const Fp8A8Workspace& activations,
                              std::int32_t tokens, const drelix::Weight& weight,
                              const AttnInputPlanes& planes, bool gdn, cudaStream_t stream) {
  if (gdn) {
    launch_a8<Fp8GdnInputOutput>(kA8Gdn, kernel, activations, tokens, weight, planes, stream);
  } else {
    launch_a8<Fp8AttnInputOutput>(kA8Attention, kernel, activations, tokens, weight, planes, stream);
  }
  CUDA_CHECK(cudaGetLastError());
}

void run_fp8_projection(Fp8ProjectionKernel kernel, const drelix::Tensor& x, const drelix::Weight& weight,
                        const AttnInputPlanes& planes, const Fp8A8Workspace* activations, bool gdn,
                        cudaStream_t stream) {
  if (activations == nullptr) return launch_fp8_projection(kernel, x, weight, planes, gdn, stream);
  fp8_a8_quantize(x, weight, *activations, stream);
  launch_fp8_projection_a8(kernel, *activations, x.ne[1], weight, planes, gdn, stream);
}

}  // namespace ops::detail
