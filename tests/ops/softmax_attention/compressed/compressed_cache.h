#pragma once
// Test support of causal attention over the compressed KV caches: a paged
// cache of one layer in the fp8, nvfp4 or k8v4 format with a scattered block
// table, filled through the KV-cache append, and read back as float64 keys
// and values through this file's own decoder of the plane layout (rotated
// rows turned back by a float64 Walsh-Hadamard matrix product).

#include <cstdint>
#include <vector>

#include "core/numeric_codecs.h"
#include "core/paged_kv_cache_view.h"
#include "core/tensor.h"
#include "ops/kv_cache/append/kv_cache_append.h"
#include "ops/kv_cache/append/kv_storage_geometry.h"
#include "ops/kv_cache/device_buffers.h"
#include "ops/softmax_attention/attention_fixture.h"

namespace ops::test {

struct CompressedCache {
  drelix::PagedKVCacheView view;
  int kv_heads = 0;
  int pages = 0;
  int width = 0;  // entries per block-table row
  std::vector<std::int32_t> table;

  CompressedCache(DeviceBuffers& buffers, drelix::KVCacheDType kind, int heads, int table_width,
                  int table_rows)
      : kv_heads(heads), pages(table_width * table_rows + 1), width(table_width) {
    table.resize(static_cast<std::size_t>(width) * table_rows);
    for (int i = 0; i < width * table_rows; ++i) table[i] = (i * 7 + 3) % pages;
    const auto geometry = detail::kv_storage_geometry(static_cast<std::uint8_t>(kind), 256);
    auto plane = [&](const drelix::PagedKVStorageGeometry::Plane& p) {
      const drelix::Tensor shape(0, p.dtype, {p.width, 64, heads, pages});
      return drelix::Tensor(buffers.allocate(shape.bytes(), 0x5a), p.dtype, {p.width, 64, heads, pages});
    };
    view.k = plane(geometry->k);
    view.v = plane(geometry->v);
    view.k_scale = plane(geometry->k_scale);
    view.v_scale = plane(geometry->v_scale);
    view.block_table = drelix::Tensor(buffers.upload(table), drelix::DType::I32, {width, table_rows});
    view.head_dim = 256;
    view.kv_heads = static_cast<std::uint32_t>(heads);
    view.kind = static_cast<std::uint8_t>(kind);
  }

  // The view of one block-table row, as the per-sequence append takes it.
  drelix::PagedKVCacheView row_view(int row) const {
    drelix::PagedKVCacheView v = view;
    v.block_table = drelix::Tensor(view.block_table.data + static_cast<std::uint64_t>(row) * width * 4,
                                   drelix::DType::I32, {width, 1});
    return v;
  }

  std::int64_t entry(int row, std::int64_t position, int head) const {
    const std::int64_t page = table[static_cast<std::size_t>(row) * width + position / 64];
    return (page * kv_heads + head) * 64 + position % 64;
  }

  // The stored key or value of (position, head), unrotated, as float64.
  std::vector<double> read(bool key, int row, std::int64_t position, int head) const {
    const std::int64_t e = entry(row, position, head);
    const bool nvfp4 = key ? view.kind == 3 : view.kind != 2;
    const bool rotated = key || view.kind != 2;
    const auto* codes = reinterpret_cast<const std::uint8_t*>((key ? view.k : view.v).data);
    const std::uint64_t scales = (key ? view.k_scale : view.v_scale).data;
    std::vector<double> out(256);
    for (int i = 0; i < 256; ++i) {
      if (nvfp4) {
        const std::uint8_t byte = codes[e * 128 + i / 2];
        const std::uint8_t code = i % 2 ? byte >> 4 : byte & 15;
        out[i] = static_cast<double>(drelix::e2m1_to_float(code)) *
                 drelix::e4m3_to_float(reinterpret_cast<const std::uint8_t*>(scales)[e * 16 + i / 16]);
      } else {
        out[i] = static_cast<double>(drelix::e4m3_to_float(codes[e * 256 + i])) *
                 drelix::fp16_to_float(reinterpret_cast<const std::uint16_t*>(scales)[e]);
      }
    }
    return rotated ? hadamard_rotate(out) : out;
  }

  DecodedRows decode(int row, int head, std::int64_t count) const {
    DecodedRows rows;
    for (std::int64_t p = 0; p < count; ++p) {
      rows.k.push_back(read(true, row, p, head));
      rows.v.push_back(read(false, row, p, head));
    }
    return rows;
  }
};

}  // namespace ops::test
