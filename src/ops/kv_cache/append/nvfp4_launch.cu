// Cuda launcher of the nvfp4 KV-cache appends (rotated K and V, E2M1 codes in
// groups of 16 with E4M3 scale bytes).
#include <stdexcept>

#include "ops/kv_cache/append/append_launch.cuh"

namespace ops::detail {

namespace {

namespace k = ops::kernel::kv_append;

struct Nvfp4Kernels {
  template <int H, typename Meta>
  static auto full() {
    return &k::kv_cache_append_full_nvfp4_kernel<H, Meta>;
  }
  template <typename Meta>
  static auto page() {
    return &k::kv_cache_append_full_nvfp4_page_kernel<Meta>;
  }
};

}  // namespace

void run_kv_cache_append_nvfp4(const KVCacheAppendPlan& plan, const KVCacheAppendSource& source,
                               const drelix::PagedKVCacheView& view, const KVCacheAppendTable& table,
                               cudaStream_t stream) {
  if (plan.kind != drelix::KVCacheDType::nvfp4) {
    throw std::logic_error("kv_cache_append: plan does not belong to the nvfp4 launcher");
  }
  kv_append_launch::run_family<Nvfp4Kernels>(plan, source, view, table, stream);
}

}  // namespace ops::detail
