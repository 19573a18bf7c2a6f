// Parity of the argmax and sampling kernels with their host references,
// including NaN logits: a NaN ranks below every number on every route, so a
// NaN in row 0 never wins and a column of NaNs but one picks that one.
#include "emulated_runs.h"
// (keep the renames above the plan headers)
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "core/numeric_codecs.h"
#include "emulation/parity.h"
#include "ops/launcher/argmax.h"
#include "ops/launcher/argmax_plan.h"

namespace drelix::emulation {
namespace {

using ops::detail::ArgmaxRoute;

constexpr std::uint16_t kNaN = 0x7fc0;

enum class Logits { Random, NaNRowZero, AllButOneNaN, AllNaN };

void fill_logits(std::uint16_t* logits, std::int64_t rows, std::int64_t valid, std::int64_t columns,
                 Logits kind, std::mt19937& rng) {
  fill_bf16(logits, static_cast<std::size_t>(rows * columns), rng, -8.0f, 8.0f);
  for (std::int64_t c = 0; c < columns; ++c) {
    std::uint16_t* column = logits + c * rows;
    switch (kind) {
      case Logits::Random:
        column[(c * 37) % valid] = float_to_bf16(20.0f);  // a clear winner
        break;
      case Logits::NaNRowZero:
        column[0] = kNaN;
        break;
      case Logits::AllButOneNaN:
        for (std::int64_t r = 0; r < valid; ++r) column[r] = kNaN;
        column[(c * 13 + 5) % valid] = float_to_bf16(-3.0f);
        break;
      case Logits::AllNaN:
        for (std::int64_t r = 0; r < valid; ++r) column[r] = kNaN;
        break;
    }
  }
}

TEST(ArgmaxParity, BothRoutesWithNaNLogits) {
  struct Shape {
    std::int64_t rows;
    std::int64_t valid;
    std::int64_t columns;
  };
  const std::vector<Shape> shapes = {{600, 509, 3}, {3000, 2999, 2}, {5000, 4100, 3}};
  std::mt19937 rng(11);
  for (const Shape& shape : shapes) {
    const auto plan = ops::detail::plan_argmax(shape.rows, shape.valid, shape.columns);
    for (const Logits kind : {Logits::Random, Logits::NaNRowZero, Logits::AllButOneNaN, Logits::AllNaN}) {
      SCOPED_TRACE(::testing::Message() << "rows " << shape.rows << " route " << static_cast<int>(plan.route)
                                        << " kind " << static_cast<int>(kind));
      DeviceBuffers b;
      auto* logits = b.allocate<std::uint16_t>(shape.rows * shape.columns, "logits");
      auto* out = b.allocate<std::int32_t>(shape.columns, "out");
      fill_logits(logits, shape.rows, shape.valid, shape.columns, kind, rng);
      const Tensor lt =
          tensor(logits, DType::BF16,
                 {static_cast<std::int32_t>(shape.rows), static_cast<std::int32_t>(shape.columns)});
      const Tensor ot = tensor(out, DType::I32, {static_cast<std::int32_t>(shape.columns)});
      b.expect_parity([&] { ops::argmax(lt, static_cast<int>(shape.valid), ot, b.stream()); },
                      [&] { ops::detail::run_argmax(plan, lt, ot, b.stream()); });
      for (std::int64_t c = 0; c < shape.columns; ++c) {
        const std::int32_t picked = out[c];
        ASSERT_GE(picked, 0);
        ASSERT_LT(picked, shape.valid);
        if (kind == Logits::AllNaN) {
          EXPECT_EQ(picked, 0);
        } else {
          EXPECT_FALSE(std::isnan(bf16_to_float(logits[c * shape.rows + picked]))) << c;
        }
        if (kind == Logits::AllButOneNaN) {
          EXPECT_EQ(picked, (c * 13 + 5) % shape.valid);
        }
      }
    }
  }
}

}  // namespace
}  // namespace drelix::emulation
