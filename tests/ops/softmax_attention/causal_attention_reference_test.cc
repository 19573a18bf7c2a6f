// Causal attention on the host backend against a float64 softmax attention
// over what the cache holds after the call: every route of both entry forms
// over bf16 and int8 caches, with batches mapped to scattered block-table
// rows, grouped-query heads, valid columns and filler rows. Positions past a
// row's own are filled with huge garbage, so a broken causal mask shows.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/arena.h"
#include "device/host_control.h"
#include "ops/softmax_attention/attention_fixture.h"
#include "ops/softmax_attention/causal_attention.h"
#include "ops/softmax_attention/causal_attention_plan.h"

namespace ops {
namespace {

using drelix::DType;
using drelix::KVCacheDType;
using drelix::Tensor;

// Runs both attention entry points on small paged caches and compares the output with a reference
// computed in double precision. A table case first asserts the route the selector picks, so it
// cannot drift onto another path unnoticed. It then fills the cache up to the new rows, uploads
// the tensors, makes the call and drains the host queue before reading anything back. The
// reference is built from the cache contents after the call, which keeps storage rounding out of
// the comparison. The last two tests cover a position at the context limit and device indices that
// must abort.
struct Case {
  const char* name;
  int hq;
  KVCacheDType kind;
  int b;
  int t;
  int p0;            // first position of batch row 0; row z starts at p0 + 37 z
  std::uint32_t hi;  // envelope max_context
  int valid_rows;    // valid columns of batch row 0 (others: all), or -1 for absent
  CausalAttentionRoute route;
  int filler_position = 0;  // position of batch row 0's filler rows; 0 keeps them consecutive
};

class CausalAttentionReferenceTest : public ::testing::Test {
 protected:
  // Controls are reset before and after a test so that one test's settings do not reach the next.
  // A failed stream creation is fatal here, and the test body is then skipped.
  void SetUp() override {
    drelix::host::reset_controls();
    ASSERT_EQ(cudaStreamCreateWithFlags(&stream_, cudaStreamNonBlocking), cudaSuccess);
  }
  // Draining comes first because queued work may still use the stream destroyed below and the
  // memory held by buffers_, which lives until the fixture itself is destroyed.
  void TearDown() override {
    drelix::host::drain_all();
    drelix::host::reset_controls();
    EXPECT_EQ(cudaStreamDestroy(stream_), cudaSuccess);
  }

  // Writes random K/V at positions [0, count) of a table row.
  void prefill(test::TestCache& cache, int row, int count, std::uint32_t seed) {
    for (int p = 0; p < count; ++p) {
      for (int h = 0; h < cache.kv_heads; ++h) {
        // K takes the even offsets from the seed and V the odd ones, so no two heads, positions or
        // planes within a prefill share a seed. With seed 77, position 1 and head 2, K uses 77 + 2
        // * 10 = 97 and V uses 98. The factor 8 leaves room for up to eight KV heads.
        const auto k = test::random_bf16_values(256, seed + 2 * (p * 8 + h));
        const auto v = test::random_bf16_values(256, seed + 2 * (p * 8 + h) + 1);
        cache.write(row, p, h, k.data(), v.data());
      }
    }
  }

  // Compares one 256-element head output and reports its worst element in a single assertion, so a
  // broken head gives one message instead of hundreds.
  static void expect_close(const std::uint16_t* got, const std::vector<double>& want, bool int8,
                           const std::string& where) {
    // An int8 cache gets the looser bound.
    const double atol = int8 ? 1.2e-2 : 5e-3;
    double worst = 0.0;
    int at = 0;
    for (int i = 0; i < 256; ++i) {
      // One percent of the expected magnitude is forgiven before the absolute bound applies. For
      // want 2.0 and got 2.03 the excess is 0.03 - 0.02 = 0.01, which passes for int8 (0.012) and
      // fails for bf16 (0.005).
      const double err = std::fabs(drelix::bf16_to_float(got[i]) - want[i]) - 1e-2 * std::fabs(want[i]);
      if (err > worst) {
        worst = err;
        at = i;
      }
    }
    EXPECT_LE(worst, atol) << where << " element " << at;
  }

  // Supplies the device memory of the caches and tensors below; the tests take addresses from it
  // and never release them one by one.
  test::DeviceBuffers buffers_;
  cudaStream_t stream_ = nullptr;
};

// The append form receives K and V for the new rows, stores them and attends over old and new rows
// together, so this test checks both the stored keys and the output.
TEST_F(CausalAttentionReferenceTest, AppendFormMatchesFloat64AttentionOnEveryRoute) {
  const Case cases[] = {
      {"small-T bf16, one row", 24, KVCacheDType::bf16, 1, 1, 300, 512, -1, CausalAttentionRoute::SmallT},
      {"small-T int8, five rows", 16, KVCacheDType::int8, 1, 5, 200, 300, -1, CausalAttentionRoute::SmallT},
      {"small-T bf16 batch with valid columns", 24, KVCacheDType::bf16, 3, 2, 90, 400, 1,
       CausalAttentionRoute::SmallT},
      {"small-T int8 64-token tiles", 24, KVCacheDType::int8, 1, 6, 150, 3000, -1,
       CausalAttentionRoute::SmallT},
      {"split rows bf16 batch", 16, KVCacheDType::bf16, 2, 8, 40, 256, 7, CausalAttentionRoute::SplitRows},
      {"split rows int8 halves", 24, KVCacheDType::int8, 1, 9, 100, 5000, -1,
       CausalAttentionRoute::SplitRows},
      {"prompt bf16 with valid columns", 24, KVCacheDType::bf16, 1, 4, 60, 128, 3,
       CausalAttentionRoute::Prompt},
      {"prompt int8 long", 16, KVCacheDType::int8, 1, 20, 70, 200, -1, CausalAttentionRoute::Prompt},
      // Filler rows at positions far outside the envelope leave the valid
      // rows' output and append intact.
      {"small-T bf16 filler past the envelope", 24, KVCacheDType::bf16, 2, 3, 90, 400, 1,
       CausalAttentionRoute::SmallT, 1 << 30},
      {"small-T int8 negative filler", 16, KVCacheDType::int8, 1, 4, 63, 300, 2, CausalAttentionRoute::SmallT,
       -5},
      {"split rows bf16 filler past the envelope", 16, KVCacheDType::bf16, 2, 8, 40, 256, 3,
       CausalAttentionRoute::SplitRows, 256},
      {"prompt bf16 huge filler", 24, KVCacheDType::bf16, 1, 4, 60, 128, 2, CausalAttentionRoute::Prompt,
       1 << 30},
      // Consecutive filler rows that run past the envelope's end while the
      // valid rows lie inside it (more rows than max_context is admitted
      // with valid columns): the valid rows still attend and are stored.
      {"small-T bf16 consecutive fillers past max_context", 16, KVCacheDType::bf16, 1, 5, 0, 4, 4,
       CausalAttentionRoute::SmallT},
      {"small-T int8 consecutive fillers past max_context", 16, KVCacheDType::int8, 1, 6, 198, 200, 2,
       CausalAttentionRoute::SmallT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Query heads are grouped evenly over the KV heads: 24 over 4 gives groups of six, 16 over 2
    // gives groups of eight.
    const int hkv = c.hq == 24 ? 4 : 2;
    const std::uint8_t kind = static_cast<std::uint8_t>(c.kind);
    // The route depends on heads, rows, batch, cache type and context limit together, so editing
    // one of these fields in a case can move it to another route and stop the test here.
    ASSERT_EQ(select_causal_attention_route(c.hq, c.t, c.b, kind, {1, c.hi}), c.route);
    // Pages hold 64 positions and the count rounds up: a limit of 300 needs 5 pages, which span
    // 320 positions.
    const int width = static_cast<int>((c.hi + 63) / 64);
    test::TestCache cache(buffers_, c.kind, hkv, width, c.b + 1);
    std::vector<std::int32_t> positions, table_rows, valid;
    for (int z = 0; z < c.b; ++z) {
      // Batch row z uses table row z + 1, so three batch rows occupy table rows 1, 2 and 3 while
      // row 0 stays unmapped. A kernel that indexed the block table by batch row would read the
      // wrong keys.
      const int row = (z + 1) % (c.b + 1);
      table_rows.push_back(row);
      // Without valid columns this list holds the full row count, so the checks further down need
      // no separate branch for that case.
      valid.push_back(z == 0 && c.valid_rows >= 0 ? c.valid_rows : c.t);
      // Just the history before the first new row is written here; the call itself has to add the
      // rest. A first position of 0 means an empty history.
      prefill(cache, row, c.p0 + 37 * z, 1000u * (z + 1));
      for (int t = 0; t < c.t; ++t) {
        // With p0 90, three rows, one valid and filler position 1 << 30, batch row 0 gets
        // positions 90, 1 << 30, 1 << 30, while batch row 1 gets 127, 128, 129.
        const bool filler = z == 0 && c.filler_position != 0 && t >= valid[z];
        positions.push_back(filler ? c.filler_position : c.p0 + 37 * z + t);
      }
    }
    const auto q_bits = test::random_bf16_values(256u * c.hq * c.t * c.b, 7, 3.0f);
    const auto k_bits = test::random_bf16_values(256u * hkv * c.t * c.b, 8);
    const auto v_bits = test::random_bf16_values(256u * hkv * c.t * c.b, 9);
    // The first dimension varies fastest, which is why the element offsets below are built as ((z
    // * T + t) * heads + head) * 256.
    const Tensor q(buffers_.upload(q_bits), DType::BF16, {256, c.hq, c.t, c.b});
    const Tensor k(buffers_.upload(k_bits), DType::BF16, {256, hkv, c.t, c.b});
    const Tensor v(buffers_.upload(v_bits), DType::BF16, {256, hkv, c.t, c.b});
    const Tensor pos(buffers_.upload(positions), DType::I32, {c.t, c.b});
    const Tensor rows(buffers_.upload(table_rows), DType::I32, {c.b});
    // An empty tensor is how the call is told that there are no valid columns.
    const Tensor cols = c.valid_rows >= 0 ? Tensor(buffers_.upload(valid), DType::I32, {c.b}) : Tensor();
    // The output starts out as 0x7f bytes, so a filler row reads as zero only if the call really
    // wrote zeros there.
    const Tensor out(buffers_.allocate(256u * c.hq * c.t * c.b * 2, 0x7f), DType::BF16,
                     {256, c.hq, c.t, c.b});
    drelix::DeviceArena arena(64u << 20);
    // The scale 0.0625 is 1 / sqrt(256). It is exact in both float and double, so the reference
    // uses the same value without a rounding difference.
    causal_softmax_attention(q, k, v, pos, cols, rows,
                             {256, static_cast<std::uint32_t>(c.hq), static_cast<std::uint32_t>(hkv)},
                             0.0625f, cache.view, {1, c.hi}, arena, out, stream_);
    drelix::host::drain_all();
    // The call must hand back all of its scratch memory by the time it is done.
    EXPECT_EQ(arena.offset(), 0u);
    const auto* o = test::at<std::uint16_t>(out.data);
    for (int z = 0; z < c.b; ++z) {
      const int row = table_rows[z];
      // The valid new rows are in the cache.
      for (int t = 0; t < valid[z]; ++t) {
        for (int h = 0; h < hkv; ++h) {
          // Keys alone are read back here, at seven sampled elements (0, 37, up to 222). Stored
          // values are covered through the attention output, which is a weighted sum of them.
          const std::vector<double> stored = cache.read(true, row, positions[z * c.t + t], h);
          const std::size_t base = ((static_cast<std::size_t>(z) * c.t + t) * hkv + h) * 256;
          for (int i = 0; i < 256; i += 37) {
            // A bf16 cache stores the input unchanged, so the tolerance is zero; int8 is allowed
            // its quantisation step.
            EXPECT_NEAR(stored[i], drelix::bf16_to_float(k_bits[base + i]), cache.int8() ? 2e-2 : 0.0);
          }
        }
      }
      for (int h = 0; h < hkv; ++h) {
        // The count ends at the last valid new row: first position 90 with one valid row decodes
        // 91 rows. Filler rows must not become keys, so they stay out of the reference.
        const test::DecodedRows kv = test::decode_rows(cache, row, h, positions[z * c.t] + valid[z]);
        for (int t = 0; t < c.t; ++t) {
          for (int g = 0; g < c.hq / hkv; ++g) {
            // Neighbouring query heads share a KV head. With 24 over 4, h 2 and g 3 give query
            // head 15.
            const int head = h * (c.hq / hkv) + g;
            const std::size_t at = ((static_cast<std::size_t>(z) * c.t + t) * c.hq + head) * 256;
            if (t >= valid[z]) {
              // The raw bits are compared, so even a negative zero would fail.
              for (int i = 0; i < 256; ++i) ASSERT_EQ(o[at + i], 0) << "filler row " << t;
              continue;
            }
            expect_close(
                o + at, test::oracle_attention(kv, positions[z * c.t + t], q_bits.data() + at, 0.0625),
                cache.int8(),
                "z " + std::to_string(z) + " t " + std::to_string(t) + " head " + std::to_string(head));
          }
        }
      }
    }
  }
}

// The cached form takes no K or V: the rows being queried must already be in the cache, and there
// is one sequence with no batch mapping or valid columns.
TEST_F(CausalAttentionReferenceTest, CachedFormMatchesFloat64AttentionOnEveryRoute) {
  const Case cases[] = {
      {"small-T bf16", 24, KVCacheDType::bf16, 1, 3, 200, 400, -1, CausalAttentionRoute::SmallT},
      {"split rows int8", 16, KVCacheDType::int8, 1, 10, 120, 1000, -1, CausalAttentionRoute::SplitRows},
      {"prompt int8, two query tiles", 24, KVCacheDType::int8, 1, 70, 100, 200, -1,
       CausalAttentionRoute::Prompt},
      {"prompt bf16", 16, KVCacheDType::bf16, 1, 30, 5, 64, -1, CausalAttentionRoute::Prompt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int hkv = c.hq == 24 ? 4 : 2;
    ASSERT_EQ(select_causal_attention_route(c.hq, c.t, 1, static_cast<std::uint8_t>(c.kind), {1, c.hi}),
              c.route);
    test::TestCache cache(buffers_, c.kind, hkv, static_cast<int>((c.hi + 63) / 64), 1);
    // The prefill covers the queried positions too, since a row attends to its own key.
    prefill(cache, 0, c.p0 + c.t, 77);
    std::vector<std::int32_t> positions;
    for (int t = 0; t < c.t; ++t) positions.push_back(c.p0 + t);
    const auto q_bits = test::random_bf16_values(256u * c.hq * c.t, 5, 3.0f);
    const Tensor q(buffers_.upload(q_bits), DType::BF16, {256, c.hq, c.t, 1});
    const Tensor pos(buffers_.upload(positions), DType::I32, {c.t});
    const Tensor out(buffers_.allocate(256u * c.hq * c.t * 2, 0x7f), DType::BF16, {256, c.hq, c.t, 1});
    drelix::DeviceArena arena(64u << 20);
    causal_softmax_attention_cached(q, pos,
                                    {256, static_cast<std::uint32_t>(c.hq), static_cast<std::uint32_t>(hkv)},
                                    0.0625f, cache.view, {1, c.hi}, arena, out, stream_);
    drelix::host::drain_all();
    EXPECT_EQ(arena.offset(), 0u);
    const auto* o = test::at<std::uint16_t>(out.data);
    for (int h = 0; h < hkv; ++h) {
      // All rows are decoded once per head and the position passed to the reference sets the
      // limit. The first query row therefore has T - 1 later keys in the cache that it must
      // ignore.
      const test::DecodedRows kv = test::decode_rows(cache, 0, h, c.p0 + c.t);
      for (int t = 0; t < c.t; ++t) {
        for (int g = 0; g < c.hq / hkv; ++g) {
          // For t 2, 24 heads, h 1 and g 4 the offset is (48 + 6 + 4) * 256 = 14848.
          const std::size_t at = (static_cast<std::size_t>(t) * c.hq + h * (c.hq / hkv) + g) * 256;
          expect_close(o + at, test::oracle_attention(kv, positions[t], q_bits.data() + at, 0.0625),
                       cache.int8(), "t " + std::to_string(t));
        }
      }
    }
  }
}

// With a context limit of 64 the last admitted position is 63, so position 64 is the first one
// outside.
TEST_F(CausalAttentionReferenceTest, PositionAtTheEnvelopeLimitGivesZeroRowsAndStoresNothing) {
  // Two pages span 128 positions, so position 64 has real storage behind it and a stray write
  // would show up in the comparison at the end.
  test::TestCache cache(buffers_, KVCacheDType::bf16, 2, 2, 1);
  prefill(cache, 0, 64, 3);
  const Tensor q(buffers_.upload(test::random_bf16_values(256u * 16, 1)), DType::BF16, {256, 16, 1, 1});
  const auto kv_bits = test::random_bf16_values(256u * 2, 2);
  const Tensor k(buffers_.upload(kv_bits), DType::BF16, {256, 2, 1, 1});
  const Tensor pos(buffers_.upload(std::vector<std::int32_t>{64}), DType::I32, {1, 1});
  const Tensor rows(buffers_.upload(std::vector<std::int32_t>{0}), DType::I32, {1});
  const Tensor out(buffers_.allocate(256u * 16 * 2, 0x7f), DType::BF16, {256, 16, 1, 1});
  const std::vector<double> before = cache.read(true, 0, 64, 0);
  drelix::DeviceArena arena(16u << 20);
  // The same tensor serves as K and V, as neither may be stored.
  causal_softmax_attention(q, k, k, pos, Tensor(), rows, {256, 16, 2}, 0.0625f, cache.view, {1, 64}, arena,
                           out, stream_);
  drelix::host::drain_all();
  // The row must be zero although 64 earlier keys are present in the cache.
  for (int i = 0; i < 256 * 16; ++i) ASSERT_EQ(test::at<std::uint16_t>(out.data)[i], 0);
  EXPECT_EQ(cache.read(true, 0, 64, 0), before);
}

using CausalAttentionDeathTest = CausalAttentionReferenceTest;

// GoogleTest runs suites whose names end in DeathTest ahead of the others, which is what the alias
// is for.
TEST_F(CausalAttentionDeathTest, OutOfRangeDeviceIndicesAbortNamingTheOperation) {
  // In this style the child process runs the test again from its start up to the death statement,
  // so the setup must give the same result on each run.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Small-T cached: a block-table entry past the physical pages.
  {
    test::TestCache cache(buffers_, KVCacheDType::bf16, 4, 4, 1);
    prefill(cache, 0, 150, 4);
    // Entry 1 maps positions 64 to 127, which the query at position 140 has to read. It is changed
    // after the prefill, which writes to those positions as well.
    test::at<std::int32_t>(cache.view.block_table.data)[1] = cache.pages + 5;
    const Tensor q(buffers_.upload(test::random_bf16_values(256u * 24, 1)), DType::BF16, {256, 24, 1, 1});
    const Tensor pos(buffers_.upload(std::vector<std::int32_t>{140}), DType::I32, {1});
    const Tensor out(buffers_.allocate(256u * 24 * 2), DType::BF16, {256, 24, 1, 1});
    drelix::DeviceArena arena(16u << 20);
    EXPECT_DEATH(causal_softmax_attention_cached(q, pos, {256, 24, 4}, 0.0625f, cache.view, {1, 256}, arena,
                                                 out, stream_),
                 "causal_softmax_attention_cached: block-table entry");
  }
  // Small-T append: a KV table row past the block table.
  {
    test::TestCache cache(buffers_, KVCacheDType::int8, 2, 2, 2);
    const Tensor q(buffers_.upload(test::random_bf16_values(256u * 16 * 2, 1)), DType::BF16, {256, 16, 1, 2});
    const Tensor k(buffers_.upload(test::random_bf16_values(256u * 2 * 2, 2)), DType::BF16, {256, 2, 1, 2});
    const Tensor pos(buffers_.upload(std::vector<std::int32_t>{3, 5}), DType::I32, {1, 2});
    // The table has rows 0 and 1, so 2 is the first index past the end; batch row 0 remains valid
    // and the message must name the bad row.
    const Tensor rows(buffers_.upload(std::vector<std::int32_t>{0, 2}), DType::I32, {2});
    const Tensor out(buffers_.allocate(256u * 16 * 2 * 2), DType::BF16, {256, 16, 1, 2});
    drelix::DeviceArena arena(16u << 20);
    EXPECT_DEATH(causal_softmax_attention(q, k, k, pos, Tensor(), rows, {256, 16, 2}, 0.0625f, cache.view,
                                          {1, 128}, arena, out, stream_),
                 "causal_softmax_attention: KV table row 2 is outside");
  }
  // Prompt route (direct form), bf16 and int8 caches: a negative first
  // position is refused, not read as rows that see no key.
  for (const auto& [kind, t] : {std::pair{KVCacheDType::bf16, 4}, std::pair{KVCacheDType::int8, 9}}) {
    test::TestCache cache(buffers_, kind, 4, 2, 1);
    const Tensor q(buffers_.upload(test::random_bf16_values(256u * 24 * t, 1)), DType::BF16, {256, 24, t});
    std::vector<std::int32_t> positions(t);
    // The positions run -1, 0, 1 and so on, so the first is the sole negative one.
    for (int i = 0; i < t; ++i) positions[i] = i - 1;
    const Tensor pos(buffers_.upload(positions), DType::I32, {t});
    const Tensor out(buffers_.allocate(256u * 24 * t * 2), DType::BF16, {256, 24, t});
    drelix::DeviceArena arena(16u << 20);
    // Checked before the death statement, so that the expected message is known to belong to the
    // prompt route.
    ASSERT_EQ(select_causal_attention_route(24, t, 1, static_cast<std::uint8_t>(kind), {1, 128}),
              CausalAttentionRoute::Prompt);
    EXPECT_DEATH(causal_softmax_attention_cached(q, pos, {256, 24, 4}, 0.0625f, cache.view, {1, 128}, arena,
                                                 out, stream_),
                 "causal_softmax_attention_cached: first position -1 is outside");
  }
}

}  // namespace
}  // namespace ops
