// Recipes of the layer projections (see scratch.h): which GPU operation a
// layer's projection operand takes, and the scratch around it, written once
// for both the run-time arena and the planning layout. The public entries in
// projection_dispatch.h and the layer runners instantiate them.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <variant>

#include "core/device.h"
#include "models/qwen3_5/execution/scratch.h"
#include "models/qwen3_5/loading/model_weights.h"
#include "ops/attn_input_proj/attn_input_proj.h"
#include "ops/gdn_gating_proj/gdn_norm_gating_proj.h"
#include "ops/gdn_input_proj/gdn_input_proj.h"
#include "ops/launcher/residual_add.h"
#include "ops/linear/linear.h"
#include "ops/linear_add/linear_add.h"

namespace drelix::models::qwen3_5::execution {

// Head geometry of a gated-delta-net layer.
struct GdnHeadGeometry {
  std::int32_t key_heads = 0;
  std::int32_t key_head_dim = 0;
  std::int32_t value_heads = 0;
  std::int32_t value_head_dim = 0;
};

// The operations' form of a weight's activation policy (same codes).
inline ops::ActivationPolicy ops_policy(drelix::ActivationPolicy policy) {
  return static_cast<ops::ActivationPolicy>(static_cast<std::uint8_t>(policy));
}

namespace detail {

[[noreturn]] inline void empty_form() { throw std::logic_error("projection form holds no weight"); }

// Key and value widths of the geometry as extents (checked by the caller).
std::int32_t gdn_key_width(const GdnHeadGeometry& geometry);
std::int32_t gdn_value_width(const GdnHeadGeometry& geometry);

// Weight formats the fused linear operations implement. A weight of another
// format (the engine loads every linear format) runs as ops::linear into a
// scratch plane followed by the elementwise step the fusion would do.
inline bool linear_add_fuses(QType qtype) { return qtype != QType::Q6_G64_FP16; }
inline bool swiglu_fuses(QType qtype) {
  return qtype == QType::Q4_G64_FP16 || qtype == QType::Q8_G32_FP16 || qtype == QType::FP8 ||
         qtype == QType::NVFP4;
}

// out [N, T] = W x, with the operation's workspace.
template <typename S>
void linear(S& s, const Tensor& x, const NativeProjectionWeight& weight, const Tensor& out,
            cudaStream_t stream) {
  const Weight& w = weight.weight;
  const ops::ActivationPolicy policy = ops_policy(weight.policy);
  s.operation([&](std::int32_t lo,
                  std::int32_t hi) { return ops::linear_workspace(w.qtype, w.rows, w.k, policy, lo, hi); },
              [&](DeviceArena& arena) { ops::linear(x, w, out, policy, &arena, stream); });
}

// residual [N, T] += W x.
template <typename S>
void linear_add(S& s, const Tensor& x, const NativeProjectionWeight& weight, const Tensor& residual,
                cudaStream_t stream) {
  const Weight& w = weight.weight;
  const ops::ActivationPolicy policy = ops_policy(weight.policy);
  if (linear_add_fuses(w.qtype)) {
    s.operation(
        [&](std::int32_t lo, std::int32_t hi) {
          return ops::linear_add_workspace(w.qtype, w.rows, w.k, policy, lo, hi);
        },
        [&](DeviceArena& arena) { ops::linear_add(x, w, residual, policy, &arena, stream); });
    return;
  }
  const auto scope = s.scope();
  const Tensor out = s.tensor(DType::BF16, {w.rows, x.ne[1]});
  linear(s, x, weight, out, stream);
  s.run([&] { ops::residual_add(out, residual, stream); });
}

template <typename S>
void attention_input_projection(S& s, const Tensor& normed, const ProjectionNativeForm& form,
                                const Tensor& query, const Tensor& gate, const Tensor& key,
                                const Tensor& value, cudaStream_t stream) {
  if (const auto* single = std::get_if<NativeProjectionWeight>(&form)) {
    const Weight& w = single->weight;
    const ops::ActivationPolicy policy = ops_policy(single->policy);
    s.operation(
        [&](std::int32_t lo, std::int32_t hi) {
          return ops::attn_input_proj_workspace(w.qtype, w.rows, w.k, policy, lo, hi);
        },
        [&](DeviceArena& arena) {
          ops::attn_input_proj(normed, w, query, gate, key, value, policy, &arena, stream);
        });
  } else if (const auto* pair = std::get_if<PairedProjectionWeights>(&form)) {
    s.run([&] { ops::attn_input_proj(normed, pair->first, pair->second, query, gate, key, value, stream); });
  } else {
    empty_form();
  }
}

template <typename S>
void gdn_norm_gating(S& s, const Tensor& x, const Tensor& input_norm, float eps,
                     const GdnMixerWeights& weights, const Tensor& normed, const Tensor& decay,
                     const Tensor& beta, const ExecutionDevice& device) {
  const auto sizer = [&](std::int32_t value_heads) {
    return [&, value_heads](std::int32_t lo, std::int32_t hi) {
      return ops::gdn_gating_workspace(value_heads, x.ne[0], lo, hi);
    };
  };
  if (const auto* fused = std::get_if<NativeProjectionWeight>(&weights.control)) {
    s.operation(sizer(fused->weight.rows / 2), [&](DeviceArena& arena) {
      ops::gdn_norm_gating_proj(x, input_norm, eps, fused->weight, weights.a_log, weights.dt_bias, arena,
                                normed, decay, beta, device);
    });
  } else if (const auto* pair = std::get_if<PairedProjectionWeights>(&weights.control)) {
    s.operation(sizer(pair->first.rows), [&](DeviceArena& arena) {
      ops::gdn_norm_gating_proj(x, input_norm, eps, pair->first, pair->second, weights.a_log, weights.dt_bias,
                                arena, normed, decay, beta, device);
    });
  } else {
    empty_form();
  }
}

template <typename S>
void gdn_input_projection(S& s, const Tensor& normed, const ProjectionNativeForm& form, const Tensor& qkv,
                          const Tensor& z, const ExecutionDevice& device) {
  if (const auto* single = std::get_if<NativeProjectionWeight>(&form)) {
    const Weight& w = single->weight;
    const ops::ActivationPolicy policy = ops_policy(single->policy);
    s.operation(
        [&](std::int32_t lo, std::int32_t hi) {
          return ops::gdn_input_proj_workspace(w.qtype, w.rows, w.k, policy, lo, hi);
        },
        [&](DeviceArena& arena) { ops::gdn_input_proj(normed, w, qkv, z, policy, &arena, device); });
  } else if (const auto* pair = std::get_if<PairedProjectionWeights>(&form)) {
    s.run([&] { ops::gdn_input_proj(normed, pair->first, pair->second, qkv, z, device); });
  } else {
    empty_form();
  }
}

// Bytes of the fused projection-convolution block for B rows and W in
// [lo, hi]: the paired-or-Q8 entry by widths, else the single-parent entry;
// at least 1.
std::uint64_t gdn_conv_block_bytes(bool record, const ProjectionNativeForm& form,
                                   const GdnHeadGeometry& geometry, std::int32_t b, std::int32_t lo,
                                   std::int32_t hi);

// The tensors of a fused projection-convolution call. `slots` are the
// source slots; `destination_slots` (snapshot) or `conv_record` (record) the
// other selector.
struct GdnConvOperands {
  Tensor x;  // [K, W, B]
  Tensor conv_weight;
  Tensor conv_state;
  Tensor valid_columns;  // data 0 when absent
  Tensor slots;
  Tensor destination_slots;
  Tensor conv_record;
  Tensor query;
  Tensor key;
  Tensor value;
  Tensor z;
};

// The block for x's W columns per row is carved from the caller's scratch
// and handed to the operation as its own borrowed arena.
template <typename S>
void gdn_input_conv(S& s, bool record, const ProjectionNativeForm& form, const GdnHeadGeometry& geometry,
                    const GdnConvOperands& o, const ExecutionDevice& device) {
  const std::int32_t w = o.x.ne[1];
  const std::int32_t b = o.x.ne[2];
  const DeviceSpan block = s.block(gdn_conv_block_bytes(record, form, geometry, b, w, w));
  if constexpr (S::kLaunches) {
    DeviceArena borrowed(block);
    if (const auto* single = std::get_if<NativeProjectionWeight>(&form)) {
      const ops::ActivationPolicy policy = ops_policy(single->policy);
      if (record) {
        ops::gdn_input_proj_conv_record(o.x, single->weight, o.conv_weight, o.conv_state, o.valid_columns,
                                        o.slots, o.conv_record, o.query, o.key, o.value, o.z, policy,
                                        &borrowed, device);
      } else {
        ops::gdn_input_proj_conv_snapshot(o.x, single->weight, o.conv_weight, o.conv_state, o.valid_columns,
                                          o.slots, o.destination_slots, o.query, o.key, o.value, o.z, policy,
                                          &borrowed, device);
      }
    } else if (const auto* pair = std::get_if<PairedProjectionWeights>(&form)) {
      if (record) {
        ops::gdn_input_proj_conv_record(o.x, pair->first, pair->second, o.conv_weight, o.conv_state,
                                        o.valid_columns, o.slots, o.conv_record, o.query, o.key, o.value, o.z,
                                        &borrowed, device);
      } else {
        ops::gdn_input_proj_conv_snapshot(o.x, pair->first, pair->second, o.conv_weight, o.conv_state,
                                          o.valid_columns, o.slots, o.destination_slots, o.query, o.key,
                                          o.value, o.z, &borrowed, device);
      }
    } else {
      empty_form();
    }
  }
}

}  // namespace detail
}  // namespace drelix::models::qwen3_5::execution
