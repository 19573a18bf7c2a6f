// Tensor construction, size queries, views and slices.
#include "core/tensor.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>
#include <vector>
#include "support/error_message.h"

namespace drelix {
namespace {

using test_errors::expect_error;

TEST(DTypeTest, SizesAndInvalidCodes) {
  const std::pair<DType, std::uint64_t> sizes[] = {{DType::BF16, 2}, {DType::FP32, 4}, {DType::I32, 4},
                                                   {DType::U8, 1},   {DType::I64, 8},  {DType::I8, 1},
                                                   {DType::FP16, 2}, {DType::FP8, 1}};
  for (auto [dtype, size] : sizes) EXPECT_EQ(dtype_size(dtype), size);
  // Eight types are listed above, and codes outside the enumeration must throw instead of
  // returning some size.
  for (int code : {8, 255}) {
    expect_error<std::invalid_argument>([&] { dtype_size(static_cast<DType>(code)); }, "invalid DType");
    // The strides are built from the element size, so the constructor has to refuse an invalid
    // type too.
    expect_error<std::invalid_argument>([&] { Tensor(0, static_cast<DType>(code), {4}); }, "invalid DType");
  }
}

TEST(TensorTest, ConstructorPacksStrides) {
  // ne[0] is the innermost extent. nb[0] is the element size and each later stride is the previous
  // stride times the previous extent: 2, then 2 x 5 = 10, and unused dimensions of extent 1 repeat
  // it.
  const Tensor t(0x1000, DType::BF16, {5});
  EXPECT_EQ((std::vector<std::int32_t>(t.ne, t.ne + 4)), (std::vector<std::int32_t>{5, 1, 1, 1}));
  EXPECT_EQ((std::vector<std::int64_t>(t.nb, t.nb + 4)), (std::vector<std::int64_t>{2, 10, 10, 10}));
  EXPECT_EQ(t.bytes(), 10u);
  const Tensor m(0, DType::FP32, {3, 4, 5, 6});
  // 4, 4 x 3 = 12, 12 x 4 = 48, 48 x 5 = 240.
  EXPECT_EQ((std::vector<std::int64_t>(m.nb, m.nb + 4)), (std::vector<std::int64_t>{4, 12, 48, 240}));
  EXPECT_EQ(m.elements(), 360);
}

TEST(TensorTest, ConstructorRefusals) {
  expect_error<std::invalid_argument>([] { Tensor(0, DType::BF16, {}); }, "tensor rank must be in [1,4]");
  expect_error<std::invalid_argument>(
      [] {
        Tensor(0, DType::BF16, {1, 1, 1, 1, 1});
      },
      "tensor rank must be in [1,4]");
  expect_error<std::invalid_argument>(
      [] {
        Tensor(0, DType::BF16, {4, 0});
      },
      "tensor dimensions must be positive");
  expect_error<std::invalid_argument>([] { Tensor(0, DType::BF16, {-3}); },
                                      "tensor dimensions must be positive");
  const std::int32_t big = std::numeric_limits<std::int32_t>::max();
  // The strides alone overflow: nb[2] would be 8 x big x big, about 2^65.
  expect_error<std::overflow_error>(
      [&] {
        Tensor(0, DType::I64, {big, big, big, 2});
      },
      "tensor size overflows int64");
}

TEST(TensorTest, SizeQueryOverflow) {
  const std::int32_t big = std::numeric_limits<std::int32_t>::max();
  // The largest stride is 2 x (2^31 - 1)^2, just under 2^63, so construction succeeds. The cases
  // below then edit ne directly, which means that the size queries must check the extents again
  // instead of relying on the constructor.
  const Tensor t(0, DType::U8, {big, big, 2, 1});  // strides fit
  Tensor wide = t;
  wide.ne[3] = big;  // the element count no longer fits in int64
  expect_error<std::overflow_error>([&] { (void)wide.elements(); }, "tensor size overflows int64");
  Tensor bad = t;
  bad.ne[1] = 0;
  expect_error<std::invalid_argument>([&] { (void)bad.bytes(); }, "tensor dimensions must be positive");
  // The strides stop at 2^62 and the element count fits in int64, so only bytes() can fail, at
  // 2^65.
  const Tensor huge(0, DType::I64, {1 << 30, 1 << 29, 1, 8});  // 2^62 elements * 8 bytes
  expect_error<std::overflow_error>([&] { (void)huge.bytes(); }, "tensor byte size overflows size_t");
  // A negative factor is reported as a bad dimension, not as an overflow.
  expect_error<std::invalid_argument>([] { checked_mul_i64(-1, 2); }, "tensor dimensions must be positive");
}

TEST(TensorTest, SlicesAndContiguity) {
  const Tensor m(0x1000, DType::BF16, {8, 6});
  const Tensor rows = m.slice(1, 2, 3);  // outermost dimension: still contiguous
  // One step in dimension 1 is 8 x 2 = 16 bytes, so starting at 2 moves the address by 32.
  EXPECT_EQ(rows.data, 0x1000u + 2 * 16);
  EXPECT_EQ(rows.ne[1], 3);
  EXPECT_TRUE(rows.is_contiguous());
  EXPECT_EQ(rows.view({24}).ne[0], 24);

  const Tensor cols = m.slice(0, 1, 4);  // inner dimension: strided
  EXPECT_EQ(cols.data, 0x1002u);
  // The slice is 4 wide but keeps the parent's 16-byte stride, where a packed one would have 8.
  EXPECT_FALSE(cols.is_contiguous());
  EXPECT_EQ(cols.bytes(), 4u * 6 * 2);  // packed size even when strided
  expect_error<std::invalid_argument>([&] { cols.view({24}); }, "view requires a contiguous tensor");

  EXPECT_NO_THROW(m.slice(1, 0, 6));  // start + length == extent
  EXPECT_NO_THROW(m.slice(1, 5, 1));
  // In order: a start at the extent, a length past the end, a negative start and an empty slice.
  // Even a zero length is refused.
  for (auto [dim, start, length] : {std::tuple{1, 6, 1}, {1, 0, 7}, {1, -1, 1}, {1, 2, 0}}) {
    expect_error<std::invalid_argument>([&] { m.slice(dim, start, length); }, "slice range out of bounds");
  }
  for (int dim : {4, -1}) {
    expect_error<std::invalid_argument>([&] { m.slice(dim, 0, 1); }, "slice dim out of range");
  }
}

TEST(TensorTest, NullTensorsSliceAndViewWithoutAddress) {
  const Tensor t(0, DType::FP32, {4, 4});
  // Row 2 would lie at byte 32. Adding that to a null address would make it look like a real one,
  // so null stays null.
  EXPECT_EQ(t.slice(1, 2, 2).data, 0u);
  EXPECT_EQ(t.view({16}).data, 0u);
}

TEST(TensorTest, ContiguityIgnoresExtentOneStrides) {
  Tensor t(0, DType::FP32, {4, 1, 3});
  // Dimensions 1 and 3 have extent 1, so their strides are never stepped along and any value is
  // accepted.
  t.nb[1] = 12345;
  t.nb[3] = -7;
  EXPECT_TRUE(t.is_contiguous());
  // Dimension 2 has extent 3 and a packed stride of 4 x 4 = 16; 20 leaves gaps.
  t.nb[2] = 20;
  EXPECT_FALSE(t.is_contiguous());
}

TEST(TensorTest, ViewRefusals) {
  const Tensor t(0x100, DType::I32, {6, 4});
  expect_error<std::invalid_argument>([&] { t.view({5, 5}); }, "view element count mismatch");
  expect_error<std::invalid_argument>([&] { t.view({}); }, "tensor rank must be in [1,4]");
  // The extents are checked before the element counts are compared, hence the dimension message
  // and not the mismatch one.
  expect_error<std::invalid_argument>([&] { t.view({0, 24}); }, "tensor dimensions must be positive");
  const Tensor v = t.view({2, 3, 4});
  EXPECT_EQ(v.data, 0x100u);
  EXPECT_EQ(v.nb[2], 24);
}

}  // namespace
}  // namespace drelix
