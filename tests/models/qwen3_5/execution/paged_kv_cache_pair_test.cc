// Planning, building and viewing the program's paged KV caches.
#include "models/qwen3_5/execution/paged_kv_cache_pair.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "core/arena.h"
#include "core/device.h"
#include "support/error_message.h"

namespace drelix::models::qwen3_5::execution {
namespace {

// Both physical page counts, 5 and 4, are at least the 3 logical pages, so planning accepts the
// request for the main cache and for the backend. The two counts differ so that a mix-up between
// the caches shows.
PagedKVGeometryRequest request(std::uint8_t kv_dtype, bool backend, std::int32_t head_dim = 256) {
  PagedKVGeometryRequest r;
  r.main_layers = 3;
  r.capacity_tokens = 130;  // 3 logical pages
  r.kv_heads = 2;
  r.head_dim = head_dim;
  r.kv_dtype = kv_dtype;
  r.has_backend = backend;
  r.execution_rows = 2;
  r.main_physical_pages = 5;
  r.backend_physical_pages = 4;
  return r;
}

using test_errors::message_of;

// Each row breaks one condition of an otherwise valid plan. The layer count 2147483648 is one more
// than a signed 32-bit integer holds, dtype 5 is one past the highest code accepted in this suite,
// and 65 tokens need two pages where only one is given.
TEST(PagedKVCachePair, PlanningRefusesBadGeometryBeforeReservingAnything) {
  struct Case {
    std::uint32_t layers, capacity;
    std::int32_t heads, head_dim;
    std::uint8_t dtype;
    std::int32_t rows;
    std::uint32_t pages;
    const char* message;
  } cases[] = {
      {0, 64, 2, 256, 0, 1, 1, "Paged KV cache geometry is invalid"},
      {2147483648u, 64, 2, 256, 0, 1, 1, "Paged KV cache geometry is invalid"},
      {1, 64, 0, 256, 0, 1, 1, "Paged KV cache geometry is invalid"},
      {1, 64, 2, 0, 0, 1, 1, "Paged KV cache geometry is invalid"},
      {1, 64, 2, 256, 0, 0, 1, "Paged KV cache geometry is invalid"},
      {1, 64, 2, 128, 1, 1, 1, "unsupported paged KV-cache storage geometry"},
      {1, 64, 2, 256, 5, 1, 1, "unsupported paged KV-cache storage geometry"},
      {1, 0, 2, 256, 0, 1, 1, "Paged KV capacity must be positive"},
      {1, 65, 2, 256, 0, 1, 1, "Paged KV physical pages are below logical capacity"},
  };
  for (const Case& c : cases) {
    // A fresh layout per case makes the size check below speak for this case alone: a refused plan
    // must leave no reservation behind.
    WorkspaceLayout layout;
    EXPECT_EQ(message_of([&] {
                plan_paged_kv_cache_layout(layout, c.layers, c.capacity, c.heads, c.head_dim, c.dtype, c.rows,
                                           c.pages);
              }),
              c.message);
    EXPECT_EQ(layout.size(), 0u);
  }
  WorkspaceLayout layout;
  // A page covers 64 tokens and the count rounds up, so 64 tokens fit one page and 65 take two.
  EXPECT_EQ(plan_paged_kv_cache_layout(layout, 1, 64, 2, 256, 0, 1, 1).tables.logical_page_capacity, 1u);
  EXPECT_EQ(plan_paged_kv_cache_layout(layout, 1, 65, 2, 256, 0, 1, 2).tables.logical_page_capacity, 2u);
  // Head dimension 128 is refused with dtype 1 above but accepted with dtype 0. Two layers of two
  // planes give the four planes expected here.
  const PagedKVCacheLayout bf16 = plan_paged_kv_cache_layout(layout, 2, 64, 2, 128, 0, 1, 1);
  ASSERT_EQ(bf16.pool.geometry.planes.size(), 4u);
  EXPECT_EQ(bf16.pool.geometry.planes[0], (PagedKVPlaneGeometry{DType::BF16, 128, 2, 256}));
  EXPECT_EQ(bf16.pool.geometry.planes[1], (PagedKVPlaneGeometry{DType::FP16, 128, 2, 256}));
  EXPECT_EQ(bf16.pool.geometry.order, PagedKVPlaneLayout::PageMajor);
}

// Planes per layer in device order K, V, K scale, V scale, for every element type.
TEST(PagedKVCachePair, PlanesFollowTheElementTypeInDeviceOrder) {
  // The planes of one layer, which the planned inventory must repeat for each layer. Dtype 4 is a
  // mix: its K plane and K scale equal those of dtype 2, its V plane and V scale those of dtype 3.
  struct Case {
    std::uint8_t dtype;
    std::vector<PagedKVPlaneGeometry> layer;
  } cases[] = {
      {0, {{DType::BF16, 256, 2, 256}, {DType::FP16, 256, 2, 256}}},
      {1,
       {{DType::I8, 256, 2, 256},
        {DType::I8, 256, 2, 256},
        {DType::FP16, 4, 2, 256},
        {DType::FP16, 4, 2, 256}}},
      {2,
       {{DType::FP8, 256, 2, 256},
        {DType::FP8, 256, 2, 256},
        {DType::FP16, 1, 2, 256},
        {DType::FP16, 1, 2, 256}}},
      {3,
       {{DType::U8, 128, 2, 256},
        {DType::U8, 128, 2, 256},
        {DType::U8, 16, 2, 256},
        {DType::U8, 16, 2, 256}}},
      {4,
       {{DType::FP8, 256, 2, 256},
        {DType::U8, 128, 2, 256},
        {DType::FP16, 1, 2, 256},
        {DType::U8, 16, 2, 256}}},
  };
  for (const Case& c : cases) {
    WorkspaceLayout layout;
    const PagedKVGeometryPair pair = make_paged_kv_geometry_pair(layout, request(c.dtype, false));
    // The factor 3 is the request's main layer count: 6 planes for dtype 0 and 12 for the others.
    // It is an assertion because the loop below relies on whole layers.
    ASSERT_EQ(pair.main.pool.geometry.planes.size(), 3 * c.layer.size()) << int(c.dtype);
    for (std::size_t i = 0; i < pair.main.pool.geometry.planes.size(); ++i) {
      // The remainder maps a global plane index to its place in the layer: with four planes per
      // layer, plane 5 is the V plane of layer 1.
      EXPECT_EQ(pair.main.pool.geometry.planes[i], c.layer[i % c.layer.size()])
          << int(c.dtype) << " plane " << i;
    }
  }
}

// Owns what a built pair depends on. Members are destroyed in reverse order, so the arena goes
// before the device, and the pairs that are locals of a test body are gone before either.
class BuiltPair : public ::testing::Test {
 protected:
  // Plans first, because the arena's size is known only once the layout holds all reservations,
  // then builds the pair over the whole arena. The geometry stays in the fixture for the tests to
  // compare against. Each call replaces the arena, so finish with the device memory of an earlier
  // pair before building again.
  PagedKVCachePair build(const PagedKVGeometryRequest& r) {
    layout_ = WorkspaceLayout();
    geometry_ = make_paged_kv_geometry_pair(layout_, r);
    buffer_ = std::make_unique<DeviceArena>(layout_.total_bytes(256));
    return build_paged_kv_cache_pair(DeviceSpan{buffer_->base(), buffer_->capacity()}, geometry_);
  }

  CudaDevice device_{0};
  WorkspaceLayout layout_;
  PagedKVGeometryPair geometry_;
  std::unique_ptr<DeviceArena> buffer_;
};

TEST_F(BuiltPair, BackendExistsOnlyWithMtpAndCountsInThePageBytes) {
  PagedKVCachePair without = build(request(3, false));
  EXPECT_EQ(without.backend(), nullptr);
  EXPECT_EQ(geometry_.page_bytes(), geometry_.main.pool.geometry.page_bytes());
  PagedKVCachePair with = build(request(3, true));
  ASSERT_NE(with.backend(), nullptr);
  EXPECT_EQ(with.backend()->geometry().layers, 1u);
  EXPECT_EQ(with.backend()->pool().physical_pages(), 4u);
  EXPECT_EQ(geometry_.page_bytes(),
            geometry_.main.pool.geometry.page_bytes() + geometry_.backend->pool.geometry.page_bytes());
  // The request has three main layers and the backend has one, with the same heads and dtype, so a
  // main page takes three times the bytes.
  EXPECT_EQ(geometry_.main.pool.geometry.page_bytes(), 3 * geometry_.backend->pool.geometry.page_bytes());
}

// Dtype 0 has two planes per layer and dtype 3 has four, so the pair of them covers views without
// and with scale planes. For dtype 3, layer 2 starts at plane 4 * 2 = 8.
TEST_F(BuiltPair, LayerViewsTakeTheirLayersPlanes) {
  for (const std::uint8_t dtype : {std::uint8_t{0}, std::uint8_t{3}}) {
    PagedKVCachePair pair = build(request(dtype, true));
    const PagedKVLayerCache& main = pair.main();
    const std::size_t per_layer = dtype == 0 ? 2 : 4;
    for (std::uint32_t layer = 0; layer < 3; ++layer) {
      const PagedKVCacheView view = make_paged_kv_layer_view(main, layer);
      const auto& planes = main.pool().planes();
      EXPECT_EQ(view.k.data, planes[per_layer * layer].data);
      EXPECT_EQ(view.v.data, planes[per_layer * layer + 1].data);
      // Dtype 0 has no scale planes, and its view must say so with a zero address instead of
      // pointing at the next layer's K plane.
      EXPECT_EQ(view.k_scale.data, dtype == 0 ? 0 : planes[per_layer * layer + 2].data);
      EXPECT_EQ(view.v_scale.data, dtype == 0 ? 0 : planes[per_layer * layer + 3].data);
      // The block table belongs to the cache and not to a layer, so the same address is expected
      // for every layer.
      EXPECT_EQ(view.block_table.data, main.tables().table().data);
      EXPECT_EQ(view.block_table.ne[1], 2);
      EXPECT_EQ(view.head_dim, 256u);
      EXPECT_EQ(view.kv_heads, 2u);
      EXPECT_EQ(view.kind, dtype);
    }
    // Both calls ask for one past the end: the main cache has layers 0 to 2, the backend only
    // layer 0.
    EXPECT_THROW(make_paged_kv_layer_view(main, 3), std::out_of_range);
    EXPECT_THROW(make_paged_kv_layer_view(*pair.backend(), 1), std::out_of_range);
  }
}

// Both rows are bound with the same argument, so the refusal below can only come from the cache
// that issued the row.
TEST_F(BuiltPair, ExecutionRowsViewTheirOwnCacheOnly) {
  PagedKVCachePair pair = build(request(2, true));
  PagedKVExecutionRow main_row = pair.main().tables().bind_execution_row(1);
  PagedKVExecutionRow backend_row = pair.backend()->tables().bind_execution_row(1);
  const PagedKVExecutionView view = paged_kv_execution_row(pair.main(), main_row);
  EXPECT_EQ(view.block_table.data, pair.main().tables().execution_row_table(main_row).data);
  EXPECT_EQ(view.layer_view(2).block_table.ne[0], 3);
  // Dtype 2 has four planes per layer, so the K plane of layer 2 is plane 8.
  EXPECT_EQ(view.layer_view(2).k.data, pair.main().pool().planes()[8].data);
  EXPECT_EQ(message_of([&] { paged_kv_execution_row(pair.main(), backend_row); }),
            "Paged KV execution row belongs to another cache");
  EXPECT_EQ(message_of([&] { PagedKVExecutionView{}.layer_view(0); }), "Paged KV execution view is empty");
  // A row can be viewed only while it is bound; after release the same object is refused, even by
  // its own cache.
  main_row.release();
  EXPECT_THROW(paged_kv_execution_row(pair.main(), main_row), std::invalid_argument);
}

TEST_F(BuiltPair, AnInconsistentInventoryBuildsNothing) {
  // The returned pair is dropped at once. The call is made for its side effect of filling the
  // geometry and the arena, which the failing build below uses.
  build(request(0, false));
  PagedKVGeometryPair broken = geometry_;
  // The pool still lists the 6 planes of three layers, while two layers of dtype 0 account for 4.
  // The change is made on a copy, so the fixture's geometry stays intact.
  broken.main.layers.layers = 2;
  EXPECT_EQ(message_of([&] {
              build_paged_kv_cache_pair(DeviceSpan{buffer_->base(), buffer_->capacity()}, broken);
            }),
            "Paged KV layer plane inventory is inconsistent");
}

}  // namespace
}  // namespace drelix::models::qwen3_5::execution
