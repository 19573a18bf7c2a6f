// Parity of the KV-cache append kernels with their host references, bit for
// bit, for every KV type and both head counts: a short append that crosses a
// page boundary through a shuffled block table, and a long one (the 8-position
// window kernels of the quantised types); and the prefix appends of draft
// context rows into the cyclic cache (positions wrapping around the ring)
// and the paged cache, rows picked by selectors; an out-of-range table row,
// table entry, position or slot read on the device is a fault naming the
// kernel.
#include "emulated_runs.h"
// (keep the renames above the plan headers)
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "backend/sim/grid_launch.h"
#include "core/cyclic_kv_cache.h"
#include "core/numeric_codecs.h"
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

// The operands of one paged append: a 5-entry block table over 6 pages.
struct PagedAppend {
  static constexpr int kPages = 6;
  static constexpr int kCapacity = 5;  // logical pages

  PagedAppend(DeviceBuffers& b, const AppendCase& c, std::mt19937& rng) : c_(c) {
    const auto geometry = kv_storage_geometry(static_cast<std::uint8_t>(c.kind), 256);
    EXPECT_TRUE(geometry.has_value());
    const std::size_t values = static_cast<std::size_t>(256) * c.heads * c.tokens;
    k = b.allocate<std::uint16_t>(values, "k");
    v = b.allocate<std::uint16_t>(values, "v");
    positions = b.allocate<std::int32_t>(c.tokens, "positions");
    table = b.allocate<std::int32_t>(kCapacity, "block table");
    row = b.allocate<std::int32_t>(1, "table row");
    fill_bf16(k, values, rng, -4.0f, 4.0f);
    fill_bf16(v, values, rng, -4.0f, 4.0f);
    if (c.kind == KVCacheDType::bf16) {
      // Values beyond the FP16 range saturate on store.
      v[1] = drelix::float_to_bf16(70000.0f);
      v[values - 1] = drelix::float_to_bf16(-1.0e30f);
    }
    for (int t = 0; t < c.tokens; ++t) positions[t] = c.first_position + t;
    const std::int32_t pages[kCapacity] = {3, 0, 5, 1, 4};
    for (int i = 0; i < kCapacity; ++i) table[i] = pages[i];
    *row = 0;
    auto plane = [&](const PagedKVStorageGeometry::Plane& p, const char* name) {
      if (p.width == 0) return Tensor();
      const std::size_t bytes =
          static_cast<std::size_t>(p.width) * 64 * c.heads * kPages * dtype_size(p.dtype);
      void* data = b.allocate(bytes, name);
      return tensor(data, p.dtype, {p.width, 64, c.heads, kPages});
    };
    view.k = plane(geometry->k, "cache k");
    view.v = plane(geometry->v, "cache v");
    view.k_scale = plane(geometry->k_scale, "cache k scales");
    view.v_scale = plane(geometry->v_scale, "cache v scales");
    view.block_table = tensor(table, DType::I32, {kCapacity});
    view.head_dim = 256;
    view.kv_heads = static_cast<std::uint32_t>(c.heads);
    view.kind = static_cast<std::uint8_t>(c.kind);
  }

  // The entry (host reference).
  void reference(cudaStream_t stream) const {
    ops::kv_cache_append(tensor(k, DType::BF16, {256, c_.heads, c_.tokens}),
                         tensor(v, DType::BF16, {256, c_.heads, c_.tokens}),
                         tensor(positions, DType::I32, {c_.tokens}), view, stream);
  }

  // The kernel, the table row read from device memory when `batched`.
  void kernel(bool batched, cudaStream_t stream) const {
    const auto plan = ops::detail::plan_kv_cache_append(c_.kind, c_.heads, c_.tokens);
    ops::detail::KVCacheAppendTable append_table;
    append_table.block_table = table;
    append_table.pages_per_row = kCapacity;
    if (batched) append_table.row = row;
    const ops::detail::KVCacheAppendSource source{k, v, positions};
    switch (c_.kind) {
      case KVCacheDType::k8v4:
        ops::detail::run_kv_cache_append_k8v4(plan, source, view, append_table, stream);
        break;
      case KVCacheDType::nvfp4:
        ops::detail::run_kv_cache_append_nvfp4(plan, source, view, append_table, stream);
        break;
      default:
        ops::detail::run_kv_cache_append(plan, source, view, append_table, stream);
        break;
    }
  }

  AppendCase c_;
  std::uint16_t* k;
  std::uint16_t* v;
  std::int32_t* positions;
  std::int32_t* table;
  std::int32_t* row;
  PagedKVCacheView view;
};

void run_case(const AppendCase& c, std::mt19937& rng) {
  DeviceBuffers b;
  const PagedAppend append(b, c, rng);
  b.expect_parity([&] { append.reference(b.stream()); }, [&] { append.kernel(false, b.stream()); });
}

// Runs `launch` with faults recorded and returns the one fault it raised.
template <typename Launch>
std::string single_fault(cudaStream_t stream, Launch&& launch) {
  sim::set_fault_mode(sim::FaultMode::Record);
  launch();
  const cudaError_t synced = cudaStreamSynchronize(stream);
  auto faults = sim::take_device_faults();
  sim::set_fault_mode(sim::FaultMode::Abort);
  EXPECT_EQ(synced, cudaSuccess);
  EXPECT_EQ(faults.size(), 1u);
  return faults.empty() ? std::string() : faults[0];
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

// Indices read from device memory outside their bounds (the table row, a
// position past the row's table, a table entry past the pages) are launch
// faults naming the kernel, in the per-token and the page-window kernels.
TEST(KVAppendParity, OutOfRangeTableReadsFault) {
  struct FaultCase {
    AppendCase append;
    bool batched;
    int table_row;
    int entry;  // the value of block-table entry 1
    const char* kernel;
    const char* message;
  };
  const FaultCase cases[] = {
      {{KVCacheDType::bf16, 2, 5, 61},
       false,
       0,
       6,
       "kv_cache_append_full_bf16_kernel",
       "block-table entry 6 is outside [0, 6)"},
      {{KVCacheDType::int8, 2, 130, 60},
       false,
       0,
       -1,
       "kv_cache_append_full_i8_page_kernel",
       "block-table entry -1 is outside [0, 6)"},
      {{KVCacheDType::fp8, 4, 5, 316},
       false,
       0,
       0,
       "kv_cache_append_full_fp8_kernel",
       "position 320 is outside [0, 320)"},
      {{KVCacheDType::nvfp4, 2, 5, 0},
       true,
       1,
       0,
       "kv_cache_append_full_nvfp4_kernel",
       "block-table row 1 is outside [0, 1)"},
      {{KVCacheDType::k8v4, 2, 130, 0},
       true,
       -3,
       0,
       "kv_cache_append_full_k8v4_page_kernel",
       "block-table row -3 is outside [0, 1)"},
  };
  std::mt19937 rng(41);
  for (const FaultCase& f : cases) {
    SCOPED_TRACE(f.message);
    DeviceBuffers b;
    const PagedAppend append(b, f.append, rng);
    *append.row = f.table_row;
    append.table[1] = f.entry;
    const std::string fault = single_fault(b.stream(), [&] { append.kernel(f.batched, b.stream()); });
    EXPECT_NE(fault.find(f.kernel), std::string::npos) << fault;
    EXPECT_NE(fault.find(f.message), std::string::npos) << fault;
  }
}

struct PrefixRows {
  static constexpr int kRows = 2;
  static constexpr int kTokens = 6;
  explicit PrefixRows(DeviceBuffers& b, std::mt19937& rng, std::int32_t first0, std::int32_t first1) {
    const std::size_t values = static_cast<std::size_t>(1024) * kTokens * kRows;
    k = b.allocate<std::uint16_t>(values, "k");
    v = b.allocate<std::uint16_t>(values, "v");
    positions = b.allocate<std::int32_t>(kTokens * kRows, "positions");
    counts = b.allocate<std::int32_t>(kRows, "counts");
    selectors = b.allocate<std::int32_t>(kRows, "selectors");
    fill_bf16(k, values, rng, -4.0f, 4.0f);
    fill_bf16(v, values, rng, -4.0f, 4.0f);
    v[3] = drelix::float_to_bf16(70000.0f);
    for (int t = 0; t < kTokens; ++t) {
      positions[t] = first0 + t;
      positions[kTokens + t] = first1 + t;
    }
    counts[0] = kTokens;
    counts[1] = 4;
    selectors[0] = 1;
    selectors[1] = 0;
  }
  Tensor kt() const { return tensor(k, DType::BF16, {128, 8, kTokens, kRows}); }
  Tensor vt() const { return tensor(v, DType::BF16, {128, 8, kTokens, kRows}); }
  Tensor pt() const { return tensor(positions, DType::I32, {kTokens, kRows}); }
  Tensor ct() const { return tensor(counts, DType::I32, {kRows}); }
  Tensor st() const { return tensor(selectors, DType::I32, {kRows}); }
  ops::detail::KVCacheAppendPrefixSource source() const {
    return {k, v, positions, counts, selectors, kRows};
  }
  std::uint16_t* k;
  std::uint16_t* v;
  std::int32_t* positions;
  std::int32_t* counts;
  std::int32_t* selectors;
};

TEST(KVAppendParity, PrefixRowsAcrossTheRingWrapAndPages) {
  std::mt19937 rng(37);
  const ops::ExecutionEnvelope envelope{0, PrefixRows::kTokens};
  {
    DeviceBuffers b;
    const PrefixRows rows(b, rng, 2045, 4094);  // both wrap around a 2048-position ring
    CyclicKVLayer cache;
    cache.geometry = CyclicKVGeometry{2048, 2048, 8, 128, 2};
    const std::size_t elements = static_cast<std::size_t>(128) * 2048 * 8 * 2;
    cache.k = tensor(b.allocate<std::uint16_t>(elements, "cache k"), DType::BF16, {128, 2048, 8, 2});
    cache.v = tensor(b.allocate<std::uint16_t>(elements, "cache v"), DType::FP16, {128, 2048, 8, 2});
    const auto plan = ops::detail::plan_kv_cache_append_prefix(PrefixRows::kTokens, envelope);
    b.expect_parity(
        [&] {
          ops::kv_cache_append_prefix_cyclic(rows.kt(), rows.vt(), rows.pt(), rows.ct(), rows.st(), envelope,
                                             cache, b.stream());
        },
        [&] {
          ops::detail::run_kv_cache_append_prefix_cyclic(plan, rows.source(), PrefixRows::kTokens, cache,
                                                         b.stream());
        });
    // A selector past the cache's slots is a launch fault naming the kernel.
    rows.selectors[0] = 2;
    const std::string fault = single_fault(b.stream(), [&] {
      ops::detail::run_kv_cache_append_prefix_cyclic(plan, rows.source(), PrefixRows::kTokens, cache,
                                                     b.stream());
    });
    EXPECT_NE(fault.find("kv_cache_append_prefix_cyclic_kernel"), std::string::npos) << fault;
    EXPECT_NE(fault.find("cyclic slot 2 is outside [0, 2)"), std::string::npos) << fault;
  }
  {
    DeviceBuffers b;
    const PrefixRows rows(b, rng, 61, 126);  // both cross a page boundary
    constexpr int kPages = 7;
    constexpr int kCapacity = 3;
    auto* table = b.allocate<std::int32_t>(kCapacity * 2, "block tables");
    const std::int32_t pages[kCapacity * 2] = {4, 1, 6, 0, 5, 2};
    for (int i = 0; i < kCapacity * 2; ++i) table[i] = pages[i];
    const std::size_t elements = static_cast<std::size_t>(128) * 64 * kPages * 8;
    PagedKVCacheView view;
    view.k = tensor(b.allocate<std::uint16_t>(elements, "cache k"), DType::BF16, {128, 64, kPages, 8});
    view.v = tensor(b.allocate<std::uint16_t>(elements, "cache v"), DType::FP16, {128, 64, kPages, 8});
    view.block_table = tensor(table, DType::I32, {kCapacity, 2});
    view.head_dim = 128;
    view.kv_heads = 8;
    view.kind = static_cast<std::uint8_t>(KVCacheDType::bf16);
    const auto plan = ops::detail::plan_kv_cache_append_prefix(PrefixRows::kTokens, envelope);
    b.expect_parity(
        [&] {
          ops::kv_cache_append_prefix_paged(rows.kt(), rows.vt(), rows.pt(), rows.ct(), rows.st(), envelope,
                                            view, b.stream());
        },
        [&] {
          ops::detail::run_kv_cache_append_prefix_paged(plan, rows.source(), PrefixRows::kTokens, view,
                                                        b.stream());
        });
    // A selector past the table's rows, or a block-table entry past the
    // pages, is a launch fault naming the kernel.
    const auto paged_fault = [&] {
      return single_fault(b.stream(), [&] {
        ops::detail::run_kv_cache_append_prefix_paged(plan, rows.source(), PrefixRows::kTokens, view,
                                                      b.stream());
      });
    };
    rows.selectors[1] = 2;
    std::string fault = paged_fault();
    EXPECT_NE(fault.find("kv_cache_append_prefix_paged_kernel"), std::string::npos) << fault;
    EXPECT_NE(fault.find("block-table row 2 is outside [0, 2)"), std::string::npos) << fault;
    rows.selectors[1] = 0;
    table[1] = 99;
    fault = paged_fault();
    EXPECT_NE(fault.find("kv_cache_append_prefix_paged_kernel"), std::string::npos) << fault;
    EXPECT_NE(fault.find("block-table entry 99 is outside [0, 7)"), std::string::npos) << fault;
  }
}

}  // namespace
}  // namespace drelix::emulation
