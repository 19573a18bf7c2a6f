// Host backend of the prompt launch: the reference of the one-pass prompt
// kernels, enqueued on the stream. Per query head and 64-row query tile it
// walks the KV tiles of 64 positions from 0 to the tile's last row with the
// kernels' online softmax in base 2 (raw score units, the scale folded into
// an FMA), FP16 probabilities and values, FP32 accumulation and one BF16
// rounding of the normalised row. Every block-table row and entry it reads is
// bounds-checked and aborts naming the operation.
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

constexpr float kLog2e = 1.4426950f;

void prompt_pass(const CausalPromptPlan& plan, const CausalPromptArgs& a) {
  const std::int32_t group = plan.hq / plan.hkv;
  const auto* q = reinterpret_cast<const std::uint16_t*>(a.q);
  auto* out = reinterpret_cast<std::uint16_t*>(a.out);
  const cache_reference::PromptStart start = cache_reference::start_prompt(plan, a);
  const std::int64_t pos0 = start.pos0;
  const std::int32_t valid = start.valid;
  if (valid == 0) return;
  const std::int64_t end_all = pos0 + valid;  // one past the last position any row sees (P0 >= 0)
  const std::int64_t tiles = (end_all - 1) / 64 + 1;
  const float c = a.scale * kLog2e;
  const auto* k16 = reinterpret_cast<const std::uint16_t*>(a.k);
  const auto* v16 = reinterpret_cast<const std::uint16_t*>(a.v);
  const auto* k8 = reinterpret_cast<const std::int8_t*>(a.k);
  const auto* v8 = reinterpret_cast<const std::int8_t*>(a.v);
  const auto* ks = reinterpret_cast<const std::uint16_t*>(a.k_scale);
  const auto* vs = reinterpret_cast<const std::uint16_t*>(a.v_scale);

  const std::vector<std::int64_t> pages = cache_reference::prompt_pages(a, start.table, tiles);
  const std::int64_t positions_seen = tiles * 64;
  std::vector<float> values(static_cast<std::size_t>(positions_seen) * 256);
  // BF16 keys also as float columns (zero past the last position).
  const std::int64_t groups = positions_seen / kKeyColumns;
  std::vector<float> keys(plan.int8_kv ? 0 : static_cast<std::size_t>(positions_seen) * 256);
  std::vector<float> dots(plan.int8_kv ? 0 : static_cast<std::size_t>(positions_seen));
  float query[256];
  std::vector<float> scores(64);
  for (std::int32_t kvh = 0; kvh < plan.hkv; ++kvh) {
    auto row_of = [&](std::int64_t p) { return plane_row(pages[p >> 6], plan.hkv, kvh, p & 63, 1); };
    for (std::int64_t p = 0; p < positions_seen; ++p) {
      float* dst = values.data() + p * 256;
      if (p >= end_all) {
        std::fill(dst, dst + 256, 0.0f);
      } else if (plan.int8_kv) {
        decode_int8_values(v8 + row_of(p) * 256, vs + row_of(p) * 4, dst);
      } else {
        for (int d = 0; d < 256; ++d) dst[d] = drelix::fp16_to_float(v16[row_of(p) * 256 + d]);
      }
      if (plan.int8_kv) continue;
      float* columns = keys.data() + (p / kKeyColumns) * 256 * kKeyColumns;
      if (p >= end_all) {
        for (int d = 0; d < 256; ++d) columns[d * kKeyColumns + p % kKeyColumns] = 0.0f;
      } else {
        store_key_column(k16 + row_of(p) * 256, columns, static_cast<int>(p % kKeyColumns));
      }
    }
    for (std::int32_t h = kvh * group; h < (kvh + 1) * group; ++h) {
      for (std::int64_t q0 = 0; q0 < valid; q0 += 64) {
        const std::int64_t rows = std::min<std::int64_t>(valid - q0, 64);
        const std::int64_t end = pos0 + q0 + rows;
        const std::int64_t last_tile = end > 0 ? (end - 1) / 64 : -1;
        for (std::int64_t r = 0; r < rows; ++r) {
          const std::int64_t row_position = pos0 + q0 + r;
          const std::uint16_t* q_row = q + ((q0 + r) * plan.hq + h) * 256;
          Int8Query q8{};
          if (plan.int8_kv) {
            q8 = quantize_query(q_row);
          } else {
            // Only the keys at or before the row's position are read.
            for (int d = 0; d < 256; ++d) query[d] = drelix::bf16_to_float(q_row[d]);
            const std::int64_t seen = std::min<std::int64_t>(row_position / kKeyColumns + 1, groups);
            for (std::int64_t g = 0; g < seen; ++g) {
              key_columns::dots(query, keys.data() + g * 256 * kKeyColumns, dots.data() + g * kKeyColumns);
            }
          }
          float m = kNegInf;
          float l = 0.0f;
          float acc[256] = {};
          for (std::int64_t j = 0; j <= last_tile; ++j) {
            float tile_max = kNegInf;
            for (int col = 0; col < 64; ++col) {
              const std::int64_t p = 64 * j + col;
              float s = kNegInf;
              if (p <= row_position && p < end) {
                const std::int64_t kr = row_of(p);
                s = plan.int8_kv ? int8_score(q8, k8 + kr * 256, ks + kr * 4) : dots[p];
              }
              scores[col] = s;
              tile_max = std::max(tile_max, s);
            }
            cache_reference::prompt_softmax_tile(scores.data(), tile_max, c, values.data() + 64 * j * 256, m,
                                                 l, acc);
          }
          const float inv = l > 0.0f ? 1.0f / l : 0.0f;
          std::uint16_t* o = out + ((q0 + r) * plan.hq + h) * 256;
          for (int d = 0; d < 256; ++d) o[d] = drelix::float_to_bf16(acc[d] * inv);
        }
      }
    }
  }
}

}  // namespace

void run_causal_attention_prompt(const CausalPromptPlan& plan, const CausalPromptArgs& args,
                                 cudaStream_t stream) {
  CUDA_CHECK(host::launch_reference(plan.launch, stream, [plan, args] { prompt_pass(plan, args); }));
}

}  // namespace ops::detail
