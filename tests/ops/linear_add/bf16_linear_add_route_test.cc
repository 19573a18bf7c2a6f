// The BF16 linear_add route: the unit and instance of every T band edge, and
// the host backend adding W x into the residual once in the rounding of the
// unit's kernel family (GEMV chain, tensor-core BF16 products).
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/numeric_codecs.h"
#include "ops/linear/reference/reference_linear.h"
#include "ops/linear/weight_fixture.h"
#include "ops/linear_add/bf16/bf16_linear_add_units.h"
#include "ops/linear_add/linear_add.h"
#include "ops/linear_add/linear_add_routes.h"
#include "support/stream_test.h"

namespace {

using drelix::DType;
using drelix::QType;
using drelix::Tensor;

TEST(Bf16LinearAddRoute, EveryBandEdgeTakesItsInstance) {
  // The table holds both sides of each threshold, so moving one by a single token fails a row: T
  // 64 is the last of add_mma_k192 and T 65 the first of add_tma_32. T 1 to 4 have an instance
  // each, and 1 << 20 stands for the open-ended last band.
  const std::pair<int, const char*> edges[] = {
      {1, "add_gemv"},     {2, "add_simt2"},     {3, "add_simt3"},        {4, "add_simt4"},
      {5, "add_mma_k256"}, {32, "add_mma_k256"}, {33, "add_mma_k192"},    {64, "add_mma_k192"},
      {65, "add_tma_32"},  {96, "add_tma_32"},   {97, "add_tma_64_k128"}, {128, "add_tma_64_k128"},
      {129, "add_tma_64"}, {256, "add_tma_64"},  {257, "add_tma_128"},    {1 << 20, "add_tma_128"}};
  for (const auto& [t, name] : edges) {
    EXPECT_EQ(std::string(ops::detail::bf16_linear_add_instance_name(ops::detail::bf16_linear_add_unit(t))),
              name)
        << "T " << t;
  }
  // Each unit index below the count must map to a band; a unit added without one would throw here.
  for (int i = 0; i < ops::detail::kBf16LinearAddUnits; ++i)
    EXPECT_NO_THROW(ops::detail::bf16_linear_add_band(i));
  // This overload takes rows, K and T instead of a unit index; 64 and 65 straddle the same edge as
  // in the table above.
  EXPECT_EQ(ops::detail::bf16_linear_add_band(5120, 6144, 64), 2);
  EXPECT_EQ(ops::detail::bf16_linear_add_band(5120, 6144, 65), 3);
}

class Bf16LinearAddHost : public drelix::testing::StreamTest {};

TEST_F(Bf16LinearAddHost, UnitsAddOnceInTheirRounding) {
  using ops::reference::LinearArithmetic;
  constexpr int kN = 5120, kK = 6144;
  std::mt19937 rng(3);
  const auto hw = linear_test::random_weight(QType::BF16, kN, kK, rng);
  // T 1 runs the GEMV unit and T 40 falls in the 33 to 64 band, so each kernel family is compared
  // with the reference in its own arithmetic.
  for (const auto& [t, arithmetic] :
       {std::pair{1, LinearArithmetic::Fp32WeightChain}, {40, LinearArithmetic::Bf16Weight}}) {
    SCOPED_TRACE("T " + std::to_string(t));
    std::vector<std::uint16_t> x(static_cast<std::size_t>(kK) * t);
    for (auto& v : x) v = drelix::float_to_bf16(std::uniform_real_distribution<float>(-1, 1)(rng));
    std::vector<std::uint16_t> residual(static_cast<std::size_t>(kN) * t);
    for (auto& v : residual) v = drelix::float_to_bf16(std::uniform_real_distribution<float>(-4, 4)(rng));
    // The reference gets its own copy, because it and the call under test both overwrite the
    // residual they read.
    std::vector<std::uint16_t> want = residual;
    ops::reference::LinearProblem p;
    p.weight = &hw->weight;
    p.x = x.data();
    p.tokens = t;
    p.out = want.data();
    p.residual = want.data();
    p.out_token_stride = p.residual_token_stride = kN;
    p.arithmetic = arithmetic;
    ops::reference::linear(p);
    ops::linear_add(Tensor(reinterpret_cast<std::uint64_t>(x.data()), DType::BF16, {kK, t}), hw->weight,
                    Tensor(reinterpret_cast<std::uint64_t>(residual.data()), DType::BF16, {kN, t}),
                    ops::ActivationPolicy::A16Only, nullptr, stream_);
    // The call only enqueues on the stream, so the residual can be read only after this wait.
    ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
    // Equality is bit for bit, with no tolerance: a second rounding or the other family's
    // arithmetic would show up here.
    EXPECT_TRUE(residual == want);
  }
}

}  // namespace
