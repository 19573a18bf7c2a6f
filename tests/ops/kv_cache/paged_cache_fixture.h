#pragma once
// A PageMajor paged cache of one layer in every storage format, its block
// table, new BF16 keys and values, and an independent decoder of stored
// heads: the oracle of the KV-append tests.

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "core/numeric_codecs.h"
#include "core/paged_kv_cache_view.h"
#include "ops/kv_cache/append/kv_storage_geometry.h"
#include "ops/kv_cache/device_buffers.h"

namespace ops::test {

inline constexpr std::uint8_t kUnwritten = 0xab;

struct PagedCache {
  drelix::PagedKVStorageGeometry geometry;
  drelix::PagedKVCacheView view;
  int heads = 0;
  int pages = 0;
  int capacity = 0;  // logical pages per row

  // Planes filled with kUnwritten; the table holds `table` (rows of
  // `capacity` entries; more than one row gives a whole-table view).
  PagedCache(DeviceBuffers& buffers, drelix::KVCacheDType kind, int kv_heads, int physical_pages,
             const std::vector<std::int32_t>& table, int rows = 1)
      : heads(kv_heads), pages(physical_pages), capacity(static_cast<int>(table.size()) / rows) {
    geometry = *ops::detail::kv_storage_geometry(static_cast<std::uint8_t>(kind), 256);
    auto plane = [&](const drelix::PagedKVStorageGeometry::Plane& p) {
      if (p.width == 0) return drelix::Tensor{};
      const drelix::Tensor shape(0, p.dtype, {p.width, 64, heads, pages});
      return drelix::Tensor(buffers.allocate(shape.bytes(), kUnwritten), p.dtype,
                            {p.width, 64, heads, pages});
    };
    view.k = plane(geometry.k);
    view.v = plane(geometry.v);
    view.k_scale = plane(geometry.k_scale);
    view.v_scale = plane(geometry.v_scale);
    const std::uint64_t t = buffers.upload(table);
    view.block_table = rows == 1 ? drelix::Tensor(t, drelix::DType::I32, {capacity})
                                 : drelix::Tensor(t, drelix::DType::I32, {capacity, rows});
    view.head_dim = 256;
    view.kv_heads = static_cast<std::uint32_t>(kv_heads);
    view.kind = static_cast<std::uint8_t>(kind);
  }

  std::int64_t entry(int page, int head, int slot) const {
    return (static_cast<std::int64_t>(page) * heads + head) * 64 + slot;
  }

  // Whether any byte of (page, head, slot) in any plane was written.
  bool touched(int page, int head, int slot) const {
    const drelix::Tensor* planes[] = {&view.k, &view.v, &view.k_scale, &view.v_scale};
    for (const drelix::Tensor* p : planes) {
      if (p->data == 0) continue;
      const std::uint64_t bytes = static_cast<std::uint64_t>(p->nb[1]);
      const auto* b = at<std::uint8_t>(p->data) + entry(page, head, slot) * bytes;
      for (std::uint64_t i = 0; i < bytes; ++i) {
        if (b[i] != kUnwritten) return true;
      }
    }
    return false;
  }

  // The stored head dequantised (K or V): in the rotated domain where the
  // format rotates it.
  std::vector<double> decode(bool key, int page, int head, int slot) const {
    const drelix::Tensor& codes = key ? view.k : view.v;
    const drelix::Tensor& scales = key ? view.k_scale : view.v_scale;
    const std::int64_t e = entry(page, head, slot);
    std::vector<double> out(256);
    for (int i = 0; i < 256; ++i) {
      switch (codes.dtype) {
        case drelix::DType::BF16:
          out[i] = drelix::bf16_to_float(at<std::uint16_t>(codes.data)[e * 256 + i]);
          break;
        case drelix::DType::FP16:
          out[i] = drelix::fp16_to_float(at<std::uint16_t>(codes.data)[e * 256 + i]);
          break;
        case drelix::DType::I8:
          out[i] = at<std::int8_t>(codes.data)[e * 256 + i] *
                   static_cast<double>(drelix::fp16_to_float(at<std::uint16_t>(scales.data)[e * 4 + i / 64]));
          break;
        case drelix::DType::FP8:
          out[i] = drelix::e4m3_to_float(at<std::uint8_t>(codes.data)[e * 256 + i]) *
                   static_cast<double>(drelix::fp16_to_float(at<std::uint16_t>(scales.data)[e]));
          break;
        default: {  // U8: packed E2M1 with E4M3 group scales
          const std::uint8_t byte = at<std::uint8_t>(codes.data)[e * 128 + i / 2];
          const std::uint8_t nibble = (i % 2 == 0) ? byte & 0xf : byte >> 4;
          out[i] = drelix::e2m1_to_float(nibble) *
                   static_cast<double>(drelix::e4m3_to_float(at<std::uint8_t>(scales.data)[e * 16 + i / 16]));
          break;
        }
      }
    }
    return out;
  }
};

// Normalised Walsh-Hadamard transform by its definition, in double.
inline std::vector<double> hadamard_by_definition(const std::vector<double>& x) {
  std::vector<double> y(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    double sum = 0.0;
    for (std::size_t k = 0; k < x.size(); ++k) {
      sum += (__builtin_popcountll(i & k) % 2 == 0 ? 1.0 : -1.0) * x[k];
    }
    y[i] = sum / 16.0;
  }
  return y;
}

inline std::vector<std::uint16_t> random_bf16(std::size_t n, std::uint32_t seed, float scale) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist(0.0f, scale);
  std::vector<std::uint16_t> out(n);
  for (auto& v : out) v = drelix::float_to_bf16(dist(rng));
  return out;
}

}  // namespace ops::test
