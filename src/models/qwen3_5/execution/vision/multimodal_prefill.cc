// The multimodal prompt-chunk entry of TextContext: the text prefill over a
// prompt with vision items, whose chunks the prompt's vision session caps
// and fills with encoder rows. Kept with the session, which the text
// forward only sees through MultimodalChunkSource.
#include <stdexcept>

#include "models/qwen3_5/execution/text_context.h"
#include "models/qwen3_5/execution/vision/vision_session.h"

namespace drelix::models::qwen3_5::execution {
namespace {

// Packs the request for one chunk into the form the text prefill takes. The window describes the
// whole prompt and marks the chunk by `start`, so positions stay relative to the prompt and not to
// the chunk.
MultimodalPromptWindow multimodal_window(std::span<const std::int32_t> prompt,
                                         std::span<const std::int32_t> positions, std::int32_t rope_delta,
                                         std::uint32_t start, std::uint32_t length, VisionSession& session) {
  // Testing start first keeps prompt.size() - start from wrapping below zero, and subtracting
  // avoids a 32-bit overflow of start + length. In a prompt of 10 tokens, start 8 with length 2
  // passes and length 3 throws.
  if (start >= prompt.size() || length == 0 || prompt.size() - start < length) {
    throw std::invalid_argument("multimodal prefill chunk is outside the prompt");
  }
  MultimodalPromptWindow window;
  window.prompt = prompt;
  window.positions = positions;
  window.start = start;
  window.rope_delta = rope_delta;
  // The callback holds the session by reference, so the session must outlive each use of the
  // window.
  window.chunks = [&session](std::uint32_t a, std::uint32_t n) {
    const VisionChunk chunk = session.next_chunk(a, n);
    MultimodalChunk out;
    out.length = chunk.length;
    // A chunk without an item carries its length alone; the item fields keep their defaults.
    if (chunk.item != nullptr) {
      out.item_positions = chunk.item->scatter_indices;
      out.item_output = chunk.output;
    }
    return out;
  };
  return window;
}

}  // namespace

PrefillChunkResult TextContext::prefill_multimodal_window(std::span<const std::int32_t> prompt,
                                                          std::span<const std::int32_t> positions,
                                                          std::int32_t rope_delta, std::uint32_t start,
                                                          std::uint32_t length, VisionSession& session,
                                                          bool sample) {
  // Building the window first checks the range, which the unchecked subspan below relies on.
  const MultimodalPromptWindow window =
      multimodal_window(prompt, positions, rope_delta, start, length, session);
  return prefill(prompt.subspan(start, length), nullptr, &window, nullptr, sample);
}

PrefillChunkResult TextContext::prefill_multimodal_window(std::span<const std::int32_t> prompt,
                                                          std::span<const std::int32_t> positions,
                                                          std::int32_t rope_delta, std::uint32_t start,
                                                          std::uint32_t length, VisionSession& session,
                                                          bool sample, DFlashFeatureSink& sink) {
  const MultimodalPromptWindow window =
      multimodal_window(prompt, positions, rope_delta, start, length, session);
  // The window is a local passed by pointer, so it is valid only until prefill returns. The sink
  // is the one difference from the overload above.
  return prefill(prompt.subspan(start, length), nullptr, &window, &sink, sample);
}

}  // namespace drelix::models::qwen3_5::execution
