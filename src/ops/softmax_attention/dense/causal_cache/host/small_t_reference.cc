// Host backend of the small-T launch: the split partial pass and the merge,
// enqueued on the stream as two reference launches. Each (sequence, KV head,
// split slot) block follows the kernels' scheme: the same split ranges and
// tiles, the same empty-partial convention, the same rounding points (BF16
// queries and keys or the int8 codes of rotated queries and keys, FP16
// probabilities and values, FP32 accumulation, the online softmax rescaled
// once per KV tile). Every block-table row and entry read from device memory
// is bounds-checked and aborts naming the operation.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/cuda_check.h"
#include "ops/softmax_attention/dense/causal_cache/causal_cache_launch.h"
#include "ops/softmax_attention/dense/causal_cache/host/cache_reference_setup.h"
#include "ops/softmax_attention/dense/causal_cache/host/causal_reference_math.h"
#include "ops/softmax_attention/dense/causal_cache/host/reference_softmax.h"

namespace ops::detail {

namespace {

using namespace causal_reference;

// Adds no fields to its base, so partial_pass can build it by brace initialisation from plan,
// args, sequence, KV head and split slot.
struct Block : cache_reference::SmallTBlock<CausalSmallTPlan> {
  void run() const;
};

// Appends the new rows that fall in the split's range, decodes that range once, then folds it tile
// by tile for each query row and query head of this KV head. The append has to come first: a row
// attends to its own position (p <= limit), so its key and value must be in the page before the
// decode loop reads them.
void Block::run() const {
  const auto* positions = reinterpret_cast<const std::int32_t*>(a.positions);
  const std::int32_t t_rows = plan.rows;
  cache_reference::SmallTStart s;
  auto active_splits = [&](std::int64_t l) {
    return causal_small_t_active_splits(plan.hq, plan.int8_kv, l, t_rows, plan.splits);
  };
  auto split_range = [&](std::int64_t l, std::int32_t active, std::int32_t slot) {
    return causal_small_t_split_range(l, active, plan.kv_tile, slot);
  };
  if (!start(active_splits, split_range, s)) return;
  const std::int64_t row0 = s.row0;
  const std::int32_t valid_rows = s.valid_rows;
  const CausalSplitRange range = s.range;

  auto page_of = [&](std::int64_t p) { return s.page_of(a, p); };
  const std::int32_t hkv = plan.hkv;
  auto* k16 = reinterpret_cast<std::uint16_t*>(a.k);
  auto* v16 = reinterpret_cast<std::uint16_t*>(a.v);
  auto* k8 = reinterpret_cast<std::int8_t*>(a.k);
  auto* v8 = reinterpret_cast<std::int8_t*>(a.v);
  auto* ks = reinterpret_cast<std::uint16_t*>(a.k_scale);
  auto* vs = reinterpret_cast<std::uint16_t*>(a.v_scale);

  // Append form: the new rows whose positions fall into this block's range.
  if (a.k_new != 0) {
    const auto* k_new = reinterpret_cast<const std::uint16_t*>(a.k_new);
    const auto* v_new = reinterpret_cast<const std::uint16_t*>(a.v_new);
    for (std::int32_t t = 0; t < valid_rows; ++t) {
      const std::int64_t p = positions[row0 + t];
      // The append covers the same range as the decode below, so a block does not wait for another
      // block's append to see the rows it needs.
      if (p < range.begin || p >= range.end || p >= a.max_context) continue;
      const std::int64_t page = page_of(p);
      const std::int64_t src = ((row0 + t) * hkv + kvh) * 256;
      // A page holds 64 positions, so p & 63 is the row within it: position 130 is row 2 of its
      // page.
      const std::int64_t dst = plane_row(page, hkv, kvh, p & 63, 256);
      if (plan.int8_kv) {
        // Each int8 row carries 4 scales, hence width 4 here against 256 for the codes.
        const std::int64_t sdst = plane_row(page, hkv, kvh, p & 63, 4);
        store_int8_row(k_new + src, v_new + src, k8 + dst, ks + sdst, v8 + dst, vs + sdst);
      } else {
        for (int d = 0; d < 256; ++d) {
          k16[dst + d] = k_new[src + d];
          v16[dst + d] = kv::fp16_value_of_bf16(v_new[src + d]);
        }
      }
    }
  }

  // The keys and values of the range, decoded once: keys as BF16 rows or
  // int8 codes, values as FP16.
  const std::int32_t tile = plan.kv_tile;
  // Rounds down to a multiple of the tile. With tile 64, a range [100, 200) would give base 64 and
  // count 136, with slots 0 to 35 standing for positions 64 to 99, which stay masked.
  const std::int64_t base = range.begin / tile * tile;
  const std::int64_t count = range.end - base;
  // BF16 keys also as float columns (zero outside the range).
  const std::int64_t groups = (count + kKeyColumns - 1) / kKeyColumns;
  // Slots before range.begin keep -1. The score loop tests the range before indexing, so -1 is
  // never used as a row.
  std::vector<std::int64_t> rows_at(static_cast<std::size_t>(count), -1);
  std::vector<float> values(static_cast<std::size_t>(count) * 256, 0.0f);
  std::vector<float> keys(plan.int8_kv ? 0 : static_cast<std::size_t>(groups) * 256 * kKeyColumns, 0.0f);
  for (std::int64_t p = range.begin; p < range.end; ++p) {
    const std::int64_t page = page_of(p);
    const std::int64_t i = p - base;
    // Width 1 gives a plain row index, multiplied later by 256 for elements and by 4 for scales.
    rows_at[i] = plane_row(page, hkv, kvh, p & 63, 1);
    float* out = values.data() + i * 256;
    if (plan.int8_kv) {
      decode_int8_values(v8 + rows_at[i] * 256, vs + rows_at[i] * 4, out);
    } else {
      for (int d = 0; d < 256; ++d) out[d] = drelix::fp16_to_float(v16[rows_at[i] * 256 + d]);
      store_key_column(k16 + rows_at[i] * 256, keys.data() + (i / kKeyColumns) * 256 * kKeyColumns,
                       static_cast<int>(i % kKeyColumns));
    }
  }
  // Sized in whole groups because the dot products are computed a full group at a time, even when
  // the last group is partly filled.
  std::vector<float> dots(plan.int8_kv ? 0 : static_cast<std::size_t>(groups) * kKeyColumns);
  float query[256];

  const auto* q = reinterpret_cast<const std::uint16_t*>(a.q);
  auto* mx = reinterpret_cast<float*>(a.partial_max);
  auto* sm = reinterpret_cast<float*>(a.partial_sum);
  auto* acc_out = reinterpret_cast<float*>(a.partial_acc);
  std::vector<float> scores(static_cast<std::size_t>(tile));
  for (std::int32_t t = 0; t < t_rows; ++t) {
    // The limit is inclusive. This loop runs over all t_rows, unlike the append, which stops at
    // valid_rows; reduce_pass writes zeros for rows past the valid count whatever their partials
    // hold.
    const std::int64_t limit = positions[row0 + t];
    for (std::int32_t h = 0; h < g(); ++h) {
      // Consecutive query heads share a KV head: with g() = 4, KV head 2 serves query heads 8 to
      // 11.
      const std::int32_t head = kvh * g() + h;
      const std::uint16_t* q_row = q + ((row0 + t) * plan.hq + head) * 256;
      Int8Query q8{};
      if (plan.int8_kv) {
        q8 = quantize_query(q_row);
      } else {
        for (int d = 0; d < 256; ++d) query[d] = drelix::bf16_to_float(q_row[d]);
        for (std::int64_t group = 0; group < groups; ++group) {
          key_columns::dots(query, keys.data() + group * 256 * kKeyColumns,
                            dots.data() + group * kKeyColumns);
        }
      }
      // Starting at -inf makes the first tile's rescale factor 0 and avoids the NaN of -inf minus
      // -inf. If a second tile raises the maximum from 2 to 3, the earlier sum and accumulators
      // shrink by exp(-1), about 0.368.
      float m = kNegInf;
      float lsum = 0.0f;
      float o[256] = {};
      for (std::int64_t start = base; start < range.end; start += tile) {
        float tile_max = kNegInf;
        for (std::int32_t j = 0; j < tile; ++j) {
          const std::int64_t p = start + j;
          float x = kNegInf;
          // The last tile may run past range.end, where rows_at, dots and values have no entries.
          // Those scores stay -inf, and small_t_softmax_tile skips zero probabilities before
          // touching the value row.
          if (p >= range.begin && p < range.end && p <= limit) {
            const std::int64_t r = rows_at[p - base];
            const float dot = plan.int8_kv ? int8_score(q8, k8 + r * 256, ks + r * 4) : dots[p - base];
            x = a.scale * dot;
          }
          scores[j] = x;
          tile_max = std::max(tile_max, x);
        }
        cache_reference::small_t_softmax_tile(scores.data(), tile, tile_max,
                                              values.data() + (start - base) * 256, m, lsum, o);
      }
      // Written even when no key was visible: maximum -inf, sum 0 and zero accumulators, which the
      // merge gives weight 0. The index has to agree with the stat lambda in reduce_pass.
      const std::int64_t i = stat_index(t, head);
      mx[i] = m;
      sm[i] = lsum;
      std::copy(o, o + 256, acc_out + i * 256);
    }
  }
}

void partial_pass(const CausalSmallTPlan& plan, const CausalSmallTArgs& args) {
  for (std::int32_t z = 0; z < args.batch; ++z) {
    for (std::int32_t kvh = 0; kvh < plan.hkv; ++kvh) {
      for (std::int32_t s = 0; s < plan.splits; ++s) Block{{plan, args, z, kvh, s}}.run();
    }
  }
}

// Merges the split partials into BF16 output rows. It reads what partial_pass stored, so it must
// run after every block of that pass.
void reduce_pass(const CausalSmallTPlan& plan, const CausalSmallTArgs& a) {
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
    // First output row of this sequence: batched with z = 2, total_rows = 16 and an applied
    // row_begin of 4, it is 36.
    const std::int64_t r0 = (plan.batched ? static_cast<std::int64_t>(z) * a.total_rows : 0) +
                            (plan.row_offset ? a.row_begin : 0);
    const std::int32_t n = cache_reference::rows_through_last_valid(
        plan.row_limit, plan.row_limit ? valid[plan.batched ? z : 0] : 0, plan.row_offset ? a.row_begin : 0,
        t_rows);
    // Positions count from zero, so the last valid row at position 99 means a length of 100. The
    // split count derived from it must match the partial pass, or the merge would take in slots
    // that pass did not fill for this launch.
    const std::int64_t p = positions[r0 + n - 1];
    const std::int32_t active =
        causal_small_t_active_splits(plan.hq, plan.int8_kv, p + 1, t_rows, plan.splits);
    for (std::int32_t t = 0; t < t_rows; ++t) {
      for (std::int32_t h = 0; h < plan.hq; ++h) {
        std::uint16_t* o = out + ((r0 + t) * plan.hq + h) * 256;
        // The comparison uses rows counted from the sequence's start: with row_begin 4 and a valid
        // count of 6, t = 0 and 1 are merged and t = 2 onwards is zeroed.
        if (plan.row_limit && (plan.row_offset ? a.row_begin : 0) + t >= valid[plan.batched ? z : 0]) {
          std::fill(o, o + 256, std::uint16_t{0});
          continue;
        }
        // Layout from outermost to innermost is sequence, split, row, head. With 2 splits, 4 rows
        // and 32 heads, z = 1, s = 0, t = 1, h = 3 gives (2 * 4 + 1) * 32 + 3 = 291.
        auto stat = [&](std::int32_t s) {
          return ((static_cast<std::int64_t>(z) * plan.splits + s) * t_rows + t) * plan.hq + h;
        };
        cache_reference::merge_split_partials(mx, sm, acc, active, stat, weights, normalized);
        for (int d = 0; d < 256; ++d) o[d] = drelix::float_to_bf16(normalized[d]);
      }
    }
  }
}

}  // namespace

void run_causal_attention_small_t(const CausalSmallTPlan& plan, const CausalSmallTArgs& args,
                                  cudaStream_t stream) {
  // Both launches go on the same stream, which keeps the merge behind the partials it reads. The
  // lambdas copy plan and args because the work may run after this function has returned; the
  // buffers that args points to must stay alive until then.
  CUDA_CHECK(host::launch_reference(plan.partial, stream, [plan, args] { partial_pass(plan, args); }));
  CUDA_CHECK(host::launch_reference(plan.reduce, stream, [plan, args] { reduce_pass(plan, args); }));
}

}  // namespace ops::detail
