// The program's paged KV caches and the per-layer views execution code hands
// to the attention and KV-append operations. The Main cache holds the K/V of
// every full-attention text layer; the Backend cache (MTP decoding only) the
// MTP layer's. Each cache is a page pool of 64-token pages plus its execution
// tables (one block-table row per execution row), planned into the program's
// persistent layout and bound over its persistent buffer, which the caches
// point into but do not own.
//
// Planning runs on the thread that plans the program; the pair is built when
// the program is constructed and used by the scheduler thread only. No locks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "core/device_span.h"
#include "core/paged_kv_cache.h"
#include "core/paged_kv_cache_view.h"
#include "core/paged_kv_execution_tables.h"
#include "core/workspace_layout.h"

namespace drelix::models::qwen3_5::execution {

// The element types and widths of K, K scale, V and V scale of one layer.
using PagedKVPlaneInventory = PagedKVStorageGeometry;

struct PagedKVGeometryRequest {
  std::uint32_t main_layers = 0;     // full-attention layers of the model
  std::uint32_t backend_layers = 1;  // the MTP layer
  std::uint32_t capacity_tokens = 0;
  std::int32_t kv_heads = 0;
  std::int32_t head_dim = 0;
  std::uint8_t kv_dtype = 0;  // bf16 0, int8 1, fp8 2, nvfp4 3, k8v4 4
  bool has_backend = false;
  std::int32_t execution_rows = 0;
  std::uint32_t main_physical_pages = 0;
  std::uint32_t backend_physical_pages = 0;
};

struct PagedKVLayerGeometry {
  std::uint32_t layers = 0;
  std::uint32_t capacity_tokens = 0;
  std::int32_t kv_heads = 0;
  PagedKVPlaneInventory planes;
};

struct PagedKVCacheLayout {
  PagedKVDeviceLayout pool;
  PagedKVExecutionTablePlan tables;
  PagedKVLayerGeometry layers;
};

struct PagedKVGeometryPair {
  PagedKVCacheLayout main;
  std::optional<PagedKVCacheLayout> backend;
  bool has_backend = false;

  // One page of the Main cache plus, with a Backend, one of the Backend
  // cache, over all planes of all layers.
  std::uint64_t page_bytes() const;
};

// One cache: its page pool, its execution tables and its layer geometry.
// Movable; the tables keep pointing at the same pool.
class PagedKVLayerCache {
 public:
  PagedKVLayerCache(std::unique_ptr<PagedKVCache> pool, std::unique_ptr<PagedKVExecutionTables> tables,
                    const PagedKVLayerGeometry& geometry);

  PagedKVCache& pool() const { return *pool_; }
  PagedKVExecutionTables& tables() const { return *tables_; }
  const PagedKVLayerGeometry& geometry() const { return geometry_; }

 private:
  std::unique_ptr<PagedKVCache> pool_;
  std::unique_ptr<PagedKVExecutionTables> tables_;
  PagedKVLayerGeometry geometry_;
};

class PagedKVCachePair {
 public:
  PagedKVCachePair(PagedKVLayerCache main, std::optional<PagedKVLayerCache> backend);

  PagedKVLayerCache& main() { return main_; }
  const PagedKVLayerCache& main() const { return main_; }
  // Null without a Backend cache.
  PagedKVLayerCache* backend() { return backend_ ? &*backend_ : nullptr; }
  const PagedKVLayerCache* backend() const { return backend_ ? &*backend_ : nullptr; }
  bool has_backend() const { return backend_.has_value(); }

 private:
  PagedKVLayerCache main_;
  std::optional<PagedKVLayerCache> backend_;
};

// The K/V of one execution row of a cache; empty (no cache) by default.
struct PagedKVExecutionView {
  const PagedKVLayerCache* cache = nullptr;
  Tensor block_table;  // I32 [logical pages per row]

  bool empty() const { return cache == nullptr; }
  // The layer's view over this row; std::logic_error "Paged KV execution
  // view is empty" for an empty view.
  PagedKVCacheView layer_view(std::uint32_t layer) const;
};

// Plans the Main cache, then (with a Backend) the Backend cache, in the one
// persistent layout.
PagedKVGeometryPair make_paged_kv_geometry_pair(WorkspaceLayout& layout,
                                                const PagedKVGeometryRequest& request);

// Refusals (std::invalid_argument, checked before anything is reserved):
// "Paged KV cache geometry is invalid" (layers 0 or above 2^31 - 1, KV heads,
// head dimension or rows below 1), "unsupported paged KV-cache storage
// geometry", "Paged KV capacity must be positive", "Paged KV physical pages
// are below logical capacity"; then those of the pool and table planning.
PagedKVCacheLayout plan_paged_kv_cache_layout(WorkspaceLayout& layout, std::uint32_t layers,
                                              std::uint32_t capacity_tokens, std::int32_t kv_heads,
                                              std::int32_t head_dim, std::uint8_t kv_dtype,
                                              std::int32_t execution_rows, std::uint32_t physical_pages);

// Binds the planned caches over the persistent buffer; a failure leaves no
// cache behind. "Paged KV layer plane inventory is inconsistent" when the
// planned planes are not layers x (2 + scale planes).
PagedKVCachePair build_paged_kv_cache_pair(DeviceSpan buffer, const PagedKVGeometryPair& geometry);
PagedKVLayerCache build_paged_kv_cache(DeviceSpan buffer, const PagedKVCacheLayout& layout);

// The layer's planes with the given block table; std::out_of_range "Paged
// KV layer is out of range" for a layer at or beyond the layer count.
PagedKVCacheView make_paged_kv_cache_view(const PagedKVLayerCache& cache, std::uint32_t layer,
                                          const Tensor& block_table);
// The layer's view over the whole execution table [logical pages, rows].
PagedKVCacheView make_paged_kv_layer_view(const PagedKVLayerCache& cache, std::uint32_t layer);
// The view of one bound row; std::invalid_argument "Paged KV execution row
// belongs to another cache" for a row of other tables; a stale row is
// refused by the tables.
PagedKVExecutionView paged_kv_execution_row(const PagedKVLayerCache& cache, const PagedKVExecutionRow& row);

}  // namespace drelix::models::qwen3_5::execution
