// The prompt-chunk entry operation and its sizing twin.
#include <algorithm>
#include <exception>
#include <limits>
#include <stdexcept>
#include <vector>

#include "core/cuda_check.h"
#include "models/qwen3_5/execution/speculative/mtp_visual_overlap.h"
#include "models/qwen3_5/execution/text_context.h"
#include "models/qwen3_5/execution/text_forward_recipes.h"
#include "models/qwen3_5/program/transactions/commit/phase_timer.h"

namespace drelix::models::qwen3_5::execution {
namespace {

// Runs the next chunk of a prompt through the model and reports how many tokens it consumed, which
// may be fewer than it was given. The window overloads check and slice the prompt, then prefill
// settles the chunk length, uploads its inputs, runs detail::prefill_forward, and adds the MTP
// pass, the checkpoint copy and the feature consumer when they apply. Work is queued on one device
// stream, so host buffers must stay alive until the synchronisation near the end. The sizing twin
// replays the same forward on a layout with its optional planes switched on.
constexpr std::uint64_t kInt32Max = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());

void require_inside(std::span<const std::int32_t> prompt, std::uint32_t start, std::uint32_t length) {
  // Testing start first keeps the subtraction from wrapping, and subtracting instead of adding
  // avoids overflow in start + length. With 10 tokens, start 8 and length 3, only 2 remain and the
  // call throws.
  if (start >= prompt.size() || length == 0 || prompt.size() - start < length) {
    throw std::invalid_argument("text prefill chunk is outside the prompt");
  }
}

// Puts back the per-call bindings of a prefill (which binds no batch) and
// clears the rewrite checkpoint, on every exit.
struct PrefillBindings {
  // References to the context's own members, so the destructor clears the context and not copies.
  const Tensor*& cache_positions;
  const Tensor*& rope_positions;
  const ops::CausalAttentionExecutionEnvelope*& envelope;
  // A checkpoint serves one call: it goes back to -1, meaning none, even when the forward throws.
  // Argument checks that fail before this object is built leave it in place.
  std::int64_t& checkpoint;
  ~PrefillBindings() {
    cache_positions = nullptr;
    rope_positions = nullptr;
    envelope = nullptr;
    checkpoint = -1;
  }
};

// Waits for the stream when an exception leaves the call, so the host
// buffers its queued copies read are not freed under them.
struct SynchronizeOnUnwind {
  const CudaDevice& device;
  // Counted at construction so that a call made while another exception is already unwinding does
  // not mistake that one for its own.
  int exceptions = std::uncaught_exceptions();
  ~SynchronizeOnUnwind() {
    // A normal exit adds no wait here, since prefill synchronises by itself before returning.
    if (std::uncaught_exceptions() > exceptions) device.synchronize();
  }
};

// The chunk-relative columns of the item's tokens inside [t, t + count)
// and, in `first`, the item row of the first of them. The item's positions
// are sorted, so the columns are distinct and inside the chunk.
std::vector<std::int32_t> visual_rows_of(const MultimodalChunk& item, std::uint64_t t, std::uint64_t count,
                                         std::uint64_t& first) {
  std::vector<std::int32_t> offsets;
  const std::span<const std::int32_t> p = item.item_positions;
  // An item without tokens leaves `first` as the caller set it; the empty result makes the caller
  // skip the scatter.
  if (p.empty()) return offsets;
  // There must be one output column per position, because the caller later slices the output by
  // indices into the positions.
  if (item.item_output.ne[1] != static_cast<std::int32_t>(p.size()))
    throw std::invalid_argument("Vision output does not match its item's tokens");
  // Both searches select positions in the half-open range [t, t + count). For positions {3, 4, 5,
  // 9}, t = 4 and count = 4, they stop at indices 1 and 3, giving columns {0, 1} and first = 1.
  const auto begin = std::lower_bound(p.begin(), p.end(), static_cast<std::int64_t>(t));
  const auto end = std::lower_bound(begin, p.end(), static_cast<std::int64_t>(t + count));
  first = static_cast<std::uint64_t>(begin - p.begin());
  // Starting at -1 admits column 0 and rejects negatives; the strict comparison also rejects
  // duplicates, which would send two rows to one embedding column.
  std::int64_t previous = -1;
  for (auto it = begin; it != end; ++it) {
    const std::int64_t column = *it - static_cast<std::int64_t>(t);
    if (column <= previous) throw std::logic_error("visual scatter positions are not ordered");
    offsets.push_back(static_cast<std::int32_t>(column));
    previous = column;
  }
  return offsets;
}

}  // namespace

MtpAlignmentWindow mtp_alignment_window(std::uint32_t prompt_length, std::uint32_t start,
                                        std::uint32_t count) {
  if (count == 0 || start >= prompt_length || prompt_length - start < count) {
    throw std::invalid_argument("MTP alignment window is outside the prompt");
  }
  // The third value is one past the start because each column is paired with the token after it.
  // For a prompt of 10, start 6 and count 4 this gives {6, 6, 7, 4, true}; the flag says that the
  // last column has no following token inside the prompt.
  return MtpAlignmentWindow{start, start, start + 1, count, count == prompt_length - start};
}

PrefillChunkResult TextContext::prefill_text_window(std::span<const std::int32_t> prompt, std::uint32_t start,
                                                    std::uint32_t length, bool sample) {
  // Must precede subspan, whose behaviour is undefined for a range outside the prompt.
  require_inside(prompt, start, length);
  // Carries the full prompt beside the slice, so that the MTP pass can look one token past the end
  // of the chunk.
  const TextPromptWindow window{prompt, start};
  return prefill(prompt.subspan(start, length), &window, nullptr, nullptr, sample);
}

PrefillChunkResult TextContext::prefill_text_window(std::span<const std::int32_t> prompt, std::uint32_t start,
                                                    std::uint32_t length, bool sample,
                                                    DFlashFeatureSink& sink) {
  require_inside(prompt, start, length);
  const TextPromptWindow window{prompt, start};
  return prefill(prompt.subspan(start, length), &window, nullptr, &sink, sample);
}

PrefillChunkResult TextContext::prefill(std::span<const std::int32_t> chunk, const TextPromptWindow* text,
                                        const MultimodalPromptWindow* multimodal, DFlashFeatureSink* sink,
                                        bool sample) {
  PhaseTimer timer(Phase::Submit);
  const std::uint64_t m = chunk.size();
  const std::uint64_t t = start_position_;
  if (m == 0) throw std::invalid_argument("TextContext::prefill requires tokens");
  if (m > kInt32Max) throw std::overflow_error("TextContext::prefill token count exceeds int32");
  // The window must begin exactly at start_position_, the context's current position. A call may
  // pass a text window or a multimodal one but not both; with neither, the chunk stands on its
  // own.
  if (text != nullptr && (multimodal != nullptr || text->start != t || text->prompt.size() < t + m)) {
    throw std::invalid_argument("text prefill chunk does not match its full prompt");
  }
  if (multimodal != nullptr) {
    const std::uint64_t n = multimodal->prompt.size();
    if (multimodal->start != t || n < t + m) {
      throw std::invalid_argument("multimodal prefill suffix does not match its cache base");
    }
    if (multimodal->positions.size() != 3 * n)
      throw std::invalid_argument("multimodal positions must have shape [3,T]");
    if (!multimodal->chunks) throw std::invalid_argument("multimodal prefill requires a Vision session");
    // The delta outlives the call: a later text chunk at t > 0 keeps the value of the multimodal
    // prompt before it, and only a non-multimodal chunk at position 0 resets it.
    rope_delta_ = multimodal->rope_delta;
  } else if (t == 0) {
    rope_delta_ = 0;
  }
  const cudaStream_t stream = device_.stream();
  // Queued before the forward, which reads this device scalar when it derives the RoPE positions
  // from the cache positions.
  ops::set_i32_scalar(io_.step.rope_delta, rope_delta_, stream);
  if (t + m > kInt32Max) throw std::overflow_error("TextContext::prefill absolute position exceeds int32");
  const std::int64_t checkpoint = rewrite_checkpoint_position_;
  // Distance from t to the checkpoint if it lies in (t, t + m], otherwise -1. With t = 100 and m =
  // 50, a checkpoint at 120 gives 20, one at 150 gives 50, and one at 100 gives -1 because no
  // column of this chunk precedes it.
  const std::int64_t w =
      static_cast<std::int64_t>(t) < checkpoint && checkpoint <= static_cast<std::int64_t>(t + m)
          ? checkpoint - static_cast<std::int64_t>(t)
          : -1;
  const bool mtp = mtp_active();
  if (mtp && draft_window_ > io_.mtp->draft_tokens.ne[0]) {
    throw std::logic_error("MTP proposal extent exceeds the configured draft window");
  }
  std::uint64_t count = std::min<std::uint64_t>(m, static_cast<std::uint64_t>(prefill_chunk_));
  // Ends the chunk no later than the checkpoint, so that when it is reached, its hidden state is
  // the last column.
  if (w > 0) count = std::min<std::uint64_t>(count, static_cast<std::uint64_t>(w));
  arena_.reset();
  const bool multimodal_pass = multimodal != nullptr;
  const PrefillBindings bindings{cache_positions_, rope_positions_, envelope_, rewrite_checkpoint_position_};
  // Host sources of the chunk's uploads, and the pixel payloads an encode
  // reads: they stay alive until the stream has passed them (the
  // synchronisation below, or the guard when an exception leaves).
  std::vector<std::int32_t> mrope;
  std::vector<std::int32_t> visual_offsets;
  MtpVisualOverlap mtp_overlap;
  std::uint64_t first_row = 0;
  // Declared after the host vectors and the overlap, so unwinding destroys it first and it waits
  // while they still hold their data. Moving it above them would free the sources of copies still
  // in the queue.
  const SynchronizeOnUnwind guard{device_};
  // The vision session encodes the item the chunk reaches (into the handoff
  // region behind this arena's reach) and caps the chunk at the next one.
  MultimodalChunk item;
  if (multimodal_pass) {
    item = multimodal->chunks(static_cast<std::uint32_t>(t), static_cast<std::uint32_t>(count));
    // A zero length would leave a caller's loop stuck at the same position, and a longer one would
    // exceed the limits already applied to count.
    if (item.length == 0 || item.length > count)
      throw std::logic_error("Vision chunk made no forward progress");
    count = item.length;
    const std::uint64_t n = multimodal->prompt.size();
    mrope.resize(3 * count);
    for (std::uint64_t a = 0; a < 3; ++a) {
      // Each of the three planes holds n positions, so plane a starts at a x n; the chunk's part
      // is packed with stride count. For n = 10, t = 4 and count = 3, reads start at 4, 14 and 24
      // and writes at 0, 3 and 6.
      const auto from = multimodal->positions.begin() + static_cast<std::ptrdiff_t>(a * n + t);
      std::copy(from, from + static_cast<std::ptrdiff_t>(count),
                mrope.begin() + static_cast<std::ptrdiff_t>(a * count));
    }
    visual_offsets = visual_rows_of(item, t, count, first_row);
  }
  // Taken after every cap on count: a chunk cut short by the chunk size, the checkpoint or the
  // vision session leaves prompt tokens over, so it must not sample even when asked to.
  const bool final = sample && count == m;
  Tensor final_hidden;
  Tensor chunk_cache_positions, chunk_rope_positions;
  {
    const TraceRange range(TraceMessage::PrefillChunk, TraceCategory::Prefill, count);
    // envelope_ points at this local, so the passes that read it have to stay inside this block.
    const ops::CausalAttentionExecutionEnvelope envelope{static_cast<std::uint32_t>(t + count),
                                                         static_cast<std::uint32_t>(t + count)};
    detail::PrefillForward f;
    f.tokens = chunk.subspan(0, count);
    f.count = static_cast<std::int32_t>(count);
    f.start = static_cast<std::uint32_t>(t);
    f.rope_delta = rope_delta_;
    // With no delta the RoPE positions equal the cache positions and the forward reuses that
    // tensor instead of reserving a plane.
    f.rope_axes = multimodal_pass ? 3 : (rope_delta_ != 0 ? 1 : 0);
    f.mrope = mrope.data();
    if (!visual_offsets.empty()) {
      f.visual_count = static_cast<std::int32_t>(visual_offsets.size());
      f.visual_offsets = visual_offsets.data();
      // Starts at the item row of the chunk's first visual token, so that column i of the slice
      // belongs to visual_offsets[i] even when an earlier chunk took the item's first rows.
      f.visual_rows = item.item_output.slice(1, static_cast<std::int32_t>(first_row), f.visual_count);
    }
    f.final = final;
    // The end of the given tokens, not of this chunk. The forward uses it only when final is set,
    // and then the two are equal.
    f.prompt_end = static_cast<std::uint32_t>(t + m);
    // The address is passed even if the tensor has no storage; the forward then places the final
    // hidden states in the arena.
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
          // layer_env() was evaluated before the forward created its position tensors, so the
          // environment used by the layers gets them here.
          env.cache_positions = cache_positions;
          env.rope_positions = rope_positions;
          env.envelope = &envelope;
        });
    // The bindings set above name the forward's own tensors, which are gone
    // once it returns: the passes below read the chunk's copies of them.
    if (cache_positions_ != nullptr) cache_positions_ = &chunk_cache_positions;
    if (rope_positions_ != nullptr) rope_positions_ = &chunk_rope_positions;
    if (mtp) {
      // The MTP head pairs each column with the next token of the whole
      // prompt (a chunk that ends before the prompt does pairs its last
      // column with the next chunk's first token).
      const std::span<const std::int32_t> prompt =
          text != nullptr ? text->prompt : multimodal_pass ? multimodal->prompt : chunk;
      // The start indexes into the span chosen above. A chunk without a window is its own prompt
      // and counts from 0, although its cache positions still begin at t.
      const std::uint32_t start = text != nullptr || multimodal_pass ? static_cast<std::uint32_t>(t) : 0;
      // Has to run before the arena is reset, because the position tensors, and often the hidden
      // states, live there.
      mtp_prompt_chunk(prompt, start, static_cast<std::uint32_t>(count), static_cast<std::uint32_t>(t + m),
                       final, final_hidden, chunk_cache_positions, chunk_rope_positions, envelope,
                       multimodal_pass ? &item : nullptr, &mtp_overlap);
    }
  }
  // Count can be smaller than w when another cap ended the chunk first; the last column is then
  // not the checkpoint's and nothing is copied.
  if (w > 0 && count == static_cast<std::uint64_t>(w) && rewrite_checkpoint_hidden_output_ != nullptr) {
    const Tensor& out = *rewrite_checkpoint_hidden_output_;
    require_tensor(out, DType::BF16, {model_extent(config_.hidden_size), 1},
                   "rewrite checkpoint hidden output");
    // The column just before the checkpoint: for t = 100 and w = 20 it is column 19, at position
    // 119.
    const Tensor last = final_hidden.slice(1, static_cast<std::int32_t>(count) - 1, 1);
    CUDA_CHECK(cudaMemcpyAsync(reinterpret_cast<void*>(out.data), reinterpret_cast<const void*>(last.data),
                               out.bytes(), cudaMemcpyDeviceToDevice, stream));
  }
  cache_positions_ = nullptr;
  rope_positions_ = nullptr;
  envelope_ = nullptr;
  if (sink != nullptr) {
    // Gives the arena back before the consumer runs, so the hidden states and chunk positions must
    // not be used from here on.
    arena_.reset();
    // The captured token count must match this chunk, or the slices below would hand over columns
    // that it did not produce.
    if (!sink->consumer || sink->active_tokens != static_cast<std::int32_t>(count)) {
      throw std::logic_error("DFlash prefill feature consumer is unavailable");
    }
    const auto columns = static_cast<std::int32_t>(count);
    sink->consumer(sink->prefill_features->slice(1, 0, columns),
                   sink->prefill_positions->slice(0, 0, columns),
                   w > 0 && count == static_cast<std::uint64_t>(w));
  }
  // Cleared even when the chunk stopped before the checkpoint, so a caller that still wants it has
  // to set it again.
  rewrite_checkpoint_position_ = -1;
  timer.enter_device_wait();
  // The queued copies have finished after this wait, which is what allows the host vectors to be
  // destroyed on return.
  device_.synchronize();
  timer.enter_post();
  arena_.reset();
  const PhaseTimes times = timer.stop();
  return PrefillChunkResult{static_cast<std::int32_t>(count), final, times.submit_ns, times.wait_ns,
                            times.post_ns};
}

std::uint64_t text_prefill_workspace(const ModelWeights& weights, std::uint8_t kv_dtype, std::int32_t chunk,
                                     ops::CausalAttentionExecutionEnvelope envelope, bool vision) {
  if (chunk < 1) throw std::invalid_argument("TextContext effective prefill chunk must fit positive int32");
  LayerEnv env;
  env.config = &weights.model->config.text;
  env.kv_dtype = kv_dtype;
  env.envelope = &envelope;
  detail::PrefillForward f;
  f.count = chunk;
  f.rope_delta = 1;
  // Text reserves the single RoPE plane although a zero delta would not use it, so the result also
  // covers prompts that follow a multimodal one.
  f.rope_axes = vision ? 3 : 1;
  // The largest case for vision is a chunk in which every column is a visual token.
  f.visual_count = vision ? chunk : 0;
  // The output head and the sampler are counted although only the last chunk of a prompt reaches
  // them. final_hidden_output stays null, so the plane for the final hidden states is counted too.
  f.final = true;
  f.plan_sampling = true;
  WorkspaceLayout layout;
  // A live chunk can have any length from 1 up to the configured size, whereas the batch twins
  // pass their exact column count twice.
  LayoutScratch s(layout, 1, chunk);
  detail::prefill_forward(s, env, detail::forward_model(weights), f,
                          [](const Tensor&, const Tensor&, LayerEnv&) {});
  return layout.peak();
}

}  // namespace drelix::models::qwen3_5::execution
