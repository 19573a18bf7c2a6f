// Parity of the gated delta net kernels with their host references: the
// token-by-token route (T < 16) and the chunked route, with and without the
// q/k normalisation, and the batch update of pooled states through slot
// selectors, and the replay record of verify columns (outputs and the
// key, value and gate records, the pooled state left alone). States are FP32 and outputs BF16; tolerances
// cover the order of the kernels' dot products and the chunked form's TF32 products.
#include "emulated_runs.h"
// (keep the renames above the plan headers)
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "core/arena.h"
#include "core/device.h"
#include "emulation/parity.h"
#include "ops/launcher/workspace.h"
#include "ops/linear_attention/gated_delta_net/gated_delta_net.h"
#include "ops/linear_attention/gated_delta_net/gated_delta_net_plan.h"
#include "ops/linear_attention/gated_delta_net/gated_delta_net_replay.h"
#include "ops/linear_attention/gated_delta_net/head_map.h"
#include "ops/linear_attention/gated_delta_net/replay_plan.h"

namespace drelix::emulation {
namespace {

struct GdnOperands {
  GdnOperands(DeviceBuffers& b, std::mt19937& rng, int hqk, int hv, int tokens, int slots) {
    const std::size_t qk = static_cast<std::size_t>(128) * hqk * tokens;
    const std::size_t vv = static_cast<std::size_t>(128) * hv * tokens;
    const std::size_t state = static_cast<std::size_t>(128) * 128 * hv * slots;
    q = b.allocate<std::uint16_t>(qk, "q");
    k = b.allocate<std::uint16_t>(qk, "k");
    v = b.allocate<std::uint16_t>(vv, "v");
    out = b.allocate<std::uint16_t>(vv, "out");
    g = b.allocate<float>(static_cast<std::size_t>(hv) * tokens, "g");
    beta = b.allocate<float>(static_cast<std::size_t>(hv) * tokens, "beta");
    state_in = b.allocate<float>(state, "state in");
    state_out = b.allocate<float>(state, "state");
    fill_bf16(q, qk, rng, -1.0f, 1.0f);
    fill_bf16(k, qk, rng, -1.0f, 1.0f);
    fill_bf16(v, vv, rng, -1.0f, 1.0f);
    fill_f32(g, static_cast<std::size_t>(hv) * tokens, rng, -0.5f, 0.0f);
    fill_f32(beta, static_cast<std::size_t>(hv) * tokens, rng, 0.0f, 1.0f);
    fill_f32(state_in, state, rng, -0.1f, 0.1f);
    b.tolerate(out, Element::Bf16, 1e-3, 1.0 / 64.0);
    b.tolerate(state_out, Element::Fp32, 1e-4, 1e-3);
  }
  std::uint16_t* q;
  std::uint16_t* k;
  std::uint16_t* v;
  std::uint16_t* out;
  float* g;
  float* beta;
  float* state_in;
  float* state_out;
};

TEST(GdnParity, DirectAndChunkedRoutes) {
  constexpr int kHqk = 2;
  constexpr int kHv = 4;
  std::mt19937 rng(71);
  for (const int tokens : {5, 40}) {
    for (const bool normalize : {true, false}) {
      SCOPED_TRACE(::testing::Message() << "tokens " << tokens << " normalize " << normalize);
      DeviceBuffers b;
      GdnOperands o(b, rng, kHqk, kHv, tokens, 1);
      const Tensor qt = tensor(o.q, DType::BF16, {128, kHqk, tokens});
      const Tensor kt = tensor(o.k, DType::BF16, {128, kHqk, tokens});
      const Tensor vt = tensor(o.v, DType::BF16, {128, kHv, tokens});
      const Tensor ot = tensor(o.out, DType::BF16, {128, kHv, tokens});
      const Tensor gt = tensor(o.g, DType::FP32, {kHv, tokens});
      const Tensor bt = tensor(o.beta, DType::FP32, {kHv, tokens});
      const Tensor si = tensor(o.state_in, DType::FP32, {128, 128, kHv});
      const Tensor so = tensor(o.state_out, DType::FP32, {128, 128, kHv});
      const float scale = 1.0f / std::sqrt(128.0f);
      DeviceArena arena(ops::gated_delta_net_workspace(kHqk, kHv, 1, 64) + 4096);
      const ExecutionDevice device{b.stream(), 4};
      const auto plan = ops::detail::plan_gated_delta_net(kHqk, kHv, tokens, 4);
      const ops::detail::gated_delta_net::chunked::Arguments arguments{
          qt.data, kt.data, vt.data, gt.data, bt.data, si.data, so.data, ot.data, kHqk, kHv, tokens, scale};
      b.expect_parity(
          [&] { ops::gated_delta_net(qt, kt, vt, gt, bt, scale, normalize, arena, si, so, ot, device); },
          [&] {
            if (plan.route == ops::detail::GdnRoute::Direct) {
              ops::detail::run_gated_delta_net_direct(plan, arguments, normalize, b.stream());
              return;
            }
            const ArenaMark mark = arena.mark();
            const ops::detail::GdnChunkWorkspaceLayout layout(kHqk, kHv, tokens);
            const DeviceSpan scratch = ops::detail::carve_workspace(arena, layout.layout);
            const ops::detail::GdnChunkWorkspace resolved{layout.qk.resolve(scratch).data,
                                                          layout.control.resolve(scratch).data};
            ops::detail::run_gated_delta_net_chunked(plan, arguments, normalize, resolved, b.stream());
          });
    }
  }
}

TEST(GdnParity, BatchUpdateThroughStateSlots) {
  constexpr int kHqk = 2;
  constexpr int kHv = 4;
  constexpr int kRows = 3;
  constexpr int kSlots = 4;
  std::mt19937 rng(72);
  for (const bool normalize : {true, false}) {
    SCOPED_TRACE(normalize);
    DeviceBuffers b;
    GdnOperands o(b, rng, kHqk, kHv, kRows, kSlots);
    auto* source = b.allocate<std::int32_t>(kRows, "source slots");
    auto* destination = b.allocate<std::int32_t>(kRows, "destination slots");
    const std::int32_t from[kRows] = {2, 0, 2};
    const std::int32_t to[kRows] = {1, 0, 3};
    for (int r = 0; r < kRows; ++r) {
      source[r] = from[r];
      destination[r] = to[r];
    }
    const Tensor qt = tensor(o.q, DType::BF16, {128, kHqk, 1, kRows});
    const Tensor kt = tensor(o.k, DType::BF16, {128, kHqk, 1, kRows});
    const Tensor vt = tensor(o.v, DType::BF16, {128, kHv, 1, kRows});
    const Tensor ot = tensor(o.out, DType::BF16, {128, kHv, 1, kRows});
    const Tensor gt = tensor(o.g, DType::FP32, {kHv, 1, kRows});
    const Tensor bt = tensor(o.beta, DType::FP32, {kHv, 1, kRows});
    // One pooled state: the kernels read and write the same slots array.
    const Tensor states = tensor(o.state_in, DType::FP32, {128, 128, kHv, kSlots});
    b.tolerate(o.state_in, Element::Fp32, 1e-4, 1e-3);
    const Tensor st = tensor(source, DType::I32, {kRows});
    const Tensor dt = tensor(destination, DType::I32, {kRows});
    const float scale = 1.0f / std::sqrt(128.0f);
    const auto map = ops::detail::gated_delta_net::make_head_map(kHqk, kHv);
    const ops::detail::gated_delta_net::BatchUpdateAccess access{
        qt.data,        kt.data,     vt.data,     gt.data,
        bt.data,        states.data, states.data, st.data,
        dt.data,        ot.data,     kHqk,        kHv,
        map.multiplier, map.shift,   map.group,   static_cast<std::uint64_t>(kHv) * 16384,
        scale};
    const auto plan = ops::detail::plan_gated_delta_net_batch_update(kHv, kRows, kSlots);
    b.expect_parity(
        [&] {
          ops::gated_delta_net_batch_update(qt, kt, vt, gt, bt, scale, normalize, states, st, dt, ot,
                                            b.stream());
        },
        [&] { ops::detail::run_gated_delta_net_batch_update(plan, access, normalize, b.stream()); });
  }
}

TEST(GdnParity, ReplayRecordOfVerifyColumns) {
  constexpr int kHqk = 16;
  constexpr int kHv = 32;
  constexpr int kWidth = 3;
  constexpr int kRows = 2;
  constexpr int kSlots = 2;
  std::mt19937 rng(73);
  for (const bool all_columns : {true, false}) {
    SCOPED_TRACE(all_columns);
    DeviceBuffers b;
    GdnOperands o(b, rng, kHqk, kHv, kWidth * kRows, kSlots);
    auto* valid = b.allocate<std::int32_t>(kRows, "valid columns");
    auto* slots = b.allocate<std::int32_t>(kRows, "initial slots");
    const std::size_t qk = static_cast<std::size_t>(128) * kHqk * kWidth * kRows;
    const std::size_t vv = static_cast<std::size_t>(128) * kHv * kWidth * kRows;
    auto* keys = b.allocate<std::uint16_t>(qk, "key record");
    auto* values = b.allocate<std::uint16_t>(vv, "value record");
    auto* gates = b.allocate<float>(2 * kHv * kWidth * kRows, "gate record");
    b.tolerate(values, Element::Bf16, 1e-3, 1.0 / 64.0);
    valid[0] = 2;
    valid[1] = 3;
    slots[0] = 1;
    slots[1] = 0;
    const Tensor qt = tensor(o.q, DType::BF16, {128, kHqk, kWidth, kRows});
    const Tensor kt = tensor(o.k, DType::BF16, {128, kHqk, kWidth, kRows});
    const Tensor vt = tensor(o.v, DType::BF16, {128, kHv, kWidth, kRows});
    const Tensor ot = tensor(o.out, DType::BF16, {128, kHv, kWidth, kRows});
    const Tensor gt = tensor(o.g, DType::FP32, {kHv, kWidth, kRows});
    const Tensor bt = tensor(o.beta, DType::FP32, {kHv, kWidth, kRows});
    const Tensor states = tensor(o.state_in, DType::FP32, {128, 128, kHv, kSlots});
    const Tensor validt = all_columns ? Tensor() : tensor(valid, DType::I32, {kRows});
    const Tensor slott = tensor(slots, DType::I32, {kRows});
    const Tensor krt = tensor(keys, DType::BF16, {128, kHqk, kWidth, kRows});
    const Tensor vrt = tensor(values, DType::BF16, {128, kHv, kWidth, kRows});
    const Tensor grt = tensor(gates, DType::FP32, {2, kHv, kWidth, kRows});
    const float scale = 1.0f / std::sqrt(128.0f);
    const auto map = ops::detail::gated_delta_net::make_head_map(kHqk, kHv);
    const ops::detail::gated_delta_net::RecordAccess access{qt.data,
                                                            kt.data,
                                                            vt.data,
                                                            gt.data,
                                                            bt.data,
                                                            states.data,
                                                            validt.data,
                                                            slott.data,
                                                            krt.data,
                                                            vrt.data,
                                                            grt.data,
                                                            ot.data,
                                                            kHqk,
                                                            kHv,
                                                            map.multiplier,
                                                            map.shift,
                                                            map.group,
                                                            kWidth,
                                                            static_cast<std::uint64_t>(kHv) * 16384,
                                                            scale};
    b.expect_parity(
        [&] {
          ops::gated_delta_net_replay_record(qt, kt, vt, gt, bt, scale, states, validt, slott, krt, vrt, grt,
                                             ot, b.stream());
        },
        [&] {
          ops::detail::gated_delta_net::run_replay_record(
              ops::detail::gated_delta_net::record_launch(kHv, kRows), access, kRows, kSlots, b.stream());
        });
  }
}

}  // namespace
}  // namespace drelix::emulation
