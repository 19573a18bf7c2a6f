// The persistent device layout of a Program: everything it keeps on the GPU
// for its whole life apart from the per-graph workspace, planned as regions
// of one allocation before that allocation exists. Pure host computation,
// run while a sequence plan is built; the Program resolves the regions later.
#pragma once

#include <cstdint>
#include <optional>

#include "core/gdn_replay_layout.h"
#include "core/paged_kv_cache.h"
#include "core/paged_kv_execution_tables.h"
#include "core/workspace_layout.h"
#include "models/qwen3_5/execution/paged_kv_cache_pair.h"
#include "models/qwen3_5/program/program_config.h"
#include "models/qwen3_5/program/round_state_layout.h"
#include "models/qwen3_5/state/state_image_layout.h"

namespace drelix::models::qwen3_5 {

// The planes of one paged KV cache and its execution tables.
struct PagedKvCachePlan {
  PagedKVDeviceLayout planes;
  PagedKVExecutionTablePlan tables;
};

struct DFlashPersistentPart {
  std::optional<PagedKvCachePlan> full_kv;  // when the draft has full-attention layers
  std::uint32_t full_attention_layers = 0;
  std::uint32_t max_context = 0;
  std::uint32_t kv_heads = 0;
  PagedKvStorageGeometry storage;  // always bf16
  TensorRegion prefill_target_features;
  TensorRegion prefill_target_positions;
  TensorRegion pending_target_features;
};

struct PersistentLayout {
  // The paged KV cache pair: the Main cache of the full-attention layers
  // and, for MTP, the Backend cache of the MTP layer.
  execution::PagedKVCacheLayout main_kv;
  std::optional<execution::PagedKVCacheLayout> backend_kv;  // MTP backend
  StateImageDeviceLayout state_image;                       // lanes + Device state slots
  std::optional<GdnReplayLayout> gdn_replay;                // speculative backends
  std::optional<DFlashPersistentPart> dflash;               // masked draft backends
  RoundStateLayout round_state;                             // complete
  TensorRegion step_prefill_hidden;
  std::optional<TensorRegion> causal_score_hidden_staging;  // causal scoring
  std::optional<TensorRegion> sampling_token_counts;        // generation
  std::optional<TensorRegion> sampling_config;              // generation
  std::uint64_t persistent_bytes = 0;                       // the peak rounded up to 256
  std::uint64_t kv_bytes = 0;                               // all paged KV planes
};

// The planes of a DFlash draft's Full KV cache: BF16 keys and FP16 values of
// each of its `full_layers` full-attention layers, head-major.
PagedKVGeometry dflash_full_kv_geometry(const DraftConfig& draft, std::uint64_t full_layers);

// Plans the layout for `main_kv_pages` Main KV pages. Throws the refusals of
// the layout (std::logic_error, std::invalid_argument, std::overflow_error)
// before anything is allocated.
PersistentLayout compute_persistent_layout(const PlanningInputs& inputs, std::uint32_t main_kv_pages);

}  // namespace drelix::models::qwen3_5
