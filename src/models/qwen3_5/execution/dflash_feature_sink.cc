/*
 * Copies the hidden state of selected target layers into per-slot row ranges of one feature
 * tensor. begin() clears the bit mask and fixes the column count, publish() checks its tensor
 * against that count and sets one bit, and finish() wants a bit for every slot before it deals
 * with the positions. The copies are only enqueued, so a source must keep its contents until the
 * stream has passed them.
 */
#include "models/qwen3_5/execution/dflash_feature_sink.h"

#include <stdexcept>

#include "core/cuda_check.h"
#include "ops/launcher/scatter.h"

namespace drelix::models::qwen3_5::execution {
namespace {

constexpr std::size_t kMaxLayers = 32;

// The low `count` bits; all 32 for 32 (a shift by the width is undefined).
std::uint32_t low_bits(std::size_t count) {
  // Three layers give (1 << 3) - 1 = 7, one bit per slot.
  return count >= kMaxLayers ? 0xFFFFFFFFu : (std::uint32_t{1} << count) - 1u;
}

}  // namespace

bool DFlashFeatureSink::prefill_form() const {
  return prefill_features != nullptr && prefill_positions != nullptr && batch_features == nullptr;
}

void DFlashFeatureSink::begin(const Tensor& x) {
  const bool prefill = prefill_form();
  if (!prefill && (batch_features == nullptr || batch_indices.data == 0 || batch_counts.data == 0 ||
                   batch_width < 1 || batch_rows < 1)) {
    throw std::logic_error("DFlash feature sink is incomplete");
  }
  if (layers.empty()) throw std::logic_error("DFlash feature sink is incomplete");
  published = 0;
  active_tokens = prefill ? x.ne[1] : batch_width * batch_rows;
  // Only the batch form can fail here, since the prefill count was just taken from x: 4 columns by
  // 2 rows need x to have 8 columns.
  if (active_tokens != x.ne[1]) throw std::logic_error("DFlash batch feature source has an invalid width");
}

void DFlashFeatureSink::publish(std::size_t layer, const Tensor& x, cudaStream_t stream) {
  std::size_t slot = 0;
  // Negative ids are skipped before the cast, which would turn them into huge indices. The first
  // match wins, so an id listed twice leaves its later slot unset and finish() throws.
  while (slot < layers.size() && (layers[slot] < 0 || static_cast<std::size_t>(layers[slot]) != layer))
    ++slot;
  if (slot == layers.size()) return;
  const Tensor* destination = batch_features != nullptr ? batch_features : prefill_features;
  const std::int64_t count = static_cast<std::int64_t>(layers.size());
  if (layers.size() > kMaxLayers || active_tokens <= 0 || x.dtype != DType::BF16 || destination == nullptr ||
      static_cast<std::int64_t>(x.ne[0]) * count != destination->ne[0] || x.ne[1] != active_tokens) {
    throw std::logic_error("DFlash feature capture shape is invalid");
  }
  const std::int32_t hidden = x.ne[0];
  // Slot s owns rows [s * hidden, (s + 1) * hidden): with hidden 1024, slot 2 starts at row 2048.
  const std::int32_t row = hidden * static_cast<std::int32_t>(slot);
  if (batch_features != nullptr) {
    ops::scatter_bf16_batch(x.view({hidden, batch_width, batch_rows}), batch_indices, batch_counts,
                            batch_features->slice(0, row, hidden), stream);
  } else {
    if (prefill_features->ne[1] < active_tokens) {
      throw std::logic_error("DFlash prefill feature capture exceeds its buffer");
    }
    // BF16 takes two bytes. The destination pitch spans all slots, so each token column receives
    // only this slot's part: with hidden 4, slot 1 writes 8 bytes starting at byte 8 of the
    // column.
    const std::uint64_t column_bytes = 2ull * static_cast<std::uint64_t>(hidden);
    CUDA_CHECK(cudaMemcpy2DAsync(reinterpret_cast<void*>(prefill_features->data + column_bytes * slot),
                                 static_cast<std::size_t>(prefill_features->nb[1]),
                                 reinterpret_cast<const void*>(x.data), static_cast<std::size_t>(x.nb[1]),
                                 column_bytes, static_cast<std::size_t>(active_tokens),
                                 cudaMemcpyDeviceToDevice, stream));
  }
  // Set last, so a capture that threw never counts as published.
  published |= std::uint32_t{1} << slot;
}

void DFlashFeatureSink::finish(const Tensor& positions, cudaStream_t stream) {
  const std::uint32_t all = low_bits(layers.size());
  if (layers.size() > kMaxLayers || (published & all) != all) {
    throw std::logic_error("DFlash target call did not publish every feature layer");
  }
  // Batch positions are checked for type and shape but not copied.
  if (batch_features != nullptr || !prefill_form()) {
    if (positions.dtype != DType::I32 || positions.ne[0] != batch_width || positions.ne[1] != batch_rows) {
      throw std::logic_error("DFlash batch feature positions are invalid");
    }
    return;
  }
  if (active_tokens <= 0 || positions.dtype != DType::I32 || positions.ne[0] != active_tokens ||
      prefill_positions->ne[0] < active_tokens) {
    throw std::logic_error("DFlash feature positions are invalid");
  }
  CUDA_CHECK(cudaMemcpyAsync(
      reinterpret_cast<void*>(prefill_positions->data), reinterpret_cast<const void*>(positions.data),
      4ull * static_cast<std::uint64_t>(active_tokens), cudaMemcpyDeviceToDevice, stream));
}

}  // namespace drelix::models::qwen3_5::execution
