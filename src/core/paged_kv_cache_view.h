// What attention and KV-append operations receive of the paged KV cache: one
// layer's plane tensors, a block table and the element-type byte on which
// every consumer dispatches. Plain value.
#pragma once

#include <cstdint>

#include "core/tensor.h"

namespace drelix {

// Storage format of a KV cache (the values of the --kv-dtype option).
enum class KVCacheDType : std::uint8_t { bf16 = 0, int8 = 1, fp8 = 2, nvfp4 = 3, k8v4 = 4 };

// The planes of one layer for an element type. A width of 0 means the plane
// does not exist (its dtype then carries no meaning).
struct PagedKVStorageGeometry {
  struct Plane {
    DType dtype = DType::U8;
    std::int32_t width = 0;  // elements per token and head
  };
  std::uint8_t kind = 0;  // KVCacheDType
  std::int32_t head_dim = 0;
  Plane k;
  Plane k_scale;
  Plane v;
  Plane v_scale;
};

struct PagedKVCacheView {
  Tensor k;  // [width, 64, kv_heads, pages] (PageMajor) or [width, 64, pages, kv_heads]
  Tensor v;
  Tensor k_scale;  // null (data 0) when the kind has none
  Tensor v_scale;
  // One execution row [logical_page_capacity], or the whole table
  // [logical_page_capacity, rows] for consumers that pick the row on the
  // device. Logical token t of a row lives in page block_table[t / 64], slot
  // t mod 64.
  Tensor block_table;
  std::uint32_t head_dim = 0;
  std::uint32_t kv_heads = 0;
  std::uint8_t kind = 0;  // KVCacheDType

  // Copies keep every field as it is, including a whole-table block table.
  PagedKVCacheView() = default;
  PagedKVCacheView(const PagedKVCacheView&) = default;
  PagedKVCacheView& operator=(const PagedKVCacheView&) = default;
};

}  // namespace drelix
