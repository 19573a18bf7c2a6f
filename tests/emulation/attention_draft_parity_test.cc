// Parity of the draft heads' context-query attention kernels with their host
// reference, every compiled instance at least once (each row count on the
// single pass, the split pass and each merge form): the sliding window over a ring store (a window that wraps
// the ring, an empty one, anchors out of range) and the head-major paged draft context (lengths across page
// boundaries, zero and past the capacity), on the single pass and the split pass with its merge, with valid
// counts 0, T + 1 and negative; and the draft context's merge alone over given partials, bit for bit, at
// split counts beyond one per merging thread.
#include "emulated_runs.h"
// (keep the renames above the plan headers)
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <vector>

#include "core/cyclic_kv_cache.h"
#include "core/numeric_codecs.h"
#include "core/paged_kv_cache_view.h"
#include "emulation/host_context_merge.h"
#include "emulation/parity.h"
#include "ops/softmax_attention/common/context_query.h"
#include "ops/softmax_attention/common/context_query_instances.h"
#include "ops/softmax_attention/dense/context/context_attention.h"
#include "ops/softmax_attention/sliding_window/sliding_window_attention.h"

namespace drelix::emulation {
namespace {

constexpr float kScale = 0.088388346f;
constexpr int kBatch = 4;

// The block's operands for T rows of kBatch sequences, with out prefilled so
// unwritten rows show.
struct Block {
  Tensor q, k, v, out, valid;
  std::uint16_t* out_bits = nullptr;
  Block(DeviceBuffers& b, std::mt19937& rng, int t, const std::vector<int>& valid_counts) {
    const int batch = static_cast<int>(valid_counts.size());
    const std::size_t nq = 128u * 32 * t * batch, nkv = 128u * 8 * t * batch;
    auto* qd = b.allocate<std::uint16_t>(nq, "q");
    auto* kd = b.allocate<std::uint16_t>(nkv, "k");
    auto* vd = b.allocate<std::uint16_t>(nkv, "v");
    out_bits = b.allocate<std::uint16_t>(nq, "out");
    auto* vc = b.allocate<std::int32_t>(batch, "valid columns");
    fill_bf16(qd, nq, rng, -3.0f, 3.0f);
    fill_bf16(kd, nkv, rng, -2.0f, 2.0f);
    fill_bf16(vd, nkv, rng, -2.0f, 2.0f);
    vd[5] = float_to_bf16(70000.0f);  // saturates to the largest FP16
    std::fill(out_bits, out_bits + nq, std::uint16_t{0x7f7f});
    std::copy(valid_counts.begin(), valid_counts.end(), vc);
    q = tensor(qd, DType::BF16, {128, 32, t, batch});
    k = tensor(kd, DType::BF16, {128, 8, t, batch});
    v = tensor(vd, DType::BF16, {128, 8, t, batch});
    out = tensor(out_bits, DType::BF16, {128, 32, t, batch});
    valid = tensor(vc, DType::I32, {batch});
    b.tolerate(out_bits, Element::Bf16, 2e-3, 1.0 / 64.0);
  }
};

struct Partials {
  Tensor acc, max, sum;
  Partials(DeviceBuffers& b, int t, int splits, bool bf16, int batch = kBatch) {
    const std::size_t stats = 32u * t * splits * batch;
    void* a = b.allocate(stats * 128 * (bf16 ? 2 : 4), "partial acc");
    auto* m = b.allocate<float>(stats, "partial max");
    auto* s = b.allocate<float>(stats, "partial sum");
    b.tolerate(a, bf16 ? Element::Bf16 : Element::Fp32, 2e-3, 1.0 / 64.0);
    b.tolerate(m, Element::Fp32, 1e-4, 1e-5);
    b.tolerate(s, Element::Fp32, 1e-4, 1e-3);
    acc = tensor(a, bf16 ? DType::BF16 : DType::FP32, {128, 32, t, splits * batch});
    max = tensor(m, DType::FP32, {32, t, splits * batch});
    sum = tensor(s, DType::FP32, {32, t, splits * batch});
  }
};

// The compiled instances a run launches (its partial and, split, its merge).
void note_instances(const ops::detail::ContextQueryRun& run, std::set<int>& seen) {
  const bool sliding = run.policy == ops::detail::ContextQueryPolicy::SlidingWindow;
  seen.insert(
      ops::detail::context_query_instance_index(sliding ? 0 : 2, run.rows, run.kv_tile, run.direct ? 1 : 0));
  if (!run.direct) {
    seen.insert(ops::detail::context_query_instance_index(
        sliding ? 1 : 3, run.rows, run.kv_tile, sliding ? static_cast<int>(run.reduce.block.x / 32) : 0));
  }
}

// Every instance of the two kernels of a policy is in `seen`.
void expect_every_instance(const std::set<int>& seen, std::uint8_t partial, std::uint8_t reduce) {
  int i = 0;
  for (const ops::detail::ContextQueryInstanceKey& key : ops::detail::kContextQueryInstances) {
    if (key.kernel == partial || key.kernel == reduce) {
      EXPECT_TRUE(seen.count(i)) << "kernel " << int(key.kernel) << " T " << key.rows << " tile "
                                 << key.kv_tile << " variant " << key.variant << " never ran";
    }
    ++i;
  }
}

TEST(AttentionParity, SlidingWindowSinglePassAndSplits) {
  constexpr int kSlots = 2, kT = 3;
  std::mt19937 rng(23);
  // p0: out of range below, ring wrap (2048 window), empty window, past
  // max_context. The 2048 window's merge packs 4 items per block, 4096's 1.
  for (const auto& [window, hi] : {std::pair{2048, 96u}, std::pair{2048, 2200u}, std::pair{4096, 300u}}) {
    SCOPED_TRACE(::testing::Message() << "window " << window << " hi " << hi);
    const int kWindow = window, kPadded = window + 128;
    DeviceBuffers b;
    const int inside = hi == 96u ? 90 : (window == 2048 ? 2150 : 280);
    const std::vector<int> p0 = {-3, inside, 0, static_cast<int>(hi) + 1};
    const std::vector<int> valid = {kT, kT + 1, 2, kT};
    Block blk(b, rng, kT, valid);
    const std::size_t ring = 128u * static_cast<std::size_t>(kPadded) * 8 * kSlots;
    auto* rk = b.allocate<std::uint16_t>(ring, "ring k");
    auto* rv = b.allocate<std::uint16_t>(ring, "ring v");
    fill_bf16(rk, ring, rng, -2.0f, 2.0f);
    for (std::size_t i = 0; i < ring; ++i) rv[i] = float_to_fp16(bf16_to_float(rk[(i * 7) % ring]) * 0.5f);
    CyclicKVLayer layer;
    layer.k = tensor(rk, DType::BF16, {128, kPadded, 8, kSlots});
    layer.v = tensor(rv, DType::FP16, {128, kPadded, 8, kSlots});
    layer.geometry = {static_cast<std::uint32_t>(kWindow), kPadded, 8, 128, kSlots};
    auto* pos = b.allocate<std::int32_t>(kT * kBatch, "positions");
    auto* lanes = b.allocate<std::int32_t>(kBatch, "lanes");
    for (int z = 0; z < kBatch; ++z) {
      lanes[z] = (z + 1) % kSlots;
      for (int t = 0; t < kT; ++t) pos[z * kT + t] = p0[z] + t;
    }
    const Tensor pt = tensor(pos, DType::I32, {kT, kBatch});
    const Tensor lt = tensor(lanes, DType::I32, {kBatch});
    const auto plan = ops::plan_sliding_window_attention(kWindow, kT, kBatch, {0, hi});
    ASSERT_EQ(plan.split, hi == 96u ? 0u : 1u);
    const Partials p(b, kT, static_cast<int>(plan.splits), false);
    b.expect_parity(
        [&] {
          ops::launch_sliding_window_attention(blk.q, blk.k, blk.v, pt, blk.valid, lt, kScale, layer, plan,
                                               p.acc, p.max, p.sum, blk.out, b.stream());
        },
        [&] {
          ops::detail::run_context_query_attention(
              ops::sliding_window_attention_run(blk.q, blk.k, blk.v, pt, blk.valid, lt, kScale, layer, plan,
                                                p.acc, p.max, p.sum, blk.out),
              b.stream());
        });
  }
}

TEST(AttentionParity, ContextAttentionSinglePassAndSplits) {
  constexpr int kPages = 9, kWidth = 8, kRows = 3;
  std::mt19937 rng(29);
  // (T, envelope): single pass, 32-key tiles with splits, 64-key tiles, and
  // four warps whose query rows fill the staging region.
  for (const auto& [t, hi] :
       {std::pair{2, 0u}, std::pair{4, 200u}, std::pair{9, 65537u}, std::pair{16, 200u}}) {
    SCOPED_TRACE(t);
    DeviceBuffers b;
    const std::vector<int> lengths = {130, 0, -1, hi == 0 ? 1000 : 300};
    const std::vector<int> valid = {t, t + 1, t, -2};
    Block blk(b, rng, t, valid);
    const std::size_t n = 128u * 64 * kPages * 8;
    auto* ck = b.allocate<std::uint16_t>(n, "context k");
    auto* cv = b.allocate<std::uint16_t>(n, "context v");
    fill_bf16(ck, n, rng, -2.0f, 2.0f);
    for (std::size_t i = 0; i < n; ++i) cv[i] = float_to_fp16(bf16_to_float(ck[(i * 5) % n]));
    auto* table = b.allocate<std::int32_t>(kWidth * kRows, "block tables");
    for (int i = 0; i < kWidth * kRows; ++i) table[i] = (i * 5 + 1) % kPages;
    PagedKVCacheView view;
    view.k = tensor(ck, DType::BF16, {128, 64, kPages, 8});
    view.v = tensor(cv, DType::FP16, {128, 64, kPages, 8});
    view.block_table = tensor(table, DType::I32, {kWidth, kRows});
    view.head_dim = 128;
    view.kv_heads = 8;
    auto* len = b.allocate<std::int32_t>(kBatch, "lengths");
    auto* rows = b.allocate<std::int32_t>(kBatch, "table rows");
    for (int z = 0; z < kBatch; ++z) {
      len[z] = lengths[z];
      rows[z] = (z + 1) % kRows;
    }
    const Tensor lt = tensor(len, DType::I32, {kBatch});
    const Tensor rt = tensor(rows, DType::I32, {kBatch});
    const auto plan = ops::plan_context_attention(t, {0, hi});
    const Partials p(b, t, static_cast<int>(plan.splits), true);
    b.expect_parity(
        [&] {
          ops::launch_context_attention(blk.q, blk.k, blk.v, lt, blk.valid, rt, kScale, view, plan, p.acc,
                                        p.max, p.sum, blk.out, b.stream());
        },
        [&] {
          ops::detail::run_context_query_attention(
              ops::context_attention_run(blk.q, blk.k, blk.v, lt, blk.valid, rt, kScale, view, plan, p.acc,
                                         p.max, p.sum, blk.out),
              b.stream());
        });
  }
}

// Every sliding-window instance: each T on the single pass, and on the
// split pass with the 2048 window's four-item merge and the 4096 window's
// one-item merge; one batch row whose window holds 60 or 90 positions (2 or
// 3 tiles).
TEST(AttentionParity, SlidingWindowEveryInstance) {
  constexpr int kSlots = 1;
  std::mt19937 rng(37);
  std::set<int> seen;
  for (int t = 1; t <= 16; ++t) {
    for (const auto& [window, hi] : {std::pair{2048, 96u}, std::pair{2048, 200u}, std::pair{4096, 200u}}) {
      SCOPED_TRACE(::testing::Message() << "T " << t << " window " << window << " hi " << hi);
      const int kPadded = window;
      DeviceBuffers b;
      const int p0 = hi == 96u ? 60 : 90;
      Block blk(b, rng, t, {t > 1 ? t - 1 : 1});
      const std::size_t ring = 128u * static_cast<std::size_t>(kPadded) * 8 * kSlots;
      auto* rk = b.allocate<std::uint16_t>(ring, "ring k");
      auto* rv = b.allocate<std::uint16_t>(ring, "ring v");
      fill_bf16(rk, ring, rng, -2.0f, 2.0f);
      for (std::size_t i = 0; i < ring; ++i) rv[i] = float_to_fp16(bf16_to_float(rk[(i * 3) % ring]));
      CyclicKVLayer layer;
      layer.k = tensor(rk, DType::BF16, {128, kPadded, 8, kSlots});
      layer.v = tensor(rv, DType::FP16, {128, kPadded, 8, kSlots});
      layer.geometry = {static_cast<std::uint32_t>(window), kPadded, 8, 128, kSlots};
      auto* pos = b.allocate<std::int32_t>(t, "positions");
      auto* lanes = b.allocate<std::int32_t>(1, "lanes");
      lanes[0] = 0;
      for (int i = 0; i < t; ++i) pos[i] = p0 + i;
      const Tensor pt = tensor(pos, DType::I32, {t, 1});
      const Tensor lt = tensor(lanes, DType::I32, {1});
      const auto plan = ops::plan_sliding_window_attention(window, t, 1, {0, hi});
      ASSERT_EQ(plan.split, hi == 96u ? 0u : 1u);
      const Partials p(b, t, static_cast<int>(plan.splits), false, 1);
      const ops::detail::ContextQueryRun run = ops::sliding_window_attention_run(
          blk.q, blk.k, blk.v, pt, blk.valid, lt, kScale, layer, plan, p.acc, p.max, p.sum, blk.out);
      note_instances(run, seen);
      b.expect_parity(
          [&] {
            ops::launch_sliding_window_attention(blk.q, blk.k, blk.v, pt, blk.valid, lt, kScale, layer, plan,
                                                 p.acc, p.max, p.sum, blk.out, b.stream());
          },
          [&] { ops::detail::run_context_query_attention(run, b.stream()); });
    }
  }
  expect_every_instance(seen, 0, 1);
}

// Every draft-context instance: each T on the single pass and on the split
// pass with 32-key tiles, and T >= 9 with 64-key tiles (an envelope past
// 65536 tokens); one batch row of 416 context tokens (13 tiles of 32 over
// 7 splits), so at T = 4 split 4 takes tiles 7 and 8 and crosses from one
// group of four pages to the next.
TEST(AttentionParity, ContextAttentionEveryInstance) {
  constexpr int kPages = 9, kWidth = 1025;
  std::mt19937 rng(41);
  std::set<int> seen;
  for (int t = 1; t <= 16; ++t) {
    for (const std::uint32_t hi : {0u, 200u, 65537u}) {
      if (hi == 65537u && t < 9) continue;
      SCOPED_TRACE(::testing::Message() << "T " << t << " hi " << hi);
      DeviceBuffers b;
      Block blk(b, rng, t, {t > 1 ? t - 1 : 1});
      const std::size_t n = 128u * 64 * kPages * 8;
      auto* ck = b.allocate<std::uint16_t>(n, "context k");
      auto* cv = b.allocate<std::uint16_t>(n, "context v");
      fill_bf16(ck, n, rng, -2.0f, 2.0f);
      for (std::size_t i = 0; i < n; ++i) cv[i] = float_to_fp16(bf16_to_float(ck[(i * 5) % n]));
      auto* table = b.allocate<std::int32_t>(kWidth, "block tables");
      for (int i = 0; i < kWidth; ++i) table[i] = (i * 5 + 1) % kPages;
      PagedKVCacheView view;
      view.k = tensor(ck, DType::BF16, {128, 64, kPages, 8});
      view.v = tensor(cv, DType::FP16, {128, 64, kPages, 8});
      view.block_table = tensor(table, DType::I32, {kWidth, 1});
      view.head_dim = 128;
      view.kv_heads = 8;
      auto* len = b.allocate<std::int32_t>(1, "lengths");
      auto* rows = b.allocate<std::int32_t>(1, "table rows");
      len[0] = hi == 0 ? 100 : 416;  // the single pass over 4 tiles
      rows[0] = 0;
      const Tensor lt = tensor(len, DType::I32, {1});
      const Tensor rt = tensor(rows, DType::I32, {1});
      const auto plan = ops::plan_context_attention(t, {0, hi});
      ASSERT_EQ(plan.kv_tile, hi == 65537u ? 64u : 32u);
      const Partials p(b, t, static_cast<int>(plan.splits), true, 1);
      const ops::detail::ContextQueryRun run = ops::context_attention_run(
          blk.q, blk.k, blk.v, lt, blk.valid, rt, kScale, view, plan, p.acc, p.max, p.sum, blk.out);
      note_instances(run, seen);
      b.expect_parity(
          [&] {
            ops::launch_context_attention(blk.q, blk.k, blk.v, lt, blk.valid, rt, kScale, view, plan, p.acc,
                                          p.max, p.sum, blk.out, b.stream());
          },
          [&] { ops::detail::run_context_query_attention(run, b.stream()); });
    }
  }
  expect_every_instance(seen, 2, 3);
}

// The draft context's merge over given partials: active split counts of one
// (an empty context), a partial last tile, the plan's largest count, and
// more splits than merging threads; splits that saw no key (maximum -inf)
// among them; rows past the valid count and contexts out of range are zero.
TEST(AttentionParity, ContextMergeOverEdgeSplitCounts) {
  constexpr int kT = 2, kSplits = 300, kTile = 32;
  constexpr std::int32_t kCapacity = kSplits * kTile;
  std::mt19937 rng(31);
  DeviceBuffers b;
  // lengths: empty, 33 keys (2 tiles, the last partial), 64 tiles, 300
  // splits of one tile, past the capacity; then one below zero.
  const std::vector<int> lengths = {0, 33, 64 * kTile - 5, kCapacity, kCapacity + 1, -1, 260 * kTile, 1};
  const std::vector<int> valid = {kT, kT, 1, kT, kT, kT, kT + 1, -2};
  const int batch = static_cast<int>(lengths.size());
  const std::size_t stats = 32u * kT * kSplits * batch;
  auto* acc = b.allocate<std::uint16_t>(stats * 128, "partial acc");
  auto* mx = b.allocate<float>(stats, "partial max");
  auto* sm = b.allocate<float>(stats, "partial sum");
  fill_bf16(acc, stats * 128, rng, -40.0f, 40.0f);
  fill_f32(mx, stats, rng, -6.0f, 6.0f);
  fill_f32(sm, stats, rng, 0.5f, 60.0f);
  for (std::size_t i = 0; i < stats; i += 7) {  // splits whose keys were all masked
    mx[i] = -INFINITY;
    sm[i] = 0.0f;
  }
  auto* len = b.allocate<std::int32_t>(batch, "lengths");
  auto* vc = b.allocate<std::int32_t>(batch, "valid columns");
  std::copy(lengths.begin(), lengths.end(), len);
  std::copy(valid.begin(), valid.end(), vc);
  auto* out = b.allocate<std::uint16_t>(128u * 32 * kT * batch, "out");
  std::fill(out, out + 128u * 32 * kT * batch, std::uint16_t{0x7f7f});
  ops::detail::ContextQueryRun run;
  run.op = "context merge";
  run.policy = ops::detail::ContextQueryPolicy::Context;
  run.rows = kT;
  run.batch = batch;
  run.kv_tile = kTile;
  run.splits = kSplits;
  run.bf16_partials = true;
  run.reduce.kernel = "context_attention_reduce_kernel";
  run.reduce.grid = ops::LaunchDim{32, kT, static_cast<std::uint32_t>(batch)};
  run.reduce.block = ops::LaunchDim{128, 1, 1};
  run.out = reinterpret_cast<std::uint64_t>(out);
  run.partial_acc = reinterpret_cast<std::uint64_t>(acc);
  run.partial_max = reinterpret_cast<std::uint64_t>(mx);
  run.partial_sum = reinterpret_cast<std::uint64_t>(sm);
  run.context_lengths = reinterpret_cast<std::uint64_t>(len);
  run.valid_columns = reinterpret_cast<std::uint64_t>(vc);
  run.context_capacity = kCapacity;
  b.expect_parity([&] { host_context_query_merge(run, b.stream()); },
                  [&] { ops::detail::run_context_query_merge(run, b.stream()); });
  // Not all zeros: the merges that ran wrote rows.
  EXPECT_NE(std::count(out, out + 128u * 32 * kT * batch, std::uint16_t{0}), 128 * 32 * kT * batch);
}

}  // namespace
}  // namespace drelix::emulation
