// Parity of the prompt causal attention kernel over a paged cache of every
// element type with its host reference, in the batch form (new rows appended first,
// a KV table row and valid columns read on the device) and the direct form:
// every compiled instance (each element type with both head geometries and
// the three call forms), one and two query tiles, a first position inside a
// page, full query tiles whose first KV pages need no mask, valid columns
// that cut a tile, and none at all; a negative first
// position is a fault naming the kernel. The kernels run the first and the
// last query head of every query tile.
#include "emulated_runs.h"
// (keep the renames above the plan headers)
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "backend/sim/block_sample.h"
#include "backend/sim/grid_launch.h"
#include "emulation/attention_cache.h"
#include "emulation/parity.h"
#include "ops/kv_cache/append/kv_cache_append.h"
#include "ops/softmax_attention/causal_attention_selectors.h"
#include "ops/softmax_attention/dense/causal_cache/causal_cache_launch.h"
#include "ops/softmax_attention/dense/causal_cache/compressed_kv_launch.h"
#include "ops/softmax_attention/dense/causal_cache/prompt_instances.h"

namespace drelix::emulation {
namespace {

struct PromptCase {
  const char* name;
  int hq;
  KVCacheDType kind;
  int rows;
  int p0;
  int valid;  // valid columns; -1: absent; -2: direct form
};

TEST(AttentionParity, CausalPromptOverEveryCacheType) {
  using K = KVCacheDType;
  const PromptCase cases[] = {
      {"bf16 16 heads, batch form", 16, K::bf16, 20, 70, -1},
      {"int8 24 heads, valid columns", 24, K::int8, 9, 40, 7},
      {"bf16 24 heads, two query tiles, direct", 24, K::bf16, 70, 10, -2},
      {"bf16 16 heads, unmasked full tiles, valid columns", 16, K::bf16, 70, 130, 66},
      {"int8 16 heads, no valid rows", 16, K::int8, 5, 3, 0},
      {"int8 16 heads, three KV pages, direct", 16, K::int8, 20, 120, -2},
      {"fp8 24 heads, valid columns", 24, K::fp8, 9, 40, 6},
      {"fp8 16 heads, unmasked full tile, direct", 16, K::fp8, 64, 130, -2},
      {"nvfp4 16 heads, direct", 16, K::nvfp4, 12, 60, -2},
      {"nvfp4 24 heads, three KV pages, valid columns", 24, K::nvfp4, 20, 150, 18},
      {"k8v4 24 heads, two query tiles", 24, K::k8v4, 66, 5, -1},
      {"k8v4 16 heads, no valid rows", 16, K::k8v4, 5, 3, 0},
  };
  // Every compiled instance (element type, query heads, call form) runs:
  // the combinations the cases above leave out run a short prompt.
  std::vector<PromptCase> all(std::begin(cases), std::end(cases));
  for (const K kind : {K::bf16, K::int8, K::fp8, K::nvfp4, K::k8v4}) {
    for (const int hq : {16, 24}) {
      for (const int form : {-2, -1, 3}) {
        const auto same = [&](const PromptCase& c) {
          return c.kind == kind && c.hq == hq && (c.valid < 0 ? c.valid : 3) == form;
        };
        if (std::none_of(all.begin(), all.end(), same))
          all.push_back({"every instance", hq, kind, 4, 20, form});
      }
    }
  }
  // (launcher, int8 kernel of a pair) of every case.
  std::set<std::pair<int, bool>> seen;
  constexpr int kWidth = 4;
  constexpr int kPages = 2 * kWidth;
  std::mt19937 rng(59);
  for (const PromptCase& c : all) {
    SCOPED_TRACE(::testing::Message() << c.name << " (type " << static_cast<int>(c.kind) << ", " << c.hq
                                      << " heads, valid " << c.valid << ")");
    const int hkv = c.hq == 24 ? 4 : 2;
    const bool direct = c.valid == -2;
    DeviceBuffers b;
    const int table_rows = direct ? 1 : 2;
    PagedKVCacheView view = random_paged_cache(b, c.kind, hkv, kPages, kWidth, table_rows, rng);
    const std::size_t q_count = static_cast<std::size_t>(256) * c.hq * c.rows;
    const std::size_t kv_count = static_cast<std::size_t>(256) * hkv * c.rows;
    auto* q = b.allocate<std::uint16_t>(q_count, "q");
    auto* k = b.allocate<std::uint16_t>(kv_count, "k");
    auto* v = b.allocate<std::uint16_t>(kv_count, "v");
    auto* out = b.allocate<std::uint16_t>(q_count, "out");
    std::fill(out, out + q_count, std::uint16_t{0x7f7f});  // rows a kernel must write
    auto* positions = b.allocate<std::int32_t>(c.rows, "positions");
    auto* row = b.allocate<std::int32_t>(1, "table row");
    auto* valid = b.allocate<std::int32_t>(1, "valid columns");
    fill_bf16(q, q_count, rng, -3.0f, 3.0f);
    fill_bf16(k, kv_count, rng, -2.0f, 2.0f);
    fill_bf16(v, kv_count, rng, -2.0f, 2.0f);
    for (int t = 0; t < c.rows; ++t) positions[t] = c.p0 + t;
    row[0] = 1;
    valid[0] = c.valid;
    b.tolerate(out, Element::Bf16, 2e-3, 1.0 / 64.0);
    const Tensor qt = tensor(q, DType::BF16, {256, c.hq, c.rows, 1});
    const Tensor kt = tensor(k, DType::BF16, {256, hkv, c.rows, 1});
    const Tensor vt = tensor(v, DType::BF16, {256, hkv, c.rows, 1});
    const Tensor ot = tensor(out, DType::BF16, {256, c.hq, c.rows, 1});
    const Tensor pt = tensor(positions, DType::I32, {c.rows, 1});
    const Tensor rt = tensor(row, DType::I32, {1});
    const Tensor ct = c.valid >= 0 ? tensor(valid, DType::I32, {1}) : Tensor();
    const auto plan = ops::detail::plan_causal_attention_prompt(c.hq, static_cast<std::uint8_t>(c.kind),
                                                                c.rows, !direct, c.valid >= 0);
    ops::detail::CausalPromptArgs args;
    args.q = qt.data;
    args.positions = pt.data;
    args.out = ot.data;
    args.k = view.k.data;
    args.v = view.v.data;
    args.k_scale = view.k_scale.data;
    args.v_scale = view.v_scale.data;
    args.block_table = view.block_table.data;
    args.table_stride = kWidth;
    args.table_height = table_rows;
    args.pages = kPages;
    args.valid_columns = ct.data;
    args.table_rows = rt.data;
    const bool compressed = c.kind != K::bf16 && c.kind != K::int8;
    const auto form = static_cast<std::uint8_t>(direct ? 0 : (c.valid >= 0 ? 2 : 1));
    seen.insert(
        {ops::detail::prompt_instance_index(compressed ? static_cast<std::uint8_t>(c.kind) : 0, c.hq, form),
         c.kind == K::int8});
    // The prompt kernel runs the first and the last query head (the first
    // and last KV head) of every query tile; only their rows are compared.
    std::vector<DeviceBuffers::Range> sampled;
    for (int t = 0; t < c.rows; ++t) {
      for (const int h : {0, c.hq - 1}) {
        const std::size_t at = (static_cast<std::size_t>(t) * c.hq + h) * 256 * 2;
        sampled.push_back({at, at + 512, Element::Bf16});
      }
    }
    b.compare_only(out, sampled);
    sim::set_block_sample([last = c.hq - 1](const std::string& kernel, const dim3& block) {
      return kernel.find("prompt") == std::string::npos || block.y == 0 || static_cast<int>(block.y) == last;
    });
    b.expect_parity(
        [&] {
          if (direct) {
            ops::causal_attention_prompt_direct(qt, pt, 0.0625f, view, ot, b.stream());
          } else {
            ops::causal_attention_prompt_batch(qt, kt, vt, pt, ct, rt, 0.0625f, view, ot, b.stream());
          }
        },
        [&] {
          if (!direct) ops::detail::kv_cache_append_full(kt, vt, pt, ct, rt, view, b.stream());
          if (compressed) {
            const auto cplan = ops::detail::plan_causal_attention_prompt_compressed(
                c.hq, static_cast<std::uint8_t>(c.kind), c.rows, !direct, c.valid >= 0);
            ops::detail::run_causal_attention_prompt_compressed(cplan, args, b.stream());
          } else {
            ops::detail::run_causal_attention_prompt(plan, args, b.stream());
          }
        });
    sim::set_block_sample({});
  }
  // Each launcher ran, and each pair ran both of its kernels.
  int i = 0;
  for (const ops::detail::PromptInstanceKey& key : ops::detail::kPromptInstances) {
    EXPECT_TRUE(seen.count({i, false})) << "prompt launcher " << i << " never ran";
    if (key.family == 0)
      EXPECT_TRUE(seen.count({i, true})) << "int8 kernel of prompt launcher " << i << " never ran";
    ++i;
  }
}

// A negative first position is refused on the device: a fault naming the
// kernel, for the bf16/int8 and the compressed forms alike.
TEST(AttentionParity, CausalPromptRefusesANegativeFirstPosition) {
  std::mt19937 rng(61);
  for (const KVCacheDType kind : {KVCacheDType::bf16, KVCacheDType::k8v4}) {
    SCOPED_TRACE(static_cast<int>(kind));
    constexpr int kRows = 3;
    DeviceBuffers b;
    PagedKVCacheView view = random_paged_cache(b, kind, 2, 2, 1, 1, rng);
    auto* q = b.allocate<std::uint16_t>(256 * 16 * kRows, "q");
    auto* out = b.allocate<std::uint16_t>(256 * 16 * kRows, "out");
    auto* positions = b.allocate<std::int32_t>(kRows, "positions");
    fill_bf16(q, 256 * 16 * kRows, rng, -1.0f, 1.0f);
    for (int t = 0; t < kRows; ++t) positions[t] = t - 2;
    ops::detail::CausalPromptArgs args;
    args.q = reinterpret_cast<std::uint64_t>(q);
    args.positions = reinterpret_cast<std::uint64_t>(positions);
    args.out = reinterpret_cast<std::uint64_t>(out);
    args.k = view.k.data;
    args.v = view.v.data;
    args.k_scale = view.k_scale.data;
    args.v_scale = view.v_scale.data;
    args.block_table = view.block_table.data;
    args.table_stride = 1;
    args.table_height = 1;
    args.pages = 2;
    sim::set_fault_mode(sim::FaultMode::Record);
    if (kind == KVCacheDType::bf16) {
      ops::detail::run_causal_attention_prompt(
          ops::detail::plan_causal_attention_prompt(16, 0, kRows, false, false), args, b.stream());
    } else {
      const auto plan = ops::detail::plan_causal_attention_prompt_compressed(
          16, static_cast<std::uint8_t>(kind), kRows, false, false);
      ops::detail::run_causal_attention_prompt_compressed(plan, args, b.stream());
    }
    const cudaError_t synced = cudaStreamSynchronize(b.stream());
    const auto faults = sim::take_device_faults();
    sim::set_fault_mode(sim::FaultMode::Abort);
    EXPECT_EQ(synced, cudaSuccess);
    ASSERT_FALSE(faults.empty());
    EXPECT_NE(faults[0].find("causal_attention_prompt_"), std::string::npos) << faults[0];
    EXPECT_NE(faults[0].find("first position -2 is outside"), std::string::npos) << faults[0];
  }
}

}  // namespace
}  // namespace drelix::emulation
