// Parity of the KV-cache append kernels with their host references, bit for
// bit, for every KV type and both head counts: a short append that crosses a
// page boundary through a shuffled block table, and a long one (the 8-position
// window kernels of the quantised types).
#include "emulated_runs.h"
// (keep the renames above the plan headers)
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "core/paged_kv_cache_view.h"
#include "core/paged_kv_storage_geometry.h"
#include "emulation/parity.h"
#include "ops/kv_cache/append/kv_cache_append.h"
#include "ops/kv_cache/append/kv_cache_append_plan.h"

namespace drelix::emulation {
namespace {

using drelix::KVCacheDType;

struct AppendCase {
  KVCacheDType kind;
  int heads;
  int tokens;
  int first_position;
};

void run_case(const AppendCase& c, std::mt19937& rng) {
  constexpr int kPages = 6;
  constexpr int kCapacity = 5;  // logical pages
  const auto geometry = kv_storage_geometry(static_cast<std::uint8_t>(c.kind), 256);
  ASSERT_TRUE(geometry.has_value());
  DeviceBuffers b;
  const std::size_t values = static_cast<std::size_t>(256) * c.heads * c.tokens;
  auto* k = b.allocate<std::uint16_t>(values, "k");
  auto* v = b.allocate<std::uint16_t>(values, "v");
  auto* positions = b.allocate<std::int32_t>(c.tokens, "positions");
  auto* table = b.allocate<std::int32_t>(kCapacity, "block table");
  fill_bf16(k, values, rng, -4.0f, 4.0f);
  fill_bf16(v, values, rng, -4.0f, 4.0f);
  for (int t = 0; t < c.tokens; ++t) positions[t] = c.first_position + t;
  const std::int32_t pages[kCapacity] = {3, 0, 5, 1, 4};
  for (int i = 0; i < kCapacity; ++i) table[i] = pages[i];
  auto plane = [&](const PagedKVStorageGeometry::Plane& p, const char* name) {
    if (p.width == 0) return Tensor();
    const std::size_t bytes = static_cast<std::size_t>(p.width) * 64 * c.heads * kPages * dtype_size(p.dtype);
    void* data = b.allocate(bytes, name);
    return tensor(data, p.dtype, {p.width, 64, c.heads, kPages});
  };
  PagedKVCacheView view;
  view.k = plane(geometry->k, "cache k");
  view.v = plane(geometry->v, "cache v");
  view.k_scale = plane(geometry->k_scale, "cache k scales");
  view.v_scale = plane(geometry->v_scale, "cache v scales");
  view.block_table = tensor(table, DType::I32, {kCapacity});
  view.head_dim = 256;
  view.kv_heads = static_cast<std::uint32_t>(c.heads);
  view.kind = static_cast<std::uint8_t>(c.kind);
  const Tensor kt = tensor(k, DType::BF16, {256, c.heads, c.tokens});
  const Tensor vt = tensor(v, DType::BF16, {256, c.heads, c.tokens});
  const Tensor pt = tensor(positions, DType::I32, {c.tokens});
  const auto plan = ops::detail::plan_kv_cache_append(c.kind, c.heads, c.tokens);
  ops::detail::KVCacheAppendTable append_table;
  append_table.block_table = table;
  append_table.pages_per_row = kCapacity;
  const ops::detail::KVCacheAppendSource source{k, v, positions};
  b.expect_parity([&] { ops::kv_cache_append(kt, vt, pt, view, b.stream()); },
                  [&] {
                    switch (c.kind) {
                      case KVCacheDType::k8v4:
                        ops::detail::run_kv_cache_append_k8v4(plan, source, view, append_table, b.stream());
                        break;
                      case KVCacheDType::nvfp4:
                        ops::detail::run_kv_cache_append_nvfp4(plan, source, view, append_table, b.stream());
                        break;
                      default:
                        ops::detail::run_kv_cache_append(plan, source, view, append_table, b.stream());
                        break;
                    }
                  });
}

TEST(KVAppendParity, EveryTypeAcrossAPageBoundary) {
  std::mt19937 rng(31);
  for (const auto kind :
       {KVCacheDType::bf16, KVCacheDType::int8, KVCacheDType::fp8, KVCacheDType::nvfp4, KVCacheDType::k8v4}) {
    for (const int heads : {2, 4}) {
      for (const auto& [tokens, first] : {std::pair{5, 61}, std::pair{130, 60}}) {
        SCOPED_TRACE(::testing::Message()
                     << "kind " << static_cast<int>(kind) << " heads " << heads << " tokens " << tokens);
        run_case({kind, heads, tokens, first}, rng);
      }
    }
  }
}

}  // namespace
}  // namespace drelix::emulation
