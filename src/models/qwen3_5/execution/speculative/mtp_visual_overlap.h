// Which Vision positions of a prompt fall into the shifted window of an MTP
// prompt chunk: the MTP input at hidden column i pairs with the token at
// shifted_start + i, and an image token's input must use its Vision
// embedding, so the prefill scatters Vision rows into these columns. The
// overlap is pure host code (any thread); the scatter enqueues on the
// scheduler thread's stream.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "models/qwen3_5/execution/text_context.h"

namespace drelix::models::qwen3_5::execution {

struct MtpVisualOverlap {
  std::uint32_t first = 0;            // index of the first Vision position in the window
  std::vector<std::int32_t> offsets;  // each such position minus the shifted start
};

// vision_positions: the prompt's Vision token positions, sorted ascending.
// std::invalid_argument "MTP visual overlap received an invalid alignment
// window" unless count > 0, shifted_start = start + 1, prompt_length >=
// shifted_start and prompt_length - start >= count.
MtpVisualOverlap mtp_visual_overlap(std::span<const std::uint32_t> vision_positions,
                                    std::uint32_t prompt_length, const MtpAlignmentWindow& window);

// Column overlap.offsets[i] of embeddings BF16 [hidden, T] takes column
// overlap.first + i of vision_rows BF16 [hidden, rows] (a Vision item's
// encoder output); `indices` I32 [offset count] receives the offsets, read
// from overlap.offsets after the call returns (the caller keeps them until
// the stream has passed the copy). std::invalid_argument "shifted visual
// scatter has invalid destination indices" for no offsets or another index
// tensor. Enqueues only.
void upload_visual_scatter(const Tensor& embeddings, const Tensor& vision_rows, const MtpVisualOverlap& overlap,
                           const Tensor& indices, cudaStream_t stream);

}  // namespace drelix::models::qwen3_5::execution
