// Cuda launcher of the small-T launch: over a bf16 or int8 cache the
// tensor-core partial kernel of the element type (its own unit), then the
// merge instance of the geometry, element type and flags; over the
// compressed caches the plan's compiled partial instance (its tile's, from
// the generated units small_t_compressed_instances_<n>.cu) and the merge
// instance of its unit, geometry and flags.
#include <array>
#include <utility>

#include "core/cuda_check.h"
#include "ops/launcher/cuda_launch.cuh"
#include "ops/softmax_attention/dense/causal_cache/causal_cache_launch.h"
#include "ops/softmax_attention/dense/causal_cache/compressed_kv_launch.h"
#include "ops/softmax_attention/dense/causal_cache/cuda/small_t_compressed_instances.cuh"
#include "ops/softmax_attention/dense/causal_cache/cuda/small_t_kernels.cuh"
#include "ops/softmax_attention/dense/causal_cache/cuda/small_t_reduce_kernel.cuh"
#include "ops/softmax_attention/dense/causal_cache/cuda/small_t_units.h"
#include "ops/softmax_attention/dense/causal_cache/small_t_compressed_tiles.h"

namespace ops::detail {

namespace {

namespace st = ::ops::kernel::small_t;
using MergeKernel = void (*)(st::SmallTLaunch, CausalSmallTArgs);

// The bf16 and int8 merge instance of a geometry for flags index int8 x 8 +
// batched x 4 + row limit x 2 + row offset.
template <int Hq, int Flags>
constexpr MergeKernel merge_kernel() {
  return st::causal_attention_small_t_reduce_output_kernel<Hq, (Flags & 8) != 0, (Flags & 4) != 0,
                                                           (Flags & 2) != 0, (Flags & 1) != 0>;
}

template <int Hq, int... Flags>
constexpr std::array<MergeKernel, 16> merge_kernels(std::integer_sequence<int, Flags...>) {
  return {merge_kernel<Hq, Flags>()...};
}

constexpr std::array<MergeKernel, 16> kMergeKernels[] = {
    merge_kernels<16>(std::make_integer_sequence<int, 16>{}),
    merge_kernels<24>(std::make_integer_sequence<int, 16>{})};

}  // namespace

void run_causal_attention_small_t(const CausalSmallTPlan& plan, const CausalSmallTArgs& args,
                                  cudaStream_t stream) {
  if (plan.int8_kv) {
    st::small_t_i8_partial(plan, args, stream);
  } else {
    st::small_t_bf16_partial(plan, args, stream);
  }
  const st::SmallTLaunch shape{plan.rows, plan.splits, plan.batched, plan.row_limit};
  const int flags =
      (plan.int8_kv ? 8 : 0) + (plan.batched ? 4 : 0) + (plan.row_limit ? 2 : 0) + (plan.row_offset ? 1 : 0);
  ::ops::cuda::launch_kernel(kMergeKernels[plan.hq == 24 ? 1 : 0][flags], plan.reduce, stream, shape, args);
  CUDA_CHECK(cudaGetLastError());
}

namespace {

namespace cc = ::ops::kernel::causal_cache;
using ReduceKernel = void (*)(int, int, CausalSmallTArgs);

// The merge instance of (unit, geometry) for flags index batched x 4 +
// row limit x 2 + row offset.
template <int Kind, int Hq, int Flags>
constexpr ReduceKernel reduce_kernel() {
  constexpr bool b = (Flags & 4) != 0, l = (Flags & 2) != 0, o = (Flags & 1) != 0;
  if constexpr (Kind == cc::kFp8) return cc::causal_attention_small_t_fp8_reduce_output_kernel<Hq, b, l, o>;
  if constexpr (Kind == cc::kNvfp4)
    return cc::causal_attention_small_t_nvfp4_reduce_output_kernel<Hq, b, l, o>;
  if constexpr (Kind == cc::kK8v4) return cc::causal_attention_small_t_k8v4_reduce_output_kernel<Hq, b, l, o>;
}

template <int Kind, int Hq, int... Flags>
constexpr std::array<ReduceKernel, 8> reduce_kernels(std::integer_sequence<int, Flags...>) {
  return {reduce_kernel<Kind, Hq, Flags>()...};
}

template <int Kind>
constexpr std::array<ReduceKernel, 16> unit_reduce_kernels() {
  const auto h16 = reduce_kernels<Kind, 16>(std::make_integer_sequence<int, 8>{});
  const auto h24 = reduce_kernels<Kind, 24>(std::make_integer_sequence<int, 8>{});
  std::array<ReduceKernel, 16> all{};
  for (int i = 0; i < 8; ++i) {
    all[i] = h16[i];
    all[8 + i] = h24[i];
  }
  return all;
}

constexpr std::array<ReduceKernel, 16> kReduceKernels[] = {
    unit_reduce_kernels<cc::kFp8>(), unit_reduce_kernels<cc::kNvfp4>(), unit_reduce_kernels<cc::kK8v4>()};

}  // namespace

void run_causal_attention_small_t_compressed(const CompressedSmallTPlan& plan, const CausalSmallTArgs& args,
                                             cudaStream_t stream) {
  namespace c = ::ops::kernel::small_t_compressed;
  const c::Flags flags{plan.batched, plan.row_limit};
  c::kUnits[plan.instance / kCompressedSmallTPerUnit][plan.instance % kCompressedSmallTPerUnit](
      plan.partial, flags, args, stream);
  const int merge_flags = (plan.batched ? 4 : 0) + (plan.row_limit ? 2 : 0) + (plan.row_offset ? 1 : 0);
  const ReduceKernel merge = kReduceKernels[plan.kind - cc::kFp8][(plan.hq == 24 ? 8 : 0) + merge_flags];
  ::ops::cuda::launch_kernel(merge, plan.reduce, stream, plan.rows, plan.splits, args);
}

}  // namespace ops::detail
