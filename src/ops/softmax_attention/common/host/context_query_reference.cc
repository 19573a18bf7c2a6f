// Host backend of the draft attentions: the split-partial body and the split
// merge of the context-query kernels, enqueued on the stream. Each (KV head,
// split, batch row) block follows the kernels' tiles and rounding points:
// BF16 queries and keys, FP16 probabilities and values, FP32 accumulation,
// the online softmax rescaled once per KV tile, partials kept in FP32 or
// rounded to BF16. Ring lanes, table rows and block-table entries read from
// device memory are bounds-checked and abort naming the operation.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/cuda_check.h"
#include "core/numeric_codecs.h"
#include "ops/kv_cache/append/kv_quantize.h"
#include "ops/launcher/host/reference_launch.h"
#include "ops/softmax_attention/common/context_query.h"

namespace ops::detail {

namespace {

using host::check_device_index;

constexpr float kNegInf = -INFINITY;
constexpr float kLog2e = 1.44269502f;
constexpr int kDim = 128;
constexpr int kQHeads = 32;
constexpr int kKvHeads = 8;

template <class T>
const T* ptr(std::uint64_t address) {
  return reinterpret_cast<const T*>(address);
}

std::int64_t ceil_div(std::int64_t a, std::int64_t b) { return (a + b - 1) / b; }

// The anchor of batch row b and whether it lies within its bound.
struct Anchor {
  std::int64_t value = 0;
  bool valid = false;
};

Anchor anchor_of(const ContextQueryRun& r, std::int32_t b) {
  if (r.policy == ContextQueryPolicy::SlidingWindow) {
    const std::int64_t p0 = ptr<std::int32_t>(r.positions)[static_cast<std::int64_t>(b) * r.rows];
    return {p0, p0 >= 0 && p0 <= r.max_context};
  }
  const std::int64_t l = ptr<std::int32_t>(r.context_lengths)[b];
  return {l, l >= 0 && l <= r.context_capacity};
}

std::int64_t context_count(const ContextQueryRun& r, std::int64_t anchor) {
  return r.policy == ContextQueryPolicy::SlidingWindow ? std::min<std::int64_t>(anchor, r.max_lookback)
                                                       : anchor;
}

// Where the K/V rows of context key i of batch row b and KV head h lie.
struct ContextRows {
  const ContextQueryRun& r;
  std::int32_t b, h;
  std::int64_t anchor, count;
  std::int64_t lane = 0;
  const std::int32_t* table = nullptr;

  ContextRows(const ContextQueryRun& run, std::int32_t batch_row, std::int32_t head, std::int64_t a)
      : r(run), b(batch_row), h(head), anchor(a), count(context_count(run, a)) {
    if (r.policy == ContextQueryPolicy::SlidingWindow) {
      lane = ptr<std::int32_t>(r.lanes)[b];
      check_device_index(r.op, "ring lane", lane, r.slots);
    } else {
      const std::int64_t row = ptr<std::int32_t>(r.table_rows)[b];
      check_device_index(r.op, "table row", row, r.table_height);
      table = ptr<std::int32_t>(r.block_tables) + row * r.table_stride;
    }
  }
  // Position of context key i (the window bound is in positions).
  std::int64_t position(std::int64_t i) const {
    return r.policy == ContextQueryPolicy::SlidingWindow ? anchor - count + i : i;
  }
  std::int64_t element(std::int64_t i) const {
    if (r.policy == ContextQueryPolicy::SlidingWindow) {
      const std::int64_t ring = position(i) & r.max_lookback;
      return ((lane * kKvHeads + h) * r.padded_capacity + ring) * kDim;
    }
    check_device_index(r.op, "logical page", i >> 6, r.table_stride);
    const std::int64_t page = table[i >> 6];
    check_device_index(r.op, "block-table entry", page, r.physical_pages);
    return ((h * static_cast<std::int64_t>(r.physical_pages) + page) * 64 + (i & 63)) * kDim;
  }
};

// The query's dot products with kKeyBlock keys (transposed FP32 columns kt,
// key i of the block at kt[d * pitch + i]): each key's chain of
// fma(query[d], key[d], s) in d order, the keys side by side.
constexpr int kKeyBlock = 16;
void key_block_dots(const std::uint16_t* query, const float* kt, std::int64_t pitch, float* dots) {
  float s[kKeyBlock] = {};
  for (int d = 0; d < kDim; ++d) {
    const float qd = drelix::bf16_to_float(query[d]);
    const float* column = kt + d * pitch;
    for (int i = 0; i < kKeyBlock; ++i) s[i] = std::fma(qd, column[i], s[i]);
  }
  for (int i = 0; i < kKeyBlock; ++i) dots[i] = s[i];
}

// The valid rows of batch row b: valid_columns[b] clamped to [0, T], so a
// count beyond the block never merges partials that were not written.
std::int32_t valid_rows(const ContextQueryRun& r, std::int32_t b) {
  return std::clamp(ptr<std::int32_t>(r.valid_columns)[b], std::int32_t{0}, r.rows);
}

void write_zero_rows(const ContextQueryRun& r, std::int32_t b, std::int32_t h) {
  auto* out = reinterpret_cast<std::uint16_t*>(r.out);
  for (std::int32_t t = 0; t < r.rows; ++t) {
    for (int j = 0; j < 4; ++j) {
      std::uint16_t* o = out + ((static_cast<std::int64_t>(b) * r.rows + t) * kQHeads + 4 * h + j) * kDim;
      std::fill(o, o + kDim, std::uint16_t{0});
    }
  }
}

void partial_block(const ContextQueryRun& r, std::int32_t h, std::int32_t s, std::int32_t b) {
  const std::int32_t v = valid_rows(r, b);
  Anchor a{0, true};
  if (!(r.direct && r.policy == ContextQueryPolicy::SlidingWindow && v == 0)) a = anchor_of(r, b);
  // Nothing to attend: the single pass writes zero rows; split partials stay
  // unwritten and the reduce writes the zeros.
  if (!a.valid || v == 0) {
    if (r.direct) write_zero_rows(r, b, h);
    return;
  }

  const ContextRows ctx(r, b, h, a.value);
  const std::int64_t c = ctx.count;
  const std::int64_t tiles = ceil_div(c, r.kv_tile);
  const std::int64_t active = c < 1 ? 1 : std::min<std::int64_t>(tiles, r.splits);
  if (s >= active) return;
  const std::int64_t tile_begin = tiles * s / active;
  const std::int64_t tile_end = tiles * (s + 1) / active;
  const std::int64_t n_ctx = tile_end - tile_begin;
  const bool with_block = s == active - 1;

  // Keys and FP16 values of the block's tiles, in tile order: the context
  // tiles, then (last split) the block's own rows.
  struct Tile {
    std::vector<const std::uint16_t*> k;
    std::vector<std::vector<float>> v;
    std::vector<std::int64_t> position;  // context key position, -1 for block rows
    // The keys widened to FP32 and transposed, kt[d * pitch + i], pitch a
    // multiple of kKeyBlock (zeros past the tile's keys).
    std::vector<float> kt;
    std::int64_t pitch = 0;
  };
  std::vector<Tile> tile_list;
  const auto* context_k = ptr<std::uint16_t>(r.context_k);
  const auto* context_v = ptr<std::uint16_t>(r.context_v);
  for (std::int64_t j = 0; j < n_ctx; ++j) {
    Tile tile;
    const std::int64_t k0 = (tile_begin + j) * r.kv_tile;
    const std::int64_t len = std::min<std::int64_t>(c - k0, r.kv_tile);
    for (std::int64_t i = 0; i < len; ++i) {
      const std::int64_t e = ctx.element(k0 + i);
      tile.k.push_back(context_k + e);
      std::vector<float> values(kDim);
      for (int d = 0; d < kDim; ++d) values[d] = drelix::fp16_to_float(context_v[e + d]);
      tile.v.push_back(std::move(values));
      tile.position.push_back(ctx.position(k0 + i));
    }
    tile_list.push_back(std::move(tile));
  }
  if (with_block) {
    Tile tile;
    for (std::int32_t i = 0; i < v; ++i) {
      const std::int64_t e = ((static_cast<std::int64_t>(b) * r.rows + i) * kKvHeads + h) * kDim;
      tile.k.push_back(ptr<std::uint16_t>(r.query_k) + e);
      std::vector<float> values(kDim);
      for (int d = 0; d < kDim; ++d) {
        values[d] = drelix::fp16_to_float(kv::fp16_value_of_bf16(ptr<std::uint16_t>(r.query_v)[e + d]));
      }
      tile.v.push_back(std::move(values));
      tile.position.push_back(-1);
    }
    tile_list.push_back(std::move(tile));
  }
  for (Tile& tile : tile_list) {
    const auto n = static_cast<std::int64_t>(tile.k.size());
    tile.pitch = ceil_div(n, kKeyBlock) * kKeyBlock;
    tile.kt.assign(static_cast<std::size_t>(kDim * tile.pitch), 0.0f);
    for (std::int64_t i = 0; i < n; ++i) {
      for (int d = 0; d < kDim; ++d) {
        tile.kt[static_cast<std::size_t>(d * tile.pitch + i)] = drelix::bf16_to_float(tile.k[i][d]);
      }
    }
  }
  std::vector<float> dots;

  const auto* q = ptr<std::uint16_t>(r.q);
  for (std::int32_t t = 0; t < r.rows; ++t) {
    const std::int64_t row_position =
        r.policy == ContextQueryPolicy::SlidingWindow
            ? ptr<std::int32_t>(r.positions)[static_cast<std::int64_t>(b) * r.rows + t]
            : 0;
    for (int j = 0; j < 4; ++j) {
      const std::int32_t head = 4 * h + j;
      const std::int64_t qi = ((static_cast<std::int64_t>(b) * r.rows + t) * kQHeads + head) * kDim;
      float m = kNegInf;
      float l = 0.0f;
      float acc[kDim] = {};
      if (t < v) {
        for (const Tile& tile : tile_list) {
          std::vector<float> x(tile.k.size(), kNegInf);
          float tile_max = kNegInf;
          dots.resize(static_cast<std::size_t>(tile.pitch));
          for (std::int64_t i0 = 0; i0 < tile.pitch; i0 += kKeyBlock) {
            key_block_dots(q + qi, tile.kt.data() + i0, tile.pitch, dots.data() + i0);
          }
          for (std::size_t i = 0; i < tile.k.size(); ++i) {
            const std::int64_t p = tile.position[i];
            const bool admitted =
                p < 0 || r.policy == ContextQueryPolicy::Context || p >= row_position - r.max_lookback;
            if (!admitted) continue;
            x[i] = r.scale * dots[i];
            tile_max = std::max(tile_max, x[i]);
          }
          const float m_new = std::max(m, tile_max);
          const float corr = m == kNegInf ? 0.0f : std::exp2((m - m_new) * kLog2e);
          float row_sum = 0.0f;
          for (float& o : acc) o *= corr;
          for (std::size_t i = 0; i < x.size(); ++i) {
            if (x[i] == kNegInf) continue;
            const float p = std::exp2((x[i] - m_new) * kLog2e);
            row_sum += p;
            const float p16 = drelix::fp16_to_float(drelix::float_to_fp16(p));
            for (int d = 0; d < kDim; ++d) acc[d] = std::fma(p16, tile.v[i][d], acc[d]);
          }
          l = std::fma(l, corr, row_sum);
          m = m_new;
        }
      }
      if (r.direct) {
        const float inv = l > 0.0f ? 1.0f / l : 0.0f;
        auto* out = reinterpret_cast<std::uint16_t*>(r.out) + qi;
        for (int d = 0; d < kDim; ++d) out[d] = drelix::float_to_bf16(acc[d] * inv);
        continue;
      }
      const std::int64_t stat = ((static_cast<std::int64_t>(b) * r.splits + s) * r.rows + t) * kQHeads + head;
      reinterpret_cast<float*>(r.partial_max)[stat] = m;
      reinterpret_cast<float*>(r.partial_sum)[stat] = l;
      for (int d = 0; d < kDim; ++d) {
        if (r.bf16_partials) {
          reinterpret_cast<std::uint16_t*>(r.partial_acc)[stat * kDim + d] = drelix::float_to_bf16(acc[d]);
        } else {
          reinterpret_cast<float*>(r.partial_acc)[stat * kDim + d] = acc[d];
        }
      }
    }
  }
}

void reduce_pass(const ContextQueryRun& r) {
  auto* out = reinterpret_cast<std::uint16_t*>(r.out);
  const auto* mx = ptr<float>(r.partial_max);
  const auto* sm = ptr<float>(r.partial_sum);
  for (std::int32_t b = 0; b < r.batch; ++b) {
    const Anchor a = anchor_of(r, b);
    const std::int32_t v = valid_rows(r, b);
    std::int64_t active = 1;
    if (r.policy == ContextQueryPolicy::SlidingWindow) {
      const std::int64_t c = std::min<std::int64_t>(a.value, r.max_lookback);
      active = c < 1 ? 1 : std::min<std::int64_t>(ceil_div(c, 32), r.splits);
    } else {
      active = a.value == 0 ? 1 : std::min<std::int64_t>(ceil_div(a.value, r.kv_tile), r.splits);
    }
    for (std::int32_t t = 0; t < r.rows; ++t) {
      for (std::int32_t head = 0; head < kQHeads; ++head) {
        std::uint16_t* o = out + ((static_cast<std::int64_t>(b) * r.rows + t) * kQHeads + head) * kDim;
        if (!a.valid || t >= v) {
          std::fill(o, o + kDim, std::uint16_t{0});
          continue;
        }
        auto stat = [&](std::int64_t s) {
          return ((static_cast<std::int64_t>(b) * r.splits + s) * r.rows + t) * kQHeads + head;
        };
        float big = kNegInf;
        for (std::int64_t s = 0; s < active; ++s) big = std::max(big, mx[stat(s)]);
        std::vector<float> w(static_cast<std::size_t>(active));
        for (std::int64_t s = 0; s < active; ++s)
          w[s] = mx[stat(s)] == kNegInf ? 0.0f : std::exp(mx[stat(s)] - big);
        float total = 0.0f;
        if (r.policy == ContextQueryPolicy::SlidingWindow) {
          // The warp's butterfly over lanes that hold one split each.
          float lanes[32] = {};
          for (std::int64_t s = 0; s < active; ++s) lanes[s] = w[s] * sm[stat(s)];
          for (int mask = 16; mask > 0; mask >>= 1) {
            float next[32];
            for (int j = 0; j < 32; ++j) next[j] = lanes[j] + lanes[j ^ mask];
            std::copy(next, next + 32, lanes);
          }
          total = lanes[0];
        } else {
          // 128 threads each sum the splits s = thread (mod 128) in order,
          // then a halving tree adds thread i + stride into thread i.
          float lanes[kDim] = {};
          for (std::int64_t s = 0; s < active; ++s)
            lanes[s % kDim] = std::fma(w[s], sm[stat(s)], lanes[s % kDim]);
          for (int stride = kDim / 2; stride > 0; stride >>= 1) {
            for (int j = 0; j < stride; ++j) lanes[j] += lanes[j + stride];
          }
          total = lanes[0];
        }
        for (int d = 0; d < kDim; ++d) {
          float sum = 0.0f;
          for (std::int64_t s = 0; s < active; ++s) {
            if (w[s] == 0.0f) continue;
            const float acc =
                r.bf16_partials ? drelix::bf16_to_float(ptr<std::uint16_t>(r.partial_acc)[stat(s) * kDim + d])
                                : ptr<float>(r.partial_acc)[stat(s) * kDim + d];
            sum = r.policy == ContextQueryPolicy::SlidingWindow ? sum + w[s] * acc : std::fma(w[s], acc, sum);
          }
          o[d] = drelix::float_to_bf16(total > 0.0f ? sum / total : 0.0f);
        }
      }
    }
  }
}

}  // namespace

void run_context_query_attention(const ContextQueryRun& run, cudaStream_t stream) {
  CUDA_CHECK(host::launch_reference(run.partial, stream, [run] {
    for (std::int32_t b = 0; b < run.batch; ++b) {
      for (std::int32_t h = 0; h < kKvHeads; ++h) {
        for (std::int32_t s = 0; s < (run.direct ? 1 : run.splits); ++s) partial_block(run, h, s, b);
      }
    }
  }));
  if (!run.direct) run_context_query_merge(run, stream);
}

void run_context_query_merge(const ContextQueryRun& run, cudaStream_t stream) {
  CUDA_CHECK(host::launch_reference(run.reduce, stream, [run] { reduce_pass(run); }));
}

void require_context_query_backend(const char*) {}

}  // namespace ops::detail
