// The fused NVFP4 GDN convolution: the unit's B/W refusal of each form, and
// no table entry outside W = 1..16.
#include "ops/gdn_input_proj/nvfp4/nvfp4_gdn_conv_fused.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "ops/linear/linear_test_support.h"

namespace {

TEST(Nvfp4GdnConvFused, RefusesRowsAndColumnsOutsideEachForm) {
  ops::detail::GdnConvOperands snapshot, record;
  // The history operand picks the form: with it set, the check answers as the snapshot form, and
  // with the default operands of record it answers as the record form.
  snapshot.history = drelix::Tensor(0x1000, drelix::DType::I32, {1});
  const auto x = [](int w, int b) { return drelix::Tensor(0x2000, drelix::DType::BF16, {5120, w, b}); };
  EXPECT_NO_THROW(ops::detail::check_nvfp4_gdn_conv_fused(x(1, 1), snapshot));
  EXPECT_NO_THROW(ops::detail::check_nvfp4_gdn_conv_fused(x(16, 1), record));
  // W 17 at B 1 is one past the sixteen columns the table covers, while W 2 at B 2 is refused with
  // both values small.
  for (const auto& [w, b] : {std::pair{17, 1}, std::pair{2, 2}}) {
    EXPECT_EQ(linear_test::message_of([&] { ops::detail::check_nvfp4_gdn_conv_fused(x(w, b), snapshot); }),
              "nvfp4 GDN snapshot fused: unsupported B/W");
  }
  // The same x passes as a snapshot above, so the record form's lower bound on W lies higher.
  EXPECT_EQ(linear_test::message_of([&] { ops::detail::check_nvfp4_gdn_conv_fused(x(1, 1), record); }),
            "nvfp4 GDN record fused: unsupported B/W");
  for (const int w : {-1, 0, 17}) EXPECT_THROW(ops::detail::nvfp4_gdn_small_t_entry(w), std::logic_error);
}

}  // namespace
