// Token-block packing, scatter, position and scalar operations on the host
// backend: plans, results against straightforward loops, the entry checks in
// their order, and equal eager / deferred / captured execution.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "op_test_support.h"
#include "ops/launcher/mtp_pack.h"
#include "ops/launcher/mtp_pack_plan.h"
#include "ops/launcher/mtp_round.h"
#include "ops/launcher/position.h"
#include "ops/launcher/prepare_masked_block.h"
#include "ops/launcher/prepare_ragged_prefix.h"
#include "ops/launcher/scalar.h"
#include "ops/launcher/scatter.h"
#include "ops/launcher/scatter_plan.h"

namespace ops {
namespace {

using drelix::DType;
using drelix::Tensor;

// Supplies inputs whose contents reveal where a value came from. The pack, split and scatter tests
// treat BF16 as opaque 16-bit codes: a counting buffer gives each element its own code, and copies
// must keep it unchanged. Buffers are freed by the base fixture.
class TokenBlockTest : public testing::OpTest {
 protected:
  // Starts at 1 by default so that no source value equals the zero of a fresh destination; an
  // element that was never written can then be told from a copied one.
  std::uint16_t* counting(std::size_t n, std::uint16_t first = 1) {
    auto* p = alloc<std::uint16_t>(n);
    std::iota(p, p + n, first);
    return p;
  }
  std::int32_t* i32s(const std::vector<std::int32_t>& values) {
    auto* p = alloc<std::int32_t>(values.size());
    std::copy(values.begin(), values.end(), p);
    return p;
  }
  // Makes a dense I32 view without copying. Tests then edit ne, nb, dtype or data on the result to
  // produce one particular fault.
  static Tensor i32(const void* p, std::initializer_list<std::int32_t> shape) {
    return tensor(p, DType::I32, shape);
  }
};

// Checks the planners alone; the addresses are plain numbers used for their alignment, and nothing
// is dereferenced.
TEST(TokenBlockPlans, SlicesScatterRoutesAndBatchGrid) {
  const auto pack = detail::plan_mtp_pack_fc_input(5120, 65536);
  // One slice covers at most 65535 columns, the limit of a CUDA grid's y dimension, so 65536
  // columns need a second slice for the last one. Grid x is 5120 / 256 = 20.
  EXPECT_EQ(pack.slices, 2);
  EXPECT_EQ(pack.launch.grid, (LaunchDim{20, 65535, 1}));
  EXPECT_EQ(detail::plan_mtp_split_attn_in(3, 6144, 1024).launch.grid.x, 168u);  // 14336 * 3 / 256
  // The copy width depends on both height and address. D = 16 with 16-byte aligned buffers allows
  // eight values at a time, an address aligned to 4 bytes allows two, and an odd height or an
  // address aligned to 2 bytes forces single values.
  EXPECT_STREQ(detail::plan_scatter(16, 3, 9, 0x1000, 0x2000).launch.kernel, "scatter_bf16x8_kernel");
  EXPECT_EQ(detail::plan_scatter(16, 3, 9, 0x1000, 0x2000).launch.block.x, 128u);
  EXPECT_STREQ(detail::plan_scatter(16, 3, 9, 0x1004, 0x2000).launch.kernel, "scatter_bf16x2_kernel");
  EXPECT_STREQ(detail::plan_scatter(7, 3, 9, 0x1000, 0x2000).launch.kernel, "scatter_scalar_kernel");
  EXPECT_STREQ(detail::plan_scatter(16, 3, 9, 0x1002, 0x2000).launch.kernel, "scatter_scalar_kernel");
  // One block per source column, which is the 3 and not the 9 columns of the target.
  EXPECT_EQ(detail::plan_scatter(16, 3, 9, 0x1002, 0x2000).launch.grid.x, 3u);
  const auto batch = detail::plan_column_batch("k", 5120 * 40, 4, 3, 9);
  // Grid z divides the column's bytes into pieces of 1024: 5120 * 40 = 204800 gives 200, and a
  // column of 8 bytes still gets one.
  EXPECT_EQ(batch.launch.grid, (LaunchDim{4, 3, 200}));
  EXPECT_EQ(detail::plan_column_batch("k", 8, 4, 3, 9).launch.grid.z, 1u);
}

// Each output column is twice as tall as the inputs: elements 0 to 4 come from the embedding and 5
// to 9 from the hidden state. The ranges 100 to 114 and 200 to 214 do not overlap, so exchanged
// inputs would be noticed.
TEST_F(TokenBlockTest, MtpPackStacksEmbeddingOverHidden) {
  const int d = 5, t = 3;
  auto* e = counting(d * t, 100);
  auto* h = counting(d * t, 200);
  auto* out = alloc<std::uint16_t>(2 * d * t);
  mtp_pack_fc_input(bf16(e, {d, t}), bf16(h, {d, t}), bf16(out, {2 * d, t}), stream_);
  sync();
  for (int col = 0; col < t; ++col) {
    for (int i = 0; i < d; ++i) {
      EXPECT_EQ(out[col * 2 * d + i], e[col * d + i]);
      EXPECT_EQ(out[col * 2 * d + d + i], h[col * d + i]);
    }
  }
  Tensor f32 = bf16(e, {d, t});
  f32.dtype = DType::FP32;
  Tensor strided = bf16(h, {d, t});
  // 20 bytes per column where 10 would be dense.
  strided.nb[1] = 4 * d;
  Tensor null_out = bf16(out, {2 * d, t});
  null_out.data = 0;
  // Three faulty arguments at once: the type of the first is reported ahead of the stride of the
  // second and the null data of the third. The next calls remove them one by one.
  expect_error([&] { mtp_pack_fc_input(f32, strided, null_out, stream_); },
               "mtp_pack_fc_input: embedding_norm must be BF16");
  expect_error(
      [&] {
        mtp_pack_fc_input(bf16(e, {d, t}), strided, null_out, stream_);
      },
      "mtp_pack_fc_input: hidden_norm must be contiguous");
  expect_error(
      [&] {
        mtp_pack_fc_input(bf16(e, {d, t}), bf16(h, {d, t}), null_out, stream_);
      },
      "mtp_pack_fc_input: out data must be non-null");
  // Both hidden_norm and out have the wrong shape; the input is named first.
  expect_error(
      [&] {
        mtp_pack_fc_input(bf16(e, {d, t}), bf16(h, {d, 2}), bf16(out, {d, t}), stream_);
      },
      "mtp_pack_fc_input: invalid shape for hidden_norm");
  expect_error(
      [&] {
        mtp_pack_fc_input(bf16(e, {d, t}), bf16(h, {d, t}), bf16(out, {d, t}), stream_);
      },
      "mtp_pack_fc_input: invalid shape for out");
}

// Uses the geometry with 24 query and 4 key heads. Every input row holds its own index, so each
// output value states which row it was read from.
TEST_F(TokenBlockTest, MtpSplitSendsEveryRowToItsHead) {
  auto* in = alloc<std::uint16_t>(14336);
  for (int r = 0; r < 14336; ++r) in[r] = static_cast<std::uint16_t>(r);
  auto* q = alloc<std::uint16_t>(6144);
  auto* k = alloc<std::uint16_t>(1024);
  auto* g = alloc<std::uint16_t>(6144);
  auto* v = alloc<std::uint16_t>(1024);
  // Rows are handed out in the order q, k, gate, v: 0 to 6143, 6144 to 7167, 7168 to 13311 and
  // 13312 to 14335.
  mtp_split_attn_in(bf16(in, {14336, 1}), bf16(q, {256, 24, 1}), bf16(k, {256, 4, 1}), bf16(g, {256, 24, 1}),
                    bf16(v, {256, 4, 1}), stream_);
  sync();
  // The last element of the last query head, 23 * 256 + 255 = 6143, sits right at the border with
  // k.
  EXPECT_EQ(q[23 * 256 + 255], 6143);
  EXPECT_EQ(k[0], 6144);
  EXPECT_EQ(k[1023], 7167);
  EXPECT_EQ(g[0], 7168);
  EXPECT_EQ(g[6143], 13311);
  EXPECT_EQ(v[0], 13312);
  EXPECT_EQ(v[1023], 14335);
  expect_error(
      [&] {
        mtp_split_attn_in(bf16(in, {14336, 1}), bf16(q, {256, 24, 1}), bf16(k, {256, 4, 1}),
                          bf16(g, {256, 4, 1}), bf16(v, {256, 4, 1}), stream_);
      },
      "mtp_split_attn_in: invalid shape for gate");
  // {7168, 2} holds as many values as {14336, 1}, so the rows must be checked and not just the
  // total. The gate is wrong here too, but attn_in is reported first.
  expect_error(
      [&] {
        mtp_split_attn_in(bf16(in, {7168, 2}), bf16(q, {256, 24, 1}), bf16(k, {256, 4, 1}),
                          bf16(g, {256, 4, 1}), bf16(v, {256, 4, 1}), stream_);
      },
      "mtp_split_attn_in: invalid shape for attn_in");
}

// Shows that the same call passes or fails depending on the process-wide admission mode and on
// nothing in its arguments.
TEST_F(TokenBlockTest, MtpSplitOfOtherGeometriesOnlyUnderStructuralAdmission) {
  // The small test model: head dim 256, 2 query heads, 1 key head, 2 tokens.
  const int rows = 256 * 6, t = 2;
  // 256 * 6 rows are 2 + 1 + 2 + 1 heads. Counting runs on through the second column, which starts
  // at 1536, so columns that were mixed up would also differ.
  auto* in = counting(rows * t, 0);
  auto* q = alloc<std::uint16_t>(512 * t);
  auto* k = alloc<std::uint16_t>(256 * t);
  auto* g = alloc<std::uint16_t>(512 * t);
  auto* v = alloc<std::uint16_t>(256 * t);
  // Kept as a lambda so that the accepted and the rejected run use identical arguments.
  const auto call = [&] {
    mtp_split_attn_in(bf16(in, {rows, t}), bf16(q, {256, 2, t}), bf16(k, {256, 1, t}), bf16(g, {256, 2, t}),
                      bf16(v, {256, 1, t}), stream_);
  };
  call();
  sync();
  for (int col = 0; col < t; ++col) {
    for (int r = 0; r < rows; ++r) {
      const std::uint16_t expected = in[col * rows + r];
      // Cuts the rows at 512, 768 and 1280. Row 800 of column 1, for example, must land in g[512 +
      // 32].
      const std::uint16_t got = r < 512    ? q[col * 512 + r]
                                : r < 768  ? k[col * 256 + r - 512]
                                : r < 1280 ? g[col * 512 + r - 768]
                                           : v[col * 256 + r - 1280];
      ASSERT_EQ(got, expected) << col << " " << r;
    }
  }
  // Switches admission only after the successful run; the destructor puts Structural back at the
  // end of the test, so later tests are not affected.
  testing::ExactAdmission exact;
  expect_error(call, "mtp_split_attn_in: invalid shape for attn_in");
}

// Covers placement, check order, an index out of range and the empty call. Column i of the source
// goes to the target column named by indices[i].
TEST_F(TokenBlockTest, ScatterPlacesColumnsAndChecksInOrder) {
  // A multiple of eight, another even height and an odd one, since the height takes part in
  // choosing the copy width.
  for (const int d : {16, 6, 5}) {
    auto* src = counting(d * 3, 1);
    auto* dst = alloc<std::uint16_t>(d * 5);
    auto* idx = i32s({4, 0, 2});
    scatter(bf16(src, {d, 3}), i32(idx, {3}), bf16(dst, {d, 5}), stream_);
    sync();
    // The inverse of {4, 0, 2}: target column 0 gets source 1, column 2 gets source 2 and column 4
    // gets source 0. The -1 marks columns no index names, which must keep the zeros from alloc.
    const int expected_source[5] = {1, -1, 2, -1, 0};
    for (int col = 0; col < 5; ++col) {
      for (int i = 0; i < d; ++i) {
        const int s = expected_source[col];
        EXPECT_EQ(dst[col * d + i], s < 0 ? 0 : src[s * d + i]) << d << " " << col << " " << i;
      }
    }
  }
  auto* src = counting(16);
  auto* idx = i32s({0, 1});
  Tensor src_t = bf16(src, {8, 2});
  Tensor f32 = src_t;
  f32.dtype = DType::FP32;
  Tensor neg = bf16(src, {8, 2});
  neg.ne[0] = -8;
  Tensor null_dst = bf16(src, {8, 4});
  null_dst.data = 0;
  Tensor strided_dst = bf16(src, {8, 4});
  // Dense columns of 8 values are 16 bytes apart; 32 leaves gaps.
  strided_dst.nb[1] = 32;
  // The first call fails on types although dst is null as well, and the second on an index count
  // of 1 for 2 source columns.
  expect_error([&] { scatter(src_t, f32, null_dst, stream_); },
               "scatter: src/dst must be BF16 and indices must be I32");
  expect_error([&] { scatter(src_t, i32(idx, {1}), null_dst, stream_); },
               "scatter: expected src [D,V], indices [V], dst [D,T]");
  Tensor neg_dst = null_dst;
  // Gives the target the same -8 rows as the source. With different heights the shape check would
  // answer first and the negative dimension would not be reported.
  neg_dst.ne[0] = -8;
  expect_error([&] { scatter(neg, i32(idx, {2}), neg_dst, stream_); }, "scatter: negative dimension");
  expect_error([&] { scatter(src_t, i32(idx, {2}), strided_dst, stream_); },
               "scatter: tensors must be contiguous");
  expect_error([&] { scatter(src_t, i32(idx, {2}), null_dst, stream_); },
               "scatter: tensor data must be non-null");
  // A destination column outside the target aborts the reference.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The index values live in device memory and are seen only when the work runs, so column 4 of a
  // two-column target ends the process instead of throwing. The threadsafe style runs the test
  // again in a fresh child process up to this statement, and the sync inside makes the child wait
  // for the work.
  auto* bad = i32s({0, 4});
  EXPECT_DEATH(
      {
        scatter(src_t, i32(bad, {2}), bf16(src, {8, 2}), stream_);
        (void)cudaStreamSynchronize(stream_);
      },
      "scatter: destination column 4 is outside \\[0, 2\\)");
  // No source columns: nothing enqueued even with null indices and target.
  Tensor no_columns = src_t;
  no_columns.ne[1] = 0;
  Tensor no_indices = i32(idx, {1});
  no_indices.ne[0] = 0;
  no_indices.data = 0;
  drelix::host::set_call_log_enabled(true);
  drelix::host::clear_call_log();
  // With no source columns the call returns before the null checks, so even the null target,
  // rejected above, is accepted.
  scatter(no_columns, no_indices, null_dst, stream_);
  EXPECT_TRUE(drelix::host::call_log().empty());
}

// Lane n of the source goes to the plane slots[n], and only its first min(counts[n], W) columns
// are written.
TEST_F(TokenBlockTest, ScatterBatchWritesCountedColumnsIntoSlotPlanes) {
  const int d = 8, w = 3, b = 2, c = 4;
  auto* src = counting(d * w * b, 1);
  // Destination planes of 4 columns with a column pitch of 16 values.
  auto* dst = alloc<std::uint16_t>(16 * 4 * c);
  Tensor to = bf16(dst, {d, w, c});
  // Columns are 32 bytes apart with 16 bytes of data, and planes are four such columns apart
  // although W is 3.
  to.nb[1] = 32;
  to.nb[2] = 32 * 4;
  auto* slots = i32s({3, 1});
  auto* counts = i32s({2, 5});  // lane 1: more than W columns -> all W
  scatter_bf16_batch(bf16(src, {d, w, b}), i32(slots, {b}), i32(counts, {b}), to, stream_);
  sync();
  for (int lane = 0; lane < b; ++lane) {
    for (int col = 0; col < w; ++col) {
      const bool written = col < (lane == 0 ? 2 : 3);
      for (int i = 0; i < d; ++i) {
        // A plane spans 4 * 16 = 64 values. Lane 0 uses slot 3, so its column 1 starts at 3 * 64 +
        // 16 = 208 and holds source column 1, whose first code is 9.
        const std::uint16_t got = dst[(lane == 0 ? 3 : 1) * 64 + col * 16 + i];
        EXPECT_EQ(got, written ? src[(lane * w + col) * d + i] : 0) << lane << " " << col;
      }
    }
  }
  EXPECT_EQ(dst[0], 0);  // plane 0 untouched
  Tensor odd = bf16(src, {6, w, b});
  expect_error([&] { scatter_bf16_batch(odd, i32(slots, {b}), i32(counts, {b}), to, stream_); },
               "scatter_bf16_batch: invalid [D,W,B] to [D,W,C] geometry");
  Tensor misaligned = to;
  // 18 bytes would hold a column of 16, but is not a multiple of 16, so the columns after the
  // first lose their alignment.
  misaligned.nb[1] = 18;
  expect_error(
      [&] {
        scatter_bf16_batch(bf16(src, {d, w, b}), i32(slots, {b}), i32(counts, {b}), misaligned, stream_);
      },
      "scatter_bf16_batch: tensors must have aligned dense-column storage");
}

// For each lane the operation copies the first n = end - start columns of a source slot,
// zero-fills the rest of the block and writes one position per column. The three lanes cover a
// partly filled, an empty and an overfull block.
TEST_F(TokenBlockTest, RaggedPrefixCopiesZeroFillsAndPositions) {
  const int d = 8, w = 3, slots_n = 3, b = 3;
  auto* source = counting(d * w * slots_n, 1);
  auto* block = alloc<std::uint16_t>(d * w * b);
  // Filled with ones beforehand, because alloc already zeroes and a missing zero fill would
  // otherwise pass.
  std::fill(block, block + d * w * b, 0xffff);
  auto* positions = alloc<std::int32_t>(w * b);
  auto* lengths = alloc<std::int32_t>(b);
  auto* slots = i32s({2, 0, 1});
  auto* starts = i32s({10, 7, 4});
  auto* ends = i32s({12, 7, 9});  // n = 2, 0 and 5 (> W)
  prepare_ragged_prefix(bf16(source, {d, w, slots_n}), i32(slots, {b}), i32(starts, {b}), i32(ends, {b}),
                        bf16(block, {d, w, b}), i32(positions, {w, b}), i32(lengths, {b}), stream_);
  sync();
  const int n[3] = {2, 0, 5};
  const int slot[3] = {2, 0, 1};
  // Positions count up from start and then stay at the last valid one: 10, 11, 11 for n = 2. An
  // empty lane repeats its start, and n = 5 simply fills the width with 4, 5, 6.
  const std::vector<std::vector<int>> expected_positions = {{10, 11, 11}, {7, 7, 7}, {4, 5, 6}};
  for (int lane = 0; lane < b; ++lane) {
    // The reported length is the full n, so lane 2 gives 5 even though only 3 columns fit.
    EXPECT_EQ(lengths[lane], n[lane]);
    for (int col = 0; col < w; ++col) {
      EXPECT_EQ(positions[lane * w + col], expected_positions[lane][col]) << lane << " " << col;
      for (int i = 0; i < d; ++i) {
        // Lane 0 reads slot 2, so its column 1 is source column 2 * 3 + 1 = 7. Columns at or
        // beyond n must be zero.
        const std::uint16_t expected = col < n[lane] ? source[(slot[lane] * w + col) * d + i] : 0;
        ASSERT_EQ(block[(lane * w + col) * d + i], expected) << lane << " " << col;
      }
    }
  }
  Tensor bad_positions = i32(positions, {w, b});
  bad_positions.dtype = DType::FP32;
  expect_error(
      [&] {
        prepare_ragged_prefix(bf16(source, {d, w, slots_n}), i32(slots, {b}), i32(starts, {b}),
                              i32(ends, {b}), bf16(block, {d, w, b}), bad_positions, i32(lengths, {b}),
                              stream_);
      },
      "prepare_ragged_prefix: invalid tensor geometry");
  // Moving the pointer by one value shifts the address by two bytes and breaks the alignment while
  // shape and strides stay valid.
  Tensor misaligned = bf16(source + 1, {d, w, slots_n});
  expect_error(
      [&] {
        prepare_ragged_prefix(misaligned, i32(slots, {b}), i32(starts, {b}), i32(ends, {b}),
                              bf16(block, {d, w, b}), i32(positions, {w, b}), i32(lengths, {b}), stream_);
      },
      "prepare_ragged_prefix: tensors must have aligned dense-column storage");
}

// Each block starts with its anchor and continues with the mask id. The number of valid columns
// affects only the positions, not the ids.
TEST_F(TokenBlockTest, MaskedBlockPlacesAnchorMasksAndClampedPositions) {
  const int w = 4, b = 2;
  auto* anchors = i32s({77, 88});
  auto* lengths = i32s({100, 50});
  auto* valid = i32s({1, 4});
  auto* ids = alloc<std::int32_t>(w * b);
  auto* positions = alloc<std::int32_t>(w * b);
  prepare_masked_block(i32(anchors, {b}), i32(lengths, {b}), i32(valid, {b}), 9, i32(ids, {w, b}),
                       i32(positions, {w, b}), stream_);
  sync();
  EXPECT_EQ(std::vector<std::int32_t>(ids, ids + 8), (std::vector<std::int32_t>{77, 9, 9, 9, 88, 9, 9, 9}));
  // Position = length + min(column, valid - 1). With valid = 1 all four columns stay at 100; with
  // valid = 4 they run from 50 to 53.
  EXPECT_EQ(std::vector<std::int32_t>(positions, positions + 8),
            (std::vector<std::int32_t>{100, 100, 100, 100, 50, 51, 52, 53}));
  // A width of 17 is reported before the negative mask id, which is bad in the next two calls as
  // well; only the third has limits that let the mask check answer.
  expect_error(
      [&] {
        prepare_masked_block(i32(anchors, {b}), i32(lengths, {b}), i32(valid, {b}), -1, i32(ids, {17, 1}),
                             i32(positions, {w, b}), stream_);
      },
      "prepare_masked_block: W must be 1..16");
  expect_error(
      [&] {
        prepare_masked_block(i32(anchors, {b}), i32(lengths, {b}), i32(valid, {b}), -1, i32(ids, {1, 9}),
                             i32(positions, {w, b}), stream_);
      },
      "prepare_masked_block: B must be 1..8");
  expect_error(
      [&] {
        prepare_masked_block(i32(anchors, {b}), i32(lengths, {b}), i32(valid, {b}), -1, i32(ids, {w, b}),
                             i32(positions, {w, b}), stream_);
      },
      "prepare_masked_block: mask_id must be nonnegative");
  expect_error(
      [&] {
        prepare_masked_block(i32(anchors, {b}), i32(lengths, {3}), i32(valid, {b}), 9, i32(ids, {w, b}),
                             i32(positions, {w, b}), stream_);
      },
      "prepare_masked_block: lengths must be a contiguous I32 vector");
  expect_error(
      [&] {
        prepare_masked_block(i32(anchors, {b}), i32(lengths, {b}), i32(valid, {b}), 9, i32(ids, {w, b}),
                             i32(positions, {w, 1}), stream_);
      },
      "prepare_masked_block: positions must be a contiguous I32 matrix");
  // valid points at elements 2 and 3 of ids, so writing the ids would destroy an input.
  expect_error(
      [&] {
        prepare_masked_block(i32(anchors, {b}), i32(lengths, {b}), i32(ids + 2, {b}), 9, i32(ids, {w, b}),
                             i32(positions, {w, b}), stream_);
      },
      "prepare_masked_block: inputs and outputs must not overlap");
  // Two outputs may not overlap either: positions would begin on the last of the eight ids. A
  // single shared element is enough for rejection.
  expect_error(
      [&] {
        prepare_masked_block(i32(anchors, {b}), i32(lengths, {b}), i32(valid, {b}), 9, i32(ids, {w, b}),
                             i32(ids + 7, {w, b}), stream_);
      },
      "prepare_masked_block: inputs and outputs must not overlap");
}

// Operands of one mtp_prepare_next_round call, with row-pitched AR outputs.
struct MtpRoundFixture {
  int t, b, steps, pitch;
  std::int32_t *verify, *anchors, *accepted, *frontiers, *budgets, *licensed, *deltas, *align, *extents,
      *ar_pos, *ar_rope, *ar_valid;
};

// Runs three lanes with different outcomes in one call: some tokens accepted, none accepted, and
// more accepted than there are. The rest of the test spoils single operands to fix the order and
// wording of the checks.
TEST_F(TokenBlockTest, MtpNextRoundDerivesAlignmentExtentsAndArRows) {
  // Pitch 5 is wider than the 3 lanes, so an implementation that assumes dense rows would put step
  // 1 in the wrong place.
  MtpRoundFixture f{4,       3,       2,       5,       nullptr, nullptr, nullptr, nullptr,
                    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  f.verify = i32s({10, 11, 12, 13, 20, 21, 22, 23, 30, 31, 32, 33});
  f.anchors = i32s({-1, -2, -3});
  // Accepted counts are clamped to 0 through T - 1, which turns -1 into 0 and 9 into 3.
  f.accepted = i32s({2, -1, 9});  // n = 2, 0, 3
  f.frontiers = i32s({100, 50, 7});
  f.budgets = i32s({10, 5, 100});
  f.licensed = i32s({0, 5, 0});
  f.deltas = i32s({1000, 0, -7});
  f.align = alloc<std::int32_t>(12);
  f.extents = alloc<std::int32_t>(3);
  // Two steps of pitch 5 make 10 elements, including the two unused ones after each step.
  f.ar_pos = alloc<std::int32_t>(10);
  f.ar_rope = alloc<std::int32_t>(10);
  f.ar_valid = alloc<std::int32_t>(10);
  auto pitched = [&](std::int32_t* p) {
    Tensor x = i32(p, {f.b, f.steps});
    // 4 bytes * 5 = 20 between steps, where three dense lanes would take 12.
    x.nb[1] = 4 * f.pitch;
    return x;
  };
  auto call = [&](std::int32_t max_context) {
    mtp_prepare_next_round(i32(f.verify, {f.t, f.b}), i32(f.anchors, {f.b}), i32(f.accepted, {f.b}),
                           i32(f.frontiers, {f.b}), i32(f.budgets, {f.b}), i32(f.licensed, {f.b}),
                           i32(f.deltas, {f.b}), i32(f.align, {f.t, f.b}), i32(f.extents, {f.b}),
                           pitched(f.ar_pos), pitched(f.ar_rope), pitched(f.ar_valid), max_context, stream_);
  };
  call(103);
  sync();
  // Per lane, row i takes verify[i + 1] while i < n and the lane's anchor after that. Lane 0 with
  // n = 2 gives 11, 12, -1, -1. The negative anchors cannot be mistaken for verify tokens.
  EXPECT_EQ(std::vector<std::int32_t>(f.align, f.align + 12),
            (std::vector<std::int32_t>{11, 12, -1, -1, -2, -2, -2, -2, 31, 32, 33, -3}));
  // Lane 0: min(9, 103 - 100 - 1 = 2) = 2; lane 1: budget exhausted -> 0;
  // lane 2: min(99, 95) clamped to T - 1 = 3.
  EXPECT_EQ(std::vector<std::int32_t>(f.extents, f.extents + 3), (std::vector<std::int32_t>{2, 0, 3}));
  for (int k = 0; k < f.steps; ++k) {
    const int frontier[3] = {100, 50, 7};
    const int delta[3] = {1000, 0, -7};
    const int ext[3] = {2, 0, 3};
    for (int lane = 0; lane < f.b; ++lane) {
      // Step k of a lane lies k * pitch further on. Positions go up by one per step from the
      // frontier, and the rope positions add the lane's delta: lane 0 has 100 and 101, and 1100
      // and 1101.
      EXPECT_EQ(f.ar_pos[lane + k * f.pitch], frontier[lane] + k);
      EXPECT_EQ(f.ar_rope[lane + k * f.pitch], frontier[lane] + delta[lane] + k);
      // A step is valid while k + 1 is below the extent. Extent 2 gives 1, 0; extent 3 gives 1, 1;
      // extent 0 gives none.
      EXPECT_EQ(f.ar_valid[lane + k * f.pitch], k + 1 < ext[lane] ? 1 : 0) << lane << " " << k;
    }
  }
  expect_error([&] { call(0); }, "mtp_prepare_next_round: max_context must be positive");
  Tensor short_pitch = pitched(f.ar_rope);
  // 8 bytes cannot hold three I32 lanes, so this matrix is invalid by itself.
  short_pitch.nb[1] = 8;
  expect_error(
      [&] {
        mtp_prepare_next_round(i32(f.verify, {f.t, f.b}), i32(f.anchors, {f.b}), i32(f.accepted, {f.b}),
                               i32(f.frontiers, {f.b}), i32(f.budgets, {f.b}), i32(f.licensed, {f.b}),
                               i32(f.deltas, {f.b}), i32(f.align, {f.t, f.b}), i32(f.extents, {f.b}),
                               pitched(f.ar_pos), short_pitch, pitched(f.ar_valid), 10, stream_);
      },
      "mtp_prepare_next_round: invalid row-pitched matrix for ar_rope_positions");
  Tensor other_pitch = pitched(f.ar_valid);
  // 16 bytes would be a valid pitch for three lanes, but the other two outputs use 20, and all
  // three have to agree.
  other_pitch.nb[1] = 16;
  expect_error(
      [&] {
        mtp_prepare_next_round(i32(f.verify, {f.t, f.b}), i32(f.anchors, {f.b}), i32(f.accepted, {f.b}),
                               i32(f.frontiers, {f.b}), i32(f.budgets, {f.b}), i32(f.licensed, {f.b}),
                               i32(f.deltas, {f.b}), i32(f.align, {f.t, f.b}), i32(f.extents, {f.b}),
                               pitched(f.ar_pos), pitched(f.ar_rope), other_pitch, 10, stream_);
      },
      "mtp_prepare_next_round: AR outputs must share one step stride");
  expect_error(
      [&] {
        mtp_prepare_next_round(i32(f.verify, {f.t, f.b}), i32(f.anchors, {f.b}), i32(f.accepted, {2}),
                               i32(f.frontiers, {f.b}), i32(f.budgets, {f.b}), i32(f.licensed, {f.b}),
                               i32(f.deltas, {f.b}), i32(f.align, {f.t, f.b}), i32(f.extents, {f.b}),
                               pitched(f.ar_pos), pitched(f.ar_rope), pitched(f.ar_valid), 10, stream_);
      },
      "mtp_prepare_next_round: invalid matrix shape for accepted");
  // T = 7 is reported ahead of the short accepted vector and the zero max_context, which are wrong
  // here as well.
  expect_error(
      [&] {
        mtp_prepare_next_round(i32(f.verify, {7, 1}), i32(f.anchors, {f.b}), i32(f.accepted, {2}),
                               i32(f.frontiers, {f.b}), i32(f.budgets, {f.b}), i32(f.licensed, {f.b}),
                               i32(f.deltas, {f.b}), i32(f.align, {f.t, f.b}), i32(f.extents, {f.b}),
                               pitched(f.ar_pos), pitched(f.ar_rope), pitched(f.ar_valid), 0, stream_);
      },
      "mtp_prepare_next_round: T must be in [2,6]");
}

// The smallest T with a single lane and nothing accepted: both alignment rows fall back to the
// anchor.
TEST_F(TokenBlockTest, MtpNextRoundWithTwoTokensRejectsAll) {
  auto* verify = i32s({5, 6});
  auto* anchor = i32s({42});
  auto* accepted = i32s({-1});
  auto* frontier = i32s({9});
  auto* budget = i32s({3});
  auto* licensed = i32s({2});
  auto* delta = i32s({0});
  auto* align = alloc<std::int32_t>(2);
  auto* ext = alloc<std::int32_t>(1);
  auto* ar = alloc<std::int32_t>(3);
  // The three AR outputs are neighbouring single elements of one buffer, which is allowed because
  // they do not overlap.
  mtp_prepare_next_round(i32(verify, {2, 1}), i32(anchor, {1}), i32(accepted, {1}), i32(frontier, {1}),
                         i32(budget, {1}), i32(licensed, {1}), i32(delta, {1}), i32(align, {2, 1}),
                         i32(ext, {1}), i32(ar, {1, 1}), i32(ar + 1, {1, 1}), i32(ar + 2, {1, 1}), 1000,
                         stream_);
  sync();
  EXPECT_EQ(align[0], 42);
  EXPECT_EQ(align[1], 42);
  // The budget leaves 3 - 2 - 1 = 0, so the extent is 0 although the context limit of 1000 is far
  // away. The only AR step is then invalid, but it still gets its position, 9.
  EXPECT_EQ(ext[0], 0);
  EXPECT_EQ(ar[0], 9);
  EXPECT_EQ(ar[2], 0);
}

// Runs the I32 helpers at the limits of their range. Filling rejects a range that does not fit,
// whereas offset and increment wrap around.
TEST_F(TokenBlockTest, PositionsAndScalars) {
  auto* p = alloc<std::int32_t>(5);
  fill_i32_positions(i32(p, {5}), 40, stream_);
  sync();
  EXPECT_EQ(std::vector<std::int32_t>(p, p + 5), (std::vector<std::int32_t>{40, 41, 42, 43, 44}));
  // The largest start accepted for one element: start + count is 2147483647. With two elements the
  // sum is one more than I32 can hold, and the call is rejected although the last value itself
  // would fit.
  fill_i32_positions(i32(p, {1}), 2147483646, stream_);
  expect_error([&] { fill_i32_positions(i32(p, {2}), 2147483646, stream_); },
               "fill_i32_positions: range is outside non-negative I32");
  expect_error([&] { fill_i32_positions(i32(p, {2}), -1, stream_); },
               "fill_i32_positions: range is outside non-negative I32");
  Tensor empty = i32(p, {1});
  empty.ne[0] = 0;
  expect_error([&] { fill_i32_positions(empty, 0, stream_); },
               "fill_i32_positions positions must be a non-empty contiguous I32 vector");

  auto* delta = i32s({-3});
  auto* src = i32s({10, 20, 2147483647});
  // Source and destination may be the same buffer. Later lines depend on the result, 2147483644 in
  // src[2].
  offset_i32_positions(i32(src, {3}), i32(delta, {1}), i32(src, {3}), stream_);  // in place
  sync();
  EXPECT_EQ(std::vector<std::int32_t>(src, src + 3), (std::vector<std::int32_t>{7, 17, 2147483644}));
  auto* big = i32s({1});
  offset_i32_positions(i32(src + 2, {1}), i32(i32s({5}), {1}), i32(big, {1}), stream_);
  sync();
  // 2147483644 + 5 = 2147483649, which is -2147483647 after subtracting 2^32.
  EXPECT_EQ(big[0], -2147483647);  // wraps around
  // The empty destination stays in place through the next calls, so source, then delta as a
  // vector, then delta as a scalar are shown to be checked before it.
  expect_error([&] { offset_i32_positions(empty, i32(delta, {2}), empty, stream_); },
               "offset_i32_positions source must be a non-empty contiguous I32 vector");
  expect_error([&] { offset_i32_positions(i32(src, {3}), empty, empty, stream_); },
               "offset_i32_positions delta must be a non-empty contiguous I32 vector");
  expect_error([&] { offset_i32_positions(i32(src, {3}), i32(src, {2}), empty, stream_); },
               "offset_i32_positions delta must be an I32 scalar");
  expect_error([&] { offset_i32_positions(i32(src, {3}), i32(delta, {1}), empty, stream_); },
               "offset_i32_positions destination must be a non-empty contiguous I32 vector");
  expect_error([&] { offset_i32_positions(i32(src, {3}), i32(delta, {1}), i32(p, {2}), stream_); },
               "offset_i32_positions: source and destination shapes differ");
  // delta is read for the whole vector, so it must not be overwritten by the output, unlike the
  // source, which may be updated in place.
  expect_error([&] { offset_i32_positions(i32(src, {1}), i32(delta, {1}), i32(delta, {1}), stream_); },
               "offset_i32_positions: delta must not alias destination");

  auto* counter = i32s({2147483647});
  increment_i32_scalar(i32(counter, {1}), stream_);
  sync();
  // The smallest I32, written as a difference because the literal 2147483648 does not fit an int.
  EXPECT_EQ(counter[0], -2147483647 - 1);
  set_i32_scalar(i32(counter, {1}), 12, stream_);
  sync();
  EXPECT_EQ(counter[0], 12);
  expect_error([&] { increment_i32_scalar(i32(counter, {2}), stream_); },
               "increment_i32_scalar scalar must be a non-null contiguous scalar");
  Tensor null_scalar = i32(counter, {1});
  null_scalar.data = 0;
  expect_error([&] { set_i32_scalar(null_scalar, 1, stream_); },
               "set_i32_scalar destination must be a non-null contiguous scalar");
}

// Captures two operations in one graph, one of which changes its own input, so a run too many or
// too few would show in the counter.
TEST_F(TokenBlockTest, CapturedCounterAdvancesOnEveryReplay) {
  auto* counter = i32s({0});
  auto* positions = alloc<std::int32_t>(4);
  auto* delta = i32s({0});
  auto* base = i32s({0, 1, 2, 3});
  const auto result = expect_same_in_all_modes(
      [&] {
        // The counter has to be set back each time; otherwise the three modes would end at 6, 7
        // and 8 and could not be compared. base is left out because neither operation writes it.
        counter[0] = 5;
        delta[0] = 100;
        std::fill(positions, positions + 4, 0);
      },
      [&] {
        increment_i32_scalar(i32(counter, {1}), stream_);
        offset_i32_positions(i32(base, {4}), i32(delta, {1}), i32(positions, {4}), stream_);
      },
      [&] {
        // Ten 16-bit units hold 4 bytes of counter and 16 bytes of positions; data() + 2 is the
        // offset of 4 bytes after the counter.
        std::vector<std::uint16_t> bytes(10);
        std::memcpy(bytes.data(), counter, 4);
        std::memcpy(bytes.data() + 2, positions, 16);
        return bytes;
      });
  // Still shows the state after the graph launch: 5 + 1 = 6 means the work ran once after the last
  // reset, and 3 + 100 = 103 is the last offset position.
  EXPECT_EQ(counter[0], 6);
  EXPECT_EQ(positions[3], 103);
  (void)result;
}

}  // namespace
}  // namespace ops
