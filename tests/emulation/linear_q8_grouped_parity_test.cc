// Parity of the Q8 grouped sliced-K launch-template instances (from the
// generated manifest) with the host reference linear in its integer
// group-fold arithmetic: full and partly empty token groups, several token
// tiles per grid, ragged rows, runtime K with a ragged end, static and raised
// shared memory, plain and segmented outputs, in-place residual.
//
// Tolerance as for the other Q8 sliced-K kernels: only the order of the FP32
// additions differs, which can flip the one BF16 rounding by one unit.
#include "emulated_runs.h"
// (keep the renames above the plan headers)
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/numeric_codecs.h"
#include "emulation/linear_case.h"
#include "emulation/parity.h"
#include "ops/linear/common/output.cuh"
#include "ops/linear/q8/q8_grouped_instance_table.h"
#include "ops/linear/q8/q8_grouped_instances.cuh"
#include "ops/linear/q8/q8_sliced_k_plan.h"
#include "ops/linear/reference/reference_linear.h"
#include "ops/linear/weight_fixture.h"

namespace drelix::emulation {
namespace {

using ops::detail::Q8GroupedShape;

const Q8GroupedShape& shape_of(std::string_view name) {
  for (const auto& entry : ops::detail::kQ8GroupedInstances) {
    if (name == entry.name) return entry.shape;
  }
  throw std::logic_error("no instance");
}

template <typename Output, typename Epilogue>
void expect_instance(const char* name, void (*launch)(const ops::Q8LinearOperands&, const Output&,
                                                      const Epilogue&, cudaStream_t)) {
  const Q8GroupedShape& s = shape_of(name);
  struct Shape {
    std::int64_t n, k, tokens;
  };
  const std::int64_t k = s.fixed_k ? s.static_k : 1024;
  // As for the plain sliced-K instances: fixed rows in whole tiles and a fixed
  // K of whole chunks build only the complete-tiles variant.
  const bool complete_only =
      s.fixed_k && ops::detail::sliced_k_always_complete(ops::kLinearOutputFixedRows<Output>, s.static_k, s.chunk);
  std::vector<Shape> shapes = {{32, k, s.token_tile}};
  if (!complete_only) shapes.push_back({40, k, s.token_tile - 14});
  if (s.tiled_tokens) shapes.push_back({32, k, 2LL * s.token_tile + 44});
  if (!s.fixed_k) shapes.push_back({32, 1000, 50});
  std::mt19937 rng(static_cast<unsigned>(s.shared_bytes));
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(std::string(name) + " N " + std::to_string(shape.n) + " K " + std::to_string(shape.k) +
                 " T " + std::to_string(shape.tokens));
    expect_q8_problem<Output, Epilogue>(shape.n, shape.k, shape.tokens, rng,
                                        ops::reference::LinearArithmetic::IntegerGroupFold,
                                        [&](const auto& o, const auto& out, const auto& e,
                                            cudaStream_t stream) { launch(o, out, e, stream); });
  }
}

TEST(LinearQ8GroupedParity, GroupedInstances) {
#define CASE(name, launch, kind_, output_, epilogue_) expect_instance(#name, &ops::detail::launch);
#include "emulation/linear_q8_grouped_manifest.inc"
#undef CASE
}

}  // namespace
}  // namespace drelix::emulation
