// Parity of the Q8 sliced-K launch-template instances (from the generated
// manifest) with the host reference linear in its integer group-fold
// arithmetic: complete and ragged row tiles (the guarded variant), exact and
// bounded token blocks, ragged runtime K, static and dynamic shared memory,
// the extreme codes -128 and 127, plain and segmented outputs, identity and
// in-place residual epilogues.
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
#include "emulation/parity.h"
#include "ops/linear/q8/q8_instance_table.h"
#include "ops/linear/q8/q8_instances.cuh"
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

std::uint64_t address(const void* p) { return reinterpret_cast<std::uint64_t>(p); }

template <typename Output>
constexpr int first_segment_rows() {
  if constexpr (std::is_same_v<Output, ops::LinearBf16Output>) {
    return 0;
  } else {
    return 8192;
  }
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
  shapes.push_back({40, k, tokens});                          // guarded: a ragged row tile
  if (s.static_k == 0) shapes.push_back({32, 1000, tokens});  // guarded: ragged K inside padded K
  std::mt19937 rng(static_cast<unsigned>(s.shared_bytes + s.tokens_per_block));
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
    const std::int64_t stride = first_segment_rows<Output>() != 0 ? first_segment_rows<Output>() : shape.n;
    auto* out = b.allocate<std::uint16_t>(static_cast<std::size_t>(stride * shape.tokens), "out");
    constexpr bool residual = std::is_same_v<Epilogue, ops::LinearResidualAddEpilogue>;
    if (residual) fill_bf16(out, static_cast<std::size_t>(stride * shape.tokens), rng, -4.0f, 4.0f);
    b.tolerate(out, Element::Bf16, 2e-3, 1.0 / 128);

    Output output{};
    if constexpr (std::is_same_v<Output, ops::LinearBf16Output>) {
      output = {address(out), static_cast<std::int32_t>(stride)};
    } else {
      output.data[0] = address(out);
      output.data[1] = address(b.allocate<std::uint16_t>(8, "segment 1"));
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
                    [&] { launch(operands, output, epilogue, Rows{}, b.stream()); });
  }
}

TEST(LinearQ8Parity, SlicedKInstances) {
#define CASE(name, launch, kind_, output_, epilogue_, rows_) expect_instance(#name, &ops::detail::launch);
#include "emulation/linear_q8_manifest.inc"
#undef CASE
}

}  // namespace
}  // namespace drelix::emulation
