// Parity of the element-wise kernels with their host references, on every
// route of each plan.
// The generated renames come first: the plan headers then declare the
// emulated runs, and the entries compute the references.
#include "emulated_runs.h"
// (keep the renames above the plan headers)
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "emulation/parity.h"
#include "ops/launcher/residual_add.h"
#include "ops/launcher/residual_add_plan.h"

namespace drelix::emulation {
namespace {

using ops::detail::ResidualAddRoute;

TEST(ElementwiseParity, ResidualAddEveryRoute) {
  struct Case {
    std::int64_t n;
    int x_offset;  // elements, to choose the alignment
    int y_offset;
    ResidualAddRoute route;
  };
  const std::vector<Case> cases = {
      {4096 * 3 + 8, 0, 0, ResidualAddRoute::Bf16x8},
      {1001, 2, 2, ResidualAddRoute::Bf16x2},
      {999, 1, 0, ResidualAddRoute::Scalar},
  };
  std::mt19937 rng(5);
  for (const Case& c : cases) {
    DeviceBuffers b;
    auto* x = b.allocate<std::uint16_t>(c.n + 8, "x");
    auto* y = b.allocate<std::uint16_t>(c.n + 8, "y");
    fill_bf16(x, c.n + 8, rng, -4.0f, 4.0f);
    fill_bf16(y, c.n + 8, rng, -4.0f, 4.0f);
    const Tensor xt = tensor(x + c.x_offset, DType::BF16, {static_cast<std::int32_t>(c.n)});
    const Tensor yt = tensor(y + c.y_offset, DType::BF16, {static_cast<std::int32_t>(c.n)});
    const auto plan = ops::detail::plan_residual_add(c.n, xt.data, yt.data);
    ASSERT_EQ(plan.route, c.route);
    b.expect_parity([&] { ops::residual_add(xt, yt, b.stream()); },
                    [&] { ops::detail::run_residual_add(plan, xt, yt, b.stream()); });
  }
}

}  // namespace
}  // namespace drelix::emulation
