#pragma once
// A paged KV cache of any element type for the attention parity tests:
// planes of random finite contents (BF16 keys, FP16 values, int8, E4M3 and
// E2M1 codes with small positive scales) and a block table whose rows
// scatter over the physical pages.

#include <cmath>
#include <cstdint>
#include <random>

#include "core/numeric_codecs.h"
#include "core/paged_kv_cache_view.h"
#include "core/paged_kv_storage_geometry.h"
#include "emulation/parity.h"

namespace drelix::emulation {

// Requires pages >= width * table_rows.
inline PagedKVCacheView random_paged_cache(DeviceBuffers& b, KVCacheDType kind, int kv_heads, int pages,
                                           int width, int table_rows, std::mt19937& rng) {
  const auto geometry = kv_storage_geometry(static_cast<std::uint8_t>(kind), 256);
  auto plane = [&](const PagedKVStorageGeometry::Plane& p, const char* name) {
    if (p.width == 0) return Tensor();
    const std::size_t count = static_cast<std::size_t>(p.width) * 64 * kv_heads * pages;
    auto* bytes = static_cast<std::uint8_t*>(b.allocate(count * dtype_size(p.dtype), name));
    std::uniform_int_distribution<int> code(-100, 100);
    std::uniform_real_distribution<float> value(-2.0f, 2.0f);
    auto* halves = reinterpret_cast<std::uint16_t*>(bytes);
    for (std::size_t i = 0; i < count; ++i) {
      if (p.dtype == DType::I8) {
        bytes[i] = static_cast<std::uint8_t>(code(rng));
      } else if (p.dtype == DType::FP8) {
        bytes[i] = float_to_e4m3(100.0f * value(rng));  // finite E4M3 codes
      } else if (p.dtype == DType::U8) {
        // nvfp4: any code byte; group scales (16 per row) small and positive.
        bytes[i] = p.width == 16 ? float_to_e4m3(0.05f + 0.1f * std::fabs(value(rng)))
                                 : static_cast<std::uint8_t>(code(rng));
      } else if (p.dtype == DType::FP16) {
        // int8 group scales and fp8 row scales are small; bf16 values are not.
        halves[i] = float_to_fp16(p.width == 4   ? 0.004f + 0.01f * std::fabs(value(rng))
                                  : p.width == 1 ? 0.002f + 0.002f * std::fabs(value(rng))
                                                 : value(rng));
      } else {
        halves[i] = float_to_bf16(value(rng));
      }
    }
    return tensor(bytes, p.dtype, {p.width, 64, kv_heads, pages});
  };
  PagedKVCacheView view;
  view.k = plane(geometry->k, "cache k");
  view.v = plane(geometry->v, "cache v");
  view.k_scale = plane(geometry->k_scale, "cache k scales");
  view.v_scale = plane(geometry->v_scale, "cache v scales");
  auto* table = b.allocate<std::int32_t>(static_cast<std::size_t>(width) * table_rows, "block table");
  // Every logical page of every row on its own physical page, in reverse
  // order, so appends never alias another row's keys.
  for (int i = 0; i < width * table_rows; ++i) table[i] = pages - 1 - i;
  view.block_table = tensor(table, DType::I32, {width, table_rows});
  view.head_dim = 256;
  view.kv_heads = static_cast<std::uint32_t>(kv_heads);
  view.kind = static_cast<std::uint8_t>(kind);
  return view;
}

}  // namespace drelix::emulation
