// ops::embedding on the host backend: routes by table form, width and token
// count, the Q6 code unpacking, decoded columns against the formats'
// definitions (independent encoder of the linear tests), the entry checks in
// their order, and equal eager / deferred / captured execution.
#include "ops/launcher/embed_gather/embedding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "op_test_support.h"
#include "ops/launcher/embed_gather/embed_gather_plan.h"
#include "ops/linear/weight_fixture.h"

namespace ops {
namespace {

using drelix::DType;
using drelix::QType;
using drelix::Tensor;
using drelix::Weight;
using kernel::EmbedTable;
using kernel::EmbedTableKind;

// Builds a table description from made-up addresses; only the numbers matter for planning, so no
// memory stands behind them. The fourth field is k rounded up to a multiple of 128: 192 becomes
// 256 and 2000 becomes 2048. A caller can replace qdata to offer a plane address that is not
// 4-byte aligned.
EmbedTable table_of(EmbedTableKind kind, std::int64_t k, std::uint64_t qdata = 0x1000) {
  return EmbedTable{kind, 100, k, (k + 127) / 128 * 128, qdata, 0x2000, 0x3000};
}

// Several cases sit in pairs on the two sides of a switch: Q8 at width 2048 changes kernel between
// 6 and 7 tokens, FP8 at width 5120 between 176 and 177. A threshold moved in the planner needs
// both cases of its pair moved with it.
TEST(EmbeddingPlan, RoutesByFormWidthAndTokens) {
  struct Case {
    EmbedTable table;
    std::int64_t tokens;
    // The output address takes part in the choice. The case with 0x8002, which is 2-byte but not
    // 4-byte aligned, expects the packed kernel whose last template argument is false.
    std::uint64_t out;
    const char* kernel;
    std::uint32_t grid, block;
  };
  // The grids can be checked by hand. The generic Q8 kernel spreads all values over blocks of 128:
  // 7 tokens of 2000 values are 14000, which need 110 blocks. The packed 5120 kernels take 10 or 5
  // blocks per token, so 128 tokens give 1280 and 129 give 645. With qdata at 0x1002 a width of
  // 5120 falls back to the generic kernel, at 2 * 5120 / 128 = 80 blocks.
  const std::vector<Case> cases = {
      {table_of(EmbedTableKind::Bf16, 100), 3, 0x8000, "embed_gather_dense_kernel", 3, 128},
      {table_of(EmbedTableKind::Q6, 256), 3, 0x8000, "embed_gather_q6_grouped_kernel", 6, 128},
      {table_of(EmbedTableKind::Q6, 192), 3, 0x8000, "embed_gather_q6_kernel", 5, 128},
      {table_of(EmbedTableKind::Q8, 2048), 6, 0x8000, "embed_gather_q8_grouped_2048_kernel", 384, 32},
      {table_of(EmbedTableKind::Q8, 2048), 7, 0x8000, "embed_gather_q8_row_2048_kernel", 7, 256},
      {table_of(EmbedTableKind::Q8, 2000), 7, 0x8000, "embed_gather_q8_kernel", 110, 128},
      {table_of(EmbedTableKind::Q8, 5120), 128, 0x8000, "embed_gather_q8_packed_5120_kernel<10, 128, true>",
       1280, 128},
      {table_of(EmbedTableKind::Q8, 5120), 129, 0x8002, "embed_gather_q8_packed_5120_kernel<5, 128, false>",
       645, 128},
      {table_of(EmbedTableKind::Q8, 5120, 0x1002), 2, 0x8000, "embed_gather_q8_kernel", 80, 128},
      {table_of(EmbedTableKind::Fp8, 5120), 176, 0x8000, "embed_gather_fp8_kernel<10, 128>", 1760, 128},
      {table_of(EmbedTableKind::Fp8, 5120), 177, 0x8000, "embed_gather_fp8_kernel<5, 128>", 885, 128},
  };
  for (const auto& c : cases) {
    const auto plan = detail::plan_embedding(c.table, c.tokens, c.out);
    // Several rows differ only in numbers, so the expected kernel name is attached to each failure
    // to tell which case broke.
    SCOPED_TRACE(c.kernel);
    EXPECT_STREQ(plan.launch.kernel, c.kernel);
    EXPECT_EQ(plan.launch.grid, (LaunchDim{c.grid, 1, 1}));
    EXPECT_EQ(plan.launch.block, (LaunchDim{c.block, 1, 1}));
  }
}

// A code is the pair of high bits above the nibble, read as a signed number from -32 to 31. In the
// first check the nibble is 0 and the pair is 10, so the bits are 100000, or 32, and 32 - 64 =
// -32.
TEST(EmbeddingDecode, SixBitCodesAreTwosComplement) {
  // Low byte holds nibbles of j = 0 (bits 0-3) and j = 1 (bits 4-7); the
  // high byte holds pairs of j = 0..3 at bits 2 (j mod 4).
  EXPECT_EQ(kernel::unpack_q6_code(0x00, 0b10, 0), -32);
  // For j = 1 the nibble is the upper half of 0xf0, 15, and the pair is bits 2-3 of 0b0100, 01.
  // Together they are 011111, the largest code.
  EXPECT_EQ(kernel::unpack_q6_code(0xf0, 0b0100, 1), 31);
  // All six bits are set, 63, which wraps to 63 - 64 = -1.
  EXPECT_EQ(kernel::unpack_q6_code(0x0f, 0b11, 0), -1);
  // j = 2 is even, so it uses the lower nibble, 5, while its pair sits at bits 4-5 and is 11. That
  // gives 0x35 = 53, and 53 - 64 = -11. A decoder that took the pair from j mod 2 would read 00
  // here and return 5.
  EXPECT_EQ(kernel::unpack_q6_code(0x05, 0b00110000, 2), 0x35 - 64);
}

class EmbeddingTest : public testing::OpTest {
 protected:
  // Copies the ids into memory from the fixture's alloc, since the op takes them as a tensor
  // address. The tests use the pointer without freeing it.
  std::int32_t* ids(const std::vector<std::int32_t>& values) {
    auto* p = alloc<std::int32_t>(values.size());
    std::copy(values.begin(), values.end(), p);
    return p;
  }
};

TEST_F(EmbeddingTest, ColumnsEqualTheDecodedRowsOfEveryForm) {
  std::mt19937 rng(7);
  // The ids repeat rows 4 and 0, are out of order and include the first and last of the 5 rows, so
  // a column that depended on its neighbour or on its own position would show up.
  const std::vector<std::int32_t> id_values = {4, 0, 4, 2, 1, 3, 0};
  const int t = static_cast<int>(id_values.size());
  for (const QType q : {QType::BF16, QType::Q6_G64_FP16, QType::Q8_G32_FP16}) {
    // 256 fills whole groups and whole 128-value steps. 200 does neither: its rows are padded and
    // end in a group of 8 values, for groups of 64 and of 32 alike.
    for (const int d : {200, 256}) {
      const auto hw = linear_test::random_weight(q, 5, d, rng);
      auto* id_ptr = ids(id_values);
      auto* out = alloc<std::uint16_t>(static_cast<std::size_t>(d) * t);
      embedding(tensor(id_ptr, DType::I32, {t}), hw->weight, bf16(out, {d, t}), stream_);
      // The op only puts work on the stream, so out may be read after this point and not before.
      sync();
      for (int col = 0; col < t; ++col) {
        const std::int64_t r = id_values[col];
        for (int c = 0; c < d; ++c) {
          // Codes are numbered over the logical width d, without the padding of the stored rows.
          const std::size_t i = static_cast<std::size_t>(r * d + c);
          double expected = linear_test::code_value(*hw, i);
          // A group of 0 marks a form without scales, whose code value is already the result.
          if (hw->group != 0) {
            // Rounding up counts the short last group: 200 values in groups of 64 make 4 groups
            // per row. Value 70 of row 4 then uses scale 4 * 4 + 70 / 64 = 17.
            const std::int64_t groups = (d + hw->group - 1) / hw->group;
            expected *= hw->scales[static_cast<std::size_t>(r * groups + c / hw->group)];
          }
          // The comparison is on the bits, with no tolerance: the product is formed in double and
          // then rounded to float and to BF16. Column col starts at col * d because d is the first
          // dimension of out.
          ASSERT_EQ(out[col * d + c], drelix::float_to_bf16(static_cast<float>(expected)))
              << static_cast<int>(q) << " d " << d << " column " << col << " value " << c;
        }
      }
    }
  }
}

TEST_F(EmbeddingTest, Fp8RowsScaleEachCodeByTheRowScale) {
  // Kernels serve only the model's 248320 x 5120 table; the decoding is the
  // same for any row count, so a 3-row table runs under structural admission.
  std::mt19937 rng(3);
  const auto hw = linear_test::random_weight(QType::FP8, 3, 5120, rng);
  auto* id_ptr = ids({2, 0});
  auto* out = alloc<std::uint16_t>(5120 * 2);
  // The same ids and output buffer serve both token counts; the second run overwrites the column
  // written by the first.
  for (const int tokens : {1, 2}) {
    embedding(tensor(id_ptr, DType::I32, {tokens}), hw->weight, bf16(out, {5120, tokens}), stream_);
    sync();
    for (int col = 0; col < tokens; ++col) {
      const std::int64_t r = id_ptr[col];
      for (int c = 0; c < 5120; ++c) {
        // FP8 has a single scale per row, so the scale index is the row alone and does not depend
        // on c.
        const double expected = linear_test::code_value(*hw, static_cast<std::size_t>(r * 5120 + c)) *
                                hw->scales[static_cast<std::size_t>(r)];
        ASSERT_EQ(out[col * 5120 + c], drelix::float_to_bf16(static_cast<float>(expected))) << c;
      }
    }
  }
  // Declared only after the decoding runs, because from here on the 3-row table that was just
  // accepted has to be refused.
  testing::ExactAdmission exact;
  expect_error(
      [&] {
        embedding(tensor(id_ptr, DType::I32, {2}), hw->weight, bf16(out, {5120, 2}), stream_);
      },
      "embedding: unsupported FP8 table shape");
}

// Most cases break one property, and several early ones break two. Only the message of the earlier
// check is accepted, so reordering the checks in the op fails here even if each of them still
// works.
TEST_F(EmbeddingTest, EntryChecksRunInOrder) {
  std::mt19937 rng(5);
  const auto q6 = linear_test::random_weight(QType::Q6_G64_FP16, 4, 128, rng);
  const auto q8 = linear_test::random_weight(QType::Q8_G32_FP16, 4, 128, rng);
  const auto dense = linear_test::random_weight(QType::BF16, 4, 128, rng);
  auto* id_ptr = ids({0, 1});
  auto* out_ptr = alloc<std::uint16_t>(256);
  const Tensor id = tensor(id_ptr, DType::I32, {2});
  const Tensor out = bf16(out_ptr, {128, 2});
  Tensor id_f32 = id;
  id_f32.dtype = DType::FP32;
  Tensor out_f32 = out;
  out_f32.dtype = DType::FP32;
  Tensor id_neg = id;
  id_neg.ne[0] = -1;
  Tensor out_neg = out;
  out_neg.ne[1] = -2;
  Tensor out_huge = out;
  // Four extents of 2^20 multiply to 2^80, far past int64, while each one alone is a valid
  // dimension.
  out_huge.ne[0] = out_huge.ne[1] = out_huge.ne[2] = out_huge.ne[3] = 1 << 20;
  const Tensor id_2d = tensor(id_ptr, DType::I32, {1, 2});
  const Tensor out_3d = bf16(out_ptr, {128, 1, 2});
  // Wrong in both dimensions for these ids and tables, T = 3 against 2 and d = 64 against 128. The
  // T message is expected because that check precedes the table checks.
  const Tensor out_t3 = bf16(out_ptr, {64, 3});
  Tensor id_null = id;
  id_null.data = 0;
  Tensor id_strided = id;
  // A stride of 8 bytes for 4-byte ids leaves gaps, so the tensor is no longer contiguous although
  // its shape is right.
  id_strided.nb[0] = 8;

  // Applies one change to a copy, so the three base weights stay intact for the cases that follow.
  auto with = [](const Weight& w, auto change) {
    Weight copy = w;
    change(copy);
    return copy;
  };
  const Weight q6w = q6->weight;
  const Weight q8w = q8->weight;
  const Weight dw = dense->weight;
  struct Case {
    Tensor ids;
    Weight table;
    Tensor out;
    std::string message;
  };
  // The sizes lie at the limits. A Q6 table of 4 rows by 128 has 256 bytes of nibbles, 128 of high
  // pairs and 16 of scales; 528 payload bytes are accepted at the end of the test and 527 are not.
  // A high plane of 127 is one byte short. The dense table needs 4 * 128 * 2 = 1024 bytes, so 1023
  // fails. A width of 2147483600 fits int32, but rounded up to a multiple of 128 it is 2^31 and
  // does not.
  const std::vector<Case> cases = {
      {id_f32, dw, out_f32, "embedding: ids must be I32"},
      {id, dw, out_f32, "embedding: out must be BF16"},
      {id_neg, dw, out_neg, "embedding: ids dimensions must be nonnegative"},
      {id, dw, out_neg, "embedding: out dimensions must be nonnegative"},
      {id, dw, out_huge, "embedding: tensor size overflows int64"},
      {id_2d, dw, out_3d, "embedding: ids must have shape [T]"},
      {id, dw, out_3d, "embedding: out must have shape [d,T]"},
      {id, dw, out_t3, "embedding: out T dimension must match ids"},
      {id, with(dw, [](Weight& w) { w.qtype = QType::Q4_G64_FP16; }), out,
       "embedding: unsupported table qtype"},
      {id, with(q6w, [](Weight& w) { w.layout = drelix::WeightLayout::Direct; }), out,
       "embedding: Q6_G64_FP16 table must be RowSplit"},
      {id, with(q6w, [](Weight& w) { w.rank = 3; }), out, "embedding: table must be 2-D [vocab,d]"},
      {id, with(q6w, [](Weight& w) { w.shape[0] = 0; }), out, "embedding: table shape must be positive"},
      {id, with(q6w, [](Weight& w) { w.shape[1] = 2147483600; }), out,
       "embedding: padded shape overflows int32"},
      {id, with(q6w, [](Weight& w) { w.group = 32; }), out, "embedding: Q6_G64_FP16 table group must be 64"},
      {id, with(q6w, [](Weight& w) { w.scale_dtype = DType::BF16; }), out,
       "embedding: Q6_G64_FP16 table scale dtype must be FP16"},
      {id, with(q6w, [](Weight& w) { w.padded_shape[1] = 256; }), out,
       "embedding: Q6_G64_FP16 padded shape is invalid"},
      {id, q6w, bf16(out_ptr, {64, 2}), "embedding: Q6_G64_FP16 table d must match out.ne[0]"},
      {id, with(q6w, [](Weight& w) { w.payload_bytes = 527; }), out,
       "embedding: Q6_G64_FP16 payload is too small"},
      {id, with(q6w, [](Weight& w) { w.high = 0; }), out, "embedding: Q6_G64_FP16 planes must be non-null"},
      {id, with(q6w, [](Weight& w) { w.high_bytes = 127; }), out,
       "embedding: Q6_G64_FP16 high plane is too small"},
      {id,
       with(q6w,
            [](Weight& w) {
              // The size must be computed in 64 bits. 2^30 rows of 64 nibble bytes are 2^36, a
              // multiple of 2^32, and the high plane and scales are multiples as well. In 32-bit
              // arithmetic the need would wrap to 0 and a payload of 1 byte would pass.
              w.shape[0] = 1 << 30;
              // Kept in step with shape, otherwise the padded shape check would answer first.
              w.padded_shape[0] = 1 << 30;
              w.payload_bytes = 1;
            }),
       out, "embedding: Q6_G64_FP16 payload is too small"},
      {id, with(q8w, [](Weight& w) { w.group_size = 64; }), out,
       "embedding: Q8_G32_FP16 table group must be 32"},
      {id, with(q8w, [](Weight& w) { w.payload_bytes = 512; }), out,
       "embedding: Q8_G32_FP16 payload is too small"},
      {id, with(q8w, [](Weight& w) { w.scales = 0; }), out, "embedding: Q8_G32_FP16 planes must be non-null"},
      {id, with(q8w, [](Weight& w) { w.high_bytes = 4; }), out,
       "embedding: Q8_G32_FP16 high plane must be empty"},
      {id, with(dw, [](Weight& w) { w.layout = drelix::WeightLayout::RowSplit; }), out,
       "embedding: BF16 table must be Contiguous"},
      {id, dw, bf16(out_ptr, {100, 2}), "embedding: dense table d must match out.ne[0]"},
      {id, with(dw, [](Weight& w) { w.high = 64; }), out, "embedding: dense table high plane must be null"},
      {id, with(dw, [](Weight& w) { w.payload_bytes = 1023; }), out, "embedding: dense payload is too small"},
      {id_strided, dw, out, "embedding: ids/out must be contiguous"},
      {id_null, dw, out, "embedding: ids/out data must be non-null"},
      {id, with(dw, [](Weight& w) { w.qdata = 0; }), out, "embedding: dense table data must be non-null"},
  };
  for (const auto& c : cases) {
    expect_error([&] { embedding(c.ids, c.table, c.out, stream_); }, c.message);
  }
  // The smallest sufficient payload passes.
  embedding(id, with(q6w, [](Weight& w) { w.payload_bytes = 528; }), out, stream_);
}

TEST_F(EmbeddingTest, Fp8TablesOnlyOfTheModelShapeAndAfterTheWeightCheck) {
  // A well-formed FP8 weight at fake addresses: with T = 0 nothing is read.
  const std::uint64_t payload = 0x100000;
  Weight w;
  w.qtype = QType::FP8;
  w.layout = drelix::WeightLayout::RowScale;
  w.scale_dtype = DType::BF16;
  w.rows = 248320;
  w.k = 5120;
  w.rank = 2;
  w.shape = w.padded_shape = {248320, 5120, 1, 1};
  w.group = w.group_size = 5120;
  w.scale_ne = {248320, 1, 1, 1};
  // Byte strides of a plain column of 2-byte BF16 scales: 2 between scales, then the size of the
  // whole column for the outer dimensions.
  w.scale_nb = {2, 2 * 248320LL, 2 * 248320LL, 2 * 248320LL};
  w.payload = w.qdata = payload;
  const std::uint64_t codes = 248320ULL * 5120ULL;
  // The scales follow directly after the codes, one byte per code. The last case below relies on
  // this being the one accepted position.
  w.scales = payload + codes;  // codes are a multiple of 256 bytes
  w.payload_bytes = codes + 2 * 248320ULL;
  Tensor empty_ids(0, DType::I32, {1});
  // Only the extent becomes 0; the remaining fields stay as built for one token.
  empty_ids.ne[0] = 0;
  Tensor out(0, DType::BF16, {5120, 1});
  out.ne[1] = 0;
  drelix::host::set_call_log_enabled(true);
  // Cleared right before the call so that the log can hold entries of this call only.
  drelix::host::clear_call_log();
  embedding(empty_ids, w, out, stream_);
  EXPECT_TRUE(drelix::host::call_log().empty());

  Weight narrow = w;
  narrow.k = 4096;  // not the width of out, whatever the admission
  expect_error([&] { embedding(empty_ids, narrow, out, stream_); }, "embedding: unsupported FP8 table shape");
  {
    // The inner scope ends exact admission before the cases that follow.
    testing::ExactAdmission exact;
    Weight fewer_rows = w;
    fewer_rows.rows = 1000;
    expect_error([&] { embedding(empty_ids, fewer_rows, out, stream_); },
                 "embedding: unsupported FP8 table shape");
  }
  Tensor odd_out = out;
  // Address 2 suits a BF16 value but not a 4-byte write. The check answers even though there are
  // no tokens to write.
  odd_out.data = 2;
  expect_error([&] { embedding(empty_ids, w, odd_out, stream_); },
               "embedding: FP8 output must be 4-byte aligned");
  Weight unscaled = w;
  unscaled.scales = 0;
  expect_error([&] { embedding(empty_ids, unscaled, out, stream_); }, "embedding: invalid FP8 weight");
  Weight moved = w;
  // The scales stay 256-byte aligned and the payload grows by the same amount, so they still fit
  // inside it. Only the gap after the codes is wrong, which separates the geometry check from a
  // size or alignment check.
  moved.scales += 256;
  moved.payload_bytes += 256;
  expect_error([&] { embedding(empty_ids, moved, out, stream_); }, "embedding: invalid FP8 plane geometry");
}

// Null ids and output are refused when there are tokens, as the entry checks above show. With T =
// 0 the call must return without that error and without logging any work.
TEST_F(EmbeddingTest, NoTokensTouchNothingEvenWithNullData) {
  std::mt19937 rng(9);
  const auto dense = linear_test::random_weight(QType::BF16, 4, 64, rng);
  Weight unsized = dense->weight;
  unsized.payload_bytes = 0;  // skips the payload size test
  Tensor empty_ids(0, DType::I32, {1});
  empty_ids.ne[0] = 0;
  Tensor out(0, DType::BF16, {64, 1});
  out.ne[1] = 0;
  drelix::host::set_call_log_enabled(true);
  drelix::host::clear_call_log();
  embedding(empty_ids, unsized, out, stream_);
  EXPECT_TRUE(drelix::host::call_log().empty());
}

TEST_F(EmbeddingTest, ReferenceAbortsOnATokenIdOutsideTheTable) {
  std::mt19937 rng(13);
  const auto dense = linear_test::random_weight(QType::BF16, 5, 64, rng);
  auto* id_ptr = ids({1, 9});
  auto* out = alloc<std::uint16_t>(128);
  // The threadsafe style starts the child process afresh instead of continuing from a fork, which
  // matters when other threads are running. Googletest restores its flags after each test, so the
  // setting does not leak.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The synchronise belongs inside the statement: if the work runs on the stream, the abort may
  // come only while waiting for it, and it has to happen in the child. The pattern is a regular
  // expression, hence the escaped bracket and parenthesis around 0, 5.
  EXPECT_DEATH(
      {
        embedding(tensor(id_ptr, DType::I32, {2}), dense->weight, bf16(out, {64, 2}), stream_);
        (void)cudaStreamSynchronize(stream_);
      },
      "embedding: token id 9 is outside \\[0, 5\\)");
}

TEST_F(EmbeddingTest, RunsAlikeEagerDeferredAndCaptured) {
  std::mt19937 rng(11);
  const auto q6 = linear_test::random_weight(QType::Q6_G64_FP16, 6, 256, rng);
  auto* id_ptr = ids({5, 1, 3});
  auto* out = alloc<std::uint16_t>(256 * 3);
  // The three callables reset the output, run the op and read the result. The reset keeps one mode
  // from passing on values left behind by another.
  expect_same_in_all_modes(
      [&] { std::fill(out, out + 256 * 3, 0); },
      [&] {
        embedding(tensor(id_ptr, DType::I32, {3}), q6->weight, bf16(out, {256, 3}), stream_);
      },
      [&] { return raw(out, 256 * 3); });
}

}  // namespace
}  // namespace ops
