#pragma once
// Launch helpers shared by the append launchers of the three format families:
// the metadata form from the table description, and the per-plan choice
// among a family's kernels. Included only by .cu files.

#include "core/cuda_check.h"
#include "core/paged_kv_cache_view.h"
#include "ops/kv_cache/append/append_kernels.cuh"
#include "ops/kv_cache/append/kv_cache_append_plan.h"
#include "ops/launcher/cuda_launch.cuh"

namespace ops::detail::kv_append_launch {

namespace k = ops::kernel::kv_append;

inline k::Source source_of(const KVCacheAppendSource& s) { return {s.k, s.v, s.positions}; }

inline k::Planes planes_of(const drelix::PagedKVCacheView& view) {
  return {reinterpret_cast<void*>(view.k.data), reinterpret_cast<void*>(view.v.data),
          reinterpret_cast<void*>(view.k_scale.data), reinterpret_cast<void*>(view.v_scale.data)};
}

// Calls `launch` with the metadata record of the table's form; the limits
// are the view's (table rows, physical pages [.., 64, H, pages]).
template <typename Launch>
void with_metadata(const KVCacheAppendTable& table, const drelix::PagedKVCacheView& view, Launch&& launch) {
  const std::int64_t pages = view.k.ne[3];
  if (table.row == nullptr) {
    launch(PagedKVDirectMetadata{table.block_table, table.pages_per_row, pages});
  } else if (table.token_count != nullptr) {
    launch(PagedKVBatchMetadata<true>{table.block_table, table.token_count, table.row, table.pages_per_row,
                                      view.block_table.ne[1], pages});
  } else {
    launch(PagedKVBatchMetadata<false>{table.block_table, nullptr, table.row, table.pages_per_row,
                                       view.block_table.ne[1], pages});
  }
}

// Launches the planned kernel of one family: `Full<H, Meta>` and
// `Page<Meta>` are kernel-pointer getters.
template <typename Family, typename Meta>
void launch_planned(const KVCacheAppendPlan& plan, const k::Source& source, const k::Planes& planes,
                    const Meta& meta, cudaStream_t stream) {
  const dim3 grid = cuda::to_dim3(plan.launch.grid);
  const dim3 block = cuda::to_dim3(plan.launch.block);
  if (plan.page_window) {
    auto* kernel = Family::template page<Meta>();
    ::ops::cuda::launch_kernel(kernel, grid, block, 0, stream, source, planes, meta, plan.tokens);
  } else if (plan.heads == 4) {
    auto* kernel = Family::template full<4, Meta>();
    ::ops::cuda::launch_kernel(kernel, grid, block, 0, stream, source, planes, meta, plan.tokens);
  } else {
    auto* kernel = Family::template full<2, Meta>();
    ::ops::cuda::launch_kernel(kernel, grid, block, 0, stream, source, planes, meta, plan.tokens);
  }
  CUDA_CHECK(cudaGetLastError());
}

template <typename Family>
void run_family(const KVCacheAppendPlan& plan, const KVCacheAppendSource& source,
                const drelix::PagedKVCacheView& view, const KVCacheAppendTable& table, cudaStream_t stream) {
  const k::Source s = source_of(source);
  const k::Planes p = planes_of(view);
  with_metadata(table, view, [&](const auto& meta) { launch_planned<Family>(plan, s, p, meta, stream); });
}

}  // namespace ops::detail::kv_append_launch
