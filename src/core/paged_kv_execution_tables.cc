/*
 * Keeps a device table of page indices, with a pinned host mirror of the same shape, from which a
 * row of logical pages is mapped to physical pages of the pool. A plan checks the extents and
 * reserves the region, the constructor resolves it over the backing span, and binding a row then
 * yields the generation-stamped handle that publishing and row lookup require. Publishing checks
 * the pages with the pool, writes their indices into the mirror and queues a copy of just that
 * range on the caller's stream. Releasing a row advances its generation, which makes handles of
 * the earlier binding stale. The pool is held by pointer and must outlive any publishing.
 */
#include "core/paged_kv_execution_tables.h"

#include <limits>
#include <stdexcept>

#include "core/cuda_check.h"

namespace drelix {
namespace {

constexpr std::uint32_t kMaxI32 = static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max());
constexpr std::uint64_t kEntryBytes = sizeof(std::int32_t);

// Bytes of the table; checks the extents.
std::uint64_t table_bytes(std::uint32_t logical_page_capacity, std::int32_t rows) {
  // The capacity becomes an int32 tensor extent, so larger values are refused before the cast in
  // plan.
  if (logical_page_capacity < 1 || logical_page_capacity > kMaxI32) {
    throw std::invalid_argument("Paged KV logical page capacity must fit positive int32");
  }
  if (rows < 1) throw std::invalid_argument("Paged KV table row count must be positive");
  // Widened before multiplying: both factors are below 2^31, so the product stays below 2^62,
  // whereas 65536 * 65536 in 32 bits would give 0.
  const std::uint64_t entries =
      static_cast<std::uint64_t>(logical_page_capacity) * static_cast<std::uint64_t>(rows);
  if (entries > std::numeric_limits<std::uint64_t>::max() / kEntryBytes) {
    throw std::overflow_error("Paged KV execution table size overflow");
  }
  return entries * kEntryBytes;
}

void* pointer(std::uint64_t address) { return reinterpret_cast<void*>(address); }

}  // namespace

// Empties the source, so that one handle owns the row and releasing the moved-from one does
// nothing.
PagedKVExecutionRow::PagedKVExecutionRow(PagedKVExecutionRow&& other) noexcept
    : tables_(other.tables_), row_(other.row_), generation_(other.generation_) {
  other.tables_ = nullptr;
  other.row_ = -1;
  other.generation_ = 0;
}

PagedKVExecutionRow& PagedKVExecutionRow::operator=(PagedKVExecutionRow&& other) noexcept {
  // Without this test a self-move would release the row and then keep a stale handle to it.
  if (this != &other) {
    release();
    tables_ = other.tables_;
    row_ = other.row_;
    generation_ = other.generation_;
    other.tables_ = nullptr;
    other.row_ = -1;
    other.generation_ = 0;
  }
  return *this;
}

// Empties the handle before asking the tables, so a second call returns false. The result is true
// only when this call freed the row.
bool PagedKVExecutionRow::release() noexcept {
  PagedKVExecutionTables* tables = tables_;
  const std::int32_t row = row_;
  const std::uint32_t generation = generation_;
  tables_ = nullptr;
  row_ = -1;
  generation_ = 0;
  return tables != nullptr && tables->release_row(tables, row, generation);
}

PagedKVExecutionTablePlan PagedKVExecutionTables::plan(WorkspaceLayout& layout,
                                                       std::uint32_t logical_page_capacity,
                                                       std::int32_t rows) {
  // Called for its checks alone: bad extents throw before anything is reserved in the layout.
  table_bytes(logical_page_capacity, rows);
  PagedKVExecutionTablePlan result;
  result.logical_page_capacity = logical_page_capacity;
  result.rows = rows;
  result.region = layout.reserve_tensor("Paged KV execution tables", DType::I32,
                                        {static_cast<std::int32_t>(logical_page_capacity), rows}, 256);
  return result;
}

PagedKVExecutionTables::PagedKVExecutionTables(DeviceSpan backing, const PagedKVExecutionTablePlan& plan,
                                               const PagedKVCache& pool)
    : logical_page_capacity_(plan.logical_page_capacity), rows_(plan.rows), pool_(&pool) {
  const std::uint64_t bytes = table_bytes(logical_page_capacity_, rows_);
  table_ = plan.region.resolve(backing);
  mirror_ = PinnedHostBuffer(bytes);
  // One bit per row, rounded up to whole words: 33 rows take (33 + 31) / 32 = 2 words.
  row_bits_.assign((static_cast<std::size_t>(rows_) + 31) / 32, 0u);
  // Generations start at 1 and skip 0, the value an emptied handle carries.
  row_generations_.assign(static_cast<std::size_t>(rows_), 1u);
  if (table_.dtype != DType::I32 || table_.ne[0] != static_cast<std::int32_t>(logical_page_capacity_) ||
      table_.ne[1] != rows_ || table_.ne[2] != 1 || table_.ne[3] != 1) {
    throw std::logic_error("Paged KV execution-table layout is inconsistent");
  }
}

// The range test comes first because the row indexes both arrays. The bit tells whether the row is
// bound, the generation whether it is still this handle's binding.
bool PagedKVExecutionTables::is_live(const PagedKVExecutionRow& row) const {
  if (row.tables_ != this || row.row_ < 0 || row.row_ >= rows_) return false;
  const auto index = static_cast<std::uint32_t>(row.row_);
  return row_bit(index) && row_generations_[index] == row.generation_;
}

// Binding leaves the generation alone; release advances it. Row 3 first bound at generation 1 is
// handed out at 2 after a release, so the old handle no longer matches. The table entries are not
// touched.
PagedKVExecutionRow PagedKVExecutionTables::bind_execution_row(std::int32_t row) {
  if (row < 0 || row >= rows_) throw std::out_of_range("Paged KV execution row is out of range");
  const auto index = static_cast<std::uint32_t>(row);
  if (row_bit(index)) throw std::logic_error("Paged KV execution row is already bound");
  row_bits_[index >> 5] |= 1u << (index & 31);
  return PagedKVExecutionRow(this, row, row_generations_[index]);
}

bool PagedKVExecutionTables::release_row(PagedKVExecutionTables* tables, std::int32_t row,
                                         std::uint32_t generation) noexcept {
  if (tables != this || row < 0 || row >= rows_) return false;
  const auto index = static_cast<std::uint32_t>(row);
  // A stale handle must not free a row that has since been bound again.
  if (!row_bit(index) || row_generations_[index] != generation) return false;
  row_bits_[index >> 5] &= ~(1u << (index & 31));
  const std::uint32_t next = row_generations_[index] + 1u;
  // After 0xFFFFFFFF the sum wraps to 0, which is replaced by 1.
  row_generations_[index] = next == 0 ? 1u : next;
  return true;
}

std::int32_t* PagedKVExecutionTables::mirror_row(std::uint32_t row) const {
  return static_cast<std::int32_t*>(mirror_.data()) +
         static_cast<std::uint64_t>(row) * logical_page_capacity_;
}

// Queues the copy of one mirror range to the same place in the device table. With capacity 128,
// row 2 and first 5, the entry is 2 * 128 + 5 = 261, at byte 1044. The mirror must already hold
// the new entries.
void PagedKVExecutionTables::upload(std::uint32_t row, std::uint32_t first, std::uint32_t count,
                                    cudaStream_t stream) {
  if (count == 0) return;
  const std::uint64_t entry = static_cast<std::uint64_t>(row) * logical_page_capacity_ + first;
  void* destination = pointer(table_.data + entry * kEntryBytes);
  const void* source = mirror_row(row) + first;
  CUDA_CHECK(cudaMemcpyAsync(destination, source, count * kEntryBytes, cudaMemcpyHostToDevice, stream));
}

void PagedKVExecutionTables::publish_mapping(const PagedKVExecutionRow& row, std::uint32_t first,
                                             std::span<const PagedKVPageHandle> pages, cudaStream_t stream) {
  // Testing first against the capacity beforehand keeps the subtraction from wrapping. With
  // capacity 8 and first 6, two pages fit and three are refused.
  if (!is_live(row) || first > logical_page_capacity_ || logical_page_capacity_ - first < pages.size()) {
    throw std::invalid_argument("Paged KV mapping publication is outside its execution row");
  }
  // Validate every page before writing: an earlier upload of this range may
  // still be waiting to read the mirror.
  for (const PagedKVPageHandle& page : pages) pool_->page_index(page);
  std::int32_t* entries = mirror_row(static_cast<std::uint32_t>(row.row_)) + first;
  for (std::size_t i = 0; i < pages.size(); ++i) entries[i] = pages[i].index();
  upload(static_cast<std::uint32_t>(row.row_), first, static_cast<std::uint32_t>(pages.size()), stream);
}

// Points the first count entries of the row at one and the same page; entries from count on keep
// their values. The page is checked before the mirror is written, even when count is 0.
void PagedKVExecutionTables::republish_mapping(const PagedKVExecutionRow& row, const PagedKVPageHandle& page,
                                               std::uint32_t count, cudaStream_t stream) {
  if (!is_live(row) || count > logical_page_capacity_) {
    throw std::invalid_argument("Repeated Paged KV mapping is outside its execution row");
  }
  const std::int32_t index = pool_->page_index(page);
  std::int32_t* entries = mirror_row(static_cast<std::uint32_t>(row.row_));
  for (std::uint32_t i = 0; i < count; ++i) entries[i] = index;
  upload(static_cast<std::uint32_t>(row.row_), 0, count, stream);
}

// The result addresses the row inside the device table instead of copying it, so uploads to this
// row that run later show through it.
Tensor PagedKVExecutionTables::execution_row_table(const PagedKVExecutionRow& row) const {
  if (!is_live(row)) throw std::invalid_argument("Paged KV execution row is stale");
  return Tensor(table_.data + static_cast<std::uint64_t>(row.row_) * static_cast<std::uint64_t>(table_.nb[1]),
                DType::I32, {static_cast<std::int32_t>(logical_page_capacity_)});
}

}  // namespace drelix
