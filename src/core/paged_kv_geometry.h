// Geometry of the paged KV pool: which planes a 64-token page holds (every
// layer's K, V and scale planes), their element types and widths, and the
// order of a plane tensor's dimensions. Shared by the device pool, its
// execution tables and the Host KV arena's page layouts. Plain values.
#pragma once

#include <cstdint>
#include <vector>

#include "core/tensor.h"

namespace drelix {

inline constexpr std::uint32_t kPagedKVPageTokens = 64;

// PageMajor planes are [width, 64, heads, pages]: one page of a plane is
// contiguous (all heads). HeadMajor planes are [width, 64, pages, heads]: one
// page of one head is contiguous.
enum class PagedKVPlaneLayout : std::uint8_t { PageMajor = 0, HeadMajor = 1 };

struct PagedKVPlaneGeometry {
  DType dtype = DType::BF16;
  std::int32_t width = 0;  // elements per token and head (ne[0])
  std::int32_t heads = 0;
  std::uint64_t alignment = 256;  // of the plane's region in the device layout

  bool operator==(const PagedKVPlaneGeometry&) const = default;
};

struct PagedKVGeometry {
  std::uint32_t page_tokens = kPagedKVPageTokens;
  PagedKVPlaneLayout order = PagedKVPlaneLayout::PageMajor;
  std::vector<PagedKVPlaneGeometry> planes;  // in the order the plane tensors are created

  bool operator==(const PagedKVGeometry&) const = default;

  // Throws std::invalid_argument for pages other than 64 tokens, no planes,
  // or a plane with a non-positive width or head count.
  void validate() const;
  // Bytes of one page summed over all planes (64-bit; overflow is
  // std::overflow_error "Paged KV page size overflow").
  std::uint64_t page_bytes() const;
};

}  // namespace drelix
