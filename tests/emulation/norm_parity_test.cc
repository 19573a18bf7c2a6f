// Parity of the normalisation and element-wise activation kernels with their
// host references on every route of their plans: RMS norm (each epilogue and
// the compiled widths, and the packed tail of draft rows), layer norm, the
// vision position embedding, sigmoid gate, SiLU product, bias add and GELU. Outputs are BF16; the tolerance
// is one BF16 rounding step, for the device's approximate reciprocal square root and exponentials.
#include "emulated_runs.h"
// (keep the renames above the plan headers)
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "emulation/parity.h"
#include "ops/launcher/add_bias.h"
#include "ops/launcher/add_bias_plan.h"
#include "ops/launcher/gelu.h"
#include "ops/launcher/gelu_plan.h"
#include "ops/launcher/layer_norm.h"
#include "ops/launcher/layer_norm_plan.h"
#include "ops/launcher/rmsnorm.h"
#include "ops/launcher/rmsnorm_pack_tail.h"
#include "ops/launcher/rmsnorm_pack_tail_plan.h"
#include "ops/launcher/rmsnorm_plan.h"
#include "ops/launcher/sigmoid_gate_mul.h"
#include "ops/launcher/sigmoid_gate_mul_plan.h"
#include "ops/launcher/silu_and_mul.h"
#include "ops/launcher/silu_and_mul_plan.h"
#include "ops/launcher/vision_pos_embed.h"
#include "ops/launcher/vision_pos_embed_plan.h"

namespace drelix::emulation {
namespace {

// BF16 stores 7 fraction bits, so 1/128 = 2^-7 is the gap between 1.0 and the next value up. For a
// value in [2^e, 2^(e+1)) the gap is 2^e / 128, so as a relative bound this allows at least one
// step.
constexpr double kBf16Step = 1.0 / 128.0;

// Crosses each listed epilogue with each width. Every case hands expect_parity two callables that
// write the same output: the public op, and the run of a plan built beforehand from the same shape
// and epsilon.
TEST(NormParity, RmsNormEveryEpilogueAndWidth) {
  using ops::detail::RmsEpilogue;
  // One fixed-seed generator feeds all the cases in turn, so adding, removing or reordering a case
  // changes the data of those after it.
  std::mt19937 rng(51);
  for (const auto epilogue :
       {RmsEpilogue::UnitOffsetWeight, RmsEpilogue::Weight, RmsEpilogue::WeightSiluGate}) {
    for (const int d : {96, 128, 192, 256, 1024, 2048, 4096, 5120}) {
      // Fewer rows at the large widths bound the work: the biggest case is 5120 x 3 = 15360
      // elements, against 1024 x 9 = 9216 for the widest nine-row one.
      const int rows = d >= 2048 ? 3 : 9;
      SCOPED_TRACE(::testing::Message() << "epilogue " << static_cast<int>(epilogue) << " d " << d);
      DeviceBuffers b;
      const std::size_t n = static_cast<std::size_t>(d) * rows;
      auto* x = b.allocate<std::uint16_t>(n, "x");
      // The gate is allocated and filled for every epilogue, though only WeightSiluGate is given
      // it below.
      auto* z = b.allocate<std::uint16_t>(n, "z");
      auto* w = b.allocate<std::uint16_t>(d, "weight");
      auto* out = b.allocate<std::uint16_t>(n, "out");
      fill_bf16(x, n, rng, -3.0f, 3.0f);
      fill_bf16(z, n, rng, -3.0f, 3.0f);
      fill_bf16(w, d, rng, -1.0f, 1.0f);
      // The tolerance is tied to the output's pointer and has to be set before expect_parity
      // compares the buffer.
      b.tolerate(out, Element::Bf16, 1e-6, kBf16Step);
      const Tensor xt = tensor(x, DType::BF16, {d, rows});
      const Tensor zt = tensor(z, DType::BF16, {d, rows});
      const Tensor wt = tensor(w, DType::BF16, {d});
      const Tensor ot = tensor(out, DType::BF16, {d, rows});
      const float eps = 1e-6f;
      // The plan must get the same eps as the public call below; otherwise the two sides would
      // compute different functions.
      const auto plan = ops::detail::plan_rmsnorm(epilogue, d, rows, eps, true);
      b.expect_parity(
          [&] {
            // The gated epilogue has its own entry point. The other two share rmsnorm, where the
            // flag is true only for UnitOffsetWeight.
            if (epilogue == RmsEpilogue::WeightSiluGate) {
              ops::rmsnorm_gated(xt, wt, zt, eps, ot, b.stream());
            } else {
              ops::rmsnorm(xt, wt, eps, epilogue == RmsEpilogue::UnitOffsetWeight, ot, b.stream());
            }
          },
          [&] {
            // The plan already fixes the epilogue, so an empty Tensor fills the gate's place for
            // the ungated ones.
            ops::detail::run_rmsnorm(plan, xt, wt, epilogue == RmsEpilogue::WeightSiluGate ? zt : Tensor(),
                                     ot, b.stream());
          });
    }
  }
}

TEST(NormParity, LayerNormBothRoutes) {
  std::mt19937 rng(52);
  // One width for each of the two routes. Parity alone does not tell which route ran, so check
  // these widths against plan_layer_norm whenever its choice changes.
  for (const int d : {1152, 100}) {
    constexpr int kRows = 7;
    DeviceBuffers b;
    const std::size_t n = static_cast<std::size_t>(d) * kRows;
    auto* x = b.allocate<std::uint16_t>(n, "x");
    auto* w = b.allocate<std::uint16_t>(d, "weight");
    auto* bias = b.allocate<std::uint16_t>(d, "bias");
    auto* out = b.allocate<std::uint16_t>(n, "out");
    fill_bf16(x, n, rng, -3.0f, 3.0f);
    fill_bf16(w, d, rng, -1.0f, 1.0f);
    fill_bf16(bias, d, rng, -1.0f, 1.0f);
    b.tolerate(out, Element::Bf16, 1e-6, kBf16Step);
    const Tensor xt = tensor(x, DType::BF16, {d, kRows});
    const Tensor wt = tensor(w, DType::BF16, {d});
    const Tensor bt = tensor(bias, DType::BF16, {d});
    const Tensor ot = tensor(out, DType::BF16, {d, kRows});
    const auto plan = ops::detail::plan_layer_norm(d, kRows, 1e-5f, true);
    b.expect_parity([&] { ops::layer_norm(xt, wt, bt, 1e-5f, ot, b.stream()); },
                    [&] { ops::detail::run_layer_norm(plan, xt, wt, bt, ot, b.stream()); });
  }
}

// The output holds w - 1 of every w input rows: w = 5 with 3 groups reads 15 rows and writes 12.
// The case 2 x 1 is the smallest that still writes a row, since w = 1 would leave the output
// empty.
TEST(NormParity, RmsNormPackTail) {
  std::mt19937 rng(54);
  for (const auto& [w, rows] : {std::pair{2, 1}, std::pair{5, 3}, std::pair{16, 8}}) {
    SCOPED_TRACE(::testing::Message() << "w " << w << " b " << rows);
    DeviceBuffers b;
    const std::size_t n = static_cast<std::size_t>(5120) * w * rows;
    auto* in = b.allocate<std::uint16_t>(n, "input");
    auto* weight = b.allocate<std::uint16_t>(5120, "weight");
    auto* out = b.allocate<std::uint16_t>(static_cast<std::size_t>(5120) * (w - 1) * rows, "output");
    fill_bf16(in, n, rng, -3.0f, 3.0f);
    fill_bf16(weight, 5120, rng, -1.0f, 1.0f);
    b.tolerate(out, Element::Bf16, 1e-6, kBf16Step);
    const Tensor it = tensor(in, DType::BF16, {5120, w, rows});
    const Tensor wt = tensor(weight, DType::BF16, {5120});
    const Tensor ot = tensor(out, DType::BF16, {5120, (w - 1) * rows});
    // The planner takes only w and the group count; the width of 5120 reaches the run through the
    // tensors alone.
    const auto plan = ops::detail::plan_rmsnorm_pack_tail(w, rows);
    b.expect_parity([&] { ops::rmsnorm_pack_tail(it, wt, ot, b.stream()); },
                    [&] { ops::detail::run_rmsnorm_pack_tail(plan, it, wt, ot, b.stream()); });
  }
}

TEST(NormParity, VisionPositionEmbeddingEveryRoute) {
  std::mt19937 rng(55);
  // The second case changes only the patch count and the third only the width, so a failure points
  // at one of the two.
  for (const auto& [d, patches] : {std::pair{1152, 1100}, std::pair{1152, 9}, std::pair{100, 9}}) {
    constexpr int kTableRows = 64;
    SCOPED_TRACE(::testing::Message() << "d " << d << " patches " << patches);
    DeviceBuffers b;
    auto* table = b.allocate<std::uint16_t>(static_cast<std::size_t>(d) * kTableRows, "table");
    auto* indices = b.allocate<std::int32_t>(4 * patches, "indices");
    auto* weights = b.allocate<float>(4 * patches, "weights");
    auto* x = b.allocate<std::uint16_t>(static_cast<std::size_t>(d) * patches, "x");
    fill_bf16(table, static_cast<std::size_t>(d) * kTableRows, rng, -1.0f, 1.0f);
    fill_bf16(x, static_cast<std::size_t>(d) * patches, rng, -1.0f, 1.0f);
    fill_f32(weights, 4 * patches, rng, 0.0f, 0.5f);
    // 29 and 64 share no factor, so any 64 consecutive entries name each table row once, all
    // within 0 to 63. The first patch gets rows 3, 32, 61 and 26; 1100 patches make 4400 entries
    // and so reuse rows.
    for (int i = 0; i < 4 * patches; ++i) indices[i] = (i * 29 + 3) % kTableRows;
    // The embedding is added into x in place, so the tolerance belongs to x and there is no
    // separate output.
    b.tolerate(x, Element::Bf16, 1e-6, kBf16Step);
    const Tensor tt = tensor(table, DType::BF16, {d, kTableRows});
    const Tensor it = tensor(indices, DType::I32, {4, patches});
    const Tensor wt = tensor(weights, DType::FP32, {4, patches});
    const Tensor xt = tensor(x, DType::BF16, {d, patches});
    const auto plan = ops::detail::plan_vision_pos_embed_add(d, kTableRows, patches, true);
    b.expect_parity([&] { ops::vision_pos_embed_add(tt, it, wt, xt, b.stream()); },
                    [&] { ops::detail::run_vision_pos_embed_add(plan, tt, it, wt, xt, b.stream()); });
  }
}

TEST(ActivationParity, GatesProductsBiasAndGeluEveryRoute) {
  std::mt19937 rng(53);
  // Offsets (in elements) choose the vector routes: 0 is 16-byte aligned, 2
  // is 4-byte aligned, 1 is unaligned.
  for (const int offset : {0, 2, 1}) {
    // 256 x 5 = 1280 elements divide evenly into groups of eight, while 62 x 5 = 310 leave six
    // over, as does a single row of 62.
    for (const int d : {256, 62}) {
      constexpr int kRows = 5;
      SCOPED_TRACE(::testing::Message() << "offset " << offset << " d " << d);
      const int n = d * kRows;
      DeviceBuffers b;
      // The eight spare elements keep the shifted views in bounds: the largest offset, 2, ends at
      // n + 2.
      auto* gate = b.allocate<std::uint16_t>(n + 8, "gate");
      auto* x = b.allocate<std::uint16_t>(n + 8, "x");
      auto* out = b.allocate<std::uint16_t>(n + 8, "out");
      auto* bias = b.allocate<std::uint16_t>(d + 8, "bias");
      fill_bf16(gate, n + 8, rng, -4.0f, 4.0f);
      fill_bf16(x, n + 8, rng, -4.0f, 4.0f);
      fill_bf16(bias, d + 8, rng, -1.0f, 1.0f);
      // Both buffers need a tolerance: silu_mul writes out, while the other ops update x in place.
      b.tolerate(x, Element::Bf16, 1e-6, kBf16Step);
      b.tolerate(out, Element::Bf16, 1e-6, kBf16Step);
      // All views shift by the same offset, so the operands of an op share their alignment. BF16
      // takes two bytes, so offset 1 moves a view by 2 bytes and offset 2 by 4.
      const Tensor gt = tensor(gate + offset, DType::BF16, {d, kRows});
      const Tensor xt = tensor(x + offset, DType::BF16, {d, kRows});
      const Tensor ot = tensor(out + offset, DType::BF16, {d, kRows});
      const Tensor bt = tensor(bias + offset, DType::BF16, {d});
      // The planner looks at data addresses, so it must be given the shifted views' pointers, not
      // the buffers' bases. x is not refilled between the ops below; each starts from what the
      // previous comparison left there.
      const auto sigmoid_plan = ops::detail::plan_sigmoid_mul(n, gt.data, xt.data);
      b.expect_parity([&] { ops::sigmoid_mul(gt, xt, b.stream()); },
                      [&] { ops::detail::run_sigmoid_mul(sigmoid_plan, gt, xt, b.stream()); });
      const auto silu_plan = ops::detail::plan_silu_mul(gt, xt, ot);
      b.expect_parity([&] { ops::silu_mul(gt, xt, ot, b.stream()); },
                      [&] { ops::detail::run_silu_mul(silu_plan, gt, xt, ot, b.stream()); });
      // Unlike the flat element count used for sigmoid and GELU, the bias plan needs width and
      // rows apart, because the same d values apply to every row.
      const auto bias_plan = ops::detail::plan_add_bias(d, kRows, bt.data, xt.data);
      b.expect_parity([&] { ops::add_bias(bt, xt, b.stream()); },
                      [&] { ops::detail::run_add_bias(bias_plan, bt, xt, b.stream()); });
      for (const int approximate : {0, 1}) {
        // The op takes the mode as an int and the planner as a bool; both must name the same GELU
        // variant.
        const auto gelu_plan = ops::detail::plan_gelu(n, xt.data, approximate == 1);
        b.expect_parity([&] { ops::gelu(xt, approximate, b.stream()); },
                        [&] { ops::detail::run_gelu(gelu_plan, xt, b.stream()); });
      }
    }
  }
}

}  // namespace
}  // namespace drelix::emulation
