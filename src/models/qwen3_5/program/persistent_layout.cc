#include "models/qwen3_5/program/persistent_layout.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace drelix::models::qwen3_5 {
namespace {

constexpr std::uint64_t kInt32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::uint64_t kAlign = 256;
constexpr std::int32_t kScoringColumns = 1024;
constexpr std::int32_t kSamplingConfigWords = 10;

// The StateImage geometry of the target's GDN layers; the DFlash backends add
// the draft's local K/V rings (its sliding-attention layers).
StateImageGeometry state_image_geometry(const PlanningInputs& in, std::uint64_t slots) {
  const TextConfig& text = in.config->text;
  const GdnConfig gdn = text.gdn.value_or(GdnConfig{});
  StateImageGeometry g;
  g.layers = static_cast<std::uint32_t>(count_layers_of_kind_one(text.layer_types));
  g.conv_channels = checked_tensor_dim(text.gdn.has_value() ? gdn.conv_channels() : 0);
  g.conv_width = checked_tensor_dim(gdn.linear_conv_kernel_dim == 0 ? 0 : gdn.linear_conv_kernel_dim - 1);
  g.value_heads = checked_tensor_dim(gdn.linear_num_value_heads);
  g.value_head_dim = checked_tensor_dim(gdn.linear_value_head_dim);
  g.key_head_dim = checked_tensor_dim(gdn.linear_key_head_dim);
  g.slot_count = checked_tensor_dim(slots);
  g.conv_dtype = DType::BF16;
  g.hidden_width = checked_tensor_dim(text.hidden_size);
  if ((in.speculative_backend == 2 || in.speculative_backend == 3) && in.config->draft.has_value()) {
    const DraftConfig& draft = *in.config->draft;
    // Every DFlash2 layer attends through a sliding window, whatever its
    // listed type, so every one keeps a local ring; a draft without local
    // layers keeps none.
    g.dflash_layers = in.speculative_backend == 3
                          ? draft.num_hidden_layers
                          : static_cast<std::uint32_t>(count_layers_of_kind_one(draft.layer_types));
    g.has_dflash = g.dflash_layers > 0;
    g.dflash_capacity = draft.sliding_window.value_or(0);
    g.dflash_kv_heads = checked_tensor_dim(draft.num_key_value_heads);
    g.dflash_head_dim = checked_tensor_dim(draft.head_dim);
  }
  return g;
}

std::uint32_t ceil_div(std::uint32_t value, std::uint32_t divisor) {
  return value == 0 ? 0 : (value - 1) / divisor + 1;
}

void plan_dflash(WorkspaceLayout& layout, const PlanningInputs& in, std::uint32_t pages,
                 PersistentLayout& out) {
  const DraftConfig& draft = in.config->draft.value();
  const std::uint64_t hidden = in.config->text.hidden_size;
  const std::uint32_t per_lane = kv_pages_for_tokens(in.max_context);
  DFlashPersistentPart part;
  const std::uint64_t linear = count_layers_of_kind_one(draft.layer_types);
  // A DFlash2 draft has no full layer (see state_image_geometry).
  const std::uint64_t full =
      in.speculative_backend == 3 || draft.num_hidden_layers <= linear ? 0 : draft.num_hidden_layers - linear;
  if (full > 0) {
    part.storage = resolve_paged_kv_geometry(
        0, static_cast<std::int32_t>(std::min<std::uint64_t>(draft.head_dim, kInt32Max)));
    PagedKvCachePlan plan;
    plan.planes =
        PagedKVCache::plan_layout(layout, {checked_tensor_dim(pages), dflash_full_kv_geometry(draft, full)});
    plan.tables = PagedKVExecutionTables::plan(layout, per_lane, checked_tensor_dim(in.lanes));
    part.full_kv = std::move(plan);
  }
  part.full_attention_layers = static_cast<std::uint32_t>(full);
  part.max_context = in.max_context;
  part.kv_heads = draft.num_key_value_heads;
  const std::int32_t width = checked_tensor_product(draft.target_layer_ids.size(), hidden);
  const std::int32_t chunk = checked_tensor_dim(in.prefill_chunk);
  part.prefill_target_features =
      layout.reserve_tensor("DFlash prefill target features", DType::BF16, {width, chunk}, kAlign);
  part.prefill_target_positions =
      layout.reserve_tensor("DFlash prefill target positions", DType::I32, {chunk}, kAlign);
  part.pending_target_features = layout.reserve_tensor(
      "DFlash pending target features", DType::BF16,
      {width, checked_tensor_dim(std::uint64_t{in.draft_tokens} + 1), checked_tensor_dim(in.lanes)}, kAlign);
  out.dflash = std::move(part);
}

}  // namespace

PagedKVGeometry dflash_full_kv_geometry(const DraftConfig& draft, std::uint64_t full_layers) {
  const std::int32_t heads = checked_tensor_dim(draft.num_key_value_heads);
  const std::int32_t head_dim = checked_tensor_dim(draft.head_dim);
  PagedKVGeometry geometry;
  geometry.order = PagedKVPlaneLayout::HeadMajor;
  for (std::uint64_t layer = 0; layer < full_layers; ++layer) {
    geometry.planes.push_back({DType::BF16, head_dim, heads, kAlign});
    geometry.planes.push_back({DType::FP16, head_dim, heads, kAlign});
  }
  return geometry;
}

PersistentLayout compute_persistent_layout(const PlanningInputs& in, std::uint32_t pages) {
  if (in.config == nullptr) throw std::logic_error("Qwen3.5 planning inputs have no model configuration");
  const TextConfig& text = in.config->text;
  if (!in.context_cache.device_state_slots.has_value())
    throw std::logic_error("Qwen3.5 context cache options are not normalized");
  const std::uint64_t state_slots = std::uint64_t{in.lanes} + *in.context_cache.device_state_slots;
  if (state_slots == 0 || state_slots > kInt32Max)
    throw std::overflow_error("Qwen3.5 StateImage slot count exceeds int32");
  if (in.max_context == 0) throw std::invalid_argument("Paged KV capacity must be positive");
  const bool mtp = in.speculative_backend == 1;
  const std::uint64_t backend_pages =
      std::uint64_t{pages} +
      (mtp ? std::uint64_t{in.lanes} * ceil_div(in.draft_tokens == 0 ? 0 : in.draft_tokens - 1, 64) : 0);
  if (backend_pages == 0 || backend_pages > kInt32Max)
    throw std::overflow_error("MTP Paged KV physical pages exceed int32");

  WorkspaceLayout layout;
  PersistentLayout out;
  const std::int32_t lanes = checked_tensor_dim(in.lanes);
  const AttentionConfig attention = text.attention.value_or(AttentionConfig{});
  execution::PagedKVGeometryRequest request;
  request.main_layers =
      static_cast<std::uint32_t>(text.layer_types.size() - count_layers_of_kind_one(text.layer_types));
  request.backend_layers = 1;
  request.capacity_tokens = in.max_context;
  request.kv_heads = checked_tensor_dim(attention.num_key_value_heads);
  request.head_dim = checked_tensor_dim(attention.head_dim);
  request.kv_dtype = in.kv_dtype;
  request.has_backend = mtp;
  request.execution_rows = lanes;
  request.main_physical_pages = pages;
  request.backend_physical_pages = static_cast<std::uint32_t>(backend_pages);
  execution::PagedKVGeometryPair pair = execution::make_paged_kv_geometry_pair(layout, request);
  out.main_kv = std::move(pair.main);
  out.backend_kv = std::move(pair.backend);
  out.state_image = plan_state_image_device_layout(layout, state_image_geometry(in, state_slots));
  if (in.speculative_backend >= 1 && in.speculative_backend <= 3) {
    const GdnConfig gdn = text.gdn.value_or(GdnConfig{});
    GdnReplayGeometry geometry;
    geometry.layer_count = checked_tensor_dim(count_layers_of_kind_one(text.layer_types));
    geometry.record_capacity = lanes;
    geometry.width = checked_tensor_dim(std::uint64_t{in.draft_tokens} + 1);
    geometry.conv_channels = checked_tensor_dim(text.gdn.has_value() ? gdn.conv_channels() : 0);
    geometry.qk_heads = checked_tensor_dim(gdn.linear_num_key_heads);
    geometry.value_heads = checked_tensor_dim(gdn.linear_num_value_heads);
    geometry.key_dim = checked_tensor_dim(gdn.linear_key_head_dim);
    geometry.value_dim = checked_tensor_dim(gdn.linear_value_head_dim);
    out.gdn_replay = GdnReplayLayout::plan(layout, geometry);
  }
  if (in.speculative_backend == 2 || in.speculative_backend == 3) plan_dflash(layout, in, pages, out);

  const std::int32_t hidden = checked_tensor_dim(text.hidden_size);
  const RoundStateConfig round{hidden,
                               checked_tensor_dim(text.vocab_size),
                               in.lanes,
                               in.draft_tokens,
                               in.speculative_backend,
                               in.causal_scoring != 0};
  out.round_state = plan_round_state_layout(layout, round);
  out.step_prefill_hidden = layout.reserve_tensor("step prefill hidden", DType::BF16,
                                                  {hidden, checked_tensor_dim(in.prefill_chunk)}, kAlign);
  if (in.causal_scoring != 0) {
    out.causal_score_hidden_staging =
        layout.reserve_tensor("causal score hidden staging", DType::BF16, {hidden, kScoringColumns}, kAlign);
  }
  complete_round_state_layout(layout, out.round_state);
  if (in.causal_scoring == 0) {
    out.sampling_token_counts = layout.reserve_tensor(
        "sampling token counts", DType::I32, {checked_tensor_dim(in.public_token_count), lanes}, kAlign);
    out.sampling_config =
        layout.reserve_tensor("sampling config", DType::I32, {kSamplingConfigWords, lanes}, kAlign);
  }
  out.persistent_bytes = layout.aligned_peak(kAlign, "persistent layout");
  out.kv_bytes = out.main_kv.pool.device_bytes();
  if (out.backend_kv) out.kv_bytes += out.backend_kv->pool.device_bytes();
  if (out.dflash && out.dflash->full_kv) out.kv_bytes += out.dflash->full_kv->planes.device_bytes();
  return out;
}

}  // namespace drelix::models::qwen3_5
