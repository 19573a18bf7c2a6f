// What the text layer runners read besides the layer weights: the model
// configuration, the stream, the per-call bindings (positions, KV rows,
// state slots, sequence batch) and the caches. The TextContext fills one per
// call; the sizing twins fill only the extents (every tensor has data 0 and
// no cache is bound), and the recipes touch caches and bound tensors only
// where they launch. Plain value.
#pragma once

#include <cstdint>

#include "core/device.h"
#include "core/gdn_replay_layout.h"
#include "core/linear_attention_state.h"
#include "core/tensor.h"
#include "models/qwen3_5/execution/paged_kv_cache_pair.h"
#include "models/qwen3_5/loading/model_config.h"
#include "ops/softmax_attention/causal_attention.h"

namespace drelix::models::qwen3_5::execution {

// How the batch form of a gated-delta-net layer treats recurrent state.
enum class GdnStateAction : std::uint8_t {
  in_place = 0,       // each row reads its source slot and writes its destination slot
  replay_record = 1,  // state untouched; per-column replay records are written
};

// The layer loop's form: one sequence of prompt columns, or a batch of B
// rows of W columns (decode and verification).
enum class LayerForm : std::uint32_t { prefill = 0, verify = 1 };

struct LayerEnv {
  const TextConfig* config = nullptr;
  ExecutionDevice device;
  std::uint8_t kv_dtype = 0;
  const PagedKVLayerCache* text_kv = nullptr;  // null while planning
  const ops::CausalAttentionExecutionEnvelope* envelope = nullptr;
  Tensor cache_positions;                                // I32 [T] or [W, B]
  Tensor rope_positions;                                 // I32 [T], [T, 3] or [W, B]
  Tensor kv_rows;                                        // I32 [B] (one row for a single sequence)
  Tensor valid_columns;                                  // I32 [B]; data 0: every column is valid
  std::int32_t sequence_rows = 0;                        // B; 0 for a single sequence
  std::int32_t sequence_width = 0;                       // W
  const LinearAttentionStatePool* state_pool = nullptr;  // null while planning
  std::int32_t state_source_slot = 0;
  std::int32_t state_destination_slot = 0;
  Tensor state_source_slots;  // I32 [B]; data 0 when unbound
  Tensor state_destination_slots;
  GdnStateAction gdn_state_action = GdnStateAction::in_place;
  const GdnReplayRecords* replay_records = nullptr;
};

}  // namespace drelix::models::qwen3_5::execution
