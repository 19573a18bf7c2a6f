// Parity of the NVFP4 launch-template instances (from the generated
// manifest) with the host reference linear over exactly the launched region:
// - GEMV and SIMT against the FP32 chain (code x (scale x 1/divisor)); SIMT
//   exact at its capacity and a capacity instance below it (the tokens past
//   T are neither read into a result nor stored);
// - sliced-K and A16 MMA against the BF16-weight tensor-core arithmetic
//   (code x scale rounded to BF16, 1/divisor after the sum), sliced-K over
//   two token tiles (the second partial); static, dynamic and raised
//   shared memory;
// - A4 MMA against the A4 arithmetic (E2M1 activations with E4M3 scales per
//   16, alpha after the sum), including a token whose scales are all zero;
// - the A16 and A4 MMA kernels in both variants: complete over one whole
//   token tile, incomplete over a whole and a partial one.
// Every instance compiles its own K, so each runs (at its K). The residual
// instances run in the linear_add parity test.
//
// Tolerance: products are exact in FP32; the kernels sum in another order
// than one K-order chain, which can flip the one BF16 rounding by one unit.
#include "emulated_runs.h"
// (keep the renames above the plan headers)
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "backend/sim/block_sample.h"
#include "core/numeric_codecs.h"
#include "emulation/linear_case.h"
#include "emulation/parity.h"
#include "ops/linear/nvfp4/nvfp4_instance_table.h"
#include "ops/linear/nvfp4/nvfp4_instances.cuh"
#include "ops/linear/reference/reference_linear.h"
#include "ops/linear/weight_fixture.h"

namespace drelix::emulation {
namespace {

using ops::detail::Nvfp4Kind;
using ops::detail::Nvfp4LaunchShape;
using ops::reference::LinearArithmetic;

const Nvfp4LaunchShape& shape_of(std::string_view name) {
  for (const auto& entry : ops::detail::kNvfp4Instances) {
    if (name == entry.name) return entry.shape;
  }
  throw std::logic_error("no instance");
}

// The (rows, tokens) problems an instance runs.
std::vector<std::pair<std::int64_t, std::int64_t>> problems(const Nvfp4LaunchShape& s) {
  switch (s.kind) {
    case Nvfp4Kind::Gemv:
      return {{256, 1}};
    case Nvfp4Kind::Simt:
      return {{128, s.exact ? s.token_tile : s.token_tile - 1}};
    case Nvfp4Kind::SlicedK:
      return {{128, s.token_tile + 3}};
    case Nvfp4Kind::A16Mma:
    case Nvfp4Kind::A4Mma:
      // The complete variant on one whole token tile; the incomplete one on
      // a whole and a partial tile (the emulated tensor-core kernels are
      // slow; the routes' tests run whole slices).
      return {{128, s.token_tile}, {128, s.token_tile + 5}};
  }
  return {};
}

LinearArithmetic arithmetic_of(Nvfp4Kind kind) {
  switch (kind) {
    case Nvfp4Kind::Gemv:
    case Nvfp4Kind::Simt:
      return LinearArithmetic::Fp32WeightChain;
    case Nvfp4Kind::A4Mma:
      return LinearArithmetic::A4Activations;
    default:
      return LinearArithmetic::Bf16Weight;
  }
}

// A random N x K weight, made once for every instance of that shape.
const Weight& shared_weight(std::int64_t n, std::int64_t k) {
  static std::map<std::pair<std::int64_t, std::int64_t>, std::unique_ptr<linear_test::HostWeight>> weights;
  auto& weight = weights[{n, k}];
  if (!weight) {
    std::mt19937 rng(static_cast<unsigned>(n + k));
    weight = linear_test::random_weight(QType::NVFP4, n, k, rng);
  }
  return weight->weight;
}

// One problem of `s` on a random weight of N rows (made once per N and K):
// random BF16 activations or, for A4, random codes with row-major E4M3
// scales (token 1 all zero scales). Only the blocks of the last row tile
// run (the GEMV interleaves its rows: all of them), and only their rows are
// compared.
template <typename Operands, typename Launch>
void expect_problem(const Nvfp4LaunchShape& s, std::int64_t n, std::int64_t tokens, std::mt19937& rng,
                    Launch&& launch) {
  const std::int64_t k = s.static_k;
  const Weight& w = shared_weight(n, k);
  constexpr bool a4 = std::is_same_v<Operands, ops::Nvfp4A4Operands>;
  DeviceBuffers b;
  ops::reference::LinearProblem rp;
  rp.weight = &w;
  rp.tokens = tokens;
  rp.arithmetic = arithmetic_of(s.kind);
  Operands o{};
  if constexpr (a4) {
    auto* codes = b.allocate<std::uint8_t>(static_cast<std::size_t>(tokens * k / 2), "x codes");
    auto* scales = b.allocate<std::uint8_t>(static_cast<std::size_t>(tokens * k / 16), "x scales");
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> scale(0x28, 0x48);
    for (std::int64_t i = 0; i < tokens * k / 2; ++i) codes[i] = static_cast<std::uint8_t>(byte(rng));
    for (std::int64_t i = 0; i < tokens * k / 16; ++i) scales[i] = static_cast<std::uint8_t>(scale(rng));
    if (tokens > 1) {
      for (std::int64_t i = 0; i < k / 16; ++i) scales[k / 16 + i] = 0;
    }
    rp.activation_codes = codes;
    rp.activation_scales = scales;
    o = {address(codes),
         address(scales),
         w.qdata,
         w.scales,
         w.rows,
         w.k,
         static_cast<std::int32_t>(tokens),
         1.0f / (w.activation_divisor * w.weight_divisor),
         0};
  } else {
    auto* x = b.allocate<std::uint16_t>(static_cast<std::size_t>(k * tokens), "x");
    fill_bf16(x, static_cast<std::size_t>(k * tokens), rng, -1.0f, 1.0f);
    rp.x = x;
    o = {address(x),
         w.qdata,
         w.scales,
         w.rows,
         w.k,
         static_cast<std::int32_t>(tokens),
         1.0f / w.weight_divisor};
  }
  auto* out = b.allocate<std::uint16_t>(static_cast<std::size_t>(n * tokens), "out");
  b.tolerate(out, Element::Bf16, 2e-3, 1.0 / 128);
  const bool gemv = s.kind == Nvfp4Kind::Gemv;
  const std::int64_t first_row = gemv ? 0 : n - s.row_tile;
  std::vector<DeviceBuffers::Range> checked;
  for (std::int64_t t = 0; t < tokens; ++t)
    checked.push_back({static_cast<std::size_t>((t * n + first_row) * 2),
                       static_cast<std::size_t>((t + 1) * n * 2), Element::Bf16});
  b.compare_only(out, checked);
  rp.out = out;
  rp.out_token_stride = n;
  if (!gemv) {
    // A SIMT schedule may split a row group's tokens over two blocks.
    const auto last = static_cast<unsigned>(n / s.row_tile - 1);
    const auto halves = static_cast<unsigned>(s.token_blocks);
    sim::set_block_sample(
        [last, halves](const std::string&, const dim3& block) { return block.x / halves == last; });
  }
  b.expect_parity([&] { ops::reference::linear(rp); },
                  [&] {
                    launch(o, ops::LinearBf16Output{address(out), static_cast<std::int32_t>(n)}, b.stream());
                  });
  sim::set_block_sample({});
}

template <typename Operands, typename Output, typename Epilogue>
void expect_plain_instance(const char* name, void (*launch)(const Operands&, const Output&, const Epilogue&,
                                                            const ops::Nvfp4IdentityRows&, cudaStream_t)) {
  const Nvfp4LaunchShape& s = shape_of(name);
  std::mt19937 rng(static_cast<unsigned>(s.static_k + s.threads));
  for (const auto& [n, tokens] : problems(s)) {
    SCOPED_TRACE(std::string(name) + " N " + std::to_string(n) + " T " + std::to_string(tokens));
    expect_problem<Operands>(s, n, tokens, rng,
                             [&](const Operands& o, const Output& output, cudaStream_t stream) {
                               launch(o, output, Epilogue{}, {}, stream);
                             });
  }
}

// The instances with a plain output (those with a projection parent's
// segmented output run in the projection units' parity test).
template <typename Operands, typename Output, typename Epilogue>
bool expect_instance(const char* name, void (*launch)(const Operands&, const Output&, const Epilogue&,
                                                      const ops::Nvfp4IdentityRows&, cudaStream_t)) {
  if constexpr (!std::is_same_v<Output, ops::LinearBf16Output>) {
    return false;
  } else {
    expect_plain_instance(name, launch);
    return true;
  }
}

// Every kernel of one kind.
void expect_kind(Nvfp4Kind wanted) {
  int instances = 0;
#define CASE(name, launch, kind_, k_, exact_, output_, epilogue_)                     \
  if (std::string_view(#epilogue_) == "identity" && shape_of(#name).kind == wanted) { \
    if (expect_instance(#name, &ops::detail::launch)) ++instances;                    \
  }
#include "emulation/linear_nvfp4_manifest.inc"
#undef CASE
  EXPECT_GT(instances, 0);
}

TEST(LinearNvfp4Parity, GemvInstances) { expect_kind(Nvfp4Kind::Gemv); }
TEST(LinearNvfp4Parity, SimtInstances) { expect_kind(Nvfp4Kind::Simt); }
TEST(LinearNvfp4Parity, SlicedKInstances) { expect_kind(Nvfp4Kind::SlicedK); }
TEST(LinearNvfp4Parity, A16MmaInstances) { expect_kind(Nvfp4Kind::A16Mma); }
TEST(LinearNvfp4Parity, A4MmaInstances) { expect_kind(Nvfp4Kind::A4Mma); }

}  // namespace
}  // namespace drelix::emulation
