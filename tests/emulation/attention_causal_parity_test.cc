// Parity of the small-T causal attention kernels over a paged cache of every
// element type (bf16, int8, fp8, nvfp4, k8v4) with their host reference: the split partials, the merged
// output and the new rows stored by the append form. Cases cover both head geometries, batches on scattered
// table rows, positions across page boundaries, valid columns with filler rows at positions far outside the
// envelope, a row slice past the first row, and an envelope wider than the context (idle split slots).
#include "emulated_runs.h"
// (keep the renames above the plan headers)
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "emulation/attention_cache.h"
#include "emulation/parity.h"
#include "ops/softmax_attention/causal_attention_plan.h"
#include "ops/softmax_attention/causal_attention_selectors.h"
#include "ops/softmax_attention/dense/causal_cache/causal_cache_launch.h"
#include "ops/softmax_attention/dense/causal_cache/compressed_kv_launch.h"

namespace drelix::emulation {
namespace {

struct SmallTCase {
  const char* name;
  int hq;
  KVCacheDType kind;
  int batch, rows;            // rows of the launch (a slice when row_begin > 0)
  int total_rows, row_begin;  // rows of the call, first row of the launch
  std::vector<int> p0;        // first position of each sequence
  std::vector<int> valid;     // valid columns, empty when absent
  int filler_position;        // positions of filler rows (0: consecutive)
  std::uint32_t max_context;
};


void run_case(const SmallTCase& c, std::mt19937& rng) {
  SCOPED_TRACE(c.name);
  const int hkv = c.hq == 24 ? 4 : 2;
  const int table_rows_count = c.batch + 1;
  DeviceBuffers b;
  const int width = static_cast<int>(c.max_context / 64) + 1;  // logical pages per table row
  const int pages = width * table_rows_count;
  const PagedKVCacheView view = random_paged_cache(b, c.kind, hkv, pages, width, table_rows_count, rng);

  const int t_all = c.total_rows;
  const std::size_t q_count = static_cast<std::size_t>(256) * c.hq * t_all * c.batch;
  const std::size_t kv_count = static_cast<std::size_t>(256) * hkv * t_all * c.batch;
  auto* q = b.allocate<std::uint16_t>(q_count, "q");
  auto* k = b.allocate<std::uint16_t>(kv_count, "k");
  auto* v = b.allocate<std::uint16_t>(kv_count, "v");
  auto* out = b.allocate<std::uint16_t>(q_count, "out");
  std::fill(out, out + q_count, std::uint16_t{0x7f7f});  // rows a kernel must write
  fill_bf16(q, q_count, rng, -3.0f, 3.0f);
  fill_bf16(k, kv_count, rng, -2.0f, 2.0f);
  fill_bf16(v, kv_count, rng, -2.0f, 2.0f);
  auto* positions = b.allocate<std::int32_t>(t_all * c.batch, "positions");
  auto* rows_of = b.allocate<std::int32_t>(c.batch, "table rows");
  auto* valid = c.valid.empty() ? nullptr : b.allocate<std::int32_t>(c.batch, "valid columns");
  for (int z = 0; z < c.batch; ++z) {
    rows_of[z] = (z + 1) % table_rows_count;
    if (valid) valid[z] = c.valid[z];
    for (int t = 0; t < t_all; ++t) {
      const bool filler = valid && c.filler_position != 0 && t >= c.valid[z];
      positions[z * t_all + t] = filler ? c.filler_position : c.p0[z] + t;
    }
  }
  const ops::CausalAttentionExecutionEnvelope envelope{1, c.max_context};
  const std::int32_t splits = ops::causal_attention_split_capacity(
      c.hq, c.rows, static_cast<std::uint8_t>(c.kind), envelope, c.batch);
  const std::size_t stats = static_cast<std::size_t>(c.hq) * c.rows * splits * c.batch;
  auto* acc = b.allocate<float>(stats * 256, "partial acc");
  auto* mx = b.allocate<float>(stats, "partial max");
  auto* sm = b.allocate<float>(stats, "partial sum");
  b.tolerate(acc, Element::Fp32, 2e-3, 2e-3);
  b.tolerate(mx, Element::Fp32, 1e-4, 1e-5);
  b.tolerate(sm, Element::Fp32, 1e-4, 1e-3);
  b.tolerate(out, Element::Bf16, 2e-3, 1.0 / 64.0);

  const Tensor qt = tensor(q, DType::BF16, {256, c.hq, t_all, c.batch});
  const Tensor kt = tensor(k, DType::BF16, {256, hkv, t_all, c.batch});
  const Tensor vt = tensor(v, DType::BF16, {256, hkv, t_all, c.batch});
  const Tensor pt = tensor(positions, DType::I32, {t_all, c.batch});
  const Tensor rt = tensor(rows_of, DType::I32, {c.batch});
  const Tensor ct = valid ? tensor(valid, DType::I32, {c.batch}) : Tensor();
  const Tensor ot = tensor(out, DType::BF16, {256, c.hq, t_all, c.batch});
  const Tensor at = tensor(acc, DType::FP32, {256, c.hq, c.rows, splits * c.batch});
  const Tensor mt = tensor(mx, DType::FP32, {c.hq, c.rows, splits * c.batch});
  const Tensor st = tensor(sm, DType::FP32, {c.hq, c.rows, splits * c.batch});

  ops::CausalAttentionRowRange range;
  range.valid_columns = valid ? &ct : nullptr;
  range.table_rows = &rt;
  range.total_rows = t_all;
  range.row_begin = c.row_begin;
  range.row_count = c.rows;
  range.batch = c.batch;
  const auto plan =
      ops::detail::plan_causal_attention_small_t(c.hq, static_cast<std::uint8_t>(c.kind), range, envelope);
  ops::detail::CausalSmallTArgs args;
  args.q = qt.data;
  args.positions = pt.data;
  args.out = ot.data;
  args.k_new = kt.data;
  args.v_new = vt.data;
  args.k = view.k.data;
  args.v = view.v.data;
  args.k_scale = view.k_scale.data;
  args.v_scale = view.v_scale.data;
  args.block_table = view.block_table.data;
  args.table_stride = width;
  args.table_height = table_rows_count;
  args.pages = pages;
  args.valid_columns = ct.data;
  args.table_rows = rt.data;
  args.total_rows = t_all;
  args.row_begin = c.row_begin;
  args.batch = c.batch;
  args.max_context = static_cast<std::int32_t>(c.max_context);
  args.scale = 0.0625f;
  args.partial_acc = at.data;
  args.partial_max = mt.data;
  args.partial_sum = st.data;
  const bool compressed = c.kind != KVCacheDType::bf16 && c.kind != KVCacheDType::int8;
  if (compressed) args.op = "causal_softmax_attention";
  b.expect_parity(
      [&] {
        ops::causal_attention_small_t_append(qt, kt, vt, pt, ct, rt, 0.0625f, view, envelope, c.row_begin,
                                             c.rows, at, mt, st, ot, b.stream());
      },
      [&] {
        if (compressed) {
          const auto cplan = ops::detail::plan_causal_attention_small_t_compressed(
              c.hq, static_cast<std::uint8_t>(c.kind), range, envelope);
          ops::detail::run_causal_attention_small_t_compressed(cplan, args, b.stream());
        } else {
          ops::detail::run_causal_attention_small_t(plan, args, b.stream());
        }
      });
}

TEST(AttentionParity, CausalSmallTOverEveryCacheType) {
  using K = KVCacheDType;
  const SmallTCase cases[] = {
      {"bf16 16 heads, one row over a page boundary", 16, K::bf16, 1, 1, 1, 0, {64}, {}, 0, 128},
      {"int8 24 heads, batch with filler rows", 24, K::int8, 2, 3, 3, 0, {61, 130}, {2, 3}, 1 << 30, 256},
      {"bf16 24 heads, valid columns, wide envelope", 24, K::bf16, 2, 2, 2, 0, {5, 190}, {1, 0}, -7, 500},
      {"int8 16 heads, five rows", 16, K::int8, 1, 5, 5, 0, {140}, {}, 0, 300},
      {"bf16 16 heads, second row slice", 16, K::bf16, 1, 4, 10, 6, {100}, {8}, 1 << 20, 256},
      {"fp8 24 heads, batch with filler rows", 24, K::fp8, 2, 2, 2, 0, {63, 200}, {1, 2}, 1 << 30, 256},
      {"nvfp4 16 heads, two rows", 16, K::nvfp4, 1, 2, 2, 0, {127}, {}, 0, 256},
      {"k8v4 24 heads, second row slice", 24, K::k8v4, 1, 3, 6, 3, {90}, {5}, -3, 300},
      // Split counts at the edges of their bands: 4096 and 4097 keys, 8198
      // and 8199 keys.
      {"bf16 16 heads, 4096 and 4097 keys", 16, K::bf16, 2, 1, 1, 0, {4095, 4096}, {}, 0, 4200},
      {"int8 16 heads, 8198 and 8199 keys", 16, K::int8, 2, 1, 1, 0, {8197, 8198}, {}, 0, 8300},
  };
  std::mt19937 rng(97);
  for (const SmallTCase& c : cases) run_case(c, rng);
}

}  // namespace
}  // namespace drelix::emulation
