// The token mixer of a linear-attention text layer: a gated delta net whose
// per-sequence state (a convolution window and one recurrent matrix per
// value head) lives in the slots of the LinearAttentionStatePool. Prefill
// form: one sequence continues its source slot into its destination slot.
// Verify form: B rows of W columns, updating each row's state in place
// (W = 1) or writing replay records and no state. The output, gated and
// normalised, is projected and added into the residual stream x.
// One recipe (scratch.h) serves the run and its sizing.
#pragma once

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <variant>

#include "models/qwen3_5/execution/layer_env.h"
#include "models/qwen3_5/execution/projection_recipes.h"
#include "models/qwen3_5/execution/tensor_checks.h"
#include "ops/launcher/causal_conv1d.h"
#include "ops/launcher/rmsnorm.h"
#include "ops/linear_attention/gated_delta_net/gated_delta_net.h"
#include "ops/linear_attention/gated_delta_net/gated_delta_net_replay.h"

namespace drelix::models::qwen3_5::execution {

// Widths are per column over all heads: key_width is Hk x Dk and value_width is Hv x Dv. channels
// is the row count of the joint projection that the prefill convolution splits into query, key and
// value.
struct GdnExtents {
  std::int32_t hidden = 0, key_heads = 0, key_dim = 0, value_heads = 0, value_dim = 0;
  std::int32_t key_width = 0, value_width = 0, channels = 0;
  GdnHeadGeometry geometry() const { return {key_heads, key_dim, value_heads, value_dim}; }
};

// The configuration's GDN extents, each narrowed to int32.
GdnExtents gdn_extents(const TextConfig& config);

// The query, key and value planes hold the convolution's output and feed the recurrence. z
// bypasses both and is used only at the end, as the gate of the normalised output.
struct GdnLayerPlanes {
  Tensor z, query, key, value;
};

// z [Hv x Dv, T], query, key [Hk x Dk, T], value [Hv x Dv, T].
template <typename S>
GdnLayerPlanes plan_gdn_layer_planes(S& s, const TextConfig& config, std::int32_t t) {
  const GdnExtents e = gdn_extents(config);
  GdnLayerPlanes p;
  p.z = s.tensor(DType::BF16, {e.value_width, t});
  p.query = s.tensor(DType::BF16, {e.key_width, t});
  p.key = s.tensor(DType::BF16, {e.key_width, t});
  p.value = s.tensor(DType::BF16, {e.value_width, t});
  return p;
}

namespace detail {

// The steps run in a fixed order: normalise x and derive decay and beta, project and convolve, run
// the recurrence, gate, then add to x. Sizing walks the same path, so an s.tensor call must not
// depend on S::kLaunches, or the measured bytes would differ from those carved. No scope is opened
// here, so the planes stay carved until the caller releases them.
template <typename S>
void gdn_layer(S& s, const LayerEnv& env, const TextLayerWeights& layer, const Tensor& x,
               std::uint32_t state_layer, LayerForm form) {
  const GdnMixerWeights& weights = std::get<GdnMixerWeights>(layer.mixer);
  const TextConfig& config = *env.config;
  const GdnExtents e = gdn_extents(config);
  const std::int32_t t = x.ne[1];
  const cudaStream_t stream = env.device.stream;
  const Tensor normed = s.tensor(DType::BF16, {e.hidden, t});
  const Tensor decay = s.tensor(DType::FP32, {e.value_heads, t});
  const Tensor beta = s.tensor(DType::FP32, {e.value_heads, t});
  // decay and beta hold one value per value head and column, and the recurrence below consumes
  // them.
  gdn_norm_gating(s, x, layer.input_norm, config.rms_norm_eps, weights, normed, decay, beta, env.device);
  const GdnLayerPlanes p = plan_gdn_layer_planes(s, config, t);
  const bool record = env.gdn_state_action == GdnStateAction::replay_record;
  // The prefill form counts as one row of t columns; the verify form replaces both values.
  std::int32_t rows = 1, width = t;
  if (form == LayerForm::prefill) {
    const Tensor mixed = s.tensor(DType::BF16, {e.channels, t});
    gdn_input_projection(s, normed, weights.input_projection, mixed, p.z, env.device);
    // The pool is null while planning, so it is dereferenced only inside the launch callback. The
    // window is read from the source slot and the new one goes to the destination slot.
    s.run([&] {
      const LinearAttentionStatePool& pool = *env.state_pool;
      ops::causal_conv1d(mixed, weights.convolution, pool.conv_slot(state_layer, env.state_source_slot),
                         pool.conv_slot(state_layer, env.state_destination_slot), p.query, p.key, p.value,
                         stream);
    });
  } else {
    rows = env.sequence_rows;
    // Zero rows denotes a single sequence, which this form does not accept. The slot tensor is
    // required only when launching, because the sizing twins leave every tensor without data.
    if (rows == 0 || (S::kLaunches && env.state_source_slots.data == 0)) {
      throw std::logic_error("Verify GDN requires an explicit sequence batch and state slots");
    }
    width = env.sequence_width;
    // The columns of all rows lie end to end in x, so 3 rows of width 4 need t = 12. The product
    // is formed in 64 bits so that it cannot overflow before the comparison.
    if (width < 1 || static_cast<std::int64_t>(rows) * width != t) {
      throw std::logic_error("GDN sequence batch binding does not match aggregate columns");
    }
    // An in-place call advances each row's state by a single column. Wider rows must use replay
    // records, which leave the state untouched.
    if (!record && width != 1) throw std::logic_error("In-place batched GDN update requires width one");
    if (record && env.replay_records == nullptr)
      throw std::logic_error("Replay-record GDN has no record storage");
    GdnConvOperands o;
    // The views reinterpret the flat columns without moving data: column c of row r is flat column
    // r * width + c, so with width 4, row 2 and column 1 it is column 9.
    o.x = normed.view({e.hidden, width, rows});
    o.query = p.query.view({e.key_width, width, rows});
    o.key = p.key.view({e.key_width, width, rows});
    o.value = p.value.view({e.value_width, width, rows});
    o.z = p.z.view({e.value_width, width, rows});
    o.valid_columns = env.valid_columns;
    o.conv_weight = weights.convolution;
    o.slots = env.state_source_slots;
    o.destination_slots = env.state_destination_slots;
    // The pool and the record storage are read only in the launching instantiation. While sizing,
    // conv_state and conv_record keep their defaults.
    if constexpr (S::kLaunches) {
      o.conv_state = env.state_pool->layer_view(state_layer).conv;
      if (record) o.conv_record = env.replay_records->rows(static_cast<std::int32_t>(state_layer), rows).conv;
    }
    gdn_input_conv(s, record, weights.input_projection, e.geometry(), o, env.device);
  }
  const Tensor core = s.tensor(DType::BF16, {e.value_width, t});
  // This is 1 / sqrt(Dk), for example 0.125 for a key dimension of 64.
  const float scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(e.key_dim)));
  const auto q3 = [&] { return p.query.view({e.key_dim, e.key_heads, t}); };
  const auto k3 = [&] { return p.key.view({e.key_dim, e.key_heads, t}); };
  if (form == LayerForm::prefill) {
    // The prefill recurrence needs workspace of its own, so it gives a size for the column
    // interval as well as a launch. The batch operations below take no arena and need only s.run.
    s.operation(
        [&](std::int32_t lo, std::int32_t hi) {
          return ops::gated_delta_net_workspace(e.key_heads, e.value_heads, lo, hi);
        },
        [&](DeviceArena& arena) {
          const LinearAttentionStatePool& pool = *env.state_pool;
          ops::gated_delta_net(q3(), k3(), p.value.view({e.value_dim, e.value_heads, t}), decay, beta, scale,
                               true, arena, pool.recurrent_slot(state_layer, env.state_source_slot),
                               pool.recurrent_slot(state_layer, env.state_destination_slot),
                               core.view({e.value_dim, e.value_heads, t}), env.device);
        });
  } else {
    // The same flat planes are viewed as [dim, heads, width, rows], in the row order used for the
    // convolution, so each row's columns meet that row's state slot.
    s.run([&] {
      const Tensor q4 = p.query.view({e.key_dim, e.key_heads, width, rows});
      const Tensor k4 = p.key.view({e.key_dim, e.key_heads, width, rows});
      const Tensor v4 = p.value.view({e.value_dim, e.value_heads, width, rows});
      const Tensor g3 = decay.view({e.value_heads, width, rows});
      const Tensor b3 = beta.view({e.value_heads, width, rows});
      const Tensor out4 = core.view({e.value_dim, e.value_heads, width, rows});
      const Tensor states = env.state_pool->layer_view(state_layer).recurrent;
      if (!record) {
        ops::gated_delta_net_batch_update(q4, k4, v4, g3, b3, scale, true, states, env.state_source_slots,
                                          env.state_destination_slots, out4, stream);
      } else {
        // The source slots supply the starting states, and the key, value and gate records are
        // written instead of new states. They come from the same layer and row count as the
        // convolution record above.
        const GdnReplayRows r = env.replay_records->rows(static_cast<std::int32_t>(state_layer), rows);
        ops::gated_delta_net_replay_record(q4, k4, v4, g3, b3, scale, states, env.valid_columns,
                                           env.state_source_slots, r.key, r.value, r.gate, out4, stream);
      }
    });
  }
  const Tensor gated = s.tensor(DType::BF16, {e.value_width, t});
  s.run([&] {
    // The core output is normalised per value head and gated by z, both viewed as [Dv, Hv, T].
    ops::rmsnorm_gated(core.view({e.value_dim, e.value_heads, t}), weights.norm,
                       p.z.view({e.value_dim, e.value_heads, t}), config.rms_norm_eps,
                       gated.view({e.value_dim, e.value_heads, t}), stream);
  });
  // This must stay last: it changes x in place, while the normalisation at the top needs x as it
  // was before the layer.
  linear_add(s, gated, weights.output, x, stream);
}

}  // namespace detail
}  // namespace drelix::models::qwen3_5::execution
