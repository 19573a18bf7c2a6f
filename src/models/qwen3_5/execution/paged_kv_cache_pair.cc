/*
 * Plans one or two paged KV caches into a shared layout, builds them over the buffer laid out that
 * way, and cuts per-layer views out of each pool's flat plane list. Planning pushes a layer's
 * planes as K, V, K scale, V scale, building checks their number, and viewing finds them again by
 * index, so the three steps must agree on order and count. An execution view adds the block table
 * of one row to a cache, and its layer views share that table.
 */
#include "models/qwen3_5/execution/paged_kv_cache_pair.h"

#include <limits>
#include <stdexcept>
#include <utility>

#include "core/paged_kv_storage_geometry.h"

namespace drelix::models::qwen3_5::execution {
namespace {

// Upper bound for unsigned counts that have to fit an int32.
constexpr std::uint32_t kInt32Max = static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max());

// Width 0 marks a plane that the element type does not have.
bool has_plane(const PagedKVPlaneInventory::Plane& plane) { return plane.width > 0; }

// Planes per layer: K and V, then the scale planes the element type has.
std::uint32_t planes_per_layer(const PagedKVPlaneInventory& planes) {
  // Also the stride between layers in the flat plane list: 2 without scales, 4 with both.
  return 2u + (has_plane(planes.k_scale) ? 1u : 0u) + (has_plane(planes.v_scale) ? 1u : 0u);
}

// Skips an absent plane instead of storing a placeholder, which keeps the list dense and the
// stride equal to planes_per_layer.
void add_plane(PagedKVGeometry& geometry, const PagedKVPlaneInventory::Plane& plane, std::int32_t kv_heads) {
  if (has_plane(plane)) geometry.planes.push_back({plane.dtype, plane.width, kv_heads, 256});
}

}  // namespace

// A pair flagged for a Backend but holding no Backend plan counts the Main page alone here, while
// building such a pair throws.
std::uint64_t PagedKVGeometryPair::page_bytes() const {
  std::uint64_t bytes = main.pool.geometry.page_bytes();
  if (has_backend && backend) bytes += backend->pool.geometry.page_bytes();
  return bytes;
}

// The pool lives on the heap, so its address survives a move of this object and the tables'
// reference to it stays valid. Members are destroyed in reverse order, tables before pool.
PagedKVLayerCache::PagedKVLayerCache(std::unique_ptr<PagedKVCache> pool,
                                     std::unique_ptr<PagedKVExecutionTables> tables,
                                     const PagedKVLayerGeometry& geometry)
    : pool_(std::move(pool)), tables_(std::move(tables)), geometry_(geometry) {}

PagedKVCachePair::PagedKVCachePair(PagedKVLayerCache main, std::optional<PagedKVLayerCache> backend)
    : main_(std::move(main)), backend_(std::move(backend)) {}

PagedKVCacheView PagedKVExecutionView::layer_view(std::uint32_t layer) const {
  if (cache == nullptr) throw std::logic_error("Paged KV execution view is empty");
  return make_paged_kv_cache_view(*cache, layer, block_table);
}

// The two caches share token capacity, heads, element type and row count; only their layer and
// physical page counts differ.
PagedKVGeometryPair make_paged_kv_geometry_pair(WorkspaceLayout& layout,
                                                const PagedKVGeometryRequest& request) {
  PagedKVGeometryPair pair;
  pair.main = plan_paged_kv_cache_layout(layout, request.main_layers, request.capacity_tokens,
                                         request.kv_heads, request.head_dim, request.kv_dtype,
                                         request.execution_rows, request.main_physical_pages);
  if (request.has_backend) {
    pair.backend = plan_paged_kv_cache_layout(layout, request.backend_layers, request.capacity_tokens,
                                              request.kv_heads, request.head_dim, request.kv_dtype,
                                              request.execution_rows, request.backend_physical_pages);
  }
  pair.has_backend = request.has_backend;
  return pair;
}

PagedKVCacheLayout plan_paged_kv_cache_layout(WorkspaceLayout& layout, std::uint32_t layers,
                                              std::uint32_t capacity_tokens, std::int32_t kv_heads,
                                              std::int32_t head_dim, std::uint8_t kv_dtype,
                                              std::int32_t execution_rows, std::uint32_t physical_pages) {
  if (layers == 0 || layers > kInt32Max || kv_heads < 1 || head_dim < 1 || execution_rows < 1) {
    throw std::invalid_argument("Paged KV cache geometry is invalid");
  }
  const std::optional<PagedKVPlaneInventory> planes = kv_storage_geometry(kv_dtype, head_dim);
  if (!planes) throw std::invalid_argument("unsupported paged KV-cache storage geometry");
  if (capacity_tokens == 0) throw std::invalid_argument("Paged KV capacity must be positive");
  // Rounds up without adding to capacity_tokens first, which could wrap near the uint32 limit.
  // With 64-token pages, 128 tokens give 2 pages and 130 give 2 + 1 = 3.
  const std::uint32_t logical_pages =
      capacity_tokens / kPagedKVPageTokens + (capacity_tokens % kPagedKVPageTokens != 0 ? 1u : 0u);
  // Demands enough pages for one row at full capacity, not for every execution row at once.
  if (physical_pages < logical_pages) {
    throw std::invalid_argument("Paged KV physical pages are below logical capacity");
  }
  PagedKVGeometry geometry;
  geometry.page_tokens = kPagedKVPageTokens;
  geometry.order = PagedKVPlaneLayout::PageMajor;
  // Layer by layer, so plane p of layer l lands at l x planes per layer + p, the index
  // make_paged_kv_cache_view computes.
  for (std::uint32_t layer = 0; layer < layers; ++layer) {
    add_plane(geometry, planes->k, kv_heads);
    add_plane(geometry, planes->v, kv_heads);
    add_plane(geometry, planes->k_scale, kv_heads);
    add_plane(geometry, planes->v_scale, kv_heads);
  }
  PagedKVCacheLayout result;
  // A count beyond int32 is handed on as 0. No other input gives 0 here, because physical_pages is
  // at least logical_pages, which is at least 1.
  const std::int32_t pool_pages = physical_pages > kInt32Max ? 0 : static_cast<std::int32_t>(physical_pages);
  result.pool = PagedKVCache::plan_layout(layout, PagedKVPoolSpec{pool_pages, geometry});
  result.tables = PagedKVExecutionTables::plan(layout, logical_pages, execution_rows);
  result.layers = PagedKVLayerGeometry{layers, capacity_tokens, kv_heads, *planes};
  return result;
}

PagedKVLayerCache build_paged_kv_cache(DeviceSpan buffer, const PagedKVCacheLayout& layout) {
  // Widened before multiplying so that the product cannot wrap; 12 layers with 4 planes each
  // expect 48.
  const std::uint64_t expected =
      static_cast<std::uint64_t>(layout.layers.layers) * planes_per_layer(layout.layers.planes);
  if (layout.pool.planes.size() != expected || layout.pool.geometry.planes.size() != expected) {
    throw std::invalid_argument("Paged KV layer plane inventory is inconsistent");
  }
  // The pool comes first because the tables are built against it. If the tables throw, the
  // unique_ptr releases the pool.
  auto pool = std::make_unique<PagedKVCache>(buffer, layout.pool);
  auto tables = std::make_unique<PagedKVExecutionTables>(buffer, layout.tables, *pool);
  return PagedKVLayerCache(std::move(pool), std::move(tables), layout.layers);
}

PagedKVCachePair build_paged_kv_cache_pair(DeviceSpan buffer, const PagedKVGeometryPair& geometry) {
  // Held as a local until both caches exist, so a failure in the Backend destroys it again.
  PagedKVLayerCache main = build_paged_kv_cache(buffer, geometry.main);
  std::optional<PagedKVLayerCache> backend;
  if (geometry.has_backend) {
    if (!geometry.backend) throw std::invalid_argument("Paged KV layer plane inventory is inconsistent");
    backend.emplace(build_paged_kv_cache(buffer, *geometry.backend));
  }
  return PagedKVCachePair(std::move(main), std::move(backend));
}

PagedKVCacheView make_paged_kv_cache_view(const PagedKVLayerCache& cache, std::uint32_t layer,
                                          const Tensor& block_table) {
  const PagedKVLayerGeometry& g = cache.geometry();
  if (layer >= g.layers) throw std::out_of_range("Paged KV layer is out of range");
  const std::vector<Tensor>& planes = cache.pool().planes();
  const std::size_t per_layer = planes_per_layer(g.planes);
  // First plane of the layer. With 4 planes per layer, layer 2 starts at 8 and takes 8, 9, 10 and
  // 11; without scales it starts at 4 and takes 4 and 5.
  std::size_t next = per_layer * layer;
  PagedKVCacheView view;
  view.k = planes.at(next++);
  view.v = planes.at(next++);
  // The index advances only for planes that exist; an absent scale leaves the view's tensor at its
  // default.
  if (has_plane(g.planes.k_scale)) view.k_scale = planes.at(next++);
  if (has_plane(g.planes.v_scale)) view.v_scale = planes.at(next++);
  view.block_table = block_table;
  view.head_dim = static_cast<std::uint32_t>(g.planes.head_dim);
  view.kv_heads = static_cast<std::uint32_t>(g.kv_heads);
  view.kind = g.planes.kind;
  return view;
}

PagedKVCacheView make_paged_kv_layer_view(const PagedKVLayerCache& cache, std::uint32_t layer) {
  return make_paged_kv_cache_view(cache, layer, cache.tables().table());
}

PagedKVExecutionView paged_kv_execution_row(const PagedKVLayerCache& cache, const PagedKVExecutionRow& row) {
  // Compared by address: a row is only meaningful for the tables that issued it, even if another
  // cache has the same shape.
  if (row.tables() != &cache.tables()) {
    throw std::invalid_argument("Paged KV execution row belongs to another cache");
  }
  // The view keeps a plain pointer to the cache, so the cache must stay alive and in place while
  // the view is used.
  return PagedKVExecutionView{&cache, cache.tables().execution_row_table(row)};
}

}  // namespace drelix::models::qwen3_5::execution
