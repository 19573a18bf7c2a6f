// Causal attention over fp8, nvfp4 and k8v4 caches on the host backend,
// against a float64 softmax attention over the dequantised keys and values
// the cache holds after the call: both entry forms on every route, batches
// mapped to scattered block-table rows, grouped-query heads, valid columns
// and filler rows. The remaining error is that of the query codec (E4M3 rows
// with one scale for fp8 keys, FP16 for nvfp4 keys) and the FP16/BF16
// rounding points; a missing rotation of queries or outputs is far outside it.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/arena.h"
#include "device/host_control.h"
#include "ops/softmax_attention/causal_attention.h"
#include "ops/softmax_attention/causal_attention_plan.h"
#include "ops/softmax_attention/compressed/compressed_cache.h"

namespace ops {
namespace {

using drelix::DType;
using drelix::KVCacheDType;
using drelix::Tensor;

// Runs whole attention calls over caches of the three compressed kinds and compares the results
// with a double-precision reference. Each test loops over all kinds, prefills a cache through the
// real append operation, makes one call, drains the host queue and then decodes the cache to build
// the expected output. Route cases assert the selected route first. The append test also bounds
// the error of the stored keys and values, because the reference uses the decoded data and would
// not notice a bad encoding by itself. The last test uses zero queries, where the expected result
// is a simple mean.
constexpr KVCacheDType kKinds[] = {KVCacheDType::fp8, KVCacheDType::nvfp4, KVCacheDType::k8v4};

// There is no field for a filler position, so filler rows simply continue the sequence after the
// valid ones.
struct Case {
  const char* name;
  int hq;
  int b;
  int t;
  int p0;            // first position of batch row 0; row z starts at p0 + 37 z
  std::uint32_t hi;  // envelope max_context
  int valid_rows;    // valid columns of batch row 0 (others: all), or -1 for absent
  CausalAttentionRoute route;
};

class CompressedAttentionTest : public ::testing::Test {
 protected:
  // Starting from reset controls keeps a test independent of settings left by an earlier one.
  void SetUp() override {
    drelix::host::reset_controls();
    ASSERT_EQ(cudaStreamCreateWithFlags(&stream_, cudaStreamNonBlocking), cudaSuccess);
  }
  // The queue must be empty before the stream goes away, since pending work may still refer to it
  // and to the buffers.
  void TearDown() override {
    drelix::host::drain_all();
    drelix::host::reset_controls();
    EXPECT_EQ(cudaStreamDestroy(stream_), cudaSuccess);
  }

  // Appends random K/V at positions [0, count) of a table row.
  void prefill(test::CompressedCache& cache, int row, int count, std::uint32_t seed) {
    // Returns before tensors with a zero dimension would be built.
    if (count == 0) return;
    const int hkv = cache.kv_heads;
    // K and V are each drawn in one block for all heads and positions, with V on the next seed so
    // that the two differ.
    const Tensor k(buffers_.upload(test::random_bf16_values(256u * hkv * count, seed)), DType::BF16,
                   {256, hkv, count});
    const Tensor v(buffers_.upload(test::random_bf16_values(256u * hkv * count, seed + 1)), DType::BF16,
                   {256, hkv, count});
    std::vector<std::int32_t> positions(static_cast<std::size_t>(count));
    for (int p = 0; p < count; ++p) positions[p] = p;
    const Tensor pos(buffers_.upload(positions), DType::I32, {count});
    // The rows go through the library's own append, so the history is encoded by the operation the
    // attention call relies on. The view is narrowed to one table row, and no batch mapping is
    // needed.
    kv_cache_append(k, v, pos, cache.row_view(row), stream_);
    // The history has to be in place before the caller starts the attention call or decodes the
    // cache.
    drelix::host::drain_all();
  }

  // The bound is passed in by the caller, because it depends on the query codec and, for zero
  // queries, is much tighter.
  static void expect_close(const std::uint16_t* got, const std::vector<double>& want, double atol,
                           const std::string& where) {
    double worst = 0.0;
    int at = 0;
    for (int i = 0; i < 256; ++i) {
      // The bound applies to what remains after one percent of the expected value. For want 0.5
      // and got 0.53 the excess is 0.03 - 0.005 = 0.025, which passes at 3e-2 and fails at 6e-3.
      const double err = std::fabs(drelix::bf16_to_float(got[i]) - want[i]) - 1e-2 * std::fabs(want[i]);
      if (err > worst) {
        worst = err;
        at = i;
      }
    }
    EXPECT_LE(worst, atol) << where << " element " << at;
  }

  // E4M3 queries carry a relative error of up to 1/16 per element.
  static double tolerance(KVCacheDType kind) { return kind == KVCacheDType::nvfp4 ? 6e-3 : 3e-2; }

  test::DeviceBuffers buffers_;
  cudaStream_t stream_ = nullptr;
};

TEST_F(CompressedAttentionTest, AppendFormMatchesFloat64AttentionOnEveryRoute) {
  // The row counts sit around the routes' limits for 16 heads: six rows still fit one small-T
  // range, eight are split, and 70 take the prompt route with a second tile of six rows.
  const Case cases[] = {
      {"small-T, one row", 24, 1, 1, 300, 512, -1, CausalAttentionRoute::SmallT},
      {"small-T, six rows, 12 warps", 16, 1, 6, 200, 300, -1, CausalAttentionRoute::SmallT},
      {"small-T batch with valid columns", 24, 3, 2, 90, 400, 1, CausalAttentionRoute::SmallT},
      {"split rows batch", 16, 2, 8, 40, 256, 7, CausalAttentionRoute::SplitRows},
      {"prompt with valid columns", 24, 1, 12, 60, 256, 9, CausalAttentionRoute::Prompt},
      {"prompt, two query tiles", 16, 1, 70, 30, 128, -1, CausalAttentionRoute::Prompt},
  };
  for (const KVCacheDType kind : kKinds) {
    for (const Case& c : cases) {
      const std::string trace = std::string(c.name) + ", kind " + std::to_string(static_cast<int>(kind));
      SCOPED_TRACE(trace);
      const int hkv = c.hq == 24 ? 4 : 2;
      const CausalAttentionRoute route =
          select_causal_attention_route(c.hq, c.t, c.b, static_cast<std::uint8_t>(kind), {1, c.hi});
      // The 24-head prompt limits differ per element type: nvfp4 keeps 12
      // rows over 256 keys on the prompt route too, fp8 and k8v4 as well.
      ASSERT_EQ(route, c.route);
      const int width = static_cast<int>((c.hi + 63) / 64);
      // One table row more than the batch needs is created, which leaves table row 0 unmapped.
      test::CompressedCache cache(buffers_, kind, hkv, width, c.b + 1);
      std::vector<std::int32_t> positions, table_rows, valid;
      for (int z = 0; z < c.b; ++z) {
        const int row = (z + 1) % (c.b + 1);
        table_rows.push_back(row);
        valid.push_back(z == 0 && c.valid_rows >= 0 ? c.valid_rows : c.t);
        // The histories have different lengths, 90, 127 and 164 rows for the batch of three, so
        // mixing up two batch rows would change the result.
        prefill(cache, row, c.p0 + 37 * z, 1000u * (z + 1));
        for (int t = 0; t < c.t; ++t) positions.push_back(c.p0 + 37 * z + t);
      }
      const auto q_bits = test::random_bf16_values(256u * c.hq * c.t * c.b, 7, 3.0f);
      const auto k_bits = test::random_bf16_values(256u * hkv * c.t * c.b, 8);
      const auto v_bits = test::random_bf16_values(256u * hkv * c.t * c.b, 9);
      const Tensor q(buffers_.upload(q_bits), DType::BF16, {256, c.hq, c.t, c.b});
      const Tensor k(buffers_.upload(k_bits), DType::BF16, {256, hkv, c.t, c.b});
      const Tensor v(buffers_.upload(v_bits), DType::BF16, {256, hkv, c.t, c.b});
      const Tensor pos(buffers_.upload(positions), DType::I32, {c.t, c.b});
      const Tensor rows(buffers_.upload(table_rows), DType::I32, {c.b});
      // Absent valid columns are passed as an empty tensor, while the local list still holds the
      // full row count for the checks.
      const Tensor cols = c.valid_rows >= 0 ? Tensor(buffers_.upload(valid), DType::I32, {c.b}) : Tensor();
      // Starting from nonzero bytes makes the zero check on filler rows meaningful.
      const Tensor out(buffers_.allocate(256u * c.hq * c.t * c.b * 2, 0x7f), DType::BF16,
                       {256, c.hq, c.t, c.b});
      drelix::DeviceArena arena(64u << 20);
      causal_softmax_attention(q, k, v, pos, cols, rows,
                               {256, static_cast<std::uint32_t>(c.hq), static_cast<std::uint32_t>(hkv)},
                               0.0625f, cache.view, {1, c.hi}, arena, out, stream_);
      drelix::host::drain_all();
      // Scratch memory must be fully returned once the call has finished.
      EXPECT_EQ(arena.offset(), 0u);
      const auto* o = test::at<std::uint16_t>(out.data);
      for (int z = 0; z < c.b; ++z) {
        const int row = table_rows[z];
        // The valid new rows are in the cache, within the codec's error.
        for (int t = 0; t < valid[z]; ++t) {
          for (int h = 0; h < hkv; ++h) {
            // Follows the tensor layout with the element index fastest, then head, row and batch.
            // With T 2 and 4 KV heads, z 1, t 0 and h 3 start at ((2 + 0) * 4 + 3) * 256 = 2816.
            const std::size_t base = ((static_cast<std::size_t>(z) * c.t + t) * hkv + h) * 256;
            const std::vector<double> key = cache.read(true, row, positions[z * c.t + t], h);
            const std::vector<double> value = cache.read(false, row, positions[z * c.t + t], h);
            double key_err = 0.0, value_err = 0.0;
            for (int i = 0; i < 256; ++i) {
              key_err = std::fmax(key_err, std::fabs(key[i] - drelix::bf16_to_float(k_bits[base + i])));
              value_err = std::fmax(value_err, std::fabs(value[i] - drelix::bf16_to_float(v_bits[base + i])));
            }
            // The looser bound belongs to the nvfp4 planes. An nvfp4 cache has them for both keys
            // and values, fp8 for neither, and k8v4 for the values alone, so its keys must meet
            // 0.08 and its values 0.35.
            EXPECT_LE(key_err, kind == KVCacheDType::nvfp4 ? 0.35 : 0.08) << "key t " << t;
            EXPECT_LE(value_err, kind == KVCacheDType::fp8 ? 0.08 : 0.35) << "value t " << t;
          }
        }
        for (int h = 0; h < hkv; ++h) {
          // Decoding stops after the last valid row. A 60-row history with nine valid rows gives
          // 69 keys, and the three filler rows are left out.
          const test::DecodedRows kv = cache.decode(row, h, positions[z * c.t] + valid[z]);
          for (int t = 0; t < c.t; ++t) {
            for (int g = 0; g < c.hq / hkv; ++g) {
              const int head = h * (c.hq / hkv) + g;
              const std::size_t at = ((static_cast<std::size_t>(z) * c.t + t) * c.hq + head) * 256;
              if (t >= valid[z]) {
                // Filler rows must be zero bit for bit, with no tolerance.
                for (int i = 0; i < 256; ++i) ASSERT_EQ(o[at + i], 0) << "filler row " << t;
                continue;
              }
              // The reference gets the original BF16 query, not its encoded form, so the query
              // codec's error is part of what the tolerance has to absorb.
              expect_close(
                  o + at, test::oracle_attention(kv, positions[z * c.t + t], q_bits.data() + at, 0.0625),
                  tolerance(kind),
                  "z " + std::to_string(z) + " t " + std::to_string(t) + " head " + std::to_string(head));
            }
          }
        }
      }
    }
  }
}

// Here the cache already holds the queried rows, and the call must read them without being given K
// or V.
TEST_F(CompressedAttentionTest, CachedFormMatchesFloat64AttentionOnEveryRoute) {
  const Case cases[] = {
      {"small-T", 24, 1, 3, 200, 400, -1, CausalAttentionRoute::SmallT},
      {"small-T, long context with many splits", 16, 1, 1, 2500, 3000, -1, CausalAttentionRoute::SmallT},
      {"split rows", 16, 1, 10, 120, 1000, -1, CausalAttentionRoute::SplitRows},
      {"prompt, two query tiles", 24, 1, 70, 100, 200, -1, CausalAttentionRoute::Prompt},
  };
  for (const KVCacheDType kind : kKinds) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", kind " + std::to_string(static_cast<int>(kind)));
      const int hkv = c.hq == 24 ? 4 : 2;
      ASSERT_EQ(select_causal_attention_route(c.hq, c.t, 1, static_cast<std::uint8_t>(kind), {1, c.hi}),
                c.route);
      // A limit of 3000 gives 47 pages, or 3008 positions, in a single table row.
      test::CompressedCache cache(buffers_, kind, hkv, static_cast<int>((c.hi + 63) / 64), 1);
      // The count includes the queried rows, so the long case stores 2501 rows for a query at
      // position 2500.
      prefill(cache, 0, c.p0 + c.t, 77);
      std::vector<std::int32_t> positions;
      for (int t = 0; t < c.t; ++t) positions.push_back(c.p0 + t);
      const auto q_bits = test::random_bf16_values(256u * c.hq * c.t, 5, 3.0f);
      const Tensor q(buffers_.upload(q_bits), DType::BF16, {256, c.hq, c.t, 1});
      const Tensor pos(buffers_.upload(positions), DType::I32, {c.t});
      const Tensor out(buffers_.allocate(256u * c.hq * c.t * 2, 0x7f), DType::BF16, {256, c.hq, c.t, 1});
      drelix::DeviceArena arena(64u << 20);
      causal_softmax_attention_cached(
          q, pos, {256, static_cast<std::uint32_t>(c.hq), static_cast<std::uint32_t>(hkv)}, 0.0625f,
          cache.view, {1, c.hi}, arena, out, stream_);
      drelix::host::drain_all();
      EXPECT_EQ(arena.offset(), 0u);
      const auto* o = test::at<std::uint16_t>(out.data);
      for (int h = 0; h < hkv; ++h) {
        // The decoded rows reach past the earlier queries. In the 70-row case the first query must
        // ignore 69 later keys, which makes a faulty causal mask visible.
        const test::DecodedRows kv = cache.decode(0, h, c.p0 + c.t);
        for (int t = 0; t < c.t; ++t) {
          for (int g = 0; g < c.hq / hkv; ++g) {
            // Query heads of one group are adjacent, so the head index is h times the group size
            // plus g.
            const std::size_t at = (static_cast<std::size_t>(t) * c.hq + h * (c.hq / hkv) + g) * 256;
            expect_close(o + at, test::oracle_attention(kv, positions[t], q_bits.data() + at, 0.0625),
                         tolerance(kind), "t " + std::to_string(t));
          }
        }
      }
    }
  }
}

// A zero query row has E4M3 scale 0: every visible score is 0 (not NaN) and
// the output is the mean of the visible values, on both routes.
TEST_F(CompressedAttentionTest, ZeroQueryRowsAverageTheVisibleValues) {
  for (const KVCacheDType kind : kKinds) {
    // One row and twenty rows are chosen to reach the two routes; with 16 heads a small-T range
    // takes at most six rows.
    for (const int t : {1, 20}) {
      SCOPED_TRACE("kind " + std::to_string(static_cast<int>(kind)) + " T " + std::to_string(t));
      test::CompressedCache cache(buffers_, kind, 2, 2, 1);
      // Positions 0 to 49 are history and the rest are the queried rows, up to position 69, within
      // the limit of 128.
      prefill(cache, 0, 50 + t, 31);
      std::vector<std::int32_t> positions;
      for (int r = 0; r < t; ++r) positions.push_back(50 + r);
      const Tensor q(buffers_.upload(std::vector<std::uint16_t>(256u * 16 * t, 0)), DType::BF16,
                     {256, 16, t, 1});
      const Tensor pos(buffers_.upload(positions), DType::I32, {t});
      const Tensor out(buffers_.allocate(256u * 16 * t * 2, 0x7f), DType::BF16, {256, 16, t, 1});
      drelix::DeviceArena arena(16u << 20);
      causal_softmax_attention_cached(q, pos, {256, 16, 2}, 0.0625f, cache.view, {1, 128}, arena, out,
                                      stream_);
      drelix::host::drain_all();
      const auto* o = test::at<std::uint16_t>(out.data);
      for (int h = 0; h < 2; ++h) {
        const test::DecodedRows kv = cache.decode(0, h, 50 + t);
        // The step of 19 picks rows 0 and 19 of the twenty, the first and the last, and row 0 when
        // there is just one.
        for (int r = 0; r < t; r += 19) {
          std::vector<double> mean(256, 0.0);
          // A row sees its own position too, so position 50 averages 51 values and position 69
          // averages 70.
          for (int p = 0; p <= positions[r]; ++p) {
            for (int i = 0; i < 256; ++i) mean[i] += kv.v[p][i] / (positions[r] + 1);
          }
          // The first query head of each group of eight is compared, heads 0 and 8. The bound is
          // tighter than in the other tests because a zero query is encoded without error.
          expect_close(o + (static_cast<std::size_t>(r) * 16 + 8 * h) * 256, mean, 2e-3,
                       "row " + std::to_string(r));
        }
      }
    }
  }
}

}  // namespace
}  // namespace ops
