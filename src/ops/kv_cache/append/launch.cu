// Cuda launcher of the bf16, int8 and fp8 KV-cache appends, and of the prefix
// appends into the DFlash draft context's caches.
#include <stdexcept>

#include "ops/kv_cache/append/append_launch.cuh"
#include "ops/kv_cache/append/prefix_kernels.cuh"
#include "ops/launcher/cuda_launch.cuh"

namespace ops::detail {

namespace {

namespace k = ops::kernel::kv_append;

struct Bf16Kernels {
  template <int H, typename Meta>
  static auto full() {
    return &k::kv_cache_append_full_bf16_kernel<H, Meta>;
  }
  // bf16 has no page-window kernel; plans never ask for one.
  template <typename Meta>
  static auto page() {
    return &k::kv_cache_append_full_bf16_kernel<2, Meta>;
  }
};

struct Int8Kernels {
  template <int H, typename Meta>
  static auto full() {
    return &k::kv_cache_append_full_i8_kernel<H, Meta>;
  }
  template <typename Meta>
  static auto page() {
    return &k::kv_cache_append_full_i8_page_kernel<Meta>;
  }
};

struct Fp8Kernels {
  template <int H, typename Meta>
  static auto full() {
    return &k::kv_cache_append_full_fp8_kernel<H, Meta>;
  }
  template <typename Meta>
  static auto page() {
    return &k::kv_cache_append_full_fp8_page_kernel<Meta>;
  }
};

k::PrefixSource prefix_source_of(const KVCacheAppendPrefixPlan& plan, const KVCacheAppendPrefixSource& s) {
  return {s.k, s.v, s.positions, s.counts, s.selectors, plan.tokens, plan.lo, plan.hi};
}

template <unsigned Capacity>
void launch_cyclic(const KernelLaunch& launch, const k::PrefixSource& source,
                   const drelix::CyclicKVLayer& cache, cudaStream_t stream) {
  const dim3 grid = cuda::to_dim3(launch.grid);
  const dim3 block = cuda::to_dim3(launch.block);
  auto* k_out = reinterpret_cast<std::uint16_t*>(cache.k.data);
  auto* v_out = reinterpret_cast<std::uint16_t*>(cache.v.data);
  if (launch.block.x == 128) {
    ::ops::cuda::launch_kernel(k::kv_cache_append_prefix_cyclic_kernel<Capacity, 128>, grid, block, 0, stream,
                               source, k_out, v_out, cache.geometry.padded_capacity, cache.geometry.slots);
  } else {
    ::ops::cuda::launch_kernel(k::kv_cache_append_prefix_cyclic_kernel<Capacity, 64>, grid, block, 0, stream,
                               source, k_out, v_out, cache.geometry.padded_capacity, cache.geometry.slots);
  }
  CUDA_CHECK(cudaGetLastError());
}

}  // namespace

void run_kv_cache_append(const KVCacheAppendPlan& plan, const KVCacheAppendSource& source,
                         const drelix::PagedKVCacheView& view, const KVCacheAppendTable& table,
                         cudaStream_t stream) {
  switch (plan.kind) {
    case drelix::KVCacheDType::bf16:
      kv_append_launch::run_family<Bf16Kernels>(plan, source, view, table, stream);
      return;
    case drelix::KVCacheDType::int8:
      kv_append_launch::run_family<Int8Kernels>(plan, source, view, table, stream);
      return;
    case drelix::KVCacheDType::fp8:
      kv_append_launch::run_family<Fp8Kernels>(plan, source, view, table, stream);
      return;
    default:
      throw std::logic_error("kv_cache_append: plan does not belong to the bf16/int8/fp8 launcher");
  }
}

void run_kv_cache_append_prefix_cyclic(const KVCacheAppendPrefixPlan& plan,
                                       const KVCacheAppendPrefixSource& source, std::int32_t k_tokens,
                                       const drelix::CyclicKVLayer& cache, cudaStream_t stream) {
  check_prefix_plan(plan, k_tokens);
  if (plan.hi == 0) return;
  const KernelLaunch launch = prefix_cyclic_launch(plan, source.rows, cache.geometry.capacity);
  const k::PrefixSource s = prefix_source_of(plan, source);
  if (cache.geometry.capacity == 2048) {
    launch_cyclic<2048>(launch, s, cache, stream);
  } else {
    launch_cyclic<4096>(launch, s, cache, stream);
  }
}

void run_kv_cache_append_prefix_paged(const KVCacheAppendPrefixPlan& plan,
                                      const KVCacheAppendPrefixSource& source, std::int32_t k_tokens,
                                      const drelix::PagedKVCacheView& view, cudaStream_t stream) {
  check_prefix_plan(plan, k_tokens);
  if (plan.hi == 0) return;
  const KernelLaunch launch = prefix_paged_launch(plan, source.rows);
  ::ops::cuda::launch_kernel(k::kv_cache_append_prefix_paged_kernel, cuda::to_dim3(launch.grid),
                             cuda::to_dim3(launch.block), 0, stream, prefix_source_of(plan, source),
                             reinterpret_cast<std::uint16_t*>(view.k.data),
                             reinterpret_cast<std::uint16_t*>(view.v.data),
                             reinterpret_cast<const std::int32_t*>(view.block_table.data),
                             view.block_table.ne[0], view.block_table.ne[1], view.k.ne[2]);
  CUDA_CHECK(cudaGetLastError());
}

}  // namespace ops::detail
