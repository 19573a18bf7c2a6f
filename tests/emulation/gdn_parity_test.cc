// Parity of the gated delta net kernels with their host references: the
// token-by-token route (T < 16) and the chunked route, with and without the
// q/k normalisation, and the batch update of pooled states through slot
// selectors, and the replay record of verify columns (outputs and the
// key, value and gate records, the pooled state left alone), and the
// replay fold on a sample of its layers. States are FP32 and outputs BF16; tolerances
// cover the order of the kernels' dot products and the chunked form's TF32 products.
#include "emulated_runs.h"
// (keep the renames above the plan headers)
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "backend/sim/block_sample.h"
#include "core/arena.h"
#include "core/device.h"
#include "core/gdn_replay_layout.h"
#include "core/linear_attention_state.h"
#include "core/workspace_layout.h"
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

// The chunked route runs every value-column slice (the multiprocessor count
// picks it: 4 SMs give 64 columns, 16 give 32, 32 give 16, 64 give 8), full
// and partial last chunks, and values whose rows are not 16-byte aligned
// (copied without the asynchronous pipeline).
TEST(GdnParity, DirectAndChunkedRoutes) {
  constexpr int kHqk = 2;
  constexpr int kHv = 4;
  struct Case {
    int tokens;
    int multiprocessors;
    bool shifted_values;
    bool both_normalisations;  // the preparation's two variants
  };
  constexpr Case kCases[] = {{5, 4, false, true},
                             {40, 4, false, true},
                             {17, 16, false, false},
                             {32, 32, true, false},
                             {40, 64, false, false}};
  std::mt19937 rng(71);
  for (const Case& c : kCases) {
    const int tokens = c.tokens;
    for (const bool normalize : {true, false}) {
      if (!normalize && !c.both_normalisations) continue;
      SCOPED_TRACE(::testing::Message() << "tokens " << tokens << " SMs " << c.multiprocessors << " shifted "
                                        << c.shifted_values << " normalize " << normalize);
      DeviceBuffers b;
      GdnOperands o(b, rng, kHqk, kHv, tokens, 1);
      std::uint16_t* values = o.v;
      if (c.shifted_values) {
        values = b.allocate<std::uint16_t>(static_cast<std::size_t>(128) * kHv * tokens + 1, "shifted v") + 1;
        std::copy(o.v, o.v + static_cast<std::size_t>(128) * kHv * tokens, values);
      }
      const Tensor qt = tensor(o.q, DType::BF16, {128, kHqk, tokens});
      const Tensor kt = tensor(o.k, DType::BF16, {128, kHqk, tokens});
      const Tensor vt = tensor(values, DType::BF16, {128, kHv, tokens});
      const Tensor ot = tensor(o.out, DType::BF16, {128, kHv, tokens});
      const Tensor gt = tensor(o.g, DType::FP32, {kHv, tokens});
      const Tensor bt = tensor(o.beta, DType::FP32, {kHv, tokens});
      const Tensor si = tensor(o.state_in, DType::FP32, {128, 128, kHv});
      const Tensor so = tensor(o.state_out, DType::FP32, {128, 128, kHv});
      const float scale = 1.0f / std::sqrt(128.0f);
      DeviceArena arena(ops::gated_delta_net_workspace(kHqk, kHv, 1, 64) + 4096);
      const ExecutionDevice device{b.stream(), c.multiprocessors};
      const auto plan = ops::detail::plan_gated_delta_net(kHqk, kHv, tokens, c.multiprocessors);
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

// The replay fold exists only at model geometry (30 layers here): the grid
// runs the blocks of layers 0 and 29 (every head and row of them), and the
// check reads those layers' recurrent and convolution states. One row folds
// two of three recorded columns from slot 1 into slot 0.
TEST(GdnParity, ReplayFoldOfSampledLayers) {
  constexpr int kWidth = 3;
  const ops::detail::gated_delta_net::FoldShape shape = ops::detail::gated_delta_net::kFoldShapes[0];
  LinearAttentionStateSpec spec;
  spec.layers = static_cast<std::uint32_t>(shape.layers);
  spec.conv_channels = shape.conv_channels;
  spec.conv_width = 3;
  spec.value_heads = shape.value_heads;
  spec.value_head_dim = 128;
  spec.key_head_dim = 128;
  spec.slot_count = 2;
  WorkspaceLayout pool_layout;
  const auto pool_plan = LinearAttentionStatePool::plan(pool_layout, spec);
  WorkspaceLayout record_layout;
  const GdnReplayGeometry geometry{shape.layers,      1,   kWidth, shape.conv_channels, shape.qk_heads,
                                   shape.value_heads, 128, 128};
  const auto record_plan = GdnReplayLayout::plan(record_layout, geometry);
  DeviceBuffers b;
  const std::uint64_t pool_bytes = pool_layout.total_bytes(256);
  const std::uint64_t record_bytes = record_layout.total_bytes(256);
  void* pool_data = b.allocate(pool_bytes, "state pool");
  void* record_data = b.allocate(record_bytes, "records");
  const auto pool_base = reinterpret_cast<std::uint64_t>(pool_data);
  const LinearAttentionStatePool pool(DeviceSpan{pool_base, pool_bytes}, pool_plan);
  const LinearAttentionStateLayout state = pool.state_layout();
  const GdnReplayRecords records = GdnReplayLayout::resolve(
      DeviceSpan{reinterpret_cast<std::uint64_t>(record_data), record_bytes}, record_plan);
  std::mt19937 rng(171);
  constexpr std::uint32_t kSampled[] = {0, 29};
  std::vector<DeviceBuffers::Range> checked;
  for (const std::uint32_t l : kSampled) {
    const LinearAttentionLayerState layer = pool.layer_view(l);
    fill_f32(reinterpret_cast<float*>(layer.recurrent.data),
             static_cast<std::size_t>(layer.recurrent.elements()), rng, -0.05f, 0.05f);
    fill_bf16(reinterpret_cast<std::uint16_t*>(layer.conv.data),
              static_cast<std::size_t>(layer.conv.elements()), rng, 0.0f, 1.0f);
    checked.push_back(
        {layer.recurrent.data - pool_base,
         layer.recurrent.data - pool_base + static_cast<std::uint64_t>(layer.recurrent.elements()) * 4,
         Element::Fp32});
    checked.push_back({layer.conv.data - pool_base,
                       layer.conv.data - pool_base + static_cast<std::uint64_t>(layer.conv.elements()) * 2,
                       Element::Bf16});
  }
  for (const Tensor* t : {&records.conv, &records.key, &records.value}) {
    fill_bf16(reinterpret_cast<std::uint16_t*>(t->data), static_cast<std::size_t>(t->elements()), rng, -1.0f,
              1.0f);
  }
  auto* gates = reinterpret_cast<float*>(records.gate.data);
  for (std::int64_t i = 0; i < records.gate.elements(); i += 2) {
    gates[i] = -0.4f * std::uniform_real_distribution<float>(0.0f, 1.0f)(rng);
    gates[i + 1] = std::uniform_real_distribution<float>(0.0f, 1.0f)(rng);
  }
  b.tolerate(pool_data, Element::Fp32, 1e-4, 1e-3);
  b.compare_only(pool_data, checked);
  const ops::GdnReplayFoldRow row{1, 0, 2};
  const ops::GdnReplayFoldPlan plan = ops::prepare_gdn_replay_fold(records, state);
  ops::detail::gated_delta_net::FoldAccess access{};
  access.key_records = records.key.data;
  access.value_records = records.value.data;
  access.gate_records = records.gate.data;
  access.conv_records = records.conv.data;
  access.recurrent_state = state.recurrent.data;
  access.conv_state = state.conv.data;
  access.recurrent_layer_stride = state.recurrent_layer_stride / 4;
  access.conv_layer_stride = state.conv_layer_stride / 2;
  access.record_capacity = geometry.record_capacity;
  access.width = geometry.width;
  access.rows[0] = {row.source_slot, row.destination_slot, row.commit_extent};
  sim::set_block_sample([](const std::string& kernel, const dim3& block) {
    return kernel.find("recurrent_fold_kernel") == std::string::npos || block.z / 8 == 0 || block.z / 8 == 29;
  });
  b.expect_parity([&] { plan.fold(std::span(&row, 1), b.stream()); },
                  [&] { ops::detail::gated_delta_net::run_replay_fold(shape, access, 1, b.stream()); });
  sim::set_block_sample({});
}

}  // namespace
}  // namespace drelix::emulation
