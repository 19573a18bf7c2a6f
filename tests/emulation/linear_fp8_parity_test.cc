// Parity of the FP8 launch-template instances (from the generated manifest)
// with the host reference linear: GEMV against the FP32 chain for FP8 (exact
// codes, row scale after the sum, a residual fused into that multiply),
// sliced-K against the exact-cast tensor-core arithmetic (row scale after the
// sum, residual added after it) over two token tiles, the second partial,
// with static and raised dynamic shared memory; every E4M3 code including
// subnormals, zeros and the largest finite values, plain and segmented
// outputs, identity and in-place residual.
//
// Tolerance: codes and activations multiply exactly in FP32; the kernels sum
// in another order than one K-order chain, which moves the FP32 sum by far
// less than 1e-3 here and can flip the one BF16 rounding by one unit.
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
#include "emulation/parity.h"
#include "ops/linear/fp8/fp8_instance_table.h"
#include "ops/linear/fp8/fp8_instances.cuh"
#include "ops/linear/reference/reference_linear.h"
#include "ops/linear/weight_fixture.h"

namespace drelix::emulation {
namespace {

using ops::detail::Fp8LaunchShape;

const Fp8LaunchShape& shape_of(std::string_view name) {
  for (const auto& entry : ops::detail::kFp8Instances) {
    if (name == entry.name) return entry.shape;
  }
  throw std::logic_error("no instance");
}

std::uint64_t address(const void* p) { return reinterpret_cast<std::uint64_t>(p); }

template <typename Output, typename Epilogue, typename Rows>
void expect_instance(const char* name, void (*launch)(const ops::Fp8A16Operands&, const Output&,
                                                      const Epilogue&, const Rows&, cudaStream_t)) {
  const Fp8LaunchShape& s = shape_of(name);
  SCOPED_TRACE(name);
  const bool gemv = s.kind == ops::detail::Fp8Kind::Gemv;
  const std::int64_t n = 2LL * s.row_tile, k = s.static_k, tokens = gemv ? 1 : s.token_tile + 3;
  std::mt19937 rng(static_cast<unsigned>(k));
  std::uniform_int_distribution<int> byte(0, 255);
  std::vector<int> codes(static_cast<std::size_t>(n * k));
  for (auto& c : codes) {
    c = byte(rng);
    if ((c & 0x7f) == 0x7f) c &= 0xf7;  // no NaN codes
  }
  codes[0] = 0x7e;  // 448
  codes[1] = 0xfe;  // -448
  codes[2] = 0x01;  // smallest subnormal
  codes[3] = 0x80;  // -0
  std::vector<std::uint16_t> scale_bits(static_cast<std::size_t>(n));
  std::uniform_real_distribution<float> scale(0.0005f, 0.002f);
  for (auto& b : scale_bits) b = float_to_bf16(scale(rng));
  const auto hw = linear_test::encode_weight(QType::FP8, n, k, codes, scale_bits);
  const Weight& weight = hw->weight;

  DeviceBuffers b;
  auto* x = b.allocate<std::uint16_t>(static_cast<std::size_t>(k * tokens), "x");
  fill_bf16(x, static_cast<std::size_t>(k * tokens), rng, -1.0f, 1.0f);
  constexpr bool segmented = !std::is_same_v<Output, ops::LinearBf16Output>;
  const std::int64_t stride = segmented ? 6144 : n;
  auto* out = b.allocate<std::uint16_t>(static_cast<std::size_t>(stride * tokens), "out");
  constexpr bool residual = std::is_same_v<Epilogue, ops::LinearResidualAddEpilogue>;
  if (residual) fill_bf16(out, static_cast<std::size_t>(stride * tokens), rng, -4.0f, 4.0f);
  b.tolerate(out, Element::Bf16, 2e-3, 1.0 / 128);
  Output output{};
  if constexpr (segmented) {
    output.data[0] = address(out);
    for (int i = 1; i < 4; ++i) output.data[i] = address(b.allocate<std::uint16_t>(8, "segment"));
  } else {
    output = {address(out), static_cast<std::int32_t>(stride)};
  }
  Epilogue epilogue{};
  if constexpr (residual) epilogue = {{address(out), stride, 0}};
  const ops::Fp8A16Operands operands{address(x),  weight.qdata, weight.scales,
                                     weight.rows, weight.k,     static_cast<std::int32_t>(tokens)};
  ops::reference::LinearProblem rp;
  rp.weight = &weight;
  rp.x = x;
  rp.tokens = tokens;
  rp.out = out;
  rp.out_token_stride = stride;
  rp.residual = residual ? out : nullptr;
  rp.residual_token_stride = stride;
  rp.arithmetic =
      gemv ? ops::reference::LinearArithmetic::Fp32WeightChain : ops::reference::LinearArithmetic::ExactCast;
  b.expect_parity([&] { ops::reference::linear(rp); },
                  [&] { launch(operands, output, epilogue, Rows{}, b.stream()); });
}

TEST(LinearFp8Parity, GemvAndSlicedKInstances) {
#define CASE(name, launch, kind_, k_, output_, epilogue_) expect_instance(#name, &ops::detail::launch);
#include "emulation/linear_fp8_manifest.inc"
#undef CASE
}

}  // namespace
}  // namespace drelix::emulation
