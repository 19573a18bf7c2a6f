// Qwen3.5 model program: the checks and small shared helpers that come before
// any planning of a Program's device memory. validate_program_config runs
// once, on the thread that builds the engine's model instance, as the first
// step of the sequence planner; the helpers are pure and thread-safe.
#pragma once

#include <cstdint>
#include <span>

#include "core/tensor.h"
#include "models/qwen3_5/loading/model_config.h"
#include "runtime/engine/public/engine_options.h"

namespace drelix::models::qwen3_5 {

inline constexpr std::uint32_t kKvPageTokens = 64;

// Throws the first failed condition: std::invalid_argument when the options
// do not fit the model (loaded for `loaded_for`) or the device (compute
// capability as major * 10 + minor), std::overflow_error when the maximum
// Main KV page count leaves uint32. Expects options normalised by the engine.
void validate_program_config(const ModelConfig& model, LoadOptions loaded_for,
                             std::int32_t compute_capability, const EngineOptions& options);

// ceil(tokens / 64); std::invalid_argument "Paged KV capacity must be
// positive" for 0 tokens.
std::uint32_t kv_pages_for_tokens(std::uint32_t tokens);

// The value as a Tensor extent; std::overflow_error "model dimension exceeds
// the Tensor integer domain" above 2^31 - 1.
std::int32_t checked_tensor_dim(std::uint64_t value);

// a * b as a Tensor extent, with the same message when the product leaves
// the Tensor integer domain.
std::int32_t checked_tensor_product(std::uint64_t a, std::uint64_t b);

// Number of linear-attention entries (kind 1) in a list of layer kinds.
std::uint64_t count_layers_of_kind_one(std::span<const std::int32_t> layer_kinds);

struct PagedKvPlaneStorage {
  DType value_dtype = DType::BF16;
  std::uint32_t values_per_row = 0;  // stored values per head row
  DType scale_dtype = DType::U8;
  std::uint32_t scales_per_row = 0;

  bool operator==(const PagedKvPlaneStorage&) const = default;
};

struct PagedKvStorageGeometry {
  std::uint8_t kv_dtype = 0;  // bf16 0, int8 1, fp8 2, nvfp4 3, k8v4 4
  std::uint32_t head_dim = 0;
  PagedKvPlaneStorage key;
  PagedKvPlaneStorage value;

  bool operator==(const PagedKvStorageGeometry&) const = default;
};

// Storage of one key and one value head vector for a KV element type.
// std::invalid_argument "KV-cache head dimension must be positive" for
// head_dim < 1, "unsupported paged KV-cache storage geometry" for an unknown
// kv_dtype or a head_dim other than 256 for a compressed type.
PagedKvStorageGeometry resolve_paged_kv_geometry(std::uint8_t kv_dtype, std::int32_t head_dim);

}  // namespace drelix::models::qwen3_5

namespace drelix::models::qwen3_5 {

struct LoadedModel;

// What every plan starts from, copied once from the normalised options.
struct PlanningInputs {
  const LoadedModel* model = nullptr;
  const ModelConfig* config = nullptr;  // the model's configuration
  std::uint32_t max_context = 0;
  std::uint32_t lanes = 0;
  std::uint32_t prefill_chunk = 0;  // min(max_context, the option)
  std::uint32_t draft_tokens = 0;
  std::uint8_t speculative_backend = 0;
  std::uint8_t kv_dtype = 0;
  std::uint8_t proposal_head = 0;
  LoadOptions component_key;
  std::uint8_t cuda_graphs = 0;
  std::uint8_t causal_scoring = 0;
  std::uint8_t vision = 0;
  std::int32_t device = 0;
  std::uint32_t public_token_count = 0;
  ContextCacheOptions context_cache;
};

// The inputs for a model and normalised options (no checks of their own).
PlanningInputs make_planning_inputs(const ModelConfig& config, const EngineOptions& options,
                                    std::uint32_t public_token_count);

}  // namespace drelix::models::qwen3_5
