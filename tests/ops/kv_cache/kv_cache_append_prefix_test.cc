// The prefix appends into the DFlash draft context's cyclic and HeadMajor
// paged caches: per-row counts inside the envelope, ring rows, placement,
// check order and device-index aborts.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/numeric_codecs.h"
#include "device/host_control.h"
#include "ops/kv_cache/append/kv_cache_append.h"
#include "ops/kv_cache/device_buffers.h"

namespace ops {
namespace {

using drelix::DType;
using drelix::Tensor;

// Fill byte of fresh cache planes. The pattern 0xabab matches no input value in BF16 or FP16, so a
// stored row cannot be mistaken for an untouched one.
constexpr std::uint8_t kUnwritten = 0xab;

// Each test calls make_input first, then builds a cache with cyclic or paged, appends, and
// inspects host-visible memory: written_rows counts what was touched, and expect_token checks
// where a token landed and its value.
class KVCacheAppendPrefixTest : public ::testing::Test {
 protected:
  void SetUp() override {
    drelix::host::reset_controls();
    ASSERT_EQ(cudaStreamCreateWithFlags(&stream_, cudaStreamNonBlocking), cudaSuccess);
  }
  void TearDown() override {
    drelix::host::drain_all();
    drelix::host::reset_controls();
    EXPECT_EQ(cudaStreamDestroy(stream_), cudaSuccess);
  }

  // k, v [128, 8, T, B] with element value depending on (b, t, h, e).
  void make_input(int tokens, int rows, const std::vector<std::int32_t>& positions,
                  const std::vector<std::int32_t>& counts, const std::vector<std::int32_t>& selectors) {
    // One token of one row is 128 elements times 8 heads, hence 1024.
    const std::size_t n = 1024u * tokens * rows;
    k_values_.resize(n);
    v_values_.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      // The periods 251 and 241 do not divide the 128-element row or the 1024-element token, so
      // neighbouring heads and tokens carry different data and a misplaced copy shows. The values
      // need at most 8 significant bits, so BF16 holds them exactly.
      k_values_[i] = drelix::float_to_bf16(static_cast<float>(i % 251) * 0.25f - 30.0f);
      v_values_[i] = drelix::float_to_bf16(static_cast<float>(i % 241) * -0.125f + 7.0f);
    }
    k_ = Tensor(buffers_.upload(k_values_), DType::BF16, {128, 8, tokens, rows});
    v_ = Tensor(buffers_.upload(v_values_), DType::BF16, {128, 8, tokens, rows});
    // Tokens are the fastest dimension, so the flat list gives all positions of row 0, then those
    // of row 1. Entries past a row's count are still present but must not be written.
    positions_ = Tensor(buffers_.upload(positions), DType::I32, {tokens, rows});
    counts_ = Tensor(buffers_.upload(counts), DType::I32, {rows});
    selectors_ = Tensor(buffers_.upload(selectors), DType::I32, {rows});
  }

  drelix::CyclicKVLayer cyclic(std::uint32_t capacity, int slots) {
    drelix::CyclicKVLayer layer;
    layer.geometry = {capacity, static_cast<std::int32_t>(capacity), 8, 128, slots};
    const int padded = static_cast<int>(capacity);
    const std::uint64_t bytes = 128ull * padded * 8 * slots * 2;
    layer.k = Tensor(buffers_.allocate(bytes, kUnwritten), DType::BF16, {128, padded, 8, slots});
    // The v plane is FP16 while the input is BF16, so the append has to convert v but can copy k
    // bit for bit.
    layer.v = Tensor(buffers_.allocate(bytes, kUnwritten), DType::FP16, {128, padded, 8, slots});
    return layer;
  }

  drelix::PagedKVCacheView paged(int pages, const std::vector<std::int32_t>& table, int rows) {
    drelix::PagedKVCacheView view;
    const std::uint64_t bytes = 128ull * 64 * pages * 8 * 2;
    // Heads are the outermost dimension: all pages of head 0 come before those of head 1.
    view.k = Tensor(buffers_.allocate(bytes, kUnwritten), DType::BF16, {128, 64, pages, 8});
    view.v = Tensor(buffers_.allocate(bytes, kUnwritten), DType::FP16, {128, 64, pages, 8});
    // The table is listed row by row; its width, the logical pages per row, follows from its
    // length, so that must be a multiple of rows.
    view.block_table =
        Tensor(buffers_.upload(table), DType::I32, {static_cast<int>(table.size()) / rows, rows});
    view.head_dim = 128;
    view.kv_heads = 8;
    view.kind = 0;
    return view;
  }

  // Expects token (b, t) stored at element index base(h) + e of the planes.
  template <typename Base>
  void expect_token(const Tensor& k, const Tensor& v, int tokens, int b, int t, Base base) {
    for (int h = 0; h < 8; ++h) {
      for (int e = 0; e < 128; ++e) {
        // Input order is row, token, head, element. For three tokens per row, row 2 token 2 head 0
        // starts at (2 * 3 + 2) * 8 * 128 = 8192.
        const std::size_t in = ((static_cast<std::size_t>(b) * tokens + t) * 8 + h) * 128 + e;
        const std::int64_t out = base(h) + e;
        ASSERT_EQ(test::at<std::uint16_t>(k.data)[out], k_values_[in]);
        // Every input value is exact in FP16.
        ASSERT_EQ(drelix::fp16_to_float(test::at<std::uint16_t>(v.data)[out]),
                  drelix::bf16_to_float(v_values_[in]));
      }
    }
  }

  // Number of 128-element rows of a plane that were written.
  static int written_rows(const Tensor& plane) {
    const auto* bytes = test::at<std::uint8_t>(plane.data);
    int rows = 0;
    // A plane row is 128 two-byte elements, so 256 bytes. A token written for all heads counts as
    // 8 rows.
    for (std::uint64_t r = 0; r < plane.bytes() / 256; ++r) {
      bool touched = false;
      for (int i = 0; i < 256 && !touched; ++i) touched = bytes[r * 256 + i] != kUnwritten;
      rows += touched ? 1 : 0;
    }
    return rows;
  }

  test::DeviceBuffers buffers_;
  cudaStream_t stream_ = nullptr;
  std::vector<std::uint16_t> k_values_, v_values_;
  Tensor k_, v_, positions_, counts_, selectors_;
};

TEST_F(KVCacheAppendPrefixTest, CyclicRowsInsideTheEnvelopeWriteTheirRingRows) {
  // Row 0: 2 tokens at 4100, 4101 into slot 1 (ring rows 4 and 5 of 4096);
  // row 1: count 0, below lo; row 2: 3 tokens into slot 0.
  make_input(3, 3, {4100, 4101, 4102, 0, 0, 0, 7, 8, 9}, {2, 0, 3}, {1, 0, 0});
  const drelix::CyclicKVLayer cache = cyclic(4096, 2);
  kv_cache_append_prefix_cyclic(k_, v_, positions_, counts_, selectors_, {1, 3}, cache, stream_);
  // Two tokens of row 0 and three of row 2, each with 8 heads. The exact total also rules out
  // stray writes elsewhere in the plane.
  EXPECT_EQ(written_rows(cache.k), 5 * 8);
  EXPECT_EQ(written_rows(cache.v), 5 * 8);
  // Slots are outermost, then heads, then ring rows: slot 1, head 0, ring row 4 starts at element
  // (8 * 4096 + 4) * 128.
  auto ring = [](int slot, int row) {
    return [slot, row](int h) { return ((slot * 8LL + h) * 4096 + row) * 128; };
  };
  expect_token(cache.k, cache.v, 3, 0, 0, ring(1, 4));
  expect_token(cache.k, cache.v, 3, 0, 1, ring(1, 5));
  expect_token(cache.k, cache.v, 3, 2, 2, ring(0, 9));

  // With hi = 2 the row of count 3 is skipped entirely.
  const drelix::CyclicKVLayer narrow = cyclic(2048, 2);
  // A count above the upper bound is not cut down to it, so only the two tokens of row 0 remain.
  // In this smaller ring, position 4101 wraps to row 5.
  kv_cache_append_prefix_cyclic(k_, v_, positions_, counts_, selectors_, {1, 2}, narrow, stream_);
  EXPECT_EQ(written_rows(narrow.k), 2 * 8);
  expect_token(narrow.k, narrow.v, 3, 0, 1, [](int h) { return ((8LL + h) * 2048 + 4101 % 2048) * 128; });
}

TEST_F(KVCacheAppendPrefixTest, PagedRowsGoThroughTheirTableRowHeadMajor) {
  // Table rows: 0 -> {1, 3}, 1 -> {2, 0}. Row 0 uses table row 1 and crosses
  // a page boundary; row 1 uses table row 0 and appends one token.
  make_input(2, 2, {63, 64, 5, 6}, {2, 1}, {1, 0});
  const drelix::PagedKVCacheView view = paged(4, {1, 3, 2, 0}, 2);
  // Row 0 goes through table row 1, {2, 0}: position 63 is page 2 slot 63 and position 64 is page
  // 0 slot 0. Row 1 goes through table row 0, so position 5 lands in page 1; its position 6 lies
  // past the count of 1.
  kv_cache_append_prefix_paged(k_, v_, positions_, counts_, selectors_, {0, 2}, view, stream_);
  EXPECT_EQ(written_rows(view.k), 3 * 8);
  // Consecutive heads are 4 pages apart: page 2 slot 63 of head 1 starts at element ((4 + 2) * 64
  // + 63) * 128.
  auto at = [](int page, int slot) {
    return [page, slot](int h) { return ((h * 4LL + page) * 64 + slot) * 128; };
  };
  expect_token(view.k, view.v, 2, 0, 0, at(2, 63));
  expect_token(view.k, view.v, 2, 0, 1, at(0, 0));
  expect_token(view.k, view.v, 2, 1, 0, at(1, 5));
}

TEST_F(KVCacheAppendPrefixTest, ChecksRunInOrder) {
  make_input(2, 2, {0, 1, 0, 1}, {1, 1}, {0, 1});
  const drelix::CyclicKVLayer good = cyclic(2048, 2);
  struct Case {
    const char* message;
    Tensor k, v, positions, counts, selectors;
    ExecutionEnvelope envelope;
    drelix::CyclicKVLayer cache;
  };
  std::vector<Case> cases;
  // Each case starts from a valid call and mutates its own copies of the descriptors, leaving the
  // fixture's tensors and the shared cache descriptor intact.
  auto add = [&](const char* message, auto mutate) {
    Case c{message, k_, v_, positions_, counts_, selectors_, {0, 2}, good};
    mutate(c);
    cases.push_back(c);
  };
  // Two operands are broken at once, and the expected text shows that the k/v type is checked
  // before the counts type.
  add("kv_cache_append_prefix: k/v must be BF16", [](Case& c) {
    c.k.dtype = DType::FP16;
    c.counts.dtype = DType::FP32;
  });
  add("kv_cache_append_prefix: positions/counts/selectors must be I32",
      [](Case& c) { c.selectors.dtype = DType::I64; });
  // Changing an extent of k also makes it disagree with the other operands, so this message and
  // the next show that the ranges of T and B are checked before the shapes.
  add("kv_cache_append_prefix: T must be positive", [](Case& c) { c.k.ne[2] = 0; });
  add("kv_cache_append_prefix: B must be 1..8", [](Case& c) { c.k.ne[3] = 9; });
  add("kv_cache_append_prefix: invalid shape for v", [](Case& c) { c.v.ne[1] = 4; });
  add("kv_cache_append_prefix: invalid shape for counts", [](Case& c) { c.counts.ne[0] = 3; });
  add("kv_cache_append_prefix: k must be 16-byte aligned", [](Case& c) { c.k.data += 8; });
  add("kv_cache_append_prefix: v must be contiguous and non-null", [](Case& c) { c.v.data = 0; });
  add("kv_cache_append_prefix: selectors must be contiguous and non-null",
      [](Case& c) { c.selectors.data = 0; });
  // T is 2 here, so an upper bound of 3 exceeds it.
  add("kv_cache_append_prefix plan: invalid execution envelope", [](Case& c) { c.envelope = {0, 3}; });
  add("kv_cache_append_prefix: invalid cyclic cache", [](Case& c) { c.cache.geometry.capacity = 1024; });
  // The geometry now claims three slots while the planes were allocated with two.
  add("kv_cache_append_prefix: invalid cyclic cache tensors", [](Case& c) { c.cache.geometry.slots = 3; });
  add("kv_cache_append_prefix: invalid cyclic cache tensors", [](Case& c) { c.cache.v.dtype = DType::BF16; });
  add("kv_cache_append_prefix: cache v must be 16-byte aligned", [](Case& c) { c.cache.v.data += 4; });
  for (const Case& c : cases) {
    try {
      kv_cache_append_prefix_cyclic(c.k, c.v, c.positions, c.counts, c.selectors, c.envelope, c.cache,
                                    stream_);
      ADD_FAILURE() << "accepted; expected " << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // The cases share the planes of this cache, so this covers all the refused calls together.
  EXPECT_EQ(written_rows(good.k), 0);

  drelix::PagedKVCacheView view = paged(2, {0, 1}, 1);
  struct PagedCase {
    const char* message;
    drelix::PagedKVCacheView view;
  };
  std::vector<PagedCase> paged_cases;
  auto add_paged = [&](const char* message, auto mutate) {
    PagedCase c{message, view};
    mutate(c.view);
    paged_cases.push_back(c);
  };
  add_paged("kv_cache_append_prefix: invalid paged cache", [](auto& v) { v.kind = 1; });
  // The page count of v no longer agrees with the two pages of k.
  add_paged("kv_cache_append_prefix: invalid paged cache", [](auto& v) { v.v.ne[2] = 3; });
  // This kind of cache is built without scale tensors, so a scale that is set makes it invalid.
  add_paged("kv_cache_append_prefix: invalid paged cache tensors",
            [&](auto& v) { v.k_scale = v.block_table; });
  add_paged("kv_cache_append_prefix: cache k pages must be 16-byte aligned", [](auto& v) { v.k.data += 2; });
  add_paged("kv_cache_append_prefix: cache block tables must be contiguous and non-null",
            [](auto& v) { v.block_table.data = 0; });
  for (const PagedCase& c : paged_cases) {
    try {
      kv_cache_append_prefix_paged(k_, v_, positions_, counts_, selectors_, {0, 2}, c.view, stream_);
      ADD_FAILURE() << "accepted; expected " << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

using KVCacheAppendPrefixDeathTest = KVCacheAppendPrefixTest;

// GoogleTest runs suites whose name ends in DeathTest ahead of the others, which is what the alias
// of the fixture is for.
TEST_F(KVCacheAppendPrefixDeathTest, OutOfRangeSlotsAndPagesAbort) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Selector 2 is one past the two cyclic slots, yet a valid row of the three-row page table
  // below.
  make_input(1, 1, {70}, {1}, {2});
  const drelix::CyclicKVLayer cache = cyclic(2048, 2);
  EXPECT_DEATH(kv_cache_append_prefix_cyclic(k_, v_, positions_, counts_, selectors_, {1, 1}, cache, stream_),
               "kv_cache_append_prefix: cyclic slot 2 is outside \\[0, 2\\)");
  // The table rows are {0, 0}, {1, 1} and {0, 5}. Selector 2 takes the last one, and position 70
  // falls in logical page 70 / 64 = 1, so entry 5 is read while only two pages exist.
  const drelix::PagedKVCacheView view = paged(2, {0, 0, 1, 1, 0, 5}, 3);
  EXPECT_DEATH(kv_cache_append_prefix_paged(k_, v_, positions_, counts_, selectors_, {1, 1}, view, stream_),
               "kv_cache_append_prefix: block-table entry 5 is outside \\[0, 2\\)");
}

}  // namespace
}  // namespace ops
