#pragma once
// Test support of causal attention: a page-major paged cache of one layer in
// the bf16 or int8 format, written and read back through this file's own
// encoder and decoder of the cache layout (keys of the int8 format rotated by
// a float64 Walsh-Hadamard matrix product), random BF16 operands, and a
// float64 softmax attention oracle.

#include <cmath>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include "core/numeric_codecs.h"
#include "core/paged_kv_cache_view.h"
#include "core/tensor.h"
#include "ops/kv_cache/device_buffers.h"

namespace ops::test {

inline std::vector<std::uint16_t> random_bf16_values(std::size_t n, std::uint32_t seed, float range = 1.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-range, range);
  std::vector<std::uint16_t> out(n);
  for (auto& x : out) x = drelix::float_to_bf16(dist(rng));
  return out;
}

// y = H x / 16 with H[i][j] = (-1)^popcount(i & j); its own inverse.
// Compiled optimised (attention_fixture.cc): these float64 products are
// most of the attention tests' time.
std::vector<double> hadamard_rotate(const std::vector<double>& x);

struct TestCache {
  drelix::PagedKVCacheView view;
  int kv_heads = 0;
  int pages = 0;
  int width = 0;  // entries per block-table row
  int rows = 0;
  std::vector<std::int32_t> table;

  // The block table maps row r, logical page j to a scattered physical page.
  // `physical_pages` 0 gives every table entry a page of its own.
  TestCache(DeviceBuffers& buffers, drelix::KVCacheDType kind, int heads, int table_width, int table_rows,
            int physical_pages = 0)
      : kv_heads(heads),
        pages(physical_pages > 0 ? physical_pages : table_width * table_rows + 1),
        width(table_width),
        rows(table_rows) {
    table.resize(static_cast<std::size_t>(width) * rows);
    // A stride coprime with the page count, so that distinct entries (up to
    // `pages` of them) land on distinct pages.
    int stride = 7;
    while (std::gcd(stride, pages) != 1) stride += 2;
    for (int i = 0; i < width * rows; ++i) table[i] = (i * stride + 3) % pages;
    const bool int8 = kind == drelix::KVCacheDType::int8;
    auto plane = [&](drelix::DType dtype, int w) {
      const drelix::Tensor shape(0, dtype, {w, 64, heads, pages});
      return drelix::Tensor(buffers.allocate(shape.bytes(), 0x5a), dtype, {w, 64, heads, pages});
    };
    view.k = plane(int8 ? drelix::DType::I8 : drelix::DType::BF16, 256);
    view.v = plane(int8 ? drelix::DType::I8 : drelix::DType::FP16, 256);
    if (int8) {
      view.k_scale = plane(drelix::DType::FP16, 4);
      view.v_scale = plane(drelix::DType::FP16, 4);
    }
    view.block_table = drelix::Tensor(buffers.upload(table), drelix::DType::I32, {width, rows});
    view.head_dim = 256;
    view.kv_heads = static_cast<std::uint32_t>(heads);
    view.kind = static_cast<std::uint8_t>(kind);
  }

  bool int8() const { return view.kind == 1; }

  std::int64_t entry(int row, std::int64_t position, int head) const {
    const std::int64_t page = table[static_cast<std::size_t>(row) * width + position / 64];
    return (page * kv_heads + head) * 64 + position % 64;
  }

  // Stores one (position, head) from BF16 bits.
  void write(int row, std::int64_t position, int head, const std::uint16_t* k, const std::uint16_t* v) {
    const std::int64_t e = entry(row, position, head);
    if (!int8()) {
      for (int i = 0; i < 256; ++i) {
        reinterpret_cast<std::uint16_t*>(view.k.data)[e * 256 + i] = k[i];
        reinterpret_cast<std::uint16_t*>(view.v.data)[e * 256 + i] =
            drelix::float_to_fp16(drelix::bf16_to_float(v[i]));
      }
      return;
    }
    std::vector<double> kd(256), vd(256);
    for (int i = 0; i < 256; ++i) {
      kd[i] = drelix::bf16_to_float(k[i]);
      vd[i] = drelix::bf16_to_float(v[i]);
    }
    kd = hadamard_rotate(kd);
    auto code = [&](const std::vector<double>& x, std::uint64_t codes, std::uint64_t scales) {
      for (int g = 0; g < 4; ++g) {
        double amax = 0.0;
        for (int i = 0; i < 64; ++i) amax = std::fmax(amax, std::fabs(x[64 * g + i]));
        const std::uint16_t s = drelix::float_to_fp16(static_cast<float>(amax / 127.0));
        const double sv = drelix::fp16_to_float(s);
        reinterpret_cast<std::uint16_t*>(scales)[e * 4 + g] = s;
        for (int i = 0; i < 64; ++i) {
          const double c = sv > 0 ? std::nearbyint(x[64 * g + i] / sv) : 0.0;
          reinterpret_cast<std::int8_t*>(codes)[e * 256 + 64 * g + i] =
              static_cast<std::int8_t>(std::fmax(-127.0, std::fmin(127.0, c)));
        }
      }
    };
    code(kd, view.k.data, view.k_scale.data);
    code(vd, view.v.data, view.v_scale.data);
  }

  // The stored key (unrotated) or value of (position, head) as float64.
  std::vector<double> read(bool key, int row, std::int64_t position, int head) const {
    const std::int64_t e = entry(row, position, head);
    std::vector<double> out(256);
    if (!int8()) {
      for (int i = 0; i < 256; ++i) {
        out[i] =
            key ? drelix::bf16_to_float(reinterpret_cast<const std::uint16_t*>(view.k.data)[e * 256 + i])
                : drelix::fp16_to_float(reinterpret_cast<const std::uint16_t*>(view.v.data)[e * 256 + i]);
      }
      return out;
    }
    const drelix::Tensor& codes = key ? view.k : view.v;
    const drelix::Tensor& scales = key ? view.k_scale : view.v_scale;
    for (int i = 0; i < 256; ++i) {
      out[i] = reinterpret_cast<const std::int8_t*>(codes.data)[e * 256 + i] *
               static_cast<double>(drelix::fp16_to_float(
                   reinterpret_cast<const std::uint16_t*>(scales.data)[e * 4 + i / 64]));
    }
    return key ? hadamard_rotate(out) : out;
  }
};

// The stored keys (unrotated) and values of positions 0..count-1 of a row.
struct DecodedRows {
  std::vector<std::vector<double>> k, v;
};

inline DecodedRows decode_rows(const TestCache& cache, int row, int kv_head, std::int64_t count) {
  DecodedRows rows;
  for (std::int64_t p = 0; p < count; ++p) {
    rows.k.push_back(cache.read(true, row, p, kv_head));
    rows.v.push_back(cache.read(false, row, p, kv_head));
  }
  return rows;
}

// Softmax attention of one BF16 query row over positions 0..position, in
// float64.
inline std::vector<double> oracle_attention(const DecodedRows& kv, std::int64_t position,
                                            const std::uint16_t* q, double scale) {
  std::vector<double> scores(static_cast<std::size_t>(position + 1));
  double best = -INFINITY;
  for (std::int64_t p = 0; p <= position; ++p) {
    double s = 0.0;
    for (int i = 0; i < 256; ++i) s += drelix::bf16_to_float(q[i]) * kv.k[p][i];
    scores[p] = s * scale;
    best = std::fmax(best, scores[p]);
  }
  std::vector<double> out(256, 0.0);
  double total = 0.0;
  for (std::int64_t p = 0; p <= position; ++p) {
    const double w = std::exp(scores[p] - best);
    total += w;
    for (int i = 0; i < 256; ++i) out[i] += w * kv.v[p][i];
  }
  for (double& x : out) x /= total;
  return out;
}

}  // namespace ops::test
