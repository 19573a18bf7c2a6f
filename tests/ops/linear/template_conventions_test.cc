// Launch-template conventions: operand validators (order and messages),
// token slicing (64-bit limits, order, refusal) and the shared-memory rule.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "ops/linear/common/template_operands.h"
#include "ops/linear/refusal.h"

namespace ops::detail {
namespace {

using linear_test::refusal;

// These literals are compared whole with the text of the thrown exception, so a change to a
// validator's wording, even of one character, has to be repeated here.
constexpr char kQ4Dims[] = "Q4 templates require positive N/T and K/padded K aligned to 128";
constexpr char kQ4Planes[] = "Q4 templates require aligned activation and weight planes";
constexpr char kQ5Dims[] = "Q5 templates require positive N/K/T and padded K aligned to 128";
constexpr char kQ5Planes[] = "Q5 templates require aligned activation and weight planes";
constexpr char kQ8Dims[] = "Q8 templates require positive N/K/T and padded K aligned to 128";
constexpr char kQ8Planes[] = "Q8 templates require aligned activation and weight planes";
constexpr char kFp8Operands[] = "FP8 templates require positive N/K/T and aligned operands";
constexpr char kFp8StaticK[] = "FP8 template static K does not match operands";

// The expected text shows which check fired first. The row with both a null x and K 0 must report
// dimensions, which pins their place ahead of the plane checks; an empty message means the
// operands are accepted.
TEST(TemplateValidators, IntegerFormatsCheckDimensionsThenPlanes) {
  const Q8LinearOperands q8{0x1000, 0x2000, 0x3000, 5120, 5120, 4, 5120};
  const Q4LinearOperands q4{0x1000, 0x2000, 0x3000, 5120, 5120, 4, 5120};
  const Q5LinearOperands q5{0x1000, 0x2000, 0x4000, 0x3000, 5120, 5120, 4, 5120};
  struct Case {
    const char* what;
    std::function<void()> call;
    std::string message;
  };
  // The record comes in by value, so an edit changes a copy and the shared base operands stay
  // valid for the following rows.
  auto with = [](auto record, auto edit) {
    edit(record);
    return record;
  };
  // The padded K values separate two rules: 4992 is 39 x 128, aligned but below K 5120, while 5184
  // is above K but 40.5 x 128. Scale alignment differs by format: an address 8 past the base is
  // refused for Q8 and accepted for Q5, and Q4 accepts 4 past it but refuses 2. K 5119 passes for
  // Q8 and Q5, where the padded K carries the alignment, and fails for Q4.
  const std::vector<Case> cases = {
      {"q8 ok", [&] { validate_q8_template_operands(q8); }, ""},
      {"q8 K unaligned", [&] { validate_q8_template_operands(with(q8, [](auto& o) { o.k = 5119; })); }, ""},
      {"q8 N zero", [&] { validate_q8_template_operands(with(q8, [](auto& o) { o.rows = 0; })); }, kQ8Dims},
      {"q8 T zero", [&] { validate_q8_template_operands(with(q8, [](auto& o) { o.tokens = 0; })); }, kQ8Dims},
      {"q8 padded < K", [&] { validate_q8_template_operands(with(q8, [](auto& o) { o.padded_k = 4992; })); },
       kQ8Dims},
      {"q8 padded unaligned",
       [&] { validate_q8_template_operands(with(q8, [](auto& o) { o.padded_k = 5184; })); }, kQ8Dims},
      {"q8 scales by 8", [&] { validate_q8_template_operands(with(q8, [](auto& o) { o.scales = 0x3008; })); },
       kQ8Planes},
      {"q8 null x", [&] { validate_q8_template_operands(with(q8, [](auto& o) { o.x = 0; })); }, kQ8Planes},
      {"q8 dims before planes",
       [&] { validate_q8_template_operands(with(q8, [](auto& o) { o.x = 0, o.k = 0; })); }, kQ8Dims},
      {"q4 ok", [&] { validate_q4_template_operands(q4); }, ""},
      {"q4 K 5119", [&] { validate_q4_template_operands(with(q4, [](auto& o) { o.k = 5119; })); }, kQ4Dims},
      {"q4 scales by 4", [&] { validate_q4_template_operands(with(q4, [](auto& o) { o.scales = 0x3004; })); },
       ""},
      {"q4 scales by 2", [&] { validate_q4_template_operands(with(q4, [](auto& o) { o.scales = 0x3002; })); },
       kQ4Planes},
      {"q4 codes by 8", [&] { validate_q4_template_operands(with(q4, [](auto& o) { o.codes = 0x2008; })); },
       kQ4Planes},
      {"q5 K 5119", [&] { validate_q5_template_operands(with(q5, [](auto& o) { o.k = 5119; })); }, ""},
      {"q5 scales by 8", [&] { validate_q5_template_operands(with(q5, [](auto& o) { o.scales = 0x3008; })); },
       ""},
      {"q5 padded unaligned",
       [&] { validate_q5_template_operands(with(q5, [](auto& o) { o.padded_k = 5121; })); }, kQ5Dims},
      {"q5 high by 8", [&] { validate_q5_template_operands(with(q5, [](auto& o) { o.high = 0x4008; })); },
       kQ5Planes},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.call), c.message) << c.what;
}

TEST(TemplateValidators, Fp8ChecksStaticKOnlyAfterOperands) {
  // The scales address 0x3002 is a multiple of 2 but not of 4, so the accepted case also shows
  // that two-byte alignment is enough for them.
  const Fp8A16Operands ok{0x1000, 0x2000, 0x3002, 256, 5120, 3};
  // 6144 is a valid K in itself (192 x 32) and fails just because the static K passed below is
  // 5120. With the odd scales address added, the same K must give the operand message instead,
  // which fixes the order of the two checks.
  struct Case {
    Fp8A16Operands operands;
    std::string message;
  } cases[] = {
      {ok, ""},
      {{0x1000, 0x2000, 0x3002, 256, 6144, 3}, kFp8StaticK},
      {{0x1000, 0x2000, 0x3001, 256, 6144, 3}, kFp8Operands},  // odd scales: alignment first
      {{0x1000, 0x2000, 0x3002, 256, 5100, 3}, kFp8Operands},  // K not a multiple of 32
      {{0x1008, 0x2000, 0x3002, 256, 5120, 3}, kFp8Operands},
      {{0x1000, 0x2000, 0x3002, 256, 5120, 0}, kFp8Operands},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal([&] { validate_fp8_template_operands(c.operands, 5120); }), c.message) << c.operands.k;
  }
}

// Records the (offset, count) pairs in the order the callback receives them, so the comparisons
// below check order as well as coverage.
std::vector<std::pair<std::int64_t, std::int64_t>> slices(std::int64_t tokens, std::int64_t unit) {
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  for_each_token_slice(tokens, unit,
                       [&](std::int64_t offset, std::int64_t count) { out.emplace_back(offset, count); });
  return out;
}

TEST(TemplateTokenSlicing, SlicesOfAtMost65535GridStepsInOrder) {
  using Slices = std::vector<std::pair<std::int64_t, std::int64_t>>;
  EXPECT_EQ(slices(1, 1), (Slices{{0, 1}}));
  EXPECT_EQ(slices(65535, 1), (Slices{{0, 65535}}));
  // One step over the limit: the first slice stays full and the remainder follows at offset 65535
  // with a count of 1.
  EXPECT_EQ(slices(65536, 1), (Slices{{0, 65535}, {65535, 1}}));
  EXPECT_EQ(slices(65535 * 32, 32), (Slices{{0, 65535 * 32}}));
  // The limit counts grid steps of `unit` tokens, so with unit 32 a slice holds up to 2097120
  // tokens. The last slice may be shorter than one unit, here a single token.
  EXPECT_EQ(slices(65535 * 32 + 1, 32), (Slices{{0, 65535 * 32}, {65535 * 32, 1}}));
  // Limits computed in 64 bits: unit x 65535 exceeds 2^31 here.
  const std::int64_t big = 40000LL * 65535;
  // Here big is 2621400000, past the signed 32-bit maximum of 2147483647. A limit held in 32 bits
  // would wrap and cut the slices elsewhere.
  EXPECT_EQ(slices(big + 5, 40000), (Slices{{0, big}, {big, 5}}));
}

// Covers zero tokens, a zero unit and a negative token count, which share one message.
TEST(TemplateTokenSlicing, RefusesEmptyDimensionsBeforeAnyLaunch) {
  for (const auto& [tokens, unit] :
       std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 1}, {5, 0}, {-1, 4}}) {
    // Counts callback runs; it must stay 0, because a refusal after a first slice would leave part
    // of the work already launched.
    int launched = 0;
    EXPECT_EQ(
        refusal([&] { for_each_token_slice(tokens, unit, [&](std::int64_t, std::int64_t) { ++launched; }); }),
        "token slicing requires positive dimensions");
    EXPECT_EQ(launched, 0);
  }
}

// 48 KiB is 49152 bytes and the comparison is strict: exactly 49152 keeps the limit, one byte more
// raises it.
TEST(TemplateConventions, SharedLimitRaisedOnlyAbove48KiB) {
  EXPECT_FALSE(raises_shared_limit(0));
  EXPECT_FALSE(raises_shared_limit(49152));
  EXPECT_TRUE(raises_shared_limit(49153));
  EXPECT_TRUE(raises_shared_limit(98304));
}

}  // namespace
}  // namespace ops::detail
