// The masked draft context: where the keys and values of the DFlash and
// DFlash2 draft layers live, and how target features become them. The draft
// attends to keys and values projected from the target's hidden features
// (the hidden states after the draft's target layers, concatenated), not to
// draft tokens. Local (sliding-window) draft layers keep them in the
// StateImage slots' rings, so they travel with a sequence's state; full
// layers keep them in the draft's Full KV paged cache, addressed through a
// sequence's Backend KV execution row. Every DFlash2 layer is local.
//
// Created once with the Program of a masked draft backend; appended to on
// the scheduler thread (prefill feature sink, DFlash rounds, commits outside
// a round). Owns the Full KV cache objects, not their memory. No locks.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/arena.h"
#include "core/cyclic_kv_cache.h"
#include "core/device.h"
#include "core/device_span.h"
#include "core/paged_kv_cache_view.h"
#include "core/tensor.h"
#include "models/qwen3_5/execution/paged_kv_cache_pair.h"
#include "models/qwen3_5/execution/scratch.h"
#include "models/qwen3_5/loading/model_weights.h"
#include "models/qwen3_5/program/persistent_layout.h"
#include "models/qwen3_5/program/round_state_layout.h"

namespace drelix::models::qwen3_5::execution {

// Where one draft layer keeps its keys and values: the k-th local ring or
// the k-th Full KV layer, k counted among the earlier layers of its kind.
struct DraftLayerPlace {
  bool local = false;
  std::uint32_t index = 0;
};

// Layer places of a draft configuration: layer type 1 is local, any other
// type full, except that every layer of a DFlash2 draft is local.
std::vector<DraftLayerPlace> draft_layer_places(const DraftConfig& config);

class MaskedDraftContext {
 public:
  // Resolves the three feature regions of `plan` against the persistent
  // backing and, when the plan has a Full KV part, builds that cache.
  // `local` holds one ring layer per local draft layer (null without any),
  // the plan one Full KV layer per full draft layer; else std::logic_error
  // "masked draft state does not match the draft configuration".
  MaskedDraftContext(const CyclicKVCache* local, DeviceSpan backing, const DFlashPersistentPart& plan,
                     const DraftConfig& config);

  const DraftConfig& config() const { return *config_; }
  const std::vector<DraftLayerPlace>& places() const { return places_; }
  bool has_full_kv() const { return full_kv_.has_value(); }
  // The Full KV cache (its tables address a sequence's Backend KV row).
  const PagedKVLayerCache* full_kv() const { return full_kv_ ? &*full_kv_ : nullptr; }

  // The full layer's view over the cache's whole execution table;
  // std::logic_error "masked draft has no full KV layer" without the cache.
  PagedKVCacheView full_layer_view(std::uint32_t full_layer) const;
  // The local ring layer; std::logic_error "masked draft has no local KV
  // layer" without rings.
  CyclicKVLayer local_layer(std::uint32_t local_layer) const;

  const Tensor& prefill_features() const { return prefill_features_; }    // BF16 [F, P]
  const Tensor& prefill_positions() const { return prefill_positions_; }  // I32 [P]
  const Tensor& pending_features() const { return pending_features_; }    // BF16 [F, K + 1, lanes]

 private:
  const CyclicKVCache* local_;
  const DraftConfig* config_;
  std::vector<DraftLayerPlace> places_;
  std::optional<PagedKVLayerCache> full_kv_;
  Tensor prefill_features_;
  Tensor prefill_positions_;
  Tensor pending_features_;
};

// What an append reads besides its operands. `draft` and the draft weights
// may be absent (a prefill without a masked draft): the append then throws
// std::logic_error "masked draft schedule requires its weights and state".
struct DraftAppendContext {
  ExecutionDevice device;
  const ModelWeights* weights = nullptr;
  DeviceArena* arena = nullptr;
  const RoundState* io = nullptr;  // its DFlash prefill part counts oversized appends
  const MaskedDraftContext* draft = nullptr;
};

// The smallest and largest valid column count of an append call.
struct AppendCountRange {
  std::int32_t lo = 0;
  std::int32_t hi = 0;
};

// Appends target features as draft keys and values for w rows of C columns:
// features BF16 [F, C, w], positions I32 [C, w], counts (valid columns per
// row), state slots (the rows' local rings) and KV rows (their Full KV
// execution rows) I32 [w]. Refusals, before any device work:
// std::invalid_argument "DFlash context append inputs are invalid",
// "DFlash oversized local append requires an exact full-prefix commit",
// "masked draft context: config is outside the fused materialization
// contract"; std::logic_error "DFlash prefill count storage is
// unavailable". With local layers of window S, one row of C > S columns
// writes only its last S columns to the rings. Enqueues only.
void append_masked_draft(const DraftAppendContext& context, const Tensor& features, const Tensor& positions,
                         const Tensor& counts, const Tensor& state_slots, const Tensor& kv_rows,
                         AppendCountRange range);

// Arena bytes of an append of `rows` rows of `columns` columns.
std::uint64_t masked_draft_append_workspace(const ModelWeights& weights, std::int32_t columns,
                                            std::int32_t rows);

}  // namespace drelix::models::qwen3_5::execution
