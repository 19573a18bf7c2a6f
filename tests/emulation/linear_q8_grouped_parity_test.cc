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
#include "emulation/parity.h"
#include "ops/linear/q8/q8_grouped_instance_table.h"
#include "ops/linear/q8/q8_grouped_instances.cuh"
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

std::uint64_t address(const void* p) { return reinterpret_cast<std::uint64_t>(p); }

template <typename Output, typename Epilogue>
void expect_instance(const char* name, void (*launch)(const ops::Q8LinearOperands&, const Output&,
                                                      const Epilogue&, cudaStream_t)) {
  const Q8GroupedShape& s = shape_of(name);
  struct Shape {
    std::int64_t n, k, tokens;
  };
  const std::int64_t k = s.fixed_k ? s.static_k : 1024;
  std::vector<Shape> shapes = {{32, k, s.token_tile}, {40, k, s.token_tile - 14}};
  if (s.tiled_tokens) shapes.push_back({32, k, 2LL * s.token_tile + 44});
  if (!s.fixed_k) shapes.push_back({32, 1000, 50});
  std::mt19937 rng(static_cast<unsigned>(s.shared_bytes));
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(std::string(name) + " N " + std::to_string(shape.n) + " K " + std::to_string(shape.k) +
                 " T " + std::to_string(shape.tokens));
    std::uniform_int_distribution<int> code(-128, 127);
    std::uniform_real_distribution<float> scale(0.005f, 0.05f);
    std::vector<int> codes(static_cast<std::size_t>(shape.n * shape.k));
    for (auto& c : codes) c = code(rng);
    codes[0] = -128;
    codes[1] = 127;
    std::vector<std::uint16_t> scale_bits(static_cast<std::size_t>(shape.n * ((shape.k + 31) / 32)));
    for (auto& b : scale_bits) b = float_to_fp16(scale(rng));
    const auto hw = linear_test::encode_weight(QType::Q8_G32_FP16, shape.n, shape.k, codes, scale_bits);
    const Weight& weight = hw->weight;

    DeviceBuffers b;
    auto* x = b.allocate<std::uint16_t>(static_cast<std::size_t>(shape.k * shape.tokens), "x");
    fill_bf16(x, static_cast<std::size_t>(shape.k * shape.tokens), rng, -1.0f, 1.0f);
    constexpr bool segmented = !std::is_same_v<Output, ops::LinearBf16Output>;
    const std::int64_t stride = segmented ? 8192 : shape.n;
    auto* out = b.allocate<std::uint16_t>(static_cast<std::size_t>(stride * shape.tokens), "out");
    constexpr bool residual = std::is_same_v<Epilogue, ops::LinearResidualAddEpilogue>;
    if (residual) fill_bf16(out, static_cast<std::size_t>(stride * shape.tokens), rng, -4.0f, 4.0f);
    b.tolerate(out, Element::Bf16, 2e-3, 1.0 / 128);
    Output output{};
    if constexpr (segmented) {
      output.data[0] = address(out);
      output.data[1] = address(b.allocate<std::uint16_t>(8, "segment 1"));
    } else {
      output = {address(out), static_cast<std::int32_t>(stride)};
    }
    Epilogue epilogue{};
    if constexpr (residual) epilogue = {{address(out), stride, 0}};
    const ops::Q8LinearOperands operands{address(x),
                                         weight.qdata,
                                         weight.scales,
                                         weight.rows,
                                         weight.k,
                                         static_cast<std::int32_t>(shape.tokens),
                                         weight.padded_shape[1]};
    ops::reference::LinearProblem rp;
    rp.weight = &weight;
    rp.x = x;
    rp.tokens = shape.tokens;
    rp.out = out;
    rp.out_token_stride = stride;
    rp.residual = residual ? out : nullptr;
    rp.residual_token_stride = stride;
    rp.arithmetic = ops::reference::LinearArithmetic::IntegerGroupFold;
    b.expect_parity([&] { ops::reference::linear(rp); },
                    [&] { launch(operands, output, epilogue, b.stream()); });
  }
}

TEST(LinearQ8GroupedParity, GroupedInstances) {
#define CASE(name, launch, kind_, output_, epilogue_) expect_instance(#name, &ops::detail::launch);
#include "emulation/linear_q8_grouped_manifest.inc"
#undef CASE
}

}  // namespace
}  // namespace drelix::emulation
