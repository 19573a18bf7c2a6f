// Parity of the Q8 GEMV and SIMT launch-template instances (from the
// generated manifest) with the host reference linear in its FP32 weight
// chain: complete and ragged row tiles and token tiles, whole and partial K
// (a partial last chunk, tail groups, K not a multiple of 8), the extreme
// codes, plain and segmented outputs, identity and in-place residual.
//
// Tolerance: each weight is scale x code in FP32 as in the reference; the
// products are summed per lane and across lanes instead of in one K-order
// chain, which moves the FP32 total by far less than 1e-3 here and can flip
// the one BF16 rounding by one unit.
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
#include "ops/linear/q8/q8_simt_instance_table.h"
#include "ops/linear/q8/q8_simt_instances.cuh"
#include "ops/linear/reference/reference_linear.h"
#include "ops/linear/weight_fixture.h"

namespace drelix::emulation {
namespace {

using ops::detail::Q8SimtKind;
using ops::detail::Q8SimtShape;

const Q8SimtShape& shape_of(std::string_view name) {
  for (const auto& entry : ops::detail::kQ8SimtInstances) {
    if (name == entry.name) return entry.shape;
  }
  throw std::logic_error("no instance");
}

template <typename Output, typename Epilogue>
void expect_instance(const char* name, void (*launch)(const ops::Q8LinearOperands&, const Output&,
                                                      const Epilogue&, cudaStream_t)) {
  const Q8SimtShape& s = shape_of(name);
  struct Shape {
    std::int64_t n, k, tokens;
  };
  std::vector<Shape> shapes;
  if (s.kind == Q8SimtKind::Gemv) {
    shapes = {{4LL * s.row_tile, s.static_k, 1}, {2LL * s.row_tile + 3, s.static_k, 1}};
  } else {
    shapes = {{2LL * s.row_tile, 4096, 2LL * s.token_tile},  // whole K, full tiles
              {2LL * s.row_tile + 1, 4160, s.token_tile + 1},
              {s.row_tile, 4128, 3},
              {s.row_tile + 2, 1100, 2}};  // K not a multiple of 8: tail only
  }
  std::mt19937 rng(static_cast<unsigned>(s.row_tile * 7 + s.static_k));
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(std::string(name) + " N " + std::to_string(shape.n) + " K " + std::to_string(shape.k) +
                 " T " + std::to_string(shape.tokens));
    expect_q8_problem<Output, Epilogue>(shape.n, shape.k, shape.tokens, rng,
                                        ops::reference::LinearArithmetic::Fp32WeightChain,
                                        [&](const auto& o, const auto& out, const auto& e,
                                            cudaStream_t stream) { launch(o, out, e, stream); });
  }
}

TEST(LinearQ8SimtParity, GemvAndSimtInstances) {
#define CASE(name, launch, kind_, output_, epilogue_) expect_instance(#name, &ops::detail::launch);
#include "emulation/linear_q8_simt_manifest.inc"
#undef CASE
}

}  // namespace
}  // namespace drelix::emulation
