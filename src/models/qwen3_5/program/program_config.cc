/*
 * Checks engine options against a model's limits and turns accepted ones into planning inputs.
 * Validation runs components, capacity, speculation and then the GPU's compute capability, and the
 * first failure decides the message. Refused settings throw std::invalid_argument, while sizes too
 * large for their integer type throw std::overflow_error. make_planning_inputs checks nothing
 * itself, so validation should come first. The page and dimension helpers carry the same range
 * rules to their callers.
 */
#include "models/qwen3_5/program/program_config.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "core/paged_kv_storage_geometry.h"

namespace drelix::models::qwen3_5 {
namespace {

constexpr std::uint64_t kInt32Max = std::numeric_limits<std::int32_t>::max();

[[noreturn]] void refuse(const char* message) { throw std::invalid_argument(message); }

void check_components(const ModelConfig& model, LoadOptions loaded_for, const EngineOptions& options) {
  const bool has_full_attention =
      model.text.attention.has_value() &&
      std::count(model.text.layer_types.begin(), model.text.layer_types.end(), kFullAttention) > 0;
  if (!has_full_attention) refuse("Qwen3.5 Program requires at least one full-attention layer");
  // Purpose, vision, backend and proposal head are compared as one packed value, so a difference
  // in a single field refuses the load.
  const LoadOptions requested{static_cast<std::uint8_t>(options.purpose),
                              static_cast<std::uint8_t>(options.vision), options.speculative_backend,
                              static_cast<std::uint8_t>(options.lm_head_draft)};
  if (requested.packed() != loaded_for.packed())
    refuse("loaded components do not match the requested execution options");
}

void check_capacity(const ModelConfig& model, const EngineOptions& options) {
  const std::uint32_t max_context = options.max_context;
  // Tested before the target's limit, so a context too long for both is reported against the
  // draft.
  if (model.draft.has_value() && max_context > model.draft->max_position_embeddings)
    refuse("max_context exceeds the selected draft position capacity");
  // Zero has to be refused here, before the page count below, which throws on zero with a less
  // specific message.
  if (max_context == 0 || max_context > model.text.max_position_embeddings)
    refuse("max_context exceeds the configured position capacity");
  if (options.prefill_chunk == 0 || options.prefill_chunk % 128 != 0)
    refuse("prefill_chunk must be a nonzero multiple of 128");
  const std::uint32_t lanes = options.max_concurrency;
  if (lanes == 0 || lanes > 8) refuse("max_concurrency must be in [1,8]");
  const std::uint64_t per_lane = kv_pages_for_tokens(max_context);
  // Widened to 64 bits before multiplying so that the uint32 check sees the true product. A
  // context of 4096 takes 64 pages per lane, so 4 lanes give at most 256.
  const std::uint64_t max_pages = std::uint64_t{lanes} * per_lane;
  if (max_pages > std::numeric_limits<std::uint32_t>::max())
    throw std::overflow_error("maximum Main KV page count exceeds uint32");
  switch (options.kv_capacity.mode) {
    case KvCapacityMode::Explicit: {
      if (options.kv_capacity.tokens < max_context) refuse("kv_capacity must be at least max_context");
      const std::uint64_t pages = kv_pages_for_tokens(options.kv_capacity.tokens);
      // The pool must hold one full context and at least one page per lane, and no more than all
      // lanes can fill. With a context of 64 and 8 lanes the minimum is 8 pages, although one
      // context needs only 1.
      if (pages < std::max<std::uint64_t>(per_lane, lanes) || pages > max_pages)
        refuse("kv_capacity is outside the usable range for max_context and max_concurrency");
      break;
    }
    case KvCapacityMode::Automatic:
      break;
    default:
      refuse("unknown kv_capacity policy");
  }
}

void check_speculation(const ModelConfig& model, const EngineOptions& options) {
  const std::uint32_t draft_tokens = options.draft_tokens;
  switch (options.speculative_backend) {
    case 0:
      if (draft_tokens != 0 || options.lm_head_draft)
        refuse("disabled speculative decoding requires draft_tokens=0 and the full proposal head");
      break;
    case 1:
      if (draft_tokens < 1 || draft_tokens > 5) refuse("MTP draft window must be in [1,5]");
      break;
    case 2:
    case 3: {
      const bool dflash2_wanted = options.speculative_backend == 3;
      // Backends 2 and 3 both need a loaded draft model; whether it carries the dflash2 part must
      // match the backend exactly, so neither accepts the other's draft.
      if (!model.draft.has_value() || model.draft->dflash2.has_value() != dflash2_wanted)
        refuse("selected masked draft backend is not supported by this target");
      if (draft_tokens < 1 || draft_tokens > 15) refuse("masked draft window must be in [1,15]");
      break;
    }
    default:
      break;  // refused by the component check: the model loads backends 0 to 3 only
  }
}

}  // namespace

void validate_program_config(const ModelConfig& model, LoadOptions loaded_for,
                             std::int32_t compute_capability, const EngineOptions& options) {
  check_components(model, loaded_for, options);
  check_capacity(model, options);
  check_speculation(model, options);
  if (compute_capability != 120) refuse("Qwen3.5 family runtime requires compute capability 12.0");
}

std::uint32_t kv_pages_for_tokens(std::uint32_t tokens) {
  if (tokens == 0) refuse("Paged KV capacity must be positive");
  // Rounds up to pages of 64 tokens: 64 gives 1 and 65 gives 2. Subtracting first avoids the wrap
  // that adding 63 would cause near the uint32 maximum, but it needs the zero check above.
  return ((tokens - 1) >> 6) + 1;
}

std::int32_t checked_tensor_dim(std::uint64_t value) {
  if (value > kInt32Max) throw std::overflow_error("model dimension exceeds the Tensor integer domain");
  return static_cast<std::int32_t>(value);
}

std::int32_t checked_tensor_product(std::uint64_t a, std::uint64_t b) {
  // Dividing tests the product before it is formed, so the multiplication cannot wrap; a zero `a`
  // skips the division. For 65536 and 32768 the quotient is 32767, so the pair is refused.
  if (a != 0 && b > kInt32Max / a)
    throw std::overflow_error("model dimension exceeds the Tensor integer domain");
  return checked_tensor_dim(a * b);
}

std::uint64_t count_layers_of_kind_one(std::span<const std::int32_t> layer_kinds) {
  return static_cast<std::uint64_t>(std::count(layer_kinds.begin(), layer_kinds.end(), 1));
}

PagedKvStorageGeometry resolve_paged_kv_geometry(std::uint8_t kv_dtype, std::int32_t head_dim) {
  if (head_dim < 1) refuse("KV-cache head dimension must be positive");
  const auto g = kv_storage_geometry(kv_dtype, head_dim);
  if (!g) refuse("unsupported paged KV-cache storage geometry");
  // Keys and values each pair a data plane with a scale plane; this flattens one such pair into a
  // single record.
  const auto storage = [](const PagedKVStorageGeometry::Plane& values, const PagedKVStorageGeometry::Plane& scales) {
    return PagedKvPlaneStorage{values.dtype, static_cast<std::uint32_t>(values.width), scales.dtype,
                               static_cast<std::uint32_t>(scales.width)};
  };
  return {kv_dtype, static_cast<std::uint32_t>(head_dim), storage(g->k, g->k_scale), storage(g->v, g->v_scale)};
}

}  // namespace drelix::models::qwen3_5

namespace drelix::models::qwen3_5 {

PlanningInputs make_planning_inputs(const ModelConfig& config, const EngineOptions& options,
                                    std::uint32_t public_token_count) {
  PlanningInputs inputs;
  // Only the address is kept, so `config` must outlive the returned inputs.
  inputs.config = &config;
  inputs.max_context = options.max_context;
  inputs.lanes = options.max_concurrency;
  // A chunk never needs to exceed the context, so the planned value may not be a multiple of 128:
  // a context of 100 with a chunk of 128 plans 100.
  inputs.prefill_chunk = std::min(options.max_context, options.prefill_chunk);
  inputs.draft_tokens = options.draft_tokens;
  inputs.speculative_backend = options.speculative_backend;
  inputs.kv_dtype = options.kv_dtype;
  inputs.proposal_head = static_cast<std::uint8_t>(options.lm_head_draft);
  inputs.component_key = {static_cast<std::uint8_t>(options.purpose),
                          static_cast<std::uint8_t>(options.vision), options.speculative_backend,
                          inputs.proposal_head};
  inputs.cuda_graphs = static_cast<std::uint8_t>(options.cuda_graph);
  inputs.causal_scoring = static_cast<std::uint8_t>(options.purpose == EnginePurpose::CausalScoring);
  inputs.vision = static_cast<std::uint8_t>(options.vision);
  inputs.device = options.device;
  inputs.public_token_count = public_token_count;
  inputs.context_cache = options.context_cache;
  return inputs;
}

}  // namespace drelix::models::qwen3_5
