#pragma once
// Block-table records handed to the KV-append kernels by value. Plain structs
// read by host and device code alike. The limits bound the indices the
// kernels read from device memory (checked under emulation).

#include <cstdint>

namespace ops::detail {

// One execution row: its logical-to-physical page table.
struct PagedKVDirectMetadata {
  const std::int32_t* block_table;
  std::int32_t pages_per_row;  // entries of the row
  std::int64_t pages;          // physical pages of the cache
};

// The whole execution table; the row (and, with `with_count`, the number of
// tokens) is read from device memory so captured graphs replay for other
// sequences and lengths.
template <bool with_count>
struct PagedKVBatchMetadata {
  const std::int32_t* block_tables;  // row-major, pages_per_row entries per row
  const std::int32_t* token_count;   // read only when with_count
  const std::int32_t* row;           // device scalar: the table row to use
  std::int32_t pages_per_row;
  std::int32_t rows;   // rows of the table (bound of *row)
  std::int64_t pages;  // physical pages of the cache
};

}  // namespace ops::detail
