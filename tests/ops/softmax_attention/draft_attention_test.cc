// The DFlash draft attentions on the host backend: sliding-window attention
// over a ring K/V store and context attention over a head-major paged draft
// context, each against a float64 softmax attention over the admitted
// context keys and the block's own valid rows; their plans, workspace and
// entry checks; out-of-range ring lanes and table rows abort.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "core/arena.h"
#include "device/host_control.h"
#include "ops/softmax_attention/attention_fixture.h"
#include "ops/softmax_attention/dense/context/context_attention.h"
#include "ops/softmax_attention/sliding_window/sliding_window_attention.h"

namespace ops {
namespace {

using drelix::DType;
using drelix::Tensor;

// This is 1/sqrt(128) for the head dimension of 128. The sliding-window entry refuses other
// scales, so the oracle and the calls share this one constant.
constexpr float kScale = 0.088388346f;

float bf(std::uint16_t bits) { return drelix::bf16_to_float(bits); }
// Every BF16 value fits the 11-bit significand of FP16, so this round trip changes a value only
// outside the FP16 range or below about 2^-17 in magnitude, where subnormals drop bits.
double fp16_round(double x) { return drelix::fp16_to_float(drelix::float_to_fp16(static_cast<float>(x))); }

// Keys and values a query row may see, as float64.
struct Keys {
  // Entry i of k belongs with entry i of v, so both must be appended together. Their order does
  // not matter to the softmax apart from float64 rounding.
  std::vector<std::vector<double>> k, v;
};

// Softmax attention of one 128-wide query in two passes: the first finds the scores and their
// maximum, the second sums the weighted values. The keys must not be empty, or the last division
// is 0/0; expect_rows calls this only for valid rows, whose keys hold at least the block's own
// rows.
std::vector<double> oracle(const Keys& keys, const std::uint16_t* q) {
  std::vector<double> s(keys.k.size());
  double best = -INFINITY;
  for (std::size_t i = 0; i < s.size(); ++i) {
    double dot = 0.0;
    for (int d = 0; d < 128; ++d) dot += bf(q[d]) * keys.k[i][d];
    s[i] = dot * kScale;
    best = std::fmax(best, s[i]);
  }
  std::vector<double> out(128, 0.0);
  double total = 0.0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Subtracting the best score keeps each weight at or below 1, so exp cannot overflow, and the
    // best key adds exactly 1 to the total. Scores 3 and 1 give weights 1 and 0.135, divided at
    // the end by 1.135.
    const double w = std::exp(s[i] - best);
    total += w;
    for (int d = 0; d < 128; ++d) out[d] += w * keys.v[i][d];
  }
  for (double& x : out) x /= total;
  return out;
}

class DraftAttentionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    drelix::host::reset_controls();
    ASSERT_EQ(cudaStreamCreateWithFlags(&stream_, cudaStreamNonBlocking), cudaSuccess);
  }
  void TearDown() override {
    // Work queued on the stream must finish before the stream is destroyed, and also before
    // buffers_ goes away, which happens after TearDown.
    drelix::host::drain_all();
    drelix::host::reset_controls();
    EXPECT_EQ(cudaStreamDestroy(stream_), cudaSuccess);
  }

  // The block's operands: q [128, 32, T, B], own k and v [128, 8, T, B].
  struct Block {
    // Host copies of the uploaded operands. The expected values are computed from these, so a test
    // that changes an operand has to change both sides.
    std::vector<std::uint16_t> q, k, v;
    Tensor tq, tk, tv, out;
  };
  // Builds one block of t rows for each of b sequences. There are 32 query heads but 8 key/value
  // heads, so four consecutive query heads share one key/value head.
  Block block(int t, int b) {
    Block blk;
    blk.q = test::random_bf16_values(128u * 32 * t * b, 11, 3.0f);
    blk.k = test::random_bf16_values(128u * 8 * t * b, 12);
    blk.v = test::random_bf16_values(128u * 8 * t * b, 13);
    blk.tq = Tensor(buffers_.upload(blk.q), DType::BF16, {128, 32, t, b});
    blk.tk = Tensor(buffers_.upload(blk.k), DType::BF16, {128, 8, t, b});
    blk.tv = Tensor(buffers_.upload(blk.v), DType::BF16, {128, 8, t, b});
    blk.out = Tensor(buffers_.allocate(128u * 32 * t * b * 2, 0x7f), DType::BF16, {128, 32, t, b});
    return blk;
  }
  // Appends the block's valid rows of (b, kv head h) to the keys.
  static void add_block_rows(Keys& keys, const Block& blk, int t_rows, int b, int h, int valid) {
    // Every valid row is added whatever the query row, so block rows also attend to later rows of
    // their own block. A count of zero or less adds nothing.
    for (int i = 0; i < valid; ++i) {
      // The first tensor dimension runs fastest. With t_rows 3, b 1, i 2 and h 5 the row is (3 +
      // 2) * 8 + 5 = 45, so its elements start at 5760.
      const std::size_t e = ((static_cast<std::size_t>(b) * t_rows + i) * 8 + h) * 128;
      std::vector<double> k(128), v(128);
      for (int d = 0; d < 128; ++d) {
        k[d] = bf(blk.k[e + d]);
        // Values take the FP16 rounding because the context stores hold V as FP16, while keys stay
        // BF16 in both places.
        v[d] = fp16_round(bf(blk.v[e + d]));
      }
      keys.k.push_back(k);
      keys.v.push_back(v);
    }
  }
  // Checks all output rows of sequence b. Rows below valid are compared with the oracle over
  // keys_of(t, h), and the rest must be zero. A failed ASSERT leaves only this function, so the
  // calling test goes on with its next sequence. The output must have been drained before the
  // call.
  void expect_rows(const Block& blk, int t_rows, int b, int valid,
                   const std::function<Keys(int t, int h)>& keys_of, const std::string& what) {
    const auto* o = test::at<std::uint16_t>(blk.out.data);
    for (int t = 0; t < t_rows; ++t) {
      for (int h = 0; h < 8; ++h) {
        // The key set is built once per key/value head and reused by its four query heads. keys_of
        // is not called for filler rows, so callers may pass anchors there that could not be
        // looked up.
        const Keys keys = t < valid ? keys_of(t, h) : Keys{};
        for (int j = 0; j < 4; ++j) {
          // The query and the output have the same shape, so one offset serves both. For b 0, t 1,
          // h 2 and j 3 the query head is 11 and the offset is (32 + 11) * 128 = 5504.
          const std::size_t at = ((static_cast<std::size_t>(b) * t_rows + t) * 32 + 4 * h + j) * 128;
          if (t >= valid) {
            // This compares the raw 16 bits, so a filler element must be positive zero; a negative
            // zero would fail.
            for (int d = 0; d < 128; ++d) ASSERT_EQ(o[at + d], 0) << what << " filler row " << t;
            continue;
          }
          const std::vector<double> want = oracle(keys, blk.q.data() + at);
          double worst = 0.0;
          for (int d = 0; d < 128; ++d) {
            // The allowed error is 5e-3 plus 1% of the wanted value. A wanted 0.5 may be off by
            // 0.01, and a wanted 60 by 0.605.
            worst = std::fmax(worst, std::fabs(bf(o[at + d]) - want[d]) - 1e-2 * std::fabs(want[d]));
          }
          ASSERT_LE(worst, 5e-3) << what << " b " << b << " t " << t << " head " << 4 * h + j;
        }
      }
    }
  }

  test::DeviceBuffers buffers_;
  cudaStream_t stream_ = nullptr;
};

// A ring store of `slots` lanes, capacity W, padded by 128; every ring entry
// holds random K (BF16) and V (FP16).
struct Ring {
  drelix::CyclicKVLayer layer;
  // Host mirror of the layer's tensors, from which the expected keys and values are read.
  std::vector<std::uint16_t> k, v;
  Ring(test::DeviceBuffers& buffers, int window, int slots) {
    // Positions wrap at window, not at the padded length, so the 128 extra rows per head never
    // supply an expected key. They hold random entries of their own, not a copy of the first rows.
    const int padded = window + 128;
    const std::size_t n = 128u * padded * 8 * slots;
    k = test::random_bf16_values(n, 21);
    v = test::random_bf16_values(n, 22);
    // The generator yields BF16 bits, so the values are converted to the FP16 form that the layer
    // declares for V.
    for (auto& x : v) x = drelix::float_to_fp16(drelix::bf16_to_float(x));
    layer.k = Tensor(buffers.upload(k), DType::BF16, {128, padded, 8, slots});
    layer.v = Tensor(buffers.upload(v), DType::FP16, {128, padded, 8, slots});
    layer.geometry = {static_cast<std::uint32_t>(window), padded, 8, 128, slots};
  }
  // Sets every value element of (lane, position) of all heads, so that
  // whether a row admits that one key shows in its output.
  void set_value(int window, int lane, std::int64_t p, float value) {
    for (int h = 0; h < 8; ++h) {
      // Heads are strided by the padded capacity while the position wraps at the window. With
      // window 2048, lane 1, head 2 and position 2100 the row is (8 + 2) * 2176 + 52 = 21812.
      const std::size_t e = ((static_cast<std::size_t>(lane) * 8 + h) * layer.geometry.padded_capacity +
                             static_cast<std::size_t>(p % window)) *
                            128;
      for (int d = 0; d < 128; ++d) {
        v[e + d] = drelix::float_to_fp16(value);
        // The mirror and the tensor memory must change together, since add reads the mirror and
        // the attention reads the tensor. Writing directly works because the host backend's memory
        // is addressable here, and it has to happen before the attention is launched.
        test::at<std::uint16_t>(layer.v.data)[e + d] = v[e + d];
      }
    }
  }
  // K and V of position p, lane l, head h.
  void add(Keys& keys, int window, int lane, int h, std::int64_t p) const {
    // Positions a whole window apart land on the same row, for example 52 and 2100 with window
    // 2048, so the caller must ask only for positions that are within one window.
    const std::size_t e = ((static_cast<std::size_t>(lane) * 8 + h) * layer.geometry.padded_capacity +
                           static_cast<std::size_t>(p % window)) *
                          128;
    std::vector<double> kk(128), vv(128);
    for (int d = 0; d < 128; ++d) {
      kk[d] = bf(k[e + d]);
      vv[d] = drelix::fp16_to_float(v[e + d]);
    }
    keys.k.push_back(kk);
    keys.v.push_back(vv);
  }
};

TEST_F(DraftAttentionTest, SlidingWindowMatchesFloat64AttentionOverWindowAndBlock) {
  struct Case {
    const char* name;
    int window, t, b;
    std::vector<int> p0, valid, lanes;
    // Upper end of the execution envelope passed to the entry. Each p0 of a case stays at or below
    // it, since an anchor past it would turn the whole sequence into zeros.
    std::uint32_t hi;
  } cases[] = {
      {"single pass", 2048, 3, 2, {0, 50}, {3, 2}, {1, 0}, 96},
      {"split pass, full window", 2048, 5, 2, {2100, 300}, {5, 0}, {0, 2}, 2200},
      {"window 4096, long block", 4096, 10, 1, {4200}, {9}, {1}, 5000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ring ring(buffers_, c.window, 3);
    // The oldest key of a full window carries a large value.
    if (c.p0[0] >= c.window - 1) ring.set_value(c.window, c.lanes[0], c.p0[0] - (c.window - 1), 60.0f);
    Block blk = block(c.t, c.b);
    std::vector<std::int32_t> positions;
    for (int z = 0; z < c.b; ++z) {
      // Filler rows also get consecutive positions, so the first entry of each column is the
      // anchor p0, the number of context tokens before the block.
      for (int t = 0; t < c.t; ++t) positions.push_back(c.p0[z] + t);
    }
    const Tensor pos(buffers_.upload(positions), DType::I32, {c.t, c.b});
    const Tensor valid(buffers_.upload(c.valid), DType::I32, {c.b});
    const Tensor lanes(buffers_.upload(c.lanes), DType::I32, {c.b});
    drelix::DeviceArena arena(32u << 20);
    sliding_window_attention(blk.tq, blk.tk, blk.tv, pos, valid, lanes, {128, 32, 8}, c.window, kScale,
                             ring.layer, {0, c.hi}, arena, blk.out, stream_);
    // The call only queues work on the stream, so the output may be read on the host only after
    // this drain.
    drelix::host::drain_all();
    // The entry has to give back all the workspace it took from the arena.
    EXPECT_EQ(arena.offset(), 0u);
    for (int z = 0; z < c.b; ++z) {
      const std::int64_t p0 = c.p0[z];
      // A row at p0 sees itself and at most window - 1 older positions. With p0 2100 and window
      // 2048 the candidates are the 2047 positions 53 to 2099; with p0 0 there are none and only
      // block rows remain.
      const std::int64_t count = std::min<std::int64_t>(p0, c.window - 1);
      expect_rows(
          blk, c.t, z, c.valid[z],
          [&](int t, int h) {
            Keys keys;
            const std::int64_t pt = p0 + t;
            for (std::int64_t p = p0 - count; p < p0; ++p) {
              // The window slides with the query row. For p0 2100, row 0 admits position 53 but
              // row 1, at 2101, starts at 54. Position 53 carries the value 60 in that case, so
              // admitting it one row too long or dropping it too early shifts the output visibly.
              if (p >= pt - (c.window - 1)) ring.add(keys, c.window, c.lanes[z], h, p);
            }
            add_block_rows(keys, blk, c.t, z, h, c.valid[z]);
            return keys;
          },
          c.name);
    }
  }
}

// A head-major bf16 draft context [128, 64, P, 8] with a scattered table.
struct DraftContext {
  drelix::PagedKVCacheView view;
  std::vector<std::uint16_t> k, v;
  std::vector<std::int32_t> table;
  // pages is the physical page count, which sets the stride between heads; width is the number of
  // table entries per row, so a row covers width * 64 tokens.
  int pages, width;
  DraftContext(test::DeviceBuffers& buffers, int physical_pages, int table_width, int rows)
      : pages(physical_pages), width(table_width) {
    const std::size_t n = 128u * 64 * pages * 8;
    k = test::random_bf16_values(n, 31);
    v = test::random_bf16_values(n, 32);
    for (auto& x : v) x = drelix::float_to_fp16(drelix::bf16_to_float(x));
    // Scatters logical pages over physical ones. With 9 pages the entries run 1, 6, 2, 7, 3, 8, 4,
    // 0, 5 and then repeat, so a larger table maps several logical pages to one physical page.
    for (int i = 0; i < width * rows; ++i) table.push_back((i * 5 + 1) % pages);
    view.k = Tensor(buffers.upload(k), DType::BF16, {128, 64, pages, 8});
    view.v = Tensor(buffers.upload(v), DType::FP16, {128, 64, pages, 8});
    view.block_table = Tensor(buffers.upload(table), DType::I32, {width, rows});
    view.head_dim = 128;
    view.kv_heads = 8;
    // Kind 0 goes with plain BF16 keys and FP16 values. The scale planes stay unset because the
    // entry refuses a BF16 context that has them.
    view.kind = 0;
  }
  void add(Keys& keys, int row, int h, std::int64_t i) const {
    const std::int64_t page = table[static_cast<std::size_t>(row) * width + i / 64];
    // All pages of one head lie together, so the head is the outer index. With 9 pages, width 8,
    // row 2, head 3 and token 130, table entry 18 gives page 1, and the row is (3 * 9 + 1) * 64 +
    // 2 = 1794.
    const std::size_t e = static_cast<std::size_t>(((h * pages + page) * 64 + i % 64) * 128);
    std::vector<double> kk(128), vv(128);
    for (int d = 0; d < 128; ++d) {
      kk[d] = bf(k[e + d]);
      vv[d] = drelix::fp16_to_float(v[e + d]);
    }
    keys.k.push_back(kk);
    keys.v.push_back(vv);
  }
};

TEST_F(DraftAttentionTest, ContextAttentionMatchesFloat64AttentionOverContextAndBlock) {
  struct Case {
    const char* name;
    int t, b;
    std::vector<int> lengths, valid, rows;
    std::uint32_t hi;
    int width;
  } cases[] = {
      {"single pass over an empty envelope", 2, 1, {0}, {2}, {1}, 0, 4},
      {"split pass, lengths off the envelope", 4, 3, {130, 0, 300}, {4, 3, 0}, {2, 0, 1}, 200, 8},
      {"64-token tiles", 9, 1, {150}, {7}, {0}, 65537, 1025},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The table must reach the envelope's upper end: width 1025 covers 65600 tokens, enough for
    // 65537. Only 9 physical pages back it, which keeps the buffers small.
    const DraftContext ctx(buffers_, 9, c.width, 3);
    Block blk = block(c.t, c.b);
    const Tensor lengths(buffers_.upload(c.lengths), DType::I32, {c.b});
    const Tensor valid(buffers_.upload(c.valid), DType::I32, {c.b});
    const Tensor rows(buffers_.upload(c.rows), DType::I32, {c.b});
    drelix::DeviceArena arena(32u << 20);
    context_softmax_attention(blk.tq, blk.tk, blk.tv, lengths, valid, rows, {128, 32, 8}, kScale, ctx.view,
                              {0, c.hi}, arena, blk.out, stream_);
    drelix::host::drain_all();
    EXPECT_EQ(arena.offset(), 0u);
    for (int z = 0; z < c.b; ++z) {
      expect_rows(
          blk, c.t, z, c.valid[z],
          [&](int, int h) {
            // Unlike the sliding window, the context has no lower cut-off, so the key set is the
            // same for every query row and the row argument is ignored.
            Keys keys;
            for (std::int64_t i = 0; i < c.lengths[z]; ++i) ctx.add(keys, c.rows[z], h, i);
            add_block_rows(keys, blk, c.t, z, h, c.valid[z]);
            return keys;
          },
          c.name);
    }
  }
}

// Anchors outside their bound and valid counts outside [0, T], on the single
// and the split pass: rows of a bad anchor or a negative count are zeros, a
// count past T counts as T.
TEST_F(DraftAttentionTest, OutOfRangeAnchorsAndValidCountsGiveZeroOrClampedRows) {
  constexpr int kT = 3;
  const std::vector<int> valid = {kT, kT + 1, -2, kT};
  // Sequence 0 has a negative anchor, 1 has its count of 4 cut to 3, 2 has a negative count, and 3
  // has an anchor past its bound. Only sequence 1 keeps valid rows.
  const std::vector<int> expected_valid = {0, kT, 0, 0};
  // The two bounds select the single pass and the split pass, so both have to treat bad input
  // alike.
  for (const std::uint32_t hi : {96u, 2200u}) {
    SCOPED_TRACE(hi);
    // Sliding window: p0 negative, in range, in range, past max_context.
    Ring ring(buffers_, 2048, 4);
    // The last anchor is the smallest one past the bound, 97 or 2201, which pins the limit
    // exactly.
    const std::vector<int> p0 = {-3, 50, 60, static_cast<int>(hi) + 1};
    Block blk = block(kT, 4);
    std::vector<std::int32_t> positions;
    for (int z = 0; z < 4; ++z) {
      for (int t = 0; t < kT; ++t) positions.push_back(p0[z] + t);
    }
    const Tensor pos(buffers_.upload(positions), DType::I32, {kT, 4});
    const Tensor cols(buffers_.upload(valid), DType::I32, {4});
    const Tensor lanes(buffers_.upload(std::vector<int>{0, 1, 2, 3}), DType::I32, {4});
    drelix::DeviceArena arena(32u << 20);
    sliding_window_attention(blk.tq, blk.tk, blk.tv, pos, cols, lanes, {128, 32, 8}, 2048, kScale, ring.layer,
                             {0, hi}, arena, blk.out, stream_);
    drelix::host::drain_all();
    for (int z = 0; z < 4; ++z) {
      expect_rows(
          blk, kT, z, expected_valid[z],
          [&](int, int h) {
            Keys keys;
            // No window test is needed: only sequence 1 gets here, and its positions end at 52,
            // well inside the window of 2048.
            for (std::int64_t p = 0; p < p0[z]; ++p) ring.add(keys, 2048, z, h, p);
            add_block_rows(keys, blk, kT, z, h, expected_valid[z]);
            return keys;
          },
          "sliding window");
    }
    // Context: length negative, in range, in range, past the capacity.
    const DraftContext ctx(buffers_, 9, 40, 4);
    // Table rows of width 40 cover 2560 tokens, so 1 << 30 is far out of range. The key loop below
    // never runs for it, because that sequence is expected to have no valid rows.
    const std::vector<int> lengths = {-1, 70, 10, 1 << 30};
    Block cblk = block(kT, 4);
    const Tensor len(buffers_.upload(lengths), DType::I32, {4});
    const Tensor rows(buffers_.upload(std::vector<int>{0, 1, 2, 3}), DType::I32, {4});
    context_softmax_attention(cblk.tq, cblk.tk, cblk.tv, len, cols, rows, {128, 32, 8}, kScale, ctx.view,
                              {0, hi}, arena, cblk.out, stream_);
    drelix::host::drain_all();
    for (int z = 0; z < 4; ++z) {
      expect_rows(
          cblk, kT, z, expected_valid[z],
          [&](int, int h) {
            Keys keys;
            for (std::int64_t i = 0; i < lengths[z]; ++i) ctx.add(keys, z, h, i);
            add_block_rows(keys, cblk, kT, z, h, expected_valid[z]);
            return keys;
          },
          "context");
    }
  }
}

TEST(DraftAttentionPlanTest, PlansFollowWindowRowsBatchAndEnvelope) {
  struct SlidingCase {
    int w, t, b;
    std::uint32_t hi, split, splits;
  } sliding[] = {
      {2048, 4, 1, 1000, 1, 32},    {2048, 16, 8, 5000, 1, 4}, {4096, 1, 1, 100, 1, 4},
      {2048, 6, 6, 300, 1, 4},      {2048, 6, 6, 2047, 1, 8},  {2048, 12, 2, 700, 1, 11},
      {4096, 16, 8, 100000, 1, 32}, {2048, 9, 6, 128, 0, 1},   {2048, 9, 6, 129, 1, 4},
      {2048, 1, 1, 96, 0, 1},       {2048, 1, 1, 97, 1, 4},
  };
  // Neighbouring entries pin the switch to the split pass: 96 against 97 for a single row, and 128
  // against 129 for six sequences of nine rows, so the limit depends on the block size.
  for (const auto& c : sliding) {
    const SlidingWindowAttentionPlan p = plan_sliding_window_attention(c.w, c.t, c.b, {0, c.hi});
    EXPECT_EQ(p.split, c.split) << c.w << " " << c.t << " " << c.b << " " << c.hi;
    EXPECT_EQ(p.splits, c.splits) << c.w << " " << c.t << " " << c.b << " " << c.hi;
    EXPECT_EQ(p.reduce_heads, c.w == 2048 ? 4u : 1u);
  }
  struct ContextCase {
    int t;
    std::uint32_t hi, split, tile, splits;
  } context[] = {
      {1, 1, 1, 32, 1},       {1, 100, 1, 32, 4},      {4, 2000, 1, 32, 32},
      {8, 200000, 1, 32, 64}, {16, 65536, 1, 32, 32},  {16, 65537, 1, 64, 32},
      {9, 150000, 1, 64, 38}, {16, 262144, 1, 64, 40}, {5, 0, 0, 32, 1},
  };
  // The 64-token tile needs both a long context and a large block: 65536 against 65537 pins the
  // first limit at 16 rows, and T 8 against T 9 the second. A bound of 100 tokens fills four
  // 32-token tiles and gives 4 splits, while 2000 tokens, 63 tiles, give 32.
  for (const auto& c : context) {
    const ContextAttentionPlan p = plan_context_attention(c.t, {0, c.hi});
    EXPECT_EQ(p.split, c.split) << c.t << " " << c.hi;
    EXPECT_EQ(p.kv_tile, c.tile) << c.t << " " << c.hi;
    EXPECT_EQ(p.splits, c.splits) << c.t << " " << c.hi;
  }
  // Workspace: the largest T of each tile band; single passes need nothing.
  EXPECT_EQ(sliding_window_attention_workspace({128, 32, 8}, 2048, {0, 96}, 1, 16, 1), 0u);
  // The two terms are 1048576 and 16384 bytes, 1064960 in all, for one sequence of two rows.
  EXPECT_EQ(sliding_window_attention_workspace({128, 32, 8}, 4096, {0, 4096}, 2, 2, 1),
            128u * 32 * 2 * 32 * 4 + 32 * 2 * 32 * 4 * 2);
  // The range of T from 1 to 16 spans both bands, which end at 8 and 16, so the larger of the two
  // needs has to be reserved.
  EXPECT_EQ(context_softmax_attention_workspace({128, 32, 8}, {0, 100}, 1, 16, 2),
            std::max(context_attention_workspace_for_t({0, 100}, 2, 8),
                     context_attention_workspace_for_t({0, 100}, 2, 16)));
  // An empty envelope still takes 8576 bytes here, unlike the single pass of the sliding window
  // above.
  EXPECT_EQ(context_attention_workspace_for_t({0, 0}, 1, 1), 128u * 32 * 2 + 256 + 128);
}

TEST_F(DraftAttentionTest, EntriesRefuseFaultsWithTheirMessages) {
  const Ring ring(buffers_, 2048, 2);
  const DraftContext ctx(buffers_, 4, 4, 2);
  Block blk = block(2, 1);
  const Tensor ints(buffers_.upload(std::vector<std::int32_t>{5, 6}), DType::I32, {2, 1});
  const Tensor one(buffers_.upload(std::vector<std::int32_t>{1}), DType::I32, {1});
  // Runs the entry with one operand altered by fault and returns the error text, or an empty
  // string if it is accepted. The alterations are made on copies, so each call starts from valid
  // operands.
  auto sliding = [&](std::function<void(Block&, drelix::CyclicKVLayer&, int&, float&)> fault) -> std::string {
    Block b = blk;
    drelix::CyclicKVLayer layer = ring.layer;
    int window = 2048;
    float scale = kScale;
    fault(b, layer, window, scale);
    drelix::DeviceArena arena(1u << 20);
    try {
      sliding_window_attention(b.tq, b.tk, b.tv, ints, one, one, {128, 32, 8}, window, scale, layer, {0, 100},
                               arena, b.out, stream_);
    } catch (const std::exception& e) {
      // A refusal must come before any workspace is taken, so the arena's peak stays at zero.
      EXPECT_EQ(arena.peak(), 0u);
      return e.what();
    }
    return "";
  };
  const std::string s = "sliding_window_attention: ";
  // The unaltered call is accepted, which shows that each refusal below comes from its single
  // fault.
  EXPECT_EQ(sliding([](Block&, drelix::CyclicKVLayer&, int&, float&) {}), "");
  // The window also stops matching the ring's capacity here, so the message requires the
  // supported-window check to come first.
  EXPECT_EQ(sliding([](Block&, drelix::CyclicKVLayer&, int& w, float&) { w = 1024; }),
            s + "supported windows are 2048 and 4096");
  EXPECT_EQ(sliding([](Block& b, drelix::CyclicKVLayer&, int&, float&) { b.tv.dtype = DType::FP16; }),
            s + "q/k/v/out must be BF16");
  EXPECT_EQ(sliding([](Block& b, drelix::CyclicKVLayer&, int&, float&) { b.tk.ne[1] = 4; }),
            s + "invalid shape for query k");
  // The capacity 4096 is a supported window in itself but disagrees with the window argument of
  // 2048.
  EXPECT_EQ(sliding([](Block&, drelix::CyclicKVLayer& l, int&, float&) { l.geometry.capacity = 4096; }),
            s + "invalid cyclic context");
  EXPECT_EQ(sliding([](Block&, drelix::CyclicKVLayer& l, int&, float&) { l.v.dtype = DType::BF16; }),
            s + "context K/V must be BF16/FP16");
  // This value is only about 1.2e-5 above kScale, so the entry's tolerance has to be tighter than
  // that.
  EXPECT_EQ(sliding([](Block&, drelix::CyclicKVLayer&, int&, float& scale) { scale = 0.0884f; }),
            s + "scale must be 1/sqrt(128)");

  // The same scheme for the context entry, with faults in the view or the envelope. The tensor one
  // serves as length, valid count and table row: one context token, one valid row, and the second
  // of the two table rows.
  auto context =
      [&](std::function<void(drelix::PagedKVCacheView&, CausalAttentionExecutionEnvelope&)> fault) {
        drelix::PagedKVCacheView view = ctx.view;
        CausalAttentionExecutionEnvelope envelope{0, 100};
        fault(view, envelope);
        drelix::DeviceArena arena(1u << 20);
        try {
          context_softmax_attention(blk.tq, blk.tk, blk.tv, one, one, one, {128, 32, 8}, kScale, view,
                                    envelope, arena, blk.out, stream_);
        } catch (const std::exception& e) {
          EXPECT_EQ(arena.peak(), 0u);
          return std::string(e.what());
        }
        return std::string();
      };
  const std::string c = "context_softmax_attention: ";
  EXPECT_EQ(context([](drelix::PagedKVCacheView&, CausalAttentionExecutionEnvelope&) {}), "");
  EXPECT_EQ(context([](drelix::PagedKVCacheView& v, CausalAttentionExecutionEnvelope&) { v.kind = 1; }),
            c + "invalid context geometry or dtype");
  // K keeps its 4 pages, so the two planes disagree on the page count.
  EXPECT_EQ(context([](drelix::PagedKVCacheView& v, CausalAttentionExecutionEnvelope&) { v.v.ne[2] = 3; }),
            c + "invalid context capacity");
  EXPECT_EQ(context([](drelix::PagedKVCacheView& v, CausalAttentionExecutionEnvelope&) { v.k_scale = v.k; }),
            c + "BF16 context must not have scales");
  // Four table entries of 64 tokens cover 256, so 257 is the first upper bound that the table
  // cannot hold.
  EXPECT_EQ(context([](drelix::PagedKVCacheView&, CausalAttentionExecutionEnvelope& e) {
              e = {0, 257};
            }),
            c + "invalid execution envelope");
}

TEST_F(DraftAttentionTest, OutOfRangeLanesAndTableRowsAbort) {
  // The threadsafe style runs the test binary again for the child instead of continuing from a
  // bare fork, which would lose any threads already running in the parent.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Ring ring(buffers_, 2048, 2);
  Block blk = block(1, 1);
  const Tensor pos(buffers_.upload(std::vector<std::int32_t>{10}), DType::I32, {1, 1});
  const Tensor one(buffers_.upload(std::vector<std::int32_t>{1}), DType::I32, {1});
  // Both the ring and the table have two rows, 0 and 1, so 2 is the first index outside.
  const Tensor two(buffers_.upload(std::vector<std::int32_t>{2}), DType::I32, {1});
  drelix::DeviceArena arena(1u << 20);
  // The statement runs in a child process, so the abort leaves this process and its stream
  // untouched for the second check. The message has to name the offending lane.
  EXPECT_DEATH(sliding_window_attention(blk.tq, blk.tk, blk.tv, pos, one, two, {128, 32, 8}, 2048, kScale,
                                        ring.layer, {0, 100}, arena, blk.out, stream_),
               "sliding_window_attention: ring lane 2 is outside");
  const DraftContext ctx(buffers_, 4, 4, 2);
  EXPECT_DEATH(context_softmax_attention(blk.tq, blk.tk, blk.tv, one, one, two, {128, 32, 8}, kScale,
                                         ctx.view, {0, 100}, arena, blk.out, stream_),
               "context_softmax_attention: table row 2 is outside");
}

}  // namespace
}  // namespace ops
