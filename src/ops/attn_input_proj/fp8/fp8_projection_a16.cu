// Cuda unit of the FP8 projection kernels with BF16 activations: per parent
// a table of one instance of the FP8 launch templates per A16 entry of
// Fp8ProjectionKernel it runs, K = 5120, the identity epilogue and the
// parent's compiled segmented output (attention input: q, k, gate, v; GDN
// input: qkv, z).
#include <cuda_runtime.h>

#include <iterator>

#include "core/cuda_check.h"
#include "ops/attn_input_proj/fp8/fp8_projection_segments.cuh"
#include "ops/attn_input_proj/fp8/fp8_projection_units.h"
#include "ops/linear/fp8/fp8_template_launch.cuh"

namespace ops::detail {
namespace {

using Gemv = Fp8ScheduleInstance<Fp8A16GemvSchedule<8, 2, 8, 4, 0, 2, 6>, 5120, 0, false>;
using GdnGemv = Fp8ScheduleInstance<Fp8A16GemvSchedule<8, 2, 8, 4, 0, 2, 2>, 5120, 0, false>;
template <int T, int Access>
using Simt = Fp8ScheduleInstance<Fp8A16SimtSchedule<8, 2, 16, T, 1, Access, 0, 1, 0, 1>, 5120, T, true>;
template <int Slices, int Tokens, int MinBlocks>
using SlicedK =
    Fp8ScheduleInstance<Fp8A16SlicedKMmaSchedule<Slices, Tokens, MinBlocks, 0, 1, 0, 1>, 5120, 0, false>;
template <int R, int P, int KT, int WR, int S, int B>
using Mma = Fp8ScheduleInstance<Fp8A16MmaSchedule<R, P, KT, WR, 16, S, B, 1, 1, 1>, 5120, 0, false>;

template <typename Output>
using Launches = Fp8LaunchPointers<Output, LinearIdentityEpilogue>;
template <typename Output>
using Launch = typename Launches<Output>::A16;

// Indexed by Fp8ProjectionKernel: its A16 values, in order.
using Attention = Launches<Fp8AttnInputOutput>;
constexpr Launch<Fp8AttnInputOutput> kAttention[] = {
    Attention::gemv<Gemv>,
    Attention::simt<Simt<2, 0>>,
    Attention::simt<Simt<3, 1>>,
    Attention::simt<Simt<4, 1>>,
    Attention::simt<Simt<5, 0>>,
    Attention::sliced_k<SlicedK<16, 8, 1>>,
    Attention::sliced_k<SlicedK<8, 16, 2>>,
    Attention::sliced_k<SlicedK<8, 24, 2>>,
    Attention::sliced_k<SlicedK<4, 32, 2>>,
    Attention::sliced_k<SlicedK<4, 40, 2>>,
    Attention::mma<Mma<32, 64, 128, 16, 1, 3>>,
    Attention::mma<Mma<32, 80, 128, 32, 1, 3>>,
    Attention::mma<Mma<64, 96, 128, 64, 1, 2>>,
    Attention::mma<Mma<64, 128, 64, 32, 2, 2>>,
};
static_assert(std::size(kAttention) == static_cast<std::size_t>(Fp8ProjectionKernel::A8T32R64),
              "one entry per A16 kernel");

// The GDN input's bands leave SIMT 5, sliced-K 40 and the 80-token tile out.
using Gdn = Launches<Fp8GdnInputOutput>;
constexpr Launch<Fp8GdnInputOutput> kGdn[] = {
    Gdn::gemv<GdnGemv>,
    Gdn::simt<Simt<2, 1>>,
    Gdn::simt<Simt<3, 1>>,
    Gdn::simt<Simt<4, 1>>,
    nullptr,
    Gdn::sliced_k<SlicedK<16, 8, 1>>,
    Gdn::sliced_k<SlicedK<8, 16, 2>>,
    Gdn::sliced_k<SlicedK<8, 24, 2>>,
    Gdn::sliced_k<SlicedK<4, 32, 2>>,
    nullptr,
    Gdn::mma<Mma<32, 64, 128, 16, 1, 3>>,
    nullptr,
    Gdn::mma<Mma<64, 96, 128, 64, 1, 2>>,
    Gdn::mma<Mma<64, 128, 64, 32, 2, 2>>,
};
static_assert(std::size(kGdn) == std::size(kAttention), "one entry per A16 kernel");

template <typename Output, std::size_t N>
void launch(const Launch<Output> (&table)[N], Fp8ProjectionKernel kernel, const drelix::Tensor& x,
            const drelix::Weight& weight, const AttnInputPlanes& planes, cudaStream_t stream) {
  const Launch<Output> run =
      fp8_projection_launcher(table, Fp8ProjectionKernel::Gemv, kernel, "fp8 projection: not an A16 kernel");
  const Fp8A16Operands o{x.data, weight.qdata, weight.scales, weight.rows, weight.k, x.ne[1]};
  run(o, fp8_projection_output<Output>(planes), LinearIdentityEpilogue{}, Fp8IdentityRows{}, stream);
}

}  // namespace

void launch_fp8_projection(Fp8ProjectionKernel kernel, const drelix::Tensor& x, const drelix::Weight& weight,
                           const AttnInputPlanes& planes, bool gdn, cudaStream_t stream) {
  if (gdn) {
    launch<Fp8GdnInputOutput>(kGdn, kernel, x, weight, planes, stream);
  } else {
    launch<Fp8AttnInputOutput>(kAttention, kernel, x, weight, planes, stream);
  }
  CUDA_CHECK(cudaGetLastError());
}

}  // namespace ops::detail
