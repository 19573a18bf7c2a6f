/*
 * Verifies that check_attention_tensor_shape accepts matching extents and otherwise throws an
 * invalid_argument whose text names the operation and the operand.
 */
#include "ops/softmax_attention/attention_checks.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace ops {
namespace {

TEST(AttentionTensorShape, AcceptsExactExtentsOnlyAndNamesTheOperand) {
  const drelix::Tensor t(0x1000, drelix::DType::I8, {256, 64, 2, 3});
  EXPECT_NO_THROW(check_attention_tensor_shape(t, 256, 64, 2, 3, "op", "x"));
  // Each row alters a single extent, so a check that ignored one dimension would fail here.
  const int wrong[4][4] = {{128, 64, 2, 3}, {256, 63, 2, 3}, {256, 64, 4, 3}, {256, 64, 2, 1}};
  for (const auto& w : wrong) {
    try {
      check_attention_tensor_shape(t, w[0], w[1], w[2], w[3], "kv_cache_append", "cache k pages");
      ADD_FAILURE() << "accepted a wrong extent";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "kv_cache_append: invalid shape for cache k pages");
    }
  }
}

}  // namespace
}  // namespace ops
