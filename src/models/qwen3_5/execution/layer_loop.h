// The text layer stack over one call's residual stream x [hidden, T]: per
// layer its token mixer (gated delta net or softmax attention) and its
// feed-forward block, each between a scratch scope, with the trace ranges of
// the form. A layer's failure reaches the caller as std::runtime_error
// "text/layers/<i> <prefill|verify> columns=<T>: <message>". One recipe
// (scratch.h) serves the run and its sizing.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "models/qwen3_5/execution/attention_layer.h"
#include "models/qwen3_5/execution/ffn.h"
#include "models/qwen3_5/execution/gdn_layer.h"
#include "models/qwen3_5/execution/layer_env.h"
#include "runtime/engine/public/trace.h"

namespace drelix::models::qwen3_5::execution::detail {

// x += FFN(post-attention RMSNorm of x).
template <typename S>
void ffn_block(S& s, const LayerEnv& env, const TextLayerWeights& layer, const Tensor& x,
               const ops::PrefetchWindow& next_window) {
  const Tensor normed = s.tensor(DType::BF16, {x.ne[0], x.ne[1]});
  s.run([&] {
    ops::rmsnorm(x, layer.post_attention_norm, env.config->rms_norm_eps, true, normed, env.device.stream);
  });
  run_ffn(s, normed, layer.ffn, x, next_window, env.device.stream, false);
}

// The layer's index among the layers of its kind, as an extent.
std::int32_t layer_kind_index(const TextConfig& config, std::size_t layer);

// Runs every layer; `after(i, x)` follows layer i's feed-forward block.
template <typename S, typename After>
void run_layers(S& s, const LayerEnv& env, const std::vector<TextLayerWeights>& layers, const Tensor& x,
                LayerForm form, After&& after) {
  const bool prefill = form == LayerForm::prefill;
  for (std::size_t i = 0; i < layers.size(); ++i) {
    try {
      const TextConfig& config = *env.config;
      const bool gdn = config.layer_types.at(i) == kLinearAttention;
      const std::int32_t index = layer_kind_index(config, i);
      const TraceCategory category = gdn ? TraceCategory::Gdn : TraceCategory::Attention;
      std::optional<TraceRange> layer_range;
      if constexpr (S::kLaunches) {
        layer_range.emplace(gdn ? (prefill ? TraceMessage::PrefillLayerGdn : TraceMessage::VerifyLayerGdn)
                                : (prefill ? TraceMessage::PrefillLayerFull : TraceMessage::VerifyLayerFull),
                            category, i);
      }
      {
        std::optional<TraceRange> range;
        if constexpr (S::kLaunches) {
          range.emplace(gdn ? (prefill ? TraceMessage::PrefillGdn : TraceMessage::VerifyGdn)
                            : (prefill ? TraceMessage::PrefillAttention : TraceMessage::VerifyAttention),
                        category, i);
        }
        const auto scope = s.scope();
        if (gdn) {
          gdn_layer(s, env, layers[i], x, static_cast<std::uint32_t>(index), form);
        } else {
          gqa_layer(s, env, layers[i], x, static_cast<std::uint32_t>(index));
        }
      }
      {
        std::optional<TraceRange> range;
        if constexpr (S::kLaunches) {
          range.emplace(prefill ? TraceMessage::PrefillPostMixer : TraceMessage::VerifyPostMixer,
                        TraceCategory::PostMixer, i);
        }
        const auto scope = s.scope();
        ffn_block(s, env, layers[i], x,
                  i + 1 < layers.size() ? layers[i + 1].prefetch : ops::PrefetchWindow{});
      }
      after(i, x);
    } catch (const std::exception& e) {
      throw std::runtime_error("text/layers/" + std::to_string(i) + (prefill ? " prefill" : " verify") +
                               " columns=" + std::to_string(x.ne[1]) + ": " + e.what());
    }
  }
}

}  // namespace drelix::models::qwen3_5::execution::detail
