// Cuda launcher of the k8v4 KV-cache appends (rotated K as fp8 with one FP16 scale,
// rotated V as nvfp4).
#include <stdexcept>

#include "ops/kv_cache/append/append_launch.cuh"

namespace ops::detail {

namespace {

namespace k = ops::kernel::kv_append;

struct K8v4Kernels {
  template <int H, typename Meta>
  static auto full() {
    return &k::kv_cache_append_full_k8v4_kernel<H, Meta>;
  }
  template <typename Meta>
  static auto page() {
    return &k::kv_cache_append_full_k8v4_page_kernel<Meta>;
  }
};

}  // namespace

void run_kv_cache_append_k8v4(const KVCacheAppendPlan& plan, const KVCacheAppendSource& source,
                              const drelix::PagedKVCacheView& view, const KVCacheAppendTable& table,
                              cudaStream_t stream) {
  if (plan.kind != drelix::KVCacheDType::k8v4) {
    throw std::logic_error("kv_cache_append: plan does not belong to the k8v4 launcher");
  }
  kv_append_launch::run_family<K8v4Kernels>(plan, source, view, table, stream);
}

}  // namespace ops::detail
