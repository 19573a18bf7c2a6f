// Instances of the int8 tiled small-T partial kernel: one per (geometry, row
// blocks, warps, KV tile) that the tile selection can choose, the row count
// and both input forms sharing an instance.
#include <stdexcept>
#include <string>

#include "core/cuda_check.h"
#include "ops/launcher/cuda_launch.cuh"
#include "ops/softmax_attention/dense/causal_cache/cuda/small_t_i8_kernel.cuh"
#include "ops/softmax_attention/dense/causal_cache/cuda/small_t_units.h"

namespace ops::kernel::small_t {

namespace {

using I8Kernel = void (*)(SmallTLaunch, detail::CausalSmallTArgs);

struct I8Instance {
  I8InstanceKey key;
  I8Kernel kernel;
  cudaError_t (*raise)(std::uint32_t);
};

template <int Hq, int RB, int kWarps, int kKvTile>
constexpr I8Instance instance() {
  constexpr auto kernel = causal_attention_small_t_i8_tiled_kernel<Hq, RB, kWarps, kKvTile>;
  return {{Hq, RB, kWarps, kKvTile}, kernel, ::ops::cuda::raise_dynamic_shared_limit_once<kernel>};
}

constexpr I8Instance kInstances[] = {
    instance<16, 1, 8, 32>(),  instance<16, 2, 8, 32>(),  instance<16, 2, 16, 32>(), instance<16, 3, 6, 32>(),
    instance<16, 3, 12, 32>(), instance<16, 3, 24, 32>(), instance<16, 3, 12, 64>(), instance<24, 1, 8, 32>(),
    instance<24, 2, 8, 32>(),  instance<24, 2, 16, 32>(), instance<24, 2, 32, 32>(), instance<24, 3, 6, 32>(),
    instance<24, 3, 12, 32>(), instance<24, 3, 24, 32>(), instance<24, 3, 12, 64>(),
};

}  // namespace

void small_t_i8_partial(const detail::CausalSmallTPlan& plan, const detail::CausalSmallTArgs& args,
                        cudaStream_t stream) {
  const int g = plan.hq / plan.hkv;
  const int row_blocks = (plan.rows * g + 15) / 16;
  const int warps = static_cast<int>(plan.partial.block.x / 32);
  const I8InstanceKey key{plan.hq, row_blocks, warps, plan.kv_tile};
  for (const I8Instance& i : kInstances) {
    if (!(i.key == key)) continue;
    if (plan.partial.raises_shared_limit) CUDA_CHECK(i.raise(plan.partial.dynamic_shared_bytes));
    const SmallTLaunch c{plan.rows, plan.splits, plan.batched, plan.row_limit};
    ::ops::cuda::launch_kernel(i.kernel, plan.partial, stream, c, args);
    CUDA_CHECK(cudaGetLastError());
    return;
  }
  throw std::logic_error("causal_softmax_attention: no int8 small-T instance for " + std::to_string(warps) +
                         " warps, tile " + std::to_string(plan.kv_tile));
}

std::vector<I8InstanceKey> small_t_i8_instances() {
  std::vector<I8InstanceKey> keys;
  for (const I8Instance& i : kInstances) keys.push_back(i.key);
  return keys;
}

}  // namespace ops::kernel::small_t
