/*
 * Finds which image tokens fall under an MTP chunk's shifted window and scatters their encoder
 * columns into the MTP input. The first function is pure host arithmetic yielding a run start and
 * column offsets; the second uploads those offsets and queues the scatter. An overlap without
 * offsets is a normal result of the first but refused by the second, so a caller must test for it
 * in between.
 */
#include "models/qwen3_5/execution/speculative/mtp_visual_overlap.h"

#include <algorithm>
#include <stdexcept>

#include "models/qwen3_5/execution/tensor_checks.h"
#include "ops/launcher/scatter.h"

namespace drelix::models::qwen3_5::execution {

MtpVisualOverlap mtp_visual_overlap(std::span<const std::uint32_t> vision_positions,
                                    std::uint32_t prompt_length, const MtpAlignmentWindow& window) {
  // Widened to 64 bits so that start + 1 and shifted + count cannot wrap near the uint32 limit.
  const std::uint64_t start = window.start, shifted = window.shifted_start, count = window.count;
  // Testing prompt_length < shifted first guarantees prompt_length > start, so the unsigned
  // subtraction after it cannot wrap.
  if (count == 0 || shifted != start + 1 || prompt_length < shifted || prompt_length - start < count) {
    throw std::invalid_argument("MTP visual overlap received an invalid alignment window");
  }
  MtpVisualOverlap out;
  // shifted equals prompt_length when the chunk is just the prompt's last token: its successor is
  // not in the prompt, so nothing can overlap.
  if (vision_positions.empty() || shifted >= prompt_length) return out;
  const auto begin = std::lower_bound(vision_positions.begin(), vision_positions.end(), shifted);
  // With start 4, count 4 and prompt_length 8, shifted is 5 and limit is min(9, 8) = 8. Vision
  // positions {3, 5, 6} then give first = 1 and offsets {0, 1}.
  const std::uint64_t limit = std::min<std::uint64_t>(shifted + count, prompt_length);
  const auto end = std::lower_bound(begin, vision_positions.end(), limit);
  out.first = static_cast<std::uint32_t>(begin - vision_positions.begin());
  out.offsets.reserve(static_cast<std::size_t>(end - begin));
  for (auto it = begin; it != end; ++it) out.offsets.push_back(static_cast<std::int32_t>(*it - shifted));
  return out;
}

void upload_visual_scatter(const Tensor& embeddings, const Tensor& vision_rows, const MtpVisualOverlap& overlap,
                           const Tensor& indices, cudaStream_t stream) {
  const std::size_t n = overlap.offsets.size();
  // The exact size match matters because copy_i32 takes its byte count from the tensor, so a
  // larger one would read past the offsets vector.
  if (n == 0 || indices.dtype != DType::I32 || indices.ne[0] != static_cast<std::int64_t>(n) ||
      indices.elements() != static_cast<std::int64_t>(n) || !indices.is_contiguous() || indices.data == 0) {
    throw std::invalid_argument("shifted visual scatter has invalid destination indices");
  }
  copy_i32(overlap.offsets.data(), indices, stream);
  const auto rows = static_cast<std::int32_t>(n);
  // Queued on the same stream as the copy, so the scatter runs after the indices have arrived.
  ops::scatter(vision_rows.slice(1, static_cast<std::int32_t>(overlap.first), rows), indices, embeddings, stream);
}

}  // namespace drelix::models::qwen3_5::execution
