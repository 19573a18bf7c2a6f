// The prompt-chunk entry operation and its sizing twin.
#include <algorithm>
#include <limits>
#include <stdexcept>

#include "core/cuda_check.h"
#include "models/qwen3_5/execution/text_context.h"
#include "models/qwen3_5/execution/text_forward_recipes.h"
#include "models/qwen3_5/program/transactions/commit/phase_timer.h"

namespace drelix::models::qwen3_5::execution {
namespace {

constexpr std::uint64_t kInt32Max = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());

void require_inside(std::span<const std::int32_t> prompt, std::uint32_t start, std::uint32_t length) {
  if (start >= prompt.size() || length == 0 || prompt.size() - start < length) {
    throw std::invalid_argument("text prefill chunk is outside the prompt");
  }
}

// Puts back the per-call bindings of a prefill (which binds no batch) and
// clears the rewrite checkpoint, on every exit.
struct PrefillBindings {
  const Tensor*& cache_positions;
  const Tensor*& rope_positions;
  const ops::CausalAttentionExecutionEnvelope*& envelope;
  std::int64_t& checkpoint;
  ~PrefillBindings() {
    cache_positions = nullptr;
    rope_positions = nullptr;
    envelope = nullptr;
    checkpoint = -1;
  }
};

}  // namespace

MtpAlignmentWindow mtp_alignment_window(std::uint32_t prompt_length, std::uint32_t start,
                                        std::uint32_t count) {
  if (count == 0 || start >= prompt_length || prompt_length - start < count) {
    throw std::invalid_argument("MTP alignment window is outside the prompt");
  }
  return MtpAlignmentWindow{start, start, start + 1, count, count == prompt_length - start};
}

PrefillChunkResult TextContext::prefill_text_window(std::span<const std::int32_t> prompt, std::uint32_t start,
                                                    std::uint32_t length, bool sample) {
  require_inside(prompt, start, length);
  const TextPromptWindow window{prompt, start};
  return prefill(prompt.subspan(start, length), &window, nullptr, sample);
}

PrefillChunkResult TextContext::prefill_text_window(std::span<const std::int32_t> prompt, std::uint32_t start,
                                                    std::uint32_t length, bool sample,
                                                    DFlashFeatureSink& sink) {
  require_inside(prompt, start, length);
  const TextPromptWindow window{prompt, start};
  return prefill(prompt.subspan(start, length), &window, &sink, sample);
}

PrefillChunkResult TextContext::prefill(std::span<const std::int32_t> chunk, const TextPromptWindow* text,
                                        DFlashFeatureSink* sink, bool sample) {
  PhaseTimer timer(Phase::Submit);
  const std::uint64_t m = chunk.size();
  const std::uint64_t t = start_position_;
  if (m == 0) throw std::invalid_argument("TextContext::prefill requires tokens");
  if (m > kInt32Max) throw std::overflow_error("TextContext::prefill token count exceeds int32");
  if (text != nullptr && (text->start != t || text->prompt.size() < t + m)) {
    throw std::invalid_argument("text prefill chunk does not match its full prompt");
  }
  if (t == 0) rope_delta_ = 0;
  const cudaStream_t stream = device_.stream();
  ops::set_i32_scalar(io_.step.rope_delta, rope_delta_, stream);
  if (t + m > kInt32Max) throw std::overflow_error("TextContext::prefill absolute position exceeds int32");
  const std::int64_t checkpoint = rewrite_checkpoint_position_;
  const std::int64_t w =
      static_cast<std::int64_t>(t) < checkpoint && checkpoint <= static_cast<std::int64_t>(t + m)
          ? checkpoint - static_cast<std::int64_t>(t)
          : -1;
  const bool mtp = mtp_active();
  if (mtp && draft_window_ > io_.mtp->draft_tokens.ne[0]) {
    throw std::logic_error("MTP proposal extent exceeds the configured draft window");
  }
  std::uint64_t count = std::min<std::uint64_t>(m, static_cast<std::uint64_t>(prefill_chunk_));
  if (w > 0) count = std::min<std::uint64_t>(count, static_cast<std::uint64_t>(w));
  arena_.reset();
  const bool final = sample && count == m;
  const PrefillBindings bindings{cache_positions_, rope_positions_, envelope_, rewrite_checkpoint_position_};
  Tensor final_hidden;
  Tensor chunk_cache_positions, chunk_rope_positions;
  {
    const TraceRange range(TraceMessage::PrefillChunk, TraceCategory::Prefill, count);
    const ops::CausalAttentionExecutionEnvelope envelope{static_cast<std::uint32_t>(t + count),
                                                         static_cast<std::uint32_t>(t + count)};
    detail::PrefillForward f;
    f.tokens = chunk.subspan(0, count);
    f.count = static_cast<std::int32_t>(count);
    f.start = static_cast<std::uint32_t>(t);
    f.rope_delta = rope_delta_;
    f.final = final;
    f.prompt_end = static_cast<std::uint32_t>(t + m);
    f.final_hidden_output = &final_hidden_output_;
    f.sampling = sampling_configs_;
    f.sink = sink;
    f.step = &io_.step;
    ArenaScratch s(arena_, f.count);
    final_hidden = detail::prefill_forward(
        s, layer_env(), detail::forward_model(weights_), f,
        [&](const Tensor& cache_positions, const Tensor& rope_positions, LayerEnv& env) {
          cache_positions_ = &cache_positions;
          rope_positions_ = &rope_positions;
          chunk_cache_positions = cache_positions;
          chunk_rope_positions = rope_positions;
          envelope_ = &envelope;
          env.cache_positions = cache_positions;
          env.rope_positions = rope_positions;
          env.envelope = &envelope;
        });
    if (mtp) {
      // The MTP head pairs each column with the next prompt token.
      const std::span<const std::int32_t> prompt = text != nullptr ? text->prompt : chunk;
      const std::uint32_t start = text != nullptr ? static_cast<std::uint32_t>(t) : 0;
      mtp_prompt_chunk(prompt, start, static_cast<std::uint32_t>(count), static_cast<std::uint32_t>(t + m),
                       final, final_hidden, chunk_cache_positions, chunk_rope_positions, envelope);
    }
  }
  if (w > 0 && count == static_cast<std::uint64_t>(w) && rewrite_checkpoint_hidden_output_ != nullptr) {
    const Tensor& out = *rewrite_checkpoint_hidden_output_;
    require_tensor(out, DType::BF16, {model_extent(config_.hidden_size), 1},
                   "rewrite checkpoint hidden output");
    const Tensor last = final_hidden.slice(1, static_cast<std::int32_t>(count) - 1, 1);
    CUDA_CHECK(cudaMemcpyAsync(reinterpret_cast<void*>(out.data), reinterpret_cast<const void*>(last.data),
                               out.bytes(), cudaMemcpyDeviceToDevice, stream));
  }
  cache_positions_ = nullptr;
  rope_positions_ = nullptr;
  envelope_ = nullptr;
  if (sink != nullptr) {
    arena_.reset();
    if (!sink->consumer || sink->active_tokens != static_cast<std::int32_t>(count)) {
      throw std::logic_error("DFlash prefill feature consumer is unavailable");
    }
    const auto columns = static_cast<std::int32_t>(count);
    sink->consumer(sink->prefill_features->slice(1, 0, columns),
                   sink->prefill_positions->slice(0, 0, columns),
                   w > 0 && count == static_cast<std::uint64_t>(w));
  }
  rewrite_checkpoint_position_ = -1;
  timer.enter_device_wait();
  device_.synchronize();
  timer.enter_post();
  arena_.reset();
  const PhaseTimes times = timer.stop();
  return PrefillChunkResult{static_cast<std::int32_t>(count), final, times.submit_ns, times.wait_ns,
                            times.post_ns};
}

std::uint64_t text_prefill_workspace(const ModelWeights& weights, std::uint8_t kv_dtype, std::int32_t chunk,
                                     ops::CausalAttentionExecutionEnvelope envelope) {
  if (chunk < 1) throw std::invalid_argument("TextContext effective prefill chunk must fit positive int32");
  LayerEnv env;
  env.config = &weights.model->config.text;
  env.kv_dtype = kv_dtype;
  env.envelope = &envelope;
  detail::PrefillForward f;
  f.count = chunk;
  f.rope_delta = 1;
  f.final = true;
  f.plan_sampling = true;
  WorkspaceLayout layout;
  LayoutScratch s(layout, 1, chunk);
  detail::prefill_forward(s, env, detail::forward_model(weights), f,
                          [](const Tensor&, const Tensor&, LayerEnv&) {});
  return layout.peak();
}

}  // namespace drelix::models::qwen3_5::execution
