// Host backend of the prompt launch over the compressed KV caches: per query
// head and 64-row query tile it walks the KV pages from position 0 to the
// tile's last row with the kernels' online softmax in base 2 (raw score units,
// the scale folded into an FMA), the rounding points of compressed_kv_math.h,
// FP16 probabilities, FP32 accumulation and one BF16 rounding of the
// normalised row, rotated back first where the value rows are stored rotated.
// Every block-table row and entry it reads is bounds-checked and aborts
// naming the operation.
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
constexpr float kLog2e = 1.4426950f;

void prompt_pass(const CompressedPromptPlan& plan, const CausalPromptArgs& a) {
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
  const Planes planes{a.k, a.v, a.k_scale, a.v_scale};

  const std::vector<std::int64_t> pages = cache_reference::prompt_pages(a, start.table, tiles);
  const std::int64_t seen = tiles * 64;
  // Keys in key_columns groups (zero past the last position).
  constexpr int kColumns = key_columns::kKeyColumns;
  const std::int64_t groups = seen / kColumns;
  std::vector<float> keys(static_cast<std::size_t>(seen) * 256);
  std::vector<float> key_scales(static_cast<std::size_t>(seen));
  std::vector<float> values(static_cast<std::size_t>(seen) * 256);
  std::vector<float> dots(static_cast<std::size_t>(seen));
  std::vector<float> scores(64);
  float k[256];
  for (std::int32_t kvh = 0; kvh < plan.hkv; ++kvh) {
    for (std::int64_t p = 0; p < seen; ++p) {
      float* v = values.data() + p * 256;
      float* columns = keys.data() + (p / kColumns) * 256 * kColumns;
      if (p >= end_all) {
        std::fill(k, k + 256, 0.0f);
        key_columns::store(k, columns, static_cast<int>(p % kColumns));
        std::fill(v, v + 256, 0.0f);
        key_scales[p] = 0.0f;
        continue;
      }
      const std::int64_t entry = (pages[p >> 6] * plan.hkv + kvh) * 64 + (p & 63);
      key_scales[p] = load_key(plan.kind, planes, entry, k);
      key_columns::store(k, columns, static_cast<int>(p % kColumns));
      load_value(plan.kind, planes, entry, v);
    }
    for (std::int32_t h = kvh * group; h < (kvh + 1) * group; ++h) {
      for (std::int64_t q0 = 0; q0 < valid; q0 += 64) {
        const std::int64_t rows = std::min<std::int64_t>(valid - q0, 64);
        const std::int64_t end = pos0 + q0 + rows;
        const std::int64_t last_tile = end > 0 ? (end - 1) / 64 : -1;
        for (std::int64_t r = 0; r < rows; ++r) {
          const std::int64_t row_position = pos0 + q0 + r;
          const Query query = prepare_query(plan.kind, q + ((q0 + r) * plan.hq + h) * 256);
          // Only the keys at or before the row's position are read.
          const std::int64_t needed = std::min<std::int64_t>(row_position / kColumns + 1, groups);
          for (std::int64_t g = 0; g < needed; ++g) {
            key_columns::dots(query.x, keys.data() + g * 256 * kColumns, dots.data() + g * kColumns);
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
                s = score_of_dot(plan.kind, query, dots[p], key_scales[p]);
              }
              scores[col] = s;
              tile_max = std::max(tile_max, s);
            }
            cache_reference::prompt_softmax_tile(scores.data(), tile_max, c, values.data() + 64 * j * 256, m,
                                                 l, acc);
          }
          const float inv = l > 0.0f ? 1.0f / l : 0.0f;
          for (float& x : acc) x *= inv;
          if (plan.rotated_out) kv::hadamard256(acc);
          std::uint16_t* o = out + ((q0 + r) * plan.hq + h) * 256;
          for (int d = 0; d < 256; ++d) o[d] = drelix::float_to_bf16(acc[d]);
        }
      }
    }
  }
}

}  // namespace

void run_causal_attention_prompt_compressed(const CompressedPromptPlan& plan, const CausalPromptArgs& args,
                                            cudaStream_t stream) {
  CUDA_CHECK(host::launch_reference(plan.launch, stream, [plan, args] { prompt_pass(plan, args); }));
}

}  // namespace ops::detail
