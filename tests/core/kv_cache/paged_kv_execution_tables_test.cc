// Execution tables of the paged KV cache: rows and their generations,
// publication through the pinned mirror, and the per-layer view.
#include "core/paged_kv_execution_tables.h"

#include <gtest/gtest.h>

#include "core/paged_kv_cache_view.h"
#include "kv_test_support.h"

namespace drelix {
namespace {

using testing_support::Backing;
using testing_support::calls_of;
using test_errors::expect_error;
using testing_support::SmallPool;
using Pages = std::vector<PagedKVPageHandle>;

class PagedKVExecutionTablesTest : public testing_support::HostRuntimeTest {};

// Members are built in declaration order, whatever order the initializer list has. plan() must
// record its region in workspace before total_bytes(256) sizes the backing, and tables needs both
// the backing and the pool's cache. Destruction runs in reverse, so pages and reservation go while
// the cache they came from still exists.
struct TablesFixture {
  TablesFixture()
      : plan(PagedKVExecutionTables::plan(workspace, 6, 3)),
        backing(workspace.total_bytes(256)),
        tables(backing.span(), plan, pool.cache),
        reservation(&pool.cache) {
    pool.cache.resize_reservation(reservation, 10);
    pages.reserve(10);
    // Takes all 10 reserved pages. The tests read pages[i] as the page whose published entry is i,
    // so publishing pages 4, 5 and 9 must put the numbers 4, 5, 9 in the table.
    pool.cache.materialize(reservation, 10, pages);
  }
  // Borrowed handles leave the originals in pages, so one page can be listed repeatedly, and
  // releasing the original turns its borrowed copies stale.
  Pages list(std::initializer_list<int> indices) const {
    Pages result;
    for (int i : indices) result.push_back(pages[static_cast<std::size_t>(i)].borrow());
    return result;
  }
  // Reads the table memory directly through a host pointer, six int32 entries per row: row 2
  // starts at entry 12, byte 48. The row is not range-checked, and uploads still queued on a
  // stream are not visible here.
  std::vector<std::int32_t> device_row(std::int32_t row) const {
    const auto* entries = reinterpret_cast<const std::int32_t*>(tables.table().data) + row * 6;
    return std::vector<std::int32_t>(entries, entries + 6);
  }

  SmallPool pool{10};
  WorkspaceLayout workspace;
  PagedKVExecutionTablePlan plan;
  Backing backing;
  PagedKVExecutionTables tables;
  PagedKVReservation reservation;
  Pages pages;
};

TEST_F(PagedKVExecutionTablesTest, PlanChecksExtents) {
  WorkspaceLayout workspace;
  expect_error<std::invalid_argument>([&] { PagedKVExecutionTables::plan(workspace, 0, 1); },
                                      "Paged KV logical page capacity must fit positive int32");
  // 0x80000000 is 2^31, one more than the largest int32.
  expect_error<std::invalid_argument>([&] { PagedKVExecutionTables::plan(workspace, 0x80000000u, 1); },
                                      "Paged KV logical page capacity must fit positive int32");
  expect_error<std::invalid_argument>([&] { PagedKVExecutionTables::plan(workspace, 4, 0); },
                                      "Paged KV table row count must be positive");
  const PagedKVExecutionTablePlan plan = PagedKVExecutionTables::plan(workspace, 4, 2);
  // 4 entries x 2 rows x 4 bytes.
  EXPECT_EQ(plan.region.bytes, 32u);
  EXPECT_EQ(plan.region.dtype, DType::I32);
  EXPECT_EQ(plan.region.alignment, 256u);
}

TEST_F(PagedKVExecutionTablesTest, RowsBindOnceAndReleasedRowsTurnStale) {
  TablesFixture f;
  PagedKVExecutionRow row = f.tables.bind_execution_row(1);
  EXPECT_EQ(row.generation(), 1u);
  expect_error<std::logic_error>([&] { f.tables.bind_execution_row(1); },
                                 "Paged KV execution row is already bound");
  expect_error<std::out_of_range>([&] { f.tables.bind_execution_row(3); },
                                  "Paged KV execution row is out of range");
  expect_error<std::out_of_range>([&] { f.tables.bind_execution_row(-1); },
                                  "Paged KV execution row is out of range");
  const Tensor table = f.tables.execution_row_table(row);
  // data is an integer address, so the offset counts bytes: row 1 begins after 6 entries of 4
  // bytes, at 24.
  EXPECT_EQ(table.data, f.tables.table().data + 6 * 4);
  EXPECT_EQ(table.ne[0], 6);
  EXPECT_EQ(table.ne[1], 1);

  PagedKVExecutionRow moved = std::move(row);
  // The moved-from handle gives up its row, so releasing it does nothing and returns false; only
  // the handle that took over can free row 1.
  EXPECT_EQ(row.row(), -1);
  EXPECT_FALSE(row.release());
  EXPECT_TRUE(moved.release());
  EXPECT_FALSE(f.tables.is_live(moved));
  PagedKVExecutionRow again = f.tables.bind_execution_row(1);
  EXPECT_EQ(again.generation(), 2u);
  again = PagedKVExecutionRow();  // move assignment releases
  // Puts row 1 at the last 32-bit generation, so that the next bind and release force the counter
  // to wrap.
  PagedKVExecutionTablesTestAccess::set_generation(f.tables, 1, 0xFFFFFFFFu);
  PagedKVExecutionRow wrapped = f.tables.bind_execution_row(1);
  const Tensor live = f.tables.execution_row_table(wrapped);
  EXPECT_EQ(live.ne[0], 6);
  wrapped.release();
  PagedKVExecutionRow rebound = f.tables.bind_execution_row(1);
  // The counter restarts at 1 and skips 0.
  EXPECT_EQ(rebound.generation(), 1u);
  // moved once held row 1 at generation 1, the same pair that rebound holds now. It must still be
  // refused: having been released counts, not just a generation that differs.
  expect_error<std::invalid_argument>([&] { f.tables.execution_row_table(moved); },
                                      "Paged KV execution row is stale");
}

TEST_F(PagedKVExecutionTablesTest, PublicationsUploadOnlyTheirRange) {
  TablesFixture f;
  PagedKVExecutionRow row = f.tables.bind_execution_row(2);
  host::clear_call_log();
  f.tables.publish_mapping(row, 1, f.list({4, 5, 9}), nullptr);
  auto uploads = calls_of("cudaMemcpyAsync");
  ASSERT_EQ(uploads.size(), 1u);
  // Row 2, entry 1 is entry 13 of the table, byte 52. Three entries make a 12-byte copy, so the
  // rest of the row is not sent again.
  EXPECT_EQ(uploads[0].args[0], f.tables.table().data + (2 * 6 + 1) * 4);
  EXPECT_EQ(uploads[0].args[2], 12u);
  EXPECT_EQ(uploads[0].args[3], static_cast<std::uint64_t>(cudaMemcpyHostToDevice));
  const auto published = f.device_row(2);
  // Only entries 1 to 3 are compared, because nothing has been published to the others yet.
  EXPECT_EQ(std::vector<std::int32_t>(published.begin() + 1, published.begin() + 4),
            (std::vector<std::int32_t>{4, 5, 9}));

  host::clear_call_log();
  f.tables.publish_mapping(row, 6, {}, nullptr);  // empty at the end: accepted, nothing uploaded
  f.tables.publish_mapping(row, 2, {}, nullptr);
  EXPECT_TRUE(calls_of("cudaMemcpyAsync").empty());
  // Start 6 was accepted above with an empty list, but a single entry there already ends at 7,
  // past the row's 6.
  expect_error<std::invalid_argument>([&] { f.tables.publish_mapping(row, 6, f.list({1}), nullptr); },
                                      "Paged KV mapping publication is outside its execution row");
  expect_error<std::invalid_argument>(
      [&] {
        // 4 + 3 = 7, so the start is inside the row and the end is not.
        f.tables.publish_mapping(row, 4, f.list({1, 2, 3}), nullptr);
      },
      "Paged KV mapping publication is outside its execution row");

  // Fills the first 4 entries with one page, as a single 16-byte upload.
  f.tables.republish_mapping(row, f.pages[7], 4, nullptr);
  const auto repeated = f.device_row(2);
  EXPECT_EQ(std::vector<std::int32_t>(repeated.begin(), repeated.begin() + 4),
            (std::vector<std::int32_t>{7, 7, 7, 7}));
  EXPECT_EQ(calls_of("cudaMemcpyAsync").back().args[2], 16u);
  expect_error<std::invalid_argument>([&] { f.tables.republish_mapping(row, f.pages[7], 7, nullptr); },
                                      "Repeated Paged KV mapping is outside its execution row");
  PagedKVExecutionRow other = f.tables.bind_execution_row(0);
  const PagedKVExecutionRow* dead = &other;
  other.release();
  // A released row gets the range message from publish_mapping, not the stale message that
  // execution_row_table gives.
  expect_error<std::invalid_argument>([&] { f.tables.publish_mapping(*dead, 0, f.list({1}), nullptr); },
                                      "Paged KV mapping publication is outside its execution row");
}

TEST_F(PagedKVExecutionTablesTest, UploadsReadTheMirrorWhenTheStreamRuns) {
  TablesFixture f;
  PagedKVExecutionRow row = f.tables.bind_execution_row(0);
  // Zeroes the row while copies still run at once, so that a later nonzero entry proves a queued
  // upload has run.
  f.tables.publish_mapping(row, 0, f.list({0, 0, 0, 0, 0, 0}), nullptr);
  cudaStream_t stream = nullptr;
  ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
  // From here work on the stream waits until drain, which opens a gap between writing the mirror
  // and copying it.
  host::set_stream_mode(host::StreamMode::kDeferred);

  f.tables.publish_mapping(row, 0, f.list({1, 2}), stream);
  f.tables.publish_mapping(row, 0, f.list({3, 4}), stream);  // same entries, before the first upload ran
  EXPECT_EQ(f.device_row(0)[0], 0);
  // A failed publication writes nothing into the mirror that the queued
  // uploads will read.
  Pages with_stale = f.list({8, 9});
  // The borrowed copy in with_stale goes stale with its original. Page 8 comes first in the list
  // and is valid, so a publication that wrote entries while still checking them would leave 8 in
  // entry 0 of the mirror, and the check after the drain would see it.
  f.pages[9].release();
  expect_error<std::invalid_argument>([&] { f.tables.publish_mapping(row, 0, with_stale, stream); },
                                      "Paged KV page handle is stale");
  host::drain(stream);
  EXPECT_EQ(f.device_row(0), (std::vector<std::int32_t>{3, 4, 0, 0, 0, 0}));

  host::set_stream_mode(host::StreamMode::kEager);
  EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
}

TEST_F(PagedKVExecutionTablesTest, ViewCopiesKeepAWholeTableBlockTable) {
  TablesFixture f;
  PagedKVCacheView view;
  view.k = f.pool.cache.planes()[0];
  view.v = f.pool.cache.planes()[1];
  // The whole table, not a single row's slice, so both extents and the 24-byte row stride (6 x 4)
  // have to survive copying.
  view.block_table = f.tables.table();  // [6, 3]
  view.head_dim = 4;
  view.kv_heads = 2;
  view.kind = static_cast<std::uint8_t>(KVCacheDType::bf16);
  const PagedKVCacheView copy = view;
  EXPECT_EQ(copy.block_table.data, view.block_table.data);
  EXPECT_EQ(copy.block_table.ne[0], 6);
  EXPECT_EQ(copy.block_table.ne[1], 3);
  EXPECT_EQ(copy.block_table.nb[1], 24);
  // k_scale was never set, and a copy must keep it without an address.
  EXPECT_EQ(copy.k_scale.data, 0u);
  EXPECT_EQ(copy.v.dtype, DType::FP16);
  PagedKVCacheView assigned;
  assigned = copy;
  EXPECT_EQ(assigned.block_table.ne[1], 3);
}

}  // namespace
}  // namespace drelix
