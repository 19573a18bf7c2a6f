// Host backend of the small-T launch over the compressed KV caches: the split
// partial pass and the merge, enqueued on the stream as two reference
// launches. Each (sequence, KV head, split slot) block follows the kernels'
// scheme (split ranges and KV tiles of the plan, the quantised active-split
// rule, the empty-partial convention) with their rounding points
// (compressed_kv_math.h; FP16 probabilities, FP32 accumulation, the online
// softmax rescaled once per KV tile). The merge rotates nvfp4 value rows back
// before the BF16 store. Every block-table row and entry read from device
// memory is bounds-checked and aborts naming the operation.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/cuda_check.h"
#include "ops/launcher/host/reference_launch.h"
#include "ops/softmax_attention/dense/causal_cache/compressed_kv_launch.h"
#include "ops/softmax_attention/dense/causal_cache/host/cache_reference_setup.h"
#include "ops/softmax_attention/dense/causal_cache/host/compressed_kv_math.h"
#include "ops/softmax_attention/dense/causal_cache/host/reference_softmax.h"

namespace ops::detail {

namespace {

using namespace compressed_reference;

constexpr float kNegInf = -INFINITY;

struct Block : cache_reference::SmallTBlock<CompressedSmallTPlan> {
  void run() const;
};

void Block::run() const {
  const auto* positions = reinterpret_cast<const std::int32_t*>(a.positions);
  const std::int32_t t_rows = plan.rows;
  cache_reference::SmallTStart s;
  auto active_splits = [&](std::int64_t l) {
    return causal_small_t_quantized_active_splits(plan.hq, l, t_rows, plan.splits);
  };
  auto split_range = [&](std::int64_t l, std::int32_t active, std::int32_t slot) {
    return causal_small_t_quantized_split_range(l, active, plan.kv_tile, t_rows, slot);
  };
  if (!start(active_splits, split_range, s)) return;
  const std::int64_t row0 = s.row0;
  const std::int32_t valid_rows = s.valid_rows;
  const CausalSplitRange range = s.range;

  auto entry_of = [&](std::int64_t p) { return (s.page_of(a, p) * plan.hkv + kvh) * 64 + (p & 63); };
  const Planes planes{a.k, a.v, a.k_scale, a.v_scale};

  // Append form: the new rows whose positions fall into this block's range.
  if (a.k_new != 0) {
    const auto* k_new = reinterpret_cast<const std::uint16_t*>(a.k_new);
    const auto* v_new = reinterpret_cast<const std::uint16_t*>(a.v_new);
    for (std::int32_t t = 0; t < valid_rows; ++t) {
      const std::int64_t p = positions[row0 + t];
      if (p < range.begin || p >= range.end || p >= a.max_context) continue;
      const std::int64_t src = ((row0 + t) * plan.hkv + kvh) * 256;
      store_row(plan.kind, k_new + src, v_new + src, planes, entry_of(p));
    }
  }

  // The keys and values of the range, decoded once.
  const std::int32_t tile = plan.kv_tile;
  const std::int64_t base = range.begin / tile * tile;
  const std::int64_t count = range.end - base;
  // Keys in key_columns groups (zero outside the range).
  constexpr int kColumns = key_columns::kKeyColumns;
  const std::int64_t groups = (count + kColumns - 1) / kColumns;
  std::vector<float> keys(static_cast<std::size_t>(groups) * 256 * kColumns, 0.0f);
  std::vector<float> key_scales(static_cast<std::size_t>(count), 0.0f);
  std::vector<float> values(static_cast<std::size_t>(count) * 256, 0.0f);
  float key[256];
  for (std::int64_t p = range.begin; p < range.end; ++p) {
    const std::int64_t e = entry_of(p);
    const std::int64_t i = p - base;
    key_scales[i] = load_key(plan.kind, planes, e, key);
    key_columns::store(key, keys.data() + (i / kColumns) * 256 * kColumns, static_cast<int>(i % kColumns));
    load_value(plan.kind, planes, e, values.data() + i * 256);
  }
  std::vector<float> dots(static_cast<std::size_t>(groups) * kColumns);

  const auto* q = reinterpret_cast<const std::uint16_t*>(a.q);
  auto* mx = reinterpret_cast<float*>(a.partial_max);
  auto* sm = reinterpret_cast<float*>(a.partial_sum);
  auto* acc_out = reinterpret_cast<float*>(a.partial_acc);
  std::vector<float> scores(static_cast<std::size_t>(tile));
  for (std::int32_t t = 0; t < t_rows; ++t) {
    const std::int64_t limit = positions[row0 + t];
    for (std::int32_t h = 0; h < g(); ++h) {
      const std::int32_t head = kvh * g() + h;
      const Query query = prepare_query(plan.kind, q + ((row0 + t) * plan.hq + head) * 256);
      for (std::int64_t group = 0; group < groups; ++group) {
        key_columns::dots(query.x, keys.data() + group * 256 * kColumns, dots.data() + group * kColumns);
      }
      float m = kNegInf;
      float lsum = 0.0f;
      float o[256] = {};
      for (std::int64_t start = base; start < range.end; start += tile) {
        float tile_max = kNegInf;
        for (std::int32_t j = 0; j < tile; ++j) {
          const std::int64_t p = start + j;
          float x = kNegInf;
          if (p >= range.begin && p < range.end && p <= limit) {
            const std::int64_t i = p - base;
            x = a.scale * score_of_dot(plan.kind, query, dots[i], key_scales[i]);
          }
          scores[j] = x;
          tile_max = std::max(tile_max, x);
        }
        cache_reference::small_t_softmax_tile(scores.data(), tile, tile_max,
                                              values.data() + (start - base) * 256, m, lsum, o);
      }
      const std::int64_t i = stat_index(t, head);
      mx[i] = m;
      sm[i] = lsum;
      std::copy(o, o + 256, acc_out + i * 256);
    }
  }
}

void partial_pass(const CompressedSmallTPlan& plan, const CausalSmallTArgs& args) {
  for (std::int32_t z = 0; z < args.batch; ++z) {
    for (std::int32_t kvh = 0; kvh < plan.hkv; ++kvh) {
      for (std::int32_t s = 0; s < plan.splits; ++s) Block{{plan, args, z, kvh, s}}.run();
    }
  }
}

void reduce_pass(const CompressedSmallTPlan& plan, const CausalSmallTArgs& a) {
  const auto* positions = reinterpret_cast<const std::int32_t*>(a.positions);
  const auto* valid = reinterpret_cast<const std::int32_t*>(a.valid_columns);
  const auto* mx = reinterpret_cast<const float*>(a.partial_max);
  const auto* sm = reinterpret_cast<const float*>(a.partial_sum);
  const auto* acc = reinterpret_cast<const float*>(a.partial_acc);
  auto* out = reinterpret_cast<std::uint16_t*>(a.out);
  const std::int32_t t_rows = plan.rows;
  std::vector<float> weights(static_cast<std::size_t>(plan.splits));
  float normalized[256];
  for (std::int32_t z = 0; z < a.batch; ++z) {
    const std::int64_t r0 = (plan.batched ? static_cast<std::int64_t>(z) * a.total_rows : 0) + a.row_begin;
    const std::int32_t n = cache_reference::rows_through_last_valid(
        plan.row_limit, plan.row_limit ? valid[plan.batched ? z : 0] : 0, a.row_begin, t_rows);
    const std::int64_t l = static_cast<std::int64_t>(positions[r0 + n - 1]) + 1;
    const std::int32_t active = causal_small_t_quantized_active_splits(plan.hq, l, t_rows, plan.splits);
    for (std::int32_t t = 0; t < t_rows; ++t) {
      for (std::int32_t h = 0; h < plan.hq; ++h) {
        std::uint16_t* o = out + ((r0 + t) * plan.hq + h) * 256;
        if (plan.row_limit && a.row_begin + t >= valid[plan.batched ? z : 0]) {
          std::fill(o, o + 256, std::uint16_t{0});
          continue;
        }
        auto stat = [&](std::int32_t s) {
          return ((static_cast<std::int64_t>(z) * plan.splits + s) * t_rows + t) * plan.hq + h;
        };
        cache_reference::merge_split_partials(mx, sm, acc, active, stat, weights, normalized);
        if (plan.rotated_out) kv::hadamard256(normalized);
        for (int d = 0; d < 256; ++d) o[d] = drelix::float_to_bf16(normalized[d]);
      }
    }
  }
}

}  // namespace

void run_causal_attention_small_t_compressed(const CompressedSmallTPlan& plan, const CausalSmallTArgs& args,
                                             cudaStream_t stream) {
  CUDA_CHECK(host::launch_reference(plan.partial, stream, [plan, args] { partial_pass(plan, args); }));
  CUDA_CHECK(host::launch_reference(plan.reduce, stream, [plan, args] { reduce_pass(plan, args); }));
}

}  // namespace ops::detail
