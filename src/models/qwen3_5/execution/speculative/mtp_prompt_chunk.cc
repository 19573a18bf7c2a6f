// The MTP head's part of a prompt chunk: the chunk's final hidden columns
// paired with the tokens one position later go into the MTP KV cache; on the
// chunk that ends the prompt the last pair is the sampled token, and the
// head proposes the first drafts of the request. A Vision token's pair takes
// its encoder row in place of its placeholder's embedding.
#include <stdexcept>
#include <vector>

#include "core/cuda_check.h"
#include "models/qwen3_5/execution/scratch.h"
#include "models/qwen3_5/execution/speculative/mtp_visual_overlap.h"
#include "models/qwen3_5/execution/tensor_checks.h"
#include "models/qwen3_5/execution/text_context.h"
#include "ops/launcher/embed_gather/embedding.h"
#include "ops/launcher/scalar.h"

namespace drelix::models::qwen3_5::execution {

std::uint32_t mtp_shifted_upload_count(const MtpAlignmentWindow& window) {
  return window.count - (window.reaches_prompt_end ? 1u : 0u);
}

void TextContext::mtp_prompt_chunk(std::span<const std::int32_t> prompt, std::uint32_t start,
                                   std::uint32_t count, std::uint32_t prompt_end, bool final,
                                   const Tensor& final_hidden, const Tensor& cache_positions,
                                   const Tensor& rope_positions,
                                   ops::CausalAttentionExecutionEnvelope envelope,
                                   const MultimodalChunk* vision, MtpVisualOverlap* overlap) {
  const MtpAlignmentWindow window =
      mtp_alignment_window(static_cast<std::uint32_t>(prompt.size()), start, count);
  const cudaStream_t stream = device_.stream();
  const auto columns = static_cast<std::int32_t>(count);
  const Tensor shifted = arena_.allocate_tensor(DType::I32, {columns}, kScratchAlignment);
  // Every column but a prompt-ending last one pairs with a prompt token; a
  // one-token final chunk has none to upload.
  const std::uint32_t uploaded = mtp_shifted_upload_count(window);
  if (uploaded > 0) {
    copy_i32(prompt.data() + window.shifted_start, shifted.slice(0, 0, static_cast<std::int32_t>(uploaded)),
             stream);
  }
  if (window.reaches_prompt_end) {
    CUDA_CHECK(cudaMemcpyAsync(reinterpret_cast<void*>(shifted.data + 4ull * uploaded),
                               reinterpret_cast<const void*>(io_.step.token.data), 4,
                               cudaMemcpyDeviceToDevice, stream));
  }
  // A multimodal chunk embeds the shifted ids itself, so that the Vision
  // tokens among them take their encoder rows.
  const std::int32_t h = model_extent(config_.hidden_size);
  Tensor embeddings;
  if (vision != nullptr) {
    embeddings = arena_.allocate_tensor(DType::BF16, {h, columns}, kScratchAlignment);
    ops::embedding(shifted, weights_.token_embedding, embeddings, stream);
    if (!vision->item_positions.empty()) {
      if (overlap == nullptr) throw std::logic_error("MTP visual scatter has no host offsets");
      const std::vector<std::uint32_t> positions(vision->item_positions.begin(),
                                                 vision->item_positions.end());
      *overlap = mtp_visual_overlap(positions, static_cast<std::uint32_t>(prompt.size()), window);
      if (!overlap->offsets.empty()) {
        const Tensor indices = arena_.allocate_tensor(
            DType::I32, {static_cast<std::int32_t>(overlap->offsets.size())}, kScratchAlignment);
        upload_visual_scatter(embeddings, vision->item_output, *overlap, indices, stream);
      }
    }
  }
  const Tensor* input_embeddings = vision != nullptr ? &embeddings : nullptr;
  const Tensor hidden = final_hidden.slice(1, 0, columns);
  if (!final || draft_window_ <= 0) {
    mtp_prefill(shifted, hidden, cache_positions, rope_positions, envelope, false, nullptr, nullptr, nullptr,
                input_embeddings);
    return;
  }
  const Tensor& logits_buffer = io_.step.logits;
  if (logits_buffer.ne[1] < 1 || logits_buffer.ne[2] != 1 || logits_buffer.ne[3] != 1) {
    throw std::invalid_argument("matrix_window shape mismatch");
  }
  const Tensor logits = logits_buffer.slice(1, 0, 1);
  const MtpPrefillBuffers& mtp = *io_.mtp;
  const Tensor ar_hidden = mtp.ar_hidden;
  const auto draft = [&](std::int32_t d) { return mtp.draft_tokens.slice(0, d, 1); };
  const Tensor first_draft = draft(0);
  mtp_prefill(shifted, hidden, cache_positions, rope_positions, envelope, true, &ar_hidden, &logits,
              &first_draft, input_embeddings);
  ops::set_i32_scalar(mtp.position, static_cast<std::int32_t>(prompt_end), stream);
  for (std::int32_t d = 1; d < draft_window_; ++d) {
    const ArenaMark step = arena_.mark();
    const Tensor next = arena_.allocate_tensor(DType::BF16, {h, 1}, kScratchAlignment);
    const auto position = static_cast<std::uint32_t>(prompt_end) + static_cast<std::uint32_t>(d);
    mtp_autoregressive_step(draft(d - 1), ar_hidden, mtp.position, {position, position}, next, logits,
                            draft(d));
    CUDA_CHECK(cudaMemcpyAsync(reinterpret_cast<void*>(ar_hidden.data),
                               reinterpret_cast<const void*>(next.data), ar_hidden.bytes(),
                               cudaMemcpyDeviceToDevice, stream));
    ops::increment_i32_scalar(mtp.position, stream);
  }
}

}  // namespace drelix::models::qwen3_5::execution
