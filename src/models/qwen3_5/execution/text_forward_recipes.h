// The device part of the text entry operations as recipes (scratch.h): the
// embedding, the layer stack, the final norm and the output head of a
// prompt chunk and of a decode or verification batch. TextContext runs them
// on its arena; the sizing twins replay them on a layout.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "models/qwen3_5/execution/dflash_feature_sink.h"
#include "models/qwen3_5/execution/layer_loop.h"
#include "models/qwen3_5/execution/tensor_checks.h"
#include "ops/launcher/argmax.h"
#include "ops/launcher/embed_gather/embedding.h"
#include "ops/launcher/position.h"
#include "ops/launcher/scalar.h"
#include "ops/launcher/scatter.h"
#include "ops/sampling/sample.h"

namespace drelix::models::qwen3_5::execution::detail {

struct ForwardModel {
  const ModelWeights* weights = nullptr;
  std::int32_t hidden = 0;
  std::int32_t token_domain = 0;  // public tokens: the only ids ever chosen
};

ForwardModel forward_model(const ModelWeights& weights);

// The layers, with the sink's capture after each when one is given.
template <typename S>
void forward_layers(S& s, const LayerEnv& env, const ForwardModel& m, const Tensor& x, LayerForm form,
                    DFlashFeatureSink* sink) {
  run_layers(s, env, m.weights->layers, x, form, [&](std::size_t i, const Tensor& state) {
    if (sink != nullptr) s.run([&] { sink->publish(i, state, env.device.stream); });
  });
}

// Decode and verification: `columns` = W x B ids through the layers into
// hidden [hidden, columns] and logits [vocab, columns]; tokens (when given)
// the argmax over the public tokens.
template <typename S>
void batch_forward(S& s, const LayerEnv& env, const ForwardModel& m, const Tensor& ids, std::int32_t columns,
                   const Tensor& hidden, const Tensor& logits, const Tensor* tokens,
                   DFlashFeatureSink* sink) {
  const cudaStream_t stream = env.device.stream;
  const ModelWeights& w = *m.weights;
  const Tensor x = s.tensor(DType::BF16, {m.hidden, columns});
  s.run([&] {
    ops::embedding(ids.view({columns}), w.token_embedding, x, stream);
    if (sink != nullptr) sink->begin(x);
  });
  forward_layers(s, env, m, x, LayerForm::verify, sink);
  s.run([&] {
    if (sink != nullptr) sink->finish(env.cache_positions, stream);
    ops::rmsnorm(x, w.final_norm, env.config->rms_norm_eps, true, hidden.view({m.hidden, columns}), stream);
  });
  linear(s, hidden.view({m.hidden, columns}), w.output_head, logits.view({logits.ne[0], columns}), stream);
  if (tokens != nullptr) {
    s.run([&] {
      ops::argmax(logits.view({logits.ne[0], columns}), m.token_domain, tokens->view({columns}), stream);
    });
  }
}

// What a prompt chunk's device work needs besides the environment.
struct PrefillForward {
  std::span<const std::int32_t> tokens;  // the chunk's ids (host)
  std::int32_t count = 0;
  std::uint32_t start = 0;  // absolute position of the first token
  std::int32_t rope_delta = 0;
  // RoPE planes: 0 the cache positions; 1 the cache positions + the step's
  // RoPE delta; 3 the host rows `mrope` (3 x count, plane-major).
  std::int32_t rope_axes = 0;
  const std::int32_t* mrope = nullptr;
  // Visual scatter: column visual_offsets[i] of the embeddings takes column
  // i of visual_rows (BF16 [hidden, visual_count]). Planning: only the count.
  std::int32_t visual_count = 0;
  const std::int32_t* visual_offsets = nullptr;
  Tensor visual_rows;
  bool final = false;                           // sample the token after the prompt
  std::uint32_t prompt_end = 0;                 // t + m, the position after the prompt
  const Tensor* final_hidden_output = nullptr;  // data 0: F is an arena plane
  const ops::SamplingConfig* sampling = nullptr;
  bool plan_sampling = false;  // planning: reserve the sampler's workspace
  DFlashFeatureSink* sink = nullptr;
  const StepRoundBuffers* step = nullptr;  // null while planning
};

// The planes, embedding, layers and final norm of a prompt chunk; with
// `final`, the last column's logits and the sampled token. Returns F [hidden,
// count]. `bind(cache positions, RoPE positions)` is called before the layers.
template <typename S, typename Bind>
Tensor prefill_forward(S& s, const LayerEnv& base, const ForwardModel& m, const PrefillForward& f,
                       Bind&& bind) {
  const ModelWeights& w = *m.weights;
  const cudaStream_t stream = base.device.stream;
  const std::int32_t count = f.count;
  const Tensor ids = s.tensor(DType::I32, {count});
  const Tensor cache_positions = s.tensor(DType::I32, {count});
  const Tensor rope_plane = f.rope_axes != 0 ? s.tensor(DType::I32, {count, f.rope_axes}) : Tensor{};
  const Tensor hidden = s.tensor(DType::BF16, {m.hidden, count});
  const Tensor visual_indices = f.visual_count != 0 ? s.tensor(DType::I32, {f.visual_count}) : Tensor{};
  const Tensor& rope_positions = f.rope_axes != 0 ? rope_plane : cache_positions;
  s.run([&] {
    copy_i32(f.tokens.data(), ids, stream);
    ops::fill_i32_positions(cache_positions, static_cast<std::int32_t>(f.start), stream);
    if (f.rope_axes == 1) ops::offset_i32_positions(cache_positions, f.step->rope_delta, rope_plane, stream);
    if (f.rope_axes == 3) copy_i32(f.mrope, rope_plane, stream);
  });
  LayerEnv env = base;
  bind(cache_positions, rope_positions, env);
  s.run([&] {
    ops::embedding(ids, w.token_embedding, hidden, stream);
    if (f.visual_count != 0) {
      copy_i32(f.visual_offsets, visual_indices, stream);
      ops::scatter(f.visual_rows, visual_indices, hidden, stream);
    }
    if (f.sink != nullptr) f.sink->begin(hidden);
  });
  forward_layers(s, env, m, hidden, LayerForm::prefill, f.sink);
  const bool windowed = f.final_hidden_output != nullptr && f.final_hidden_output->data != 0;
  const Tensor plane = windowed ? Tensor{} : s.tensor(DType::BF16, {m.hidden, count});
  const Tensor final_hidden = windowed ? matrix_window(*f.final_hidden_output, count) : plane;
  s.run([&] {
    if (f.sink != nullptr) f.sink->finish(cache_positions, stream);
    ops::rmsnorm(hidden, w.final_norm, env.config->rms_norm_eps, true, final_hidden, stream);
  });
  if (!f.final) return final_hidden;
  const NativeProjectionWeight& head = w.output_head;
  const ops::ActivationPolicy policy = ops_policy(head.policy);
  s.operation(
      [&](std::int32_t, std::int32_t) {
        return ops::linear_workspace(head.weight.qtype, head.weight.rows, head.weight.k, policy, 1, 1);
      },
      [&](DeviceArena& arena) {
        ops::linear(final_hidden.slice(1, count - 1, 1), head.weight, matrix_window(f.step->logits, 1),
                    policy, &arena, stream);
      });
  s.run([&] {
    ops::set_i32_scalar(f.step->pos, static_cast<std::int32_t>(f.prompt_end), stream);
    ops::set_i32_scalar(f.step->rope_position, static_cast<std::int32_t>(f.prompt_end) + f.rope_delta,
                        stream);
  });
  if (f.sampling != nullptr || f.plan_sampling) {
    s.operation([&](std::int32_t, std::int32_t) { return ops::sampling_workspace(m.token_domain, 1, 1); },
                [&](DeviceArena& arena) {
                  ops::sample(matrix_window(f.step->logits, 1), f.step->token, m.token_domain, f.sampling,
                              f.step->pos, 0, arena, stream);
                });
  } else {
    s.run([&] { ops::argmax(matrix_window(f.step->logits, 1), m.token_domain, f.step->token, stream); });
  }
  return final_hidden;
}

}  // namespace drelix::models::qwen3_5::execution::detail
