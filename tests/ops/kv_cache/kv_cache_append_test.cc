// ops::kv_cache_append on the host backend: round trips of every storage
// format against an independent decoder and the Walsh-Hadamard transform by
// its definition, exact edge cases of the scale rules, placement through the
// block table, the entry's check order, device-index aborts and stream order.
#include "ops/kv_cache/append/kv_cache_append.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "device/host_control.h"
#include "ops/kv_cache/paged_cache_fixture.h"

namespace ops {
namespace {

using drelix::DType;
using drelix::KVCacheDType;
using drelix::Tensor;
using test::PagedCache;

// Each test builds a PagedCache whose planes start filled with a marker byte, appends uploaded
// BF16 keys and values through its view, then reads the planes back directly. Expected values come
// from the host copies kept in Input: head_of picks out one head, and expect_round_trip rotates it
// where the format does and compares it with the decoded slot. The marker byte also shows which
// slots were written, so placement and failed calls are checked the same way. Most tests read
// results without synchronising, which relies on the eager stream mode that SetUp restores.
const KVCacheDType kKinds[] = {KVCacheDType::bf16, KVCacheDType::int8, KVCacheDType::fp8, KVCacheDType::nvfp4,
                               KVCacheDType::k8v4};

class KVCacheAppendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    drelix::host::reset_controls();
    ASSERT_EQ(cudaStreamCreateWithFlags(&stream_, cudaStreamNonBlocking), cudaSuccess);
  }
  // Draining comes first so that work still queued by a failed deferred test finishes while the
  // stream and the buffers exist; buffers_ is a member and is released only after TearDown.
  void TearDown() override {
    drelix::host::drain_all();
    drelix::host::reset_controls();
    EXPECT_EQ(cudaStreamDestroy(stream_), cudaSuccess);
  }

  // Keeps the host vectors beside the uploaded tensors, because the tests derive their expected
  // values from the exact BF16 bits that were uploaded.
  struct Input {
    std::vector<std::uint16_t> k;
    std::vector<std::uint16_t> v;
    Tensor kt;
    Tensor vt;
    Tensor positions;
  };
  // k and v must each hold 256 * heads * tokens values, with the element index running fastest,
  // then the head, then the token. Positions are consecutive from `first`, which may be negative
  // to provoke an abort.
  Input input(int heads, int tokens, int first, std::vector<std::uint16_t> k, std::vector<std::uint16_t> v) {
    Input in{std::move(k), std::move(v), {}, {}, {}};
    in.kt = Tensor(buffers_.upload(in.k), DType::BF16, {256, heads, tokens});
    in.vt = Tensor(buffers_.upload(in.v), DType::BF16, {256, heads, tokens});
    std::vector<std::int32_t> positions(static_cast<std::size_t>(tokens));
    for (int t = 0; t < tokens; ++t) positions[t] = first + t;
    in.positions = Tensor(buffers_.upload(positions), DType::I32, {tokens});
    return in;
  }
  // K and V use neighbouring seeds and different spreads, so swapping the two planes would not
  // pass the round trip.
  Input random_input(int heads, int tokens, int first, std::uint32_t seed) {
    const std::size_t n = 256u * heads * tokens;
    return input(heads, tokens, first, test::random_bf16(n, seed, 1.5f),
                 test::random_bf16(n, seed + 1, 0.75f));
  }

  test::DeviceBuffers buffers_;
  cudaStream_t stream_ = nullptr;
};

// Follows the input layout: with 2 heads, token 1 of head 1 starts at value (1 * 2 + 1) * 256 =
// 768.
std::vector<double> head_of(const std::vector<std::uint16_t>& values, int heads, int t, int h) {
  std::vector<double> out(256);
  for (int e = 0; e < 256; ++e) {
    out[e] = drelix::bf16_to_float(values[(static_cast<std::size_t>(t) * heads + h) * 256 + e]);
  }
  return out;
}

// Largest error a stored element may carry in its format, from the group's
// largest magnitude `amax` and the element's exact value `x`.
double allowed_error(DType codes, double amax, double x) {
  switch (codes) {
    case DType::I8:
      // Half a quantisation step, where the step maps amax to code 127. For amax = 2.54 the step
      // is 0.02 and the bound about 0.01; the 1.002 and 1e-6 leave room for rounding of the stored
      // scale.
      return 0.5 * amax / 127.0 * 1.002 + 1e-6;
    case DType::FP8:
      // With three mantissa bits, E4M3 rounds a normal value by at most 1/16 of itself. Below that
      // range the spacing is a fixed 2^-9, so the second term adds half of it, 2^-10, times the
      // scale amax / 448.
      return std::fabs(x) / 16.0 * 1.002 + amax / 448.0 * std::ldexp(1.0, -10) + 1e-6;
    case DType::U8:
      // The widest E2M1 gap is from 4 to 6, so the error reaches one scale unit, amax / 6. The
      // scale is itself E4M3 and can be off by 1/16, hence 1.07; 2^-9 is the E4M3 subnormal step
      // and covers tiny scales.
      return amax / 6.0 * 1.07 + std::ldexp(1.0, -9) + 1e-6;
    default:
      return 0.0;
  }
}

// Elements sharing one scale. These widths must agree with the scale indexing in
// PagedCache::decode: four scales per head for I8, one for FP8 and sixteen for packed U8.
int group_width(DType codes) { return codes == DType::I8 ? 64 : (codes == DType::FP8 ? 256 : 16); }

void expect_round_trip(const PagedCache& cache, bool key, const std::vector<double>& original, int page,
                       int head, int slot) {
  // K and V may use different codes within one kind, so group width and tolerance follow the dtype
  // of the plane being checked rather than the kind.
  const DType codes = key ? cache.view.k.dtype : cache.view.v.dtype;
  const auto kind = static_cast<KVCacheDType>(cache.view.kind);
  const std::vector<double> stored = cache.decode(key, page, head, slot);
  if (kind == KVCacheDType::bf16) {
    for (int e = 0; e < 256; ++e) {
      // K is the BF16 input; V its FP16 rounding (exact for these magnitudes).
      ASSERT_EQ(stored[e], original[e]) << "element " << e << (key ? " of K" : " of V");
    }
    return;
  }
  // K is rotated in every quantised format, V only in nvfp4 and k8v4. The decoder leaves stored
  // values in the rotated domain, so the original is transformed here instead of inverting the
  // stored head.
  const bool rotated = key || kind == KVCacheDType::nvfp4 || kind == KVCacheDType::k8v4;
  const std::vector<double> expected = rotated ? test::hadamard_by_definition(original) : original;
  const int width = group_width(codes);
  for (int g = 0; g < 256 / width; ++g) {
    // The maximum is taken after rotation and per group, since that is what each stored scale
    // depends on; a maximum over the whole head would loosen the bound for quiet groups.
    double amax = 0.0;
    for (int e = g * width; e < (g + 1) * width; ++e) amax = std::max(amax, std::fabs(expected[e]));
    for (int e = g * width; e < (g + 1) * width; ++e) {
      ASSERT_LE(std::fabs(stored[e] - expected[e]), allowed_error(codes, amax, expected[e]))
          << "element " << e << (key ? " of K" : " of V") << " kind " << int(cache.view.kind);
    }
  }
}

TEST_F(KVCacheAppendTest, EveryFormatRoundTripsWithinItsErrorAndWritesOnlyItsSlots) {
  // Five tokens from position 62 cross from logical page 0 into page 1.
  const std::vector<std::int32_t> table = {3, 0, 2, 1};
  for (const KVCacheDType kind : kKinds) {
    for (const int heads : {2, 4}) {
      SCOPED_TRACE("kind " + std::to_string(int(kind)) + " heads " + std::to_string(heads));
      PagedCache cache(buffers_, kind, heads, 4, table);
      const Input in = random_input(heads, 5, 62, 17u * heads + static_cast<std::uint32_t>(kind));
      kv_cache_append(in.kt, in.vt, in.positions, cache.view, stream_);
      for (int page = 0; page < 4; ++page) {
        for (int h = 0; h < heads; ++h) {
          for (int slot = 0; slot < 64; ++slot) {
            // Positions 62 and 63 map through table[0] to physical page 3, and 64 to 66 through
            // table[1] to slots 0-2 of page 0. Pages 1 and 2 must keep their marker bytes.
            const bool target = (page == 3 && slot >= 62) || (page == 0 && slot < 3);
            ASSERT_EQ(cache.touched(page, h, slot), target) << page << "/" << h << "/" << slot;
          }
        }
      }
      for (int t = 0; t < 5; ++t) {
        const int position = 62 + t;
        const int page = table[position / 64];
        for (int h = 0; h < heads; ++h) {
          expect_round_trip(cache, true, head_of(in.k, heads, t, h), page, h, position % 64);
          expect_round_trip(cache, false, head_of(in.v, heads, t, h), page, h, position % 64);
        }
      }
    }
  }
}

TEST_F(KVCacheAppendTest, ScaleRulesAtTheirEdges) {
  const std::vector<std::int32_t> table = {0};
  // Builds one token with two heads at position 0. The given values fill head 0 from element 0;
  // the rest of head 0 and all of head 1 stay zero.
  auto head_input = [&](std::vector<float> k_values, std::vector<float> v_values) {
    std::vector<std::uint16_t> k(512, 0), v(512, 0);
    for (std::size_t i = 0; i < k_values.size(); ++i) k[i] = drelix::float_to_bf16(k_values[i]);
    for (std::size_t i = 0; i < v_values.size(); ++i) v[i] = drelix::float_to_bf16(v_values[i]);
    return input(2, 1, 0, k, v);
  };
  // A head of zeros stores scale 0 and codes 0 in every format.
  for (const KVCacheDType kind : kKinds) {
    PagedCache cache(buffers_, kind, 2, 1, table);
    const Input in = head_input({}, {});
    kv_cache_append(in.kt, in.vt, in.positions, cache.view, stream_);
    for (const Tensor* plane : {&cache.view.k, &cache.view.v, &cache.view.k_scale, &cache.view.v_scale}) {
      // Formats without scales leave those planes null. For the others, nb[1] is the size of one
      // slot entry, so the loop covers exactly page 0, head 0, slot 0, whose marker bytes must
      // have become zeros.
      if (plane->data == 0) continue;
      const auto* bytes = test::at<std::uint8_t>(plane->data);
      for (std::int64_t i = 0; i < plane->nb[1]; ++i) ASSERT_EQ(bytes[i], 0) << int(kind);
    }
  }
  {
    // K = 4800 e0 + 2368 e1 rotates to 448 (even i) and 152 (odd i): the
    // fp8 scale is exactly 1 and the codes are the E4M3 encodings.
    PagedCache cache(buffers_, KVCacheDType::fp8, 2, 1, table);
    // With the 1/16 normalisation, (4800 + 2368) / 16 = 448 and (4800 - 2368) / 16 = 152. Both
    // inputs fit BF16 exactly. 152 lies halfway between the E4M3 neighbours 144 and 160, so the
    // odd codes also check how ties round.
    const Input in = head_input({4800.0f, 2368.0f}, {});
    kv_cache_append(in.kt, in.vt, in.positions, cache.view, stream_);
    EXPECT_EQ(test::at<std::uint16_t>(cache.view.k_scale.data)[0], 0x3c00);
    const auto* codes = test::at<std::uint8_t>(cache.view.k.data);
    for (int i = 0; i < 256; ++i) {
      ASSERT_EQ(codes[i], drelix::float_to_e4m3(i % 2 == 0 ? 448.0f : 152.0f)) << i;
    }
  }
  {
    // A tiny maximum clamps the fp8 scale to 2^-24, the smallest FP16.
    PagedCache cache(buffers_, KVCacheDType::fp8, 2, 1, table);
    // Rotation leaves 2^-30 in every element, and dividing by 448 goes far below what FP16 can
    // hold. The scale must still be nonzero, unlike that of an all-zero head.
    const Input in = head_input({std::ldexp(1.0f, -26)}, {});
    kv_cache_append(in.kt, in.vt, in.positions, cache.view, stream_);
    EXPECT_EQ(test::at<std::uint16_t>(cache.view.k_scale.data)[0], 0x0001);
  }
  {
    // V rotating to 6 e0 + 0.25 e1: group 0 gets scale 1.0 (0x38), 6 encodes
    // as 0x7 and 0.25, halfway between 0 and 0.5, as 0 (ties to even).
    PagedCache cache(buffers_, KVCacheDType::nvfp4, 2, 1, table);
    std::vector<float> v(256);
    // The values average 0.375, giving 256 * 0.375 / 16 = 6 in element 0. The alternating
    // difference of 0.03125 gives 128 * 0.03125 / 16 = 0.25 in element 1, and all others cancel to
    // zero.
    for (int i = 0; i < 256; ++i) v[i] = i % 2 == 0 ? 0.390625f : 0.359375f;
    const Input in = head_input({}, v);
    kv_cache_append(in.kt, in.vt, in.positions, cache.view, stream_);
    const auto* scales = test::at<std::uint8_t>(cache.view.v_scale.data);
    const auto* codes = test::at<std::uint8_t>(cache.view.v.data);
    EXPECT_EQ(scales[0], 0x38);
    // The even element occupies the low nibble, so code 7 for element 0 and code 0 for element 1
    // pack into 0x07.
    EXPECT_EQ(codes[0], 0x07);
    for (int g = 1; g < 16; ++g) EXPECT_EQ(scales[g], 0) << g;
    for (int b = 1; b < 128; ++b) EXPECT_EQ(codes[b], 0) << b;
  }
  {
    // bf16 stores V as the FP16 rounding of the BF16 input, saturated to the
    // largest finite FP16 so attention over it stays finite.
    PagedCache cache(buffers_, KVCacheDType::bf16, 2, 1, table);
    const Input in = head_input({1.0f}, {0.1f, 70000.0f, 3.0e-8f, -1.0e30f, 65520.0f});
    kv_cache_append(in.kt, in.vt, in.positions, cache.view, stream_);
    const auto* v = test::at<std::uint16_t>(cache.view.v.data);
    // The expectation starts from the uploaded BF16 bits, not from 0.1f, because the input has
    // already been rounded once before the append sees it.
    EXPECT_EQ(drelix::fp16_to_float(v[0]),
              static_cast<float>(static_cast<_Float16>(drelix::bf16_to_float(in.v[0]))));
    EXPECT_EQ(v[1], 0x7bff);  // beyond the FP16 range: 65504
    EXPECT_EQ(v[3], 0xfbff);  // -65504
    EXPECT_EQ(v[4], 0x7bff);  // would round to infinity
    EXPECT_EQ(drelix::fp16_to_float(v[2]),
              static_cast<float>(static_cast<_Float16>(drelix::bf16_to_float(in.v[2]))));
    EXPECT_EQ(test::at<std::uint16_t>(cache.view.k.data)[0], in.k[0]);
  }
}

TEST_F(KVCacheAppendTest, LongAppendUsesTheBlockTableAtPageBoundaries) {
  // T = 200 from position 60 with two heads (the page-window kernels): tokens
  // 0-3 land in slots 60-63 of logical page 0, token 4 in slot 0 of page 1.
  const std::vector<std::int32_t> table = {5, 9, 2, 7, 1};
  PagedCache cache(buffers_, KVCacheDType::int8, 2, 10, table);
  const Input in = random_input(2, 200, 60, 5);
  kv_cache_append(in.kt, in.vt, in.positions, cache.view, stream_);
  for (int page = 0; page < 10; ++page) {
    for (int slot = 0; slot < 64; ++slot) {
      int logical = -1;
      for (int l = 0; l < 5; ++l) {
        // Inverts the block table. A physical page that no entry names keeps logical = -1 and must
        // stay untouched.
        if (table[l] == page) logical = l;
      }
      const int position = logical * 64 + slot;
      const bool target = logical >= 0 && position >= 60 && position < 260;
      ASSERT_EQ(cache.touched(page, 1, slot), target) << page << "/" << slot;
    }
  }
  // Covers the first token, both sides of the first page boundary and the last token: positions
  // 60, 63, 64 and 259, stored in physical pages 5, 5, 9 and 1.
  for (const int t : {0, 3, 4, 199}) {
    const int position = 60 + t;
    expect_round_trip(cache, true, head_of(in.k, 2, t, 1), table[position / 64], 1, position % 64);
  }
}

TEST_F(KVCacheAppendTest, ChecksRunInOrderAndEnqueueNothingOnFailure) {
  const std::vector<std::int32_t> table = {0, 1};
  PagedCache cache(buffers_, KVCacheDType::int8, 2, 2, table);
  PagedCache bf16(buffers_, KVCacheDType::bf16, 2, 2, table);
  const Input in = random_input(2, 3, 0, 9);
  const Input four = random_input(4, 3, 0, 9);
  struct Case {
    const char* message;
    Tensor k;
    Tensor v;
    Tensor positions;
    drelix::PagedKVCacheView view;
  };
  std::vector<Case> cases;
  // Every case starts from arguments that are valid together and then breaks them, so the message
  // shows which check fired first. `base` substitutes another view, used for the cache without
  // scales.
  auto add = [&](const char* message, auto mutate, const drelix::PagedKVCacheView* base = nullptr) {
    Case c{message, in.kt, in.vt, in.positions, base ? *base : cache.view};
    mutate(c);
    cases.push_back(c);
  };
  add("kv_cache_append: k/v must be BF16", [](Case& c) {
    c.v.dtype = DType::FP16;
    c.positions.dtype = DType::FP32;  // a later failure does not win
  });
  add("kv_cache_append: positions must be I32", [](Case& c) { c.positions.dtype = DType::I64; });
  add("kv_cache_append: unsupported KV head geometry", [](Case& c) { c.k.ne[1] = 3; });
  add("kv_cache_append: T must be positive", [](Case& c) { c.k.ne[2] = 0; });
  add("kv_cache_append: invalid shape for k", [](Case& c) { c.k.ne[0] = 128; });
  add("kv_cache_append: invalid shape for v", [&](Case& c) { c.v = four.vt; });
  add("kv_cache_append: invalid shape for positions", [](Case& c) { c.positions.ne[0] = 4; });
  add("kv_cache_append: k must be contiguous and non-null", [](Case& c) { c.k.nb[1] *= 2; });
  add("kv_cache_append: v must be contiguous and non-null", [](Case& c) { c.v.data = 0; });
  add("kv_cache_append: positions must be contiguous and non-null", [](Case& c) { c.positions.data = 0; });
  add("kv_cache_append: invalid cache geometry or storage", [](Case& c) { c.view.head_dim = 128; });
  add("kv_cache_append: invalid cache geometry or storage", [](Case& c) { c.view.kind = 5; });
  // Four heads are a supported count, but the input has two, so the mismatch between cache and
  // input is what gets rejected.
  add("kv_cache_append: invalid cache geometry or storage", [](Case& c) { c.view.kv_heads = 4; });
  add("kv_cache_append: invalid cache capacity", [](Case& c) { c.view.block_table.ne[0] = 0; });
  add("kv_cache_append: invalid cache capacity", [](Case& c) { c.view.k.ne[3] = 0; });
  add("kv_cache_append: invalid cache data dtype", [](Case& c) { c.view.k.dtype = DType::FP8; });
  add("kv_cache_append: invalid shape for cache k pages", [](Case& c) { c.view.k.ne[0] = 128; });
  add("kv_cache_append: invalid shape for cache v pages", [](Case& c) { c.view.v.ne[2] = 4; });
  add("kv_cache_append: cache k pages must be contiguous and non-null", [](Case& c) { c.view.k.data = 0; });
  add("kv_cache_append: cache v pages must be contiguous and non-null", [](Case& c) { c.view.v.nb[3] *= 2; });
  add("kv_cache_append: block table must be I32", [](Case& c) { c.view.block_table.dtype = DType::FP32; });
  add("kv_cache_append: invalid shape for block table", [](Case& c) { c.view.block_table.ne[1] = 2; });
  add("kv_cache_append: block table must be contiguous and non-null",
      [](Case& c) { c.view.block_table.data = 0; });
  add("kv_cache_append: invalid cache scale dtype", [](Case& c) { c.view.k_scale.dtype = DType::U8; });
  add("kv_cache_append: invalid shape for cache k scale pages", [](Case& c) { c.view.k_scale.ne[0] = 1; });
  add("kv_cache_append: invalid shape for cache v scale pages", [](Case& c) { c.view.v_scale.ne[0] = 16; });
  add("kv_cache_append: cache v scale pages must be contiguous and non-null",
      [](Case& c) { c.view.v_scale.data = 0; });
  add(
      "kv_cache_append: unscaled cache must not have scales",
      [&](Case& c) { c.view.k_scale = cache.view.k_scale; }, &bf16.view);
  add("kv_cache_append: T exceeds cache capacity", [&](Case& c) {
    // One table entry holds 64 positions. All three inputs are resized to 65 together so the shape
    // checks pass and the capacity check is reached; the short buffers are not read because the
    // call throws.
    c.view.block_table.ne[0] = 1;
    c.k.ne[2] = c.v.ne[2] = c.positions.ne[0] = 65;
  });
  for (const Case& c : cases) {
    try {
      kv_cache_append(c.k, c.v, c.positions, c.view, stream_);
      ADD_FAILURE() << "accepted; expected " << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // A valid append of these inputs would write slots 0-2 of page 0. Since the stream is eager,
  // work enqueued by a rejected call would already show here.
  for (int slot = 0; slot < 64; ++slot) {
    ASSERT_FALSE(cache.touched(0, 0, slot));
    ASSERT_FALSE(bf16.touched(0, 0, slot));
  }
}

TEST_F(KVCacheAppendTest, DeferredExecutionEqualsEager) {
  const std::vector<std::int32_t> table = {1, 0};
  for (const KVCacheDType kind : {KVCacheDType::int8, KVCacheDType::k8v4}) {
    PagedCache eager(buffers_, kind, 4, 2, table);
    PagedCache deferred(buffers_, kind, 4, 2, table);
    const Input in = random_input(4, 7, 60, 11);
    kv_cache_append(in.kt, in.vt, in.positions, eager.view, stream_);
    drelix::host::set_stream_mode(drelix::host::StreamMode::kDeferred);
    kv_cache_append(in.kt, in.vt, in.positions, deferred.view, stream_);
    // The whole append must be queued as a single unit of work, and slot 60 of physical page 1,
    // the first token's target, must stay unwritten until the stream is synchronised.
    EXPECT_EQ(drelix::host::pending_work(stream_), 1u);
    EXPECT_FALSE(deferred.touched(1, 0, 60));
    ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
    for (const auto& [a, b] :
         {std::pair{eager.view.k, deferred.view.k}, std::pair{eager.view.v, deferred.view.v},
          std::pair{eager.view.k_scale, deferred.view.k_scale},
          std::pair{eager.view.v_scale, deferred.view.v_scale}}) {
      // Comparing whole planes includes the marker bytes, so a stray write in either run fails as
      // well.
      EXPECT_EQ(std::memcmp(test::at<void>(a.data), test::at<void>(b.data), a.bytes()), 0);
    }
    // The next kind's reference append needs eager mode again.
    drelix::host::set_stream_mode(drelix::host::StreamMode::kEager);
  }
}

using KVCacheAppendDeathTest = KVCacheAppendTest;

TEST_F(KVCacheAppendDeathTest, OutOfRangeDeviceIndicesAbortNamingTheOperation) {
  // The threadsafe style re-executes the test binary for each death check instead of continuing in
  // a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Input in = random_input(2, 3, 62, 3);
  {
    // Positions 62 and 63 use the valid entry 0; position 64 reaches logical page 1, whose entry 7
    // exceeds the two physical pages.
    PagedCache cache(buffers_, KVCacheDType::fp8, 2, 2, {0, 7});
    EXPECT_DEATH(kv_cache_append(in.kt, in.vt, in.positions, cache.view, stream_),
                 "kv_cache_append: block-table entry 7 is outside \\[0, 2\\)");
  }
  {
    PagedCache cache(buffers_, KVCacheDType::bf16, 2, 2, {0, 1});
    // Positions run -1, 0, 1, and two table entries of 64 slots give the upper bound of 128.
    const Input negative = random_input(2, 3, -1, 3);
    EXPECT_DEATH(kv_cache_append(negative.kt, negative.vt, negative.positions, cache.view, stream_),
                 "kv_cache_append: position -1 is outside \\[0, 128\\)");
  }
}

}  // namespace
}  // namespace ops
