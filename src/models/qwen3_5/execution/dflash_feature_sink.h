// The capture of target features for the DFlash draft: the hidden state after
// each selected target layer (the draft configuration's target layer ids,
// at most 32), copied into the prefill feature buffer (one column per prompt
// token) or scattered into the verify batch's feature rows. A sink is reused
// across calls: begin() before the layers, publish() after every layer,
// finish() after the last. Scheduler thread; copies go to the given stream.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "backend/runtime_handles.h"
#include "core/tensor.h"

namespace drelix::models::qwen3_5::execution {

struct DFlashFeatureSink {
  using Consumer = std::function<void(const Tensor& features, const Tensor& positions, bool at_checkpoint)>;

  const Tensor* prefill_features = nullptr;   // BF16 [hidden x L, capacity]
  const Tensor* prefill_positions = nullptr;  // I32 [capacity]
  const Tensor* batch_features = nullptr;     // BF16 [hidden x L, W, C]
  Tensor batch_indices;                       // I32 [B]
  Tensor batch_counts;                        // I32 [B]
  std::int32_t batch_width = 0;
  std::int32_t batch_rows = 0;
  std::span<const std::int32_t> layers;  // the selected layer indices; slot s is the index in this span
  Consumer consumer;                     // receives the captured prefill features
  std::uint32_t published = 0;           // bit s: the layer of slot s was captured in this call
  std::int32_t active_tokens = 0;

  // The prefill form has prefill features and positions and no batch features.
  bool prefill_form() const;
  // std::logic_error "DFlash feature sink is incomplete" or "DFlash batch
  // feature source has an invalid width".
  void begin(const Tensor& x);
  // Captures x when `layer` is selected; std::logic_error "DFlash feature
  // capture shape is invalid" or "DFlash prefill feature capture exceeds its
  // buffer".
  void publish(std::size_t layer, const Tensor& x, cudaStream_t stream);
  // Every selected layer must have been captured ("DFlash target call did not
  // publish every feature layer"); the prefill form copies the positions
  // ("DFlash feature positions are invalid"; batch: "DFlash batch feature
  // positions are invalid").
  void finish(const Tensor& positions, cudaStream_t stream);
};

}  // namespace drelix::models::qwen3_5::execution
