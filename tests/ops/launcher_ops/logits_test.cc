// Target log-probabilities and argmax over BF16 logit columns on the host
// backend: routes and tiles, results against double precision and straight
// scans, the entry checks in their order, and equal execution modes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "op_test_support.h"
#include "ops/launcher/argmax.h"
#include "ops/launcher/argmax_plan.h"
#include "ops/launcher/target_logprobs.h"
#include "ops/launcher/target_logprobs_plan.h"

namespace ops {
namespace {

using drelix::DType;
using drelix::Tensor;
using testing::sample_values;

// Up to 512 valid rows one block handles a column; from 513 on the rows are cut into tiles, with
// tiles along grid.x and columns along grid.y. The choice depends on the valid rows, not the
// physical ones, as the first two cases share 600 physical rows.
TEST(LogitsPlans, ArgmaxRoutesAndTiles) {
  struct Case {
    std::int64_t physical, valid, columns;
    const char* kernel;
    LaunchDim grid;
    std::uint32_t block;
  };
  // For the tiled kernel grid.x is the valid rows over the block size, rounded up: 248077 rows
  // make 485 tiles of 512 or 1939 tiles of 128. The tile size itself changes with the column
  // count, between 8 and 9 at this height, and with the row count: 131072 rows use 256 while
  // 131000 use 512.
  const std::vector<Case> cases = {
      {600, 512, 3, "argmax_kernel", {3, 1, 1}, 512},
      {600, 513, 3, "argmax_tiled_atomic_kernel", {2, 3, 1}, 512},
      {248320, 248077, 8, "argmax_tiled_atomic_kernel", {485, 8, 1}, 512},
      {248320, 248077, 9, "argmax_tiled_atomic_kernel", {1939, 9, 1}, 128},
      {131072, 131072, 9, "argmax_tiled_atomic_kernel", {512, 9, 1}, 256},
      {131072, 131000, 9, "argmax_tiled_atomic_kernel", {256, 9, 1}, 512},
      {1000, 1000, 65536, "argmax_tiled_atomic_kernel", {2, 65535, 1}, 512},
  };
  for (const auto& c : cases) {
    const auto plan = detail::plan_argmax(c.physical, c.valid, c.columns);
    SCOPED_TRACE(std::to_string(c.valid) + " " + std::to_string(c.columns));
    EXPECT_STREQ(plan.launch.kernel, c.kernel);
    EXPECT_EQ(plan.launch.grid, c.grid);
    EXPECT_EQ(plan.launch.block, (LaunchDim{c.block, 1, 1}));
  }
  // grid.y is capped at 65535, the CUDA limit for that dimension, so the 65536th column needs a
  // second slice.
  EXPECT_EQ(detail::plan_argmax(1000, 1000, 65536).slices, 2);
  // The grid follows the 7 columns alone, one block for each; neither 100 physical nor 90 valid
  // rows change it.
  const auto lp = detail::plan_target_logprobs(100, 90, 7);
  EXPECT_STREQ(lp.launch.kernel, "target_logprobs_kernel<256>");
  EXPECT_EQ(lp.launch.grid, (LaunchDim{7, 1, 1}));
  EXPECT_EQ(lp.launch.block, (LaunchDim{256, 1, 1}));
}

class LogitsTest : public testing::OpTest {};

TEST_F(LogitsTest, ArgmaxTakesTheLowestOfTiedMaximaWithinTheValidRows) {
  // 512 takes the single-block kernel, 513 is the smallest tiled case and leaves one row for the
  // second tile, and 1500 needs three tiles. The tie rule has to hold across tiles as well as
  // inside one.
  for (const int valid : {512, 513, 1500}) {
    // Five extra rows per column make the column stride differ from the valid count, so mixing up
    // the two would read from the wrong column.
    const int physical = valid + 5;
    const int columns = 4;
    std::vector<float> v = sample_values(static_cast<std::size_t>(physical) * columns, 4.0f, valid);
    // Column 0: ties at rows 7 and valid - 1; column 1: all equal; column 2:
    // the largest value sits beyond the valid rows; column 3: random.
    v[7] = 50.0f;
    // In the tiled cases the two tied rows fall into different tiles, so the result must not
    // depend on which tile finishes first.
    v[valid - 1] = 50.0f;
    for (int r = 0; r < physical; ++r) v[physical + r] = 1.0f;
    // Row valid + 1 still belongs to column 2 in memory. An argmax over the physical rows would
    // return it instead of valid - 1.
    v[2 * physical + valid + 1] = 90.0f;
    v[2 * physical + valid - 1] = 40.0f;
    auto* logits = bf16_buffer(v);
    auto* out = alloc<std::int32_t>(columns);
    // -5 cannot be a row, so a column the op left unwritten is noticed.
    std::fill(out, out + columns, -5);
    argmax(bf16(logits, {physical, columns}), valid, tensor(out, DType::I32, {columns}), stream_);
    sync();
    int expected3 = 0;
    for (int r = 1; r < valid; ++r) {
      // The strict comparison keeps the first of equal values, the same tie rule the op must
      // follow. The scan reads the floats in v while the op sees their BF16 form, so it relies on
      // the samples converting without loss.
      if (v[3 * physical + r] > v[3 * physical + expected3]) expected3 = r;
    }
    EXPECT_EQ(std::vector<std::int32_t>(out, out + columns),
              (std::vector<std::int32_t>{7, 0, valid - 1, expected3}))
        << "valid rows " << valid;
  }
}

// Rows 650 to 699 hold ordinary samples in the first two columns. A sum over all physical rows
// would therefore shift the result.
TEST_F(LogitsTest, TargetLogprobsMatchDoublePrecision) {
  const int physical = 700, valid = 650, columns = 3;
  auto v = sample_values(static_cast<std::size_t>(physical) * columns, 6.0f, 1);
  // Column 2 holds all its mass in row 5.
  for (int r = 0; r < physical; ++r) v[2 * physical + r] = -100.0f;
  v[2 * physical + 5] = 20.0f;
  auto* logits = bf16_buffer(v);
  auto* ids = alloc<std::int32_t>(columns);
  ids[0] = 3;
  // The last valid row is the highest target that may be used.
  ids[1] = valid - 1;
  ids[2] = 5;
  auto* out = alloc<float>(columns);
  target_logprobs(bf16(logits, {physical, columns}), valid, tensor(ids, DType::I32, {columns}),
                  tensor(out, DType::FP32, {columns}), stream_);
  sync();
  for (int c = 0; c < columns; ++c) {
    // The maximum is taken out before exponentiating, so the largest term is exp(0) = 1 and the
    // sum can neither overflow nor vanish.
    double m = -1e300;
    for (int r = 0; r < valid; ++r) m = std::max(m, double(v[c * physical + r]));
    double sum = 0;
    for (int r = 0; r < valid; ++r) sum += std::exp(double(v[c * physical + r]) - m);
    const double expected = double(v[c * physical + ids[c]]) - m - std::log(sum);
    // The tolerance is absolute near zero and relative further out: at an expected value of -9 it
    // is 1e-3.
    EXPECT_NEAR(out[c], expected, 1e-4 * (1 + std::fabs(expected))) << c;
    // A log-probability cannot exceed zero, so rounding on the wrong side is an error even within
    // the tolerance.
    EXPECT_LE(out[c], 0.0f);
  }
  // The other rows add about 649 * exp(-120), which disappears next to 1. The sum is 1 and its
  // logarithm 0, so the result has to be exactly zero.
  EXPECT_EQ(out[2], 0.0f);
}

TEST_F(LogitsTest, EntryChecksRunInOrder) {
  auto* logits = alloc<std::uint16_t>(64);
  auto* ids = alloc<std::int32_t>(8);
  auto* out = alloc<float>(8);
  const Tensor x = bf16(logits, {8, 4});
  const Tensor id = tensor(ids, DType::I32, {4});
  const Tensor o = tensor(out, DType::FP32, {4});
  Tensor x_f32 = x;
  x_f32.dtype = DType::FP32;
  Tensor id_f32 = id;
  id_f32.dtype = DType::FP32;
  Tensor x_null = x;
  x_null.data = 0;
  Tensor id_misaligned = id;
  // Two bytes further is still inside the buffer but no longer aligned for a 4-byte id.
  id_misaligned.data += 2;
  Tensor o_strided = o;
  o_strided.nb[0] = 8;
  // Starts at the third id, so its first two values share memory with the last two of the four
  // ids.
  const Tensor o_on_ids = tensor(ids + 2, DType::FP32, {4});
  // The logits fill 64 bytes and this output starts at byte 60, so just its first value overlaps
  // them. The offset is a multiple of 4, which keeps the alignment check from answering instead.
  const Tensor o_on_logits = tensor(logits + 30, DType::FP32, {4});
  Tensor x_3d = bf16(logits, {8, 2, 2});

  // The calls carry later faults on purpose. valid_rows = 0 is itself invalid but is tested after
  // types and shapes, so its message must not appear until those are right.
  expect_error([&] { target_logprobs(x_f32, 0, id_f32, o, stream_); },
               "target_logprobs: logits must be BF16");
  expect_error([&] { target_logprobs(x, 0, id_f32, x, stream_); }, "target_logprobs: target_ids must be I32");
  expect_error([&] { target_logprobs(x, 0, id, x, stream_); }, "target_logprobs: output must be FP32");
  expect_error([&] { target_logprobs(x_3d, 0, id, o, stream_); },
               "target_logprobs: logits must be rank-2 with positive dimensions");
  expect_error([&] { target_logprobs(x, 0, tensor(ids, DType::I32, {3}), o, stream_); },
               "target_logprobs: target_ids must have shape [columns]");
  expect_error(
      [&] {
        // The first extent matches the 4 columns; the trailing 2 must still be refused, so the
        // check has to look at all dimensions.
        target_logprobs(x, 0, id, tensor(out, DType::FP32, {4, 1, 1, 2}), stream_);
      },
      "target_logprobs: output must have shape [columns]");
  expect_error([&] { target_logprobs(x, 9, id, o, stream_); },
               "target_logprobs: valid_rows must be in [1, physical_rows]");
  expect_error([&] { target_logprobs(x_null, 8, id_misaligned, o, stream_); },
               "target_logprobs: logits data must be non-null");
  expect_error([&] { target_logprobs(x, 8, id_misaligned, o, stream_); },
               "target_logprobs: target_ids data is not naturally aligned");
  expect_error([&] { target_logprobs(x, 8, id, o_strided, stream_); },
               "target_logprobs: output must be contiguous");
  expect_error([&] { target_logprobs(x, 8, id, o_on_ids, stream_); },
               "target_logprobs: output must not overlap either input");
  expect_error([&] { target_logprobs(x, 8, id, o_on_logits, stream_); },
               "target_logprobs: output must not overlap either input");

  // The id buffer doubles as the I32 output of argmax; the two ops are not called on it together.
  const Tensor a_out = tensor(ids, DType::I32, {4});
  Tensor a_neg = x;
  a_neg.ne[1] = -1;
  Tensor a_huge = x;
  a_huge.ne[0] = a_huge.ne[1] = a_huge.ne[2] = a_huge.ne[3] = 1 << 20;
  expect_error([&] { argmax(x_f32, 0, o, stream_); }, "argmax: logits must be BF16");
  expect_error([&] { argmax(x, 0, o, stream_); }, "argmax: out must be I32");
  expect_error([&] { argmax(a_neg, 0, a_out, stream_); }, "argmax: logits dimensions must be nonnegative");
  expect_error([&] { argmax(a_huge, 0, a_out, stream_); }, "argmax: tensor size overflows int64");
  expect_error([&] { argmax(x_3d, 0, a_out, stream_); }, "argmax: logits must be rank-2 [vocab,T]");
  expect_error(
      [&] {
        // Four elements, as many as there are columns, but in two dimensions: the rank is tested
        // and not merely the count.
        argmax(x, 0, tensor(ids, DType::I32, {2, 2}), stream_);
      },
      "argmax: out must be rank-1 [T]");
  Tensor no_rows = x;
  no_rows.ne[0] = 0;
  expect_error([&] { argmax(no_rows, 0, a_out, stream_); }, "argmax: physical rows must be positive");
  expect_error([&] { argmax(x, 9, a_out, stream_); }, "argmax: valid_rows must be in [1, logits.ne[0]]");
  expect_error([&] { argmax(x, 8, tensor(ids, DType::I32, {3}), stream_); },
               "argmax: out shape must be [logits.ne[1]]");
  Tensor a_strided = a_out;
  a_strided.nb[0] = 8;
  expect_error([&] { argmax(x, 8, a_strided, stream_); }, "argmax: logits/out must be contiguous");
  expect_error([&] { argmax(x_null, 8, a_out, stream_); }, "argmax: logits/out data must be non-null");
  // No columns: nothing enqueued.
  Tensor empty = x_null;
  // With no columns the null logits and null output are accepted, although the same null logits
  // were refused just above for 4 columns. valid_rows still has to be in range, hence the 8.
  empty.ne[1] = 0;
  Tensor empty_out = a_out;
  empty_out.ne[0] = 0;
  empty_out.data = 0;
  drelix::host::set_call_log_enabled(true);
  drelix::host::clear_call_log();
  argmax(empty, 8, empty_out, stream_);
  EXPECT_TRUE(drelix::host::call_log().empty());
}

TEST_F(LogitsTest, TiledArgmaxRunsAlikeEagerDeferredAndCaptured) {
  const int physical = 1200, columns = 3;
  auto v = sample_values(static_cast<std::size_t>(physical) * columns, 4.0f, 5);
  // Row 700 lies beyond the first 512 rows, so the winner of column 0 is not in the first tile.
  v[700] = 60.0f;
  auto* logits = bf16_buffer(v);
  auto* out = alloc<std::int32_t>(columns);
  const auto bytes = expect_same_in_all_modes(
      [&] { std::fill(out, out + columns, 77); },
      [&] {
        argmax(bf16(logits, {physical, columns}), physical, tensor(out, DType::I32, {columns}), stream_);
      },
      [&] {
        // The comparison works on 16-bit values, so the three 32-bit indices are copied out as six
        // halves, 12 bytes in all.
        std::vector<std::uint16_t> raw_out(2 * columns);
        std::memcpy(raw_out.data(), out, 4 * columns);
        return raw_out;
      });
  // Equal modes could all be equally wrong, so the last result is also checked against the known
  // maximum.
  EXPECT_EQ(out[0], 700);
  (void)bytes;
}

}  // namespace
}  // namespace ops
