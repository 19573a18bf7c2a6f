// Parity of the small-T causal attention kernels over a paged cache of every
// element type (bf16, int8, fp8, nvfp4, k8v4) with their host reference: the split partials, the merged
// output and the new rows stored by the append form. Cases cover both head geometries, batches on scattered
// table rows, positions across page boundaries, valid columns with filler rows at positions far outside the
// envelope, past the rows or running on past the envelope's end, a row slice past the first row, an envelope
// wider than the context (idle split slots), a last position at the envelope's end, new bf16 values beyond
// FP16's range, the cached form, and
// every int8 block shape the tile selection chooses (6 to 32 warps, 32- and 64-token tiles), every compiled
// bf16, int8 and compressed partial instance, and every merge against the reference merge bit for bit.
#include "emulated_runs.h"
// (keep the renames above the plan headers)
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "backend/sim/block_sample.h"
#include "emulation/attention_cache.h"
#include "emulation/parity.h"
#include "ops/kv_cache/append/kv_quantize.h"
#include "ops/softmax_attention/causal_attention_plan.h"
#include "ops/softmax_attention/causal_attention_selectors.h"
#include "ops/softmax_attention/dense/causal_cache/causal_cache_launch.h"
#include "ops/softmax_attention/dense/causal_cache/compressed_kv_launch.h"
#include "ops/softmax_attention/dense/causal_cache/cuda/small_t_units.h"
#include "ops/softmax_attention/dense/causal_cache/host/reference_softmax.h"
#include "ops/softmax_attention/dense/causal_cache/small_t_bf16_tiles.h"
#include "ops/softmax_attention/dense/causal_cache/small_t_compressed_tiles.h"

// The host reference of the bf16 and int8 small-T launch under its own name
// (the renames above point the plain name at the emulated kernels), so a
// case can run any flag combination of the compiled instances, also those
// the entries never pair (the cached form with several sequences).
#pragma push_macro("run_causal_attention_small_t")
#undef run_causal_attention_small_t
namespace ops::detail {
void run_causal_attention_small_t(const CausalSmallTPlan& plan, const CausalSmallTArgs& args,
                                  cudaStream_t stream);
}  // namespace ops::detail
namespace drelix::emulation {
namespace {
void reference_causal_small_t(const ops::detail::CausalSmallTPlan& plan,
                              const ops::detail::CausalSmallTArgs& args, cudaStream_t stream) {
  ops::detail::run_causal_attention_small_t(plan, args, stream);
}
}  // namespace
}  // namespace drelix::emulation
#pragma pop_macro("run_causal_attention_small_t")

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
  bool cached = false;       // the cached form (one sequence, nothing stored)
  bool sample_tail = false;  // run only the last two active split slots; check their partials
  bool sample_rows = false;  // run only the first and last active slots and those holding the rows
  bool direct = false;       // the reference is the host launch of the same plan and arguments
};

// Sampled split slots: the partial kernel runs only some active slots of
// each sequence, and only their partials are compared; the merge does not
// run. Long contexts (sample_tail) run the last two active slots (where the
// split count and ranges change at a band edge) and the slot that holds the
// last row (the append). Short contexts (sample_rows) run the first and last
// active slots and every slot whose range holds a valid row (each stores the
// new rows in its range and masks the rows' keys); the other slots differ
// from the first only in their range's bounds.
void sample_slots(const SmallTCase& c, std::int32_t tile, std::int32_t splits, DeviceBuffers& b,
                  const float* acc, const float* mx, const float* sm, const std::uint16_t* out) {
  std::vector<std::vector<std::int32_t>> sampled(c.batch);
  std::vector<DeviceBuffers::Range> stats, accs;
  const std::size_t per_slot = static_cast<std::size_t>(c.rows) * c.hq;
  for (int z = 0; z < c.batch; ++z) {
    // The rows' first and last valid positions (consecutive from p0).
    const int valid_rows = c.valid.empty() ? c.rows : std::clamp(c.valid[z] - c.row_begin, 1, c.rows);
    const std::int64_t p_first = c.p0[z] + c.row_begin, l = p_first + valid_rows;
    const bool compressed = c.kind != KVCacheDType::bf16 && c.kind != KVCacheDType::int8;
    const std::int32_t active =
        compressed ? ops::detail::causal_small_t_quantized_active_splits(c.hq, l, c.rows, splits)
                   : ops::causal_small_t_active_splits(c.hq, c.kind == KVCacheDType::int8, l, c.rows, splits);
    for (std::int32_t s = 0; s < active; ++s) {
      const ops::CausalSplitRange r =
          compressed ? ops::detail::causal_small_t_quantized_split_range(l, active, tile, c.rows, s)
                     : ops::causal_small_t_split_range(l, active, tile, s);
      const bool wanted = c.sample_rows ? s == 0 || s == active - 1 || (r.begin < l && p_first < r.end)
                                        : s >= active - 2 || (r.begin < l && l <= r.end);
      if (!wanted) continue;
      sampled[z].push_back(s);
      const std::size_t first = (static_cast<std::size_t>(z) * splits + s) * per_slot;
      stats.push_back({first * 4, (first + per_slot) * 4, Element::Fp32});
      accs.push_back({first * 1024, (first + per_slot) * 1024, Element::Fp32});
    }
  }
  b.compare_only(mx, stats);
  b.compare_only(sm, stats);
  b.compare_only(acc, accs);
  b.compare_only(out, {{0, 0, Element::Bf16}});
  sim::set_block_sample([sampled, batched = c.batch != 1](const std::string& kernel, const dim3& block) {
    if (kernel.find("reduce") != std::string::npos) return false;
    const auto& slots = sampled[batched ? block.z : 0];
    return std::find(slots.begin(), slots.end(), static_cast<std::int32_t>(block.y)) != slots.end();
  });
}

void run_case(const SmallTCase& c, std::mt19937& rng) {
  SCOPED_TRACE(c.name);
  const int hkv = c.hq == 24 ? 4 : 2;
  const int table_rows_count = c.cached ? 1 : c.batch + 1;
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
  if (c.kind == KVCacheDType::bf16) {
    // New values beyond FP16's range are stored saturated, never infinite.
    v[5] = float_to_bf16(70000.0f);
    v[kv_count - 1] = float_to_bf16(-1.0e30f);
  }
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
  if (c.cached) {
    range.table_rows = nullptr;
    args.k_new = args.v_new = args.table_rows = 0;
  }
  if (c.sample_tail || c.sample_rows) {
    const std::int32_t tile = compressed ? ops::detail::plan_causal_attention_small_t_compressed(
                                               c.hq, static_cast<std::uint8_t>(c.kind), range, envelope)
                                               .kv_tile
                                         : plan.kv_tile;
    sample_slots(c, tile, splits, b, acc, mx, sm, out);
  }
  b.expect_parity(
      [&] {
        if (c.direct) {
          reference_causal_small_t(plan, args, b.stream());
        } else if (c.cached) {
          ops::causal_attention_small_t_cached(qt, pt, 0.0625f, view, envelope, at, mt, st, ot, b.stream());
        } else {
          ops::causal_attention_small_t_append(qt, kt, vt, pt, ct, rt, 0.0625f, view, envelope, c.row_begin,
                                               c.rows, at, mt, st, ot, b.stream());
        }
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
  sim::set_block_sample({});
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
      {"bf16 16 heads, 4096 and 4097 keys", 16, K::bf16, 2, 1, 1, 0, {4095, 4096}, {}, 0, 4200, false, true},
      {"int8 16 heads, 8198 and 8199 keys", 16, K::int8, 2, 1, 1, 0, {8197, 8198}, {}, 0, 8300, false, true},
      {"bf16 24 heads, 4096 and 4097 keys", 24, K::bf16, 2, 2, 2, 0, {4094, 4095}, {}, 0, 4200, false, true},
      // One 24-head row past 8198 keys over nvfp4: the kernels ask for 85
      // splits and use the capacity's 65.
      {"nvfp4 24 heads, one row, 8199 keys", 24, K::nvfp4, 1, 1, 1, 0, {8198}, {}, 0, 8300, false, true},
      // One row over 20 keys: the proportional ranges leave splits 0-6 empty
      // and put the one tile into split 7.
      {"fp8 16 heads, one row, 20 keys", 16, K::fp8, 1, 1, 1, 0, {19}, {}, 0, 128},
      // The last position at the envelope's end: zero rows, nothing stored.
      {"bf16 16 heads, position at the envelope's end", 16, K::bf16, 1, 2, 2, 0, {255}, {}, 0, 256},
      {"int8 24 heads, valid count past the rows", 24, K::int8, 1, 2, 2, 0, {70}, {3}, 0, 128},
      // Consecutive filler rows past the envelope's end, the valid rows
      // inside it: the valid rows are attended and stored.
      {"bf16 16 heads, consecutive fillers past the envelope", 16, K::bf16, 1, 4, 4, 0, {126}, {2}, 0, 128},
      {"fp8 24 heads, batch, consecutive fillers", 24, K::fp8, 2, 3, 3, 0, {62, 40}, {2, 3}, 0, 64},
      {"bf16 24 heads, cached rows", 24, K::bf16, 1, 3, 3, 0, {62}, {}, 0, 200, true},
      {"int8 16 heads, cached row", 16, K::int8, 1, 1, 1, 0, {129}, {}, 0, 256, true},
      // The int8 block shapes of the tile selection.
      {"int8 24 heads, six rows, 64-token tiles", 24, K::int8, 1, 6, 6, 0, {60}, {}, 0, 2100},
      {"int8 24 heads, five rows, 32 warps", 24, K::int8, 2, 5, 5, 0, {100, 3}, {5, 2}, 1 << 30, 300},
      {"int8 16 heads, six rows, 6 warps", 16, K::int8, 1, 6, 6, 0, {190}, {}, 0, 9000},
      {"int8 16 heads, four rows, 16 warps", 16, K::int8, 1, 4, 4, 0, {62}, {}, 0, 1000},
      {"int8 24 heads, six rows, 24 warps", 24, K::int8, 1, 6, 6, 0, {140}, {4}, -1, 150},
  };
  std::mt19937 rng(97);
  for (const SmallTCase& c : cases) run_case(c, rng);
}

// Every int8 block shape the tile selection chooses (at every band edge of
// the envelope) has a compiled instance, and every instance is chosen.
TEST(AttentionParity, CausalSmallTInt8InstancesMatchTheTileSelection) {
  using ops::kernel::small_t::I8InstanceKey;
  const std::vector<I8InstanceKey> instances = ops::kernel::small_t::small_t_i8_instances();
  std::vector<I8InstanceKey> reached;
  for (const int hq : {16, 24}) {
    for (int rows = 1; rows <= (hq == 24 ? 8 : 6); ++rows) {
      for (const std::uint32_t hi : {1u, 128u, 129u, 160u, 161u, 512u, 513u, 1029u, 1030u, 2054u, 2055u,
                                     4096u, 4097u, 8198u, 8199u, 262144u}) {
        const auto v = ops::causal_attention_small_t_i8_tile(hq, rows, hi);
        const I8InstanceKey key{hq, (rows * hq / (hq == 24 ? 4 : 2) + 15) / 16, v.warps, v.kv_tile};
        SCOPED_TRACE(::testing::Message() << hq << " heads, " << rows << " rows, max context " << hi);
        EXPECT_NE(std::find(instances.begin(), instances.end(), key), instances.end());
        if (std::find(reached.begin(), reached.end(), key) == reached.end()) reached.push_back(key);
      }
    }
  }
  EXPECT_EQ(reached.size(), instances.size());
}

// Every compiled int8 partial instance (one per block shape the tile
// selection chooses) runs once, at the first row count and envelope that
// select it, over short contexts across a page boundary; the flags, the
// input form and the valid-row count vary from instance to instance. Each
// sequence runs its first and last active split slots and those holding its
// rows.
TEST(AttentionParity, CausalSmallTInt8InstancesEachRun) {
  using ops::kernel::small_t::I8InstanceKey;
  std::vector<std::string> names;
  std::vector<SmallTCase> cases;
  int i = 0;
  for (const I8InstanceKey& key : ops::kernel::small_t::small_t_i8_instances()) {
    int rows = 0;
    std::uint32_t hi = 0;
    for (int r = 1; r <= (key.hq == 24 ? 8 : 6) && rows == 0; ++r) {
      for (const std::uint32_t h : {128u, 160u, 512u, 1029u, 2054u, 4096u, 8198u, 8300u}) {
        const auto v = ops::causal_attention_small_t_i8_tile(key.hq, r, h);
        const I8InstanceKey k{key.hq, (r * key.hq / (key.hq == 24 ? 4 : 2) + 15) / 16, v.warps, v.kv_tile};
        if (k == key) {
          rows = r;
          hi = h;
          break;
        }
      }
    }
    ASSERT_NE(rows, 0) << "no row count selects an int8 instance";
    const bool cached = i % 4 == 3;
    const int batch = cached || i % 2 == 0 ? 1 : 2;
    const bool valid = !cached && i % 3 == 0;
    names.push_back("int8 " + std::to_string(key.hq) + " heads, " + std::to_string(key.warps) +
                    " warps, tile " + std::to_string(key.kv_tile) + ", " + std::to_string(rows) + " rows" +
                    (cached ? ", cached" : "") + (batch == 2 ? ", batch" : "") +
                    (valid ? ", valid columns" : ""));
    std::vector<int> p0{60 - rows + i % 5};
    if (batch == 2) p0.push_back(3 + i % 7);
    std::vector<int> counts;
    if (valid) counts.assign(batch, rows > 1 ? rows - 1 : 1);
    cases.push_back({nullptr, key.hq, KVCacheDType::int8, batch, rows, rows, 0, p0, counts,
                     valid ? 1 << 30 : 0, hi, cached, false, true});
    ++i;
  }
  std::mt19937 rng(173);
  for (std::size_t c = 0; c < cases.size(); ++c) {
    cases[c].name = names[c].c_str();
    run_case(cases[c], rng);
  }
}

// Every compiled bf16 partial instance (eight per tile of the table: the
// batch and row-limit flags and the input form) runs once, over short
// contexts across a page boundary, against the host launch of the same plan
// (the cached form also with several sequences and valid columns, which the
// entries never pair). Each sequence runs its first and last active split
// slots and those holding its rows.
TEST(AttentionParity, CausalSmallTBf16InstancesEachRun) {
  std::vector<std::string> names;
  std::vector<SmallTCase> cases;
  int i = 0;
  for (const ops::detail::Bf16SmallTTile& tile : ops::detail::kBf16SmallTTiles) {
    for (int flags = 0; flags < 8; ++flags, ++i) {
      const bool batched = (flags & 4) != 0, valid = (flags & 2) != 0, append = (flags & 1) != 0;
      const int batch = batched ? 2 : 1;
      names.push_back("bf16 " + std::to_string(tile.hq) + " heads, " + std::to_string(tile.rows) + " rows" +
                      (append ? "" : ", cached") + (batched ? ", batch" : "") +
                      (valid ? ", valid columns" : ""));
      std::vector<int> p0{60 - tile.rows + i % 5};
      if (batched) p0.push_back(3 + i % 7);
      std::vector<int> counts;
      if (valid) counts.assign(batch, tile.rows > 1 ? tile.rows - 1 : 1);
      cases.push_back({nullptr, tile.hq, KVCacheDType::bf16, batch, tile.rows, tile.rows, 0, p0, counts,
                       valid ? 1 << 30 : 0, 128, !append, false, true, true});
    }
  }
  std::mt19937 rng(211);
  for (std::size_t c = 0; c < cases.size(); ++c) {
    cases[c].name = names[c].c_str();
    run_case(cases[c], rng);
  }
}

// Every compiled compressed partial instance (one per tile of the table) runs
// once, over short contexts across a page boundary; the flags, the input
// form and the valid-row count vary from tile to tile. Each sequence runs
// its first and last active split slots and those holding its rows, whose
// partials are compared (every merge instance runs in the test below).
TEST(AttentionParity, CausalSmallTCompressedInstancesEachRun) {
  std::vector<std::string> names;
  std::vector<SmallTCase> cases;
  int i = 0;
  for (const ops::detail::CompressedSmallTTile& tile : ops::detail::kCompressedSmallTTiles) {
    const auto kind = static_cast<KVCacheDType>(tile.kind);
    const bool cached = i % 4 == 3;
    const int batch = cached || i % 2 == 0 ? 1 : 2;
    const bool valid = !cached && i % 3 == 0;
    names.push_back(std::string(ops::detail::compressed_kv_unit(tile.kind)) + " " + std::to_string(tile.hq) +
                    " heads, " + std::to_string(tile.rows) + " rows" + (cached ? ", cached" : "") +
                    (batch == 2 ? ", batch" : "") + (valid ? ", valid columns" : ""));
    std::vector<int> p0{60 - tile.rows + i % 5};
    if (batch == 2) p0.push_back(3 + i % 7);
    std::vector<int> counts;
    if (valid) counts.assign(batch, tile.rows > 1 ? tile.rows - 1 : 1);
    cases.push_back({nullptr, tile.hq, kind, batch, tile.rows, tile.rows, 0, p0, counts, valid ? 1 << 30 : 0,
                     128, cached, false, true});
    ++i;
  }
  std::mt19937 rng(131);
  for (std::size_t c = 0; c < cases.size(); ++c) {
    cases[c].name = names[c].c_str();
    run_case(cases[c], rng);
  }
}

// Every merge instance (bf16 and int8: 64 or 256 dimensions a block, the
// int8 split exceptions; fp8 the same without them; nvfp4 and k8v4: the
// whole row, rotated back by warp 0), for every batch, row-limit and
// row-offset flag, over the same random partials as the reference merge, bit
// for bit: the block sums of the merge weights in the kernels' order. Some
// splits are empty; rows past a valid count are zero rows.
TEST(AttentionParity, CausalSmallTMergesMatchTheReferenceBitwise) {
  using K = KVCacheDType;
  std::mt19937 rng(7);
  for (const K kind : {K::bf16, K::int8, K::fp8, K::nvfp4, K::k8v4}) {
    const bool plain = kind == K::bf16 || kind == K::int8;
    for (const int hq : {16, 24}) {
      for (int flags = 0; flags < 8; ++flags) {
        const bool batched = (flags & 4) != 0, row_limit = (flags & 2) != 0, offset = (flags & 1) != 0;
        const int rows = flags == 4 ? (hq == 24 ? 8 : 6) : 2, batch = batched ? 2 : 1;
        const int row_begin = offset ? 2 : 0, total_rows = row_begin + rows;
        SCOPED_TRACE(std::to_string(static_cast<int>(kind)) + " " + std::to_string(hq) + " flags " +
                     std::to_string(flags));
        DeviceBuffers b;
        auto* valid = b.allocate<std::int32_t>(batch, "valid columns");
        valid[0] = row_begin + 1;              // the launch's last row is a zero row
        if (batch == 2) valid[1] = row_begin;  // no valid row
        const Tensor vt = tensor(valid, DType::I32, {batch});
        ops::CausalAttentionRowRange range;
        range.valid_columns = row_limit ? &vt : nullptr;
        range.total_rows = total_rows;
        range.row_begin = row_begin;
        range.row_count = rows;
        range.batch = batch;
        const ops::CausalAttentionExecutionEnvelope envelope{1, 1100};
        const auto plain_plan =
            ops::detail::plan_causal_attention_small_t(hq, static_cast<std::uint8_t>(kind), range, envelope);
        const auto plan = plain ? ops::detail::CompressedSmallTPlan{}
                                : ops::detail::plan_causal_attention_small_t_compressed(
                                      hq, static_cast<std::uint8_t>(kind), range, envelope);
        const std::int32_t splits = plain ? plain_plan.splits : plan.splits;
        const std::size_t stats = static_cast<std::size_t>(hq) * rows * splits * batch;
        auto* acc = b.allocate<float>(stats * 256, "partial acc");
        auto* mx = b.allocate<float>(stats, "partial max");
        auto* sm = b.allocate<float>(stats, "partial sum");
        auto* positions = b.allocate<std::int32_t>(total_rows * batch, "positions");
        const std::size_t out_count = static_cast<std::size_t>(256) * hq * total_rows * batch;
        auto* out = b.allocate<std::uint16_t>(out_count, "out");
        std::fill(out, out + out_count, std::uint16_t{0x7f7f});  // rows the merge must leave or write
        std::uniform_real_distribution<float> value(-3.0f, 3.0f), big(-6.0f, 6.0f), mass(0.25f, 40.0f);
        for (std::size_t i = 0; i < stats; ++i) {
          const bool empty = rng() % 8 == 0;
          mx[i] = empty ? -INFINITY : big(rng);
          sm[i] = empty ? 0.0f : mass(rng);
        }
        for (std::size_t i = 0; i < stats * 256; ++i) acc[i] = value(rng);
        for (int z = 0; z < batch; ++z) {
          for (int t = 0; t < total_rows; ++t) positions[z * total_rows + t] = (z == 0 ? 900 : 1000) + t;
        }
        ops::detail::CausalSmallTArgs args;
        args.positions = reinterpret_cast<std::uint64_t>(positions);
        args.out = reinterpret_cast<std::uint64_t>(out);
        args.valid_columns = row_limit ? reinterpret_cast<std::uint64_t>(valid) : 0;
        args.total_rows = total_rows;
        args.row_begin = row_begin;
        args.batch = batch;
        args.partial_acc = reinterpret_cast<std::uint64_t>(acc);
        args.partial_max = reinterpret_cast<std::uint64_t>(mx);
        args.partial_sum = reinterpret_cast<std::uint64_t>(sm);
        sim::set_block_sample([](const std::string& kernel, const dim3&) {
          return kernel.find("reduce") != std::string::npos;
        });
        b.expect_parity(
            [&] {
              std::vector<float> weights(splits);
              float row[256];
              for (int z = 0; z < batch; ++z) {
                const int r0 = z * total_rows + row_begin;
                const int n = row_limit ? std::clamp(valid[z] - row_begin, 1, rows) : rows;
                const std::int64_t l = positions[r0 + n - 1] + 1;
                const std::int32_t active =
                    plain ? ops::causal_small_t_active_splits(hq, kind == K::int8, l, rows, splits)
                          : ops::detail::causal_small_t_quantized_active_splits(hq, l, rows, splits);
                for (int t = 0; t < rows; ++t) {
                  for (int h = 0; h < hq; ++h) {
                    std::uint16_t* o = out + (static_cast<std::size_t>(r0 + t) * hq + h) * 256;
                    if (row_limit && row_begin + t >= valid[z]) {
                      std::fill(o, o + 256, std::uint16_t{0});
                      continue;
                    }
                    auto stat = [&](std::int32_t s) {
                      return ((static_cast<std::int64_t>(z) * splits + s) * rows + t) * hq + h;
                    };
                    ops::detail::cache_reference::merge_split_partials(mx, sm, acc, active, stat, weights,
                                                                       row);
                    if (kind == K::nvfp4 || kind == K::k8v4) ops::kv::hadamard256(row);
                    for (int d = 0; d < 256; ++d) o[d] = float_to_bf16(row[d]);
                  }
                }
              }
            },
            [&] {
              // The plain launch's partial blocks are sampled out: only its merge runs.
              if (plain) {
                ops::detail::run_causal_attention_small_t(plain_plan, args, b.stream());
              } else {
                ops::detail::run_causal_attention_small_t_compressed(plan, args, b.stream());
              }
            });
        sim::set_block_sample({});
      }
    }
  }
}

}  // namespace
}  // namespace drelix::emulation
