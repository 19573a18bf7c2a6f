// Execution tables of the paged KV cache: the device block tables through
// which kernels find a sequence's pages, one row per execution slot and one
// I32 physical page index per logical page. The model program binds a row to
// each KV address space and publishes the physical pages of its logical pages
// into it; publications are written into a pinned host mirror and uploaded
// asynchronously, so the device table receives the mirror contents current
// when the stream runs the upload.
//
// Used only from the scheduler thread; no locks. Row handles point at their
// tables and must go before them.
#pragma once

#include <cstdint>
#include <span>

#include "backend/runtime_handles.h"
#include "core/arena.h"
#include "core/device_span.h"
#include "core/paged_kv_cache.h"
#include "core/tensor.h"
#include "core/workspace_layout.h"

namespace drelix {

class PagedKVExecutionTables;

struct PagedKVExecutionTablePlan {
  std::uint32_t logical_page_capacity = 0;
  std::int32_t rows = 0;
  TensorRegion region;
};

// Owning handle of one bound row. Move-only; a moved-from handle is empty
// {null, -1, 0}. Releasing unbinds the row and turns every copy stale.
class PagedKVExecutionRow {
 public:
  PagedKVExecutionRow() = default;
  ~PagedKVExecutionRow() { release(); }
  PagedKVExecutionRow(PagedKVExecutionRow&& other) noexcept;
  PagedKVExecutionRow& operator=(PagedKVExecutionRow&& other) noexcept;
  PagedKVExecutionRow(const PagedKVExecutionRow&) = delete;
  PagedKVExecutionRow& operator=(const PagedKVExecutionRow&) = delete;

  // Empties the handle; true when a bound row was unbound.
  bool release() noexcept;

  PagedKVExecutionTables* tables() const { return tables_; }
  std::int32_t row() const { return row_; }
  std::uint32_t generation() const { return generation_; }

 private:
  friend class PagedKVExecutionTables;
  PagedKVExecutionRow(PagedKVExecutionTables* tables, std::int32_t row, std::uint32_t generation)
      : tables_(tables), row_(row), generation_(generation) {}

  PagedKVExecutionTables* tables_ = nullptr;
  std::int32_t row_ = -1;
  std::uint32_t generation_ = 0;
};

class PagedKVExecutionTables {
 public:
  // Reserves the I32 table [logical_page_capacity, rows], named
  // "Paged KV execution tables".
  static PagedKVExecutionTablePlan plan(WorkspaceLayout& layout, std::uint32_t logical_page_capacity,
                                        std::int32_t rows);

  // Resolves the table over the backing and allocates its pinned mirror. The
  // pool must outlive the tables.
  PagedKVExecutionTables(DeviceSpan backing, const PagedKVExecutionTablePlan& plan, const PagedKVCache& pool);
  PagedKVExecutionTables(const PagedKVExecutionTables&) = delete;
  PagedKVExecutionTables& operator=(const PagedKVExecutionTables&) = delete;

  std::uint32_t logical_page_capacity() const { return logical_page_capacity_; }
  std::int32_t rows() const { return rows_; }
  const PagedKVCache& pool() const { return *pool_; }
  // The whole table [logical_page_capacity, rows].
  const Tensor& table() const { return table_; }
  bool is_live(const PagedKVExecutionRow& row) const;

  PagedKVExecutionRow bind_execution_row(std::int32_t row);
  // Writes the indices of `pages` into logical pages [first, first + n) of
  // the row and uploads that range on the stream.
  void publish_mapping(const PagedKVExecutionRow& row, std::uint32_t first,
                       std::span<const PagedKVPageHandle> pages, cudaStream_t stream);
  // Points logical pages [0, count) of the row at one page and uploads them.
  void republish_mapping(const PagedKVExecutionRow& row, const PagedKVPageHandle& page, std::uint32_t count,
                         cudaStream_t stream);
  // The row's slice of the table, I32 [logical_page_capacity].
  Tensor execution_row_table(const PagedKVExecutionRow& row) const;

 private:
  friend class PagedKVExecutionRow;
  friend class PagedKVExecutionTablesTestAccess;

  bool row_bit(std::uint32_t row) const { return (row_bits_[row >> 5] >> (row & 31)) & 1u; }
  bool release_row(PagedKVExecutionTables* tables, std::int32_t row, std::uint32_t generation) noexcept;
  std::int32_t* mirror_row(std::uint32_t row) const;
  void upload(std::uint32_t row, std::uint32_t first, std::uint32_t count, cudaStream_t stream);

  std::uint32_t logical_page_capacity_ = 0;
  std::int32_t rows_ = 0;
  const PagedKVCache* pool_ = nullptr;
  Tensor table_;
  PinnedHostBuffer mirror_;
  std::vector<std::uint32_t> row_bits_;
  std::vector<std::uint32_t> row_generations_;
};

}  // namespace drelix
