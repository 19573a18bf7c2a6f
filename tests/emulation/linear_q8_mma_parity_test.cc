// Parity of the Q8 whole-K MMA launch-template instances (from the
// generated manifest) with the host reference linear in its BF16-weight
// tensor-core arithmetic: all three variants (complete; ragged rows and
// tokens; ragged K inside the padded K), a padded K that is not whole
// 256-column scale blocks, static and raised dynamic shared memory, plain and
// segmented outputs.
//
// Tolerance: the weight is BF16(scale x code) in both; products are exact in
// FP32 and only the summation order differs (tensor-core steps), which moves
// the FP32 total by far less than 1e-3 here and can flip the one BF16
// rounding by one unit.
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
#include "ops/linear/q8/q8_mma_instance_table.h"
#include "ops/linear/q8/q8_mma_instances.cuh"
#include "ops/linear/reference/reference_linear.h"
#include "ops/linear/weight_fixture.h"

namespace drelix::emulation {
namespace {

using ops::detail::Q8MmaShape;

const Q8MmaShape& shape_of(std::string_view name) {
  for (const auto& entry : ops::detail::kQ8MmaInstances) {
    if (name == entry.name) return entry.shape;
  }
  throw std::logic_error("no instance");
}

template <typename Output, typename Epilogue, typename Rows>
void expect_instance(const char* name, void (*launch)(const ops::Q8LinearOperands&, const Output&,
                                                      const Epilogue&, const Rows&, cudaStream_t)) {
  const Q8MmaShape& s = shape_of(name);
  struct Shape {
    std::int64_t n, k, tokens;
  };
  const std::vector<Shape> shapes = {
      {2LL * s.row_tile, 1024, 2LL * s.token_tile},  // complete
      {s.row_tile + 16, 1016, s.token_tile - 5},     // ragged rows, tokens and K
      {s.row_tile, 1152, s.token_tile + 3},          // padded K not whole scale blocks
  };
  std::mt19937 rng(static_cast<unsigned>(s.shared_bytes));
  for (const Shape& shape : shapes) {
    if (s.k_tile == 128 && shape.k == 1152) continue;  // the padded K must be whole K tiles
    SCOPED_TRACE(std::string(name) + " N " + std::to_string(shape.n) + " K " + std::to_string(shape.k) +
                 " T " + std::to_string(shape.tokens));
    expect_q8_problem<Output, Epilogue>(shape.n, shape.k, shape.tokens, rng,
                                        ops::reference::LinearArithmetic::Bf16Weight,
                                        [&](const auto& o, const auto& out, const auto& e,
                                            cudaStream_t stream) { launch(o, out, e, Rows{}, stream); });
  }
}

TEST(LinearQ8MmaParity, MmaInstances) {
#define CASE(name, launch, kind_, output_, epilogue_, rows_) expect_instance(#name, &ops::detail::launch);
#include "emulation/linear_q8_mma_manifest.inc"
#undef CASE
}

}  // namespace
}  // namespace drelix::emulation
