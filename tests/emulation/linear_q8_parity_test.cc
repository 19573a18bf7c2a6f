// Parity of the Q8 sliced-K launch-template instances (from the generated
// manifest) with the host reference linear in its integer group-fold
// arithmetic: complete and ragged row tiles (the guarded variant), exact and
// bounded token blocks, ragged runtime K, static and dynamic shared memory,
// the extreme codes -128 and 127, plain and segmented outputs, identity and
// in-place residual epilogues. Instances that fix their rows build only the
// complete-tiles variant and meet only complete tiles.
//
// Tolerance: codes times BF16 activations are exact in FP32 and each group's
// sum is folded with one FMA as in the reference; only the order of the
// additions differs (MMA steps, K slices summed across warps), which moves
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
#include "ops/linear/common/output.cuh"
#include "ops/linear/q8/q8_instance_table.h"
#include "ops/linear/q8/q8_instances.cuh"
#include "ops/linear/q8/q8_sliced_k_plan.h"
#include "ops/linear/reference/reference_linear.h"
#include "ops/linear/weight_fixture.h"

namespace drelix::emulation {
namespace {

using ops::detail::Q8SlicedKShape;

const Q8SlicedKShape& shape_of(std::string_view name) {
  for (const auto& entry : ops::detail::kQ8Instances) {
    if (name == entry.name) return entry.shape;
  }
  throw std::logic_error("no instance");
}

template <typename Output, typename Epilogue, typename Rows>
void expect_instance(const char* name, void (*launch)(const ops::Q8LinearOperands&, const Output&,
                                                      const Epilogue&, const Rows&, cudaStream_t)) {
  const Q8SlicedKShape& s = shape_of(name);
  struct Shape {
    std::int64_t n, k, tokens;
  };
  std::vector<Shape> shapes;
  const std::int64_t k = s.static_k != 0 ? s.static_k : 2048;
  const std::int64_t tokens = s.exact_tokens ? s.tokens_per_block : s.tokens_per_block + 3;
  shapes.push_back({32, k, tokens});
  // An instance whose output fixes its rows in whole tiles, with a static K
  // of whole chunks, builds no guarded variant: a ragged row tile is refused.
  const bool complete_only =
      ops::detail::sliced_k_always_complete(ops::kLinearOutputFixedRows<Output>, s.static_k, s.chunk);
  if (!complete_only) shapes.push_back({40, k, tokens});      // guarded: a ragged row tile
  if (s.static_k == 0) shapes.push_back({32, 1000, tokens});  // guarded: ragged K inside padded K
  std::mt19937 rng(static_cast<unsigned>(s.shared_bytes + s.tokens_per_block));
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(std::string(name) + " N " + std::to_string(shape.n) + " K " + std::to_string(shape.k) +
                 " T " + std::to_string(shape.tokens));
    expect_q8_problem<Output, Epilogue>(shape.n, shape.k, shape.tokens, rng,
                                        ops::reference::LinearArithmetic::IntegerGroupFold,
                                        [&](const auto& o, const auto& out, const auto& e,
                                            cudaStream_t stream) { launch(o, out, e, Rows{}, stream); });
  }
}

TEST(LinearQ8Parity, SlicedKInstances) {
#define CASE(name, launch, kind_, output_, epilogue_, rows_) expect_instance(#name, &ops::detail::launch);
#include "emulation/linear_q8_manifest.inc"
#undef CASE
}

}  // namespace
}  // namespace drelix::emulation
