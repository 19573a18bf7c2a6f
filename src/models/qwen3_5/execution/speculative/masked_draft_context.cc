/*
 * Turns target features into draft keys and values and writes them into the local rings or the
 * Full KV cache. append_masked_draft validates its operands, settles an AppendShape (whether the
 * local layers skip leading columns) and an AppendLaunch (the device operands), then hands both to
 * append_recipe. masked_draft_append_workspace runs the same recipe with a sizing scratch, so a
 * tensor added to the recipe is counted in the workspace without a second edit. MaskedDraftContext
 * supplies the destination of each layer, in the order draft_layer_places assigns. Every refusal
 * written here comes before the first enqueue.
 */
#include "models/qwen3_5/execution/speculative/masked_draft_context.h"

#include <stdexcept>
#include <vector>

#include "core/shape_admission.h"
#include "models/qwen3_5/execution/projection_recipes.h"
#include "models/qwen3_5/execution/tensor_checks.h"
#include "ops/context_kv_materialize/context_kv_materialize.h"
#include "ops/kv_cache/append/kv_cache_append.h"
#include "ops/launcher/rmsnorm.h"
#include "ops/launcher/rope.h"
#include "ops/launcher/scalar.h"
#include "ops/linear_pair/linear_pair.h"
#include "runtime/engine/public/trace.h"

namespace drelix::models::qwen3_5::execution {

namespace {

using detail::linear;
using detail::linear_add;

constexpr std::uint32_t kFusedLayers = ops::kContextKVLayers;

// The full layers' cache in its head-major BF16 key / FP16 value form.
PagedKVLayerCache build_full_kv(DeviceSpan backing, const DFlashPersistentPart& plan,
                                const DraftConfig& config) {
  // Dereferenced unchecked: the constructor calls this only when the plan has a Full KV part,
  // after matching the layer counts.
  const PagedKvCachePlan& full = *plan.full_kv;
  PagedKVCacheLayout layout;
  layout.pool = full.planes;
  layout.tables = full.tables;
  layout.layers.layers = plan.full_attention_layers;
  layout.layers.capacity_tokens = plan.max_context;
  layout.layers.kv_heads = model_extent(config.num_key_value_heads);
  PagedKVPlaneInventory& planes = layout.layers.planes;
  planes.kind = 0;
  planes.head_dim = model_extent(config.head_dim);
  planes.k = {DType::BF16, planes.head_dim};
  planes.v = {DType::FP16, planes.head_dim};
  return build_paged_kv_cache(backing, layout);
}

// The choice hangs on the presence of the dflash2 section alone; check_fused_contract later
// rejects a config the fused operation cannot serve.
bool fused_materialization(const DraftConfig& config) { return config.dflash2.has_value(); }

void refuse_inputs() { throw std::invalid_argument("DFlash context append inputs are invalid"); }

// A vector is checked as [n0, 1, 1, 1], hence the default for n1. Contiguity matters because the
// recipe reshapes positions with view and flattens lanes and columns into one extent.
bool is_i32(const Tensor& t, std::int32_t n0, std::int32_t n1 = 1) {
  return t.dtype == DType::I32 && t.ne[0] == n0 && t.ne[1] == n1 && t.ne[2] == 1 && t.ne[3] == 1 &&
         t.is_contiguous();
}

// The shape of one append, decided from its inputs alone.
struct AppendShape {
  std::int32_t columns = 0;  // C
  std::int32_t rows = 0;     // w
  // Either 0 or C - S. With C = 10 and S = 4 it is 6, and the rings receive columns 6 to 9.
  std::int32_t skip = 0;     // e: columns the local layers leave out
  std::int32_t window = 0;   // S
  bool oversized = false;
  // Selects the single operation that materializes all layers at once instead of the per-layer
  // loop.
  bool fused = false;
  // Bounds of the valid count as the rings see it; differs from the caller's range only for an
  // oversized append.
  AppendCountRange local_range;
};

// The append's device work; ArenaScratch runs it, LayoutScratch sizes it.
// `launch` is read only where the recipe launches.
struct AppendLaunch {
  const DraftAppendContext* context = nullptr;
  // counts goes to the full layers and local_counts to the rings. They are the same tensor unless
  // the append is oversized, when the rings take S columns while the full layers still take C.
  Tensor features, positions, counts, local_counts, slots, kv_rows;
  AppendCountRange range;
};

// One body for both uses: tensors are reserved through `s` either way, and each operation gives a
// sizer beside its launcher. Anything that reads `launch` must stay inside a launcher or behind
// S::kLaunches, because planning passes an empty one.
template <typename S>
void append_recipe(S& s, const ModelWeights& weights, const DraftConfig& config, const AppendShape& shape,
                   const AppendLaunch& launch, cudaStream_t stream) {
  const DraftWeights& draft = *weights.draft;
  const std::int32_t h = model_extent(weights.model->config.text.hidden_size);
  const std::int32_t f = model_extent(config.target_layer_ids.size(), weights.model->config.text.hidden_size);
  const std::int32_t head_dim = model_extent(config.head_dim);
  const std::int32_t kv_heads = model_extent(config.num_key_value_heads);
  const std::int32_t kv_width = model_extent(config.num_key_value_heads, config.head_dim);
  const float eps = config.rms_norm_eps;
  // Leading columns can be dropped before the projection only when no layer needs them, which
  // holds for the fused path since all its layers are local. Otherwise a full layer may need every
  // column, so all are projected and clipping waits for the layer loop. With C = 10 and S = 4 the
  // fused path projects 4 columns, the other path 10.
  const bool narrow = shape.fused && shape.oversized;
  const std::int32_t first = narrow ? shape.skip : 0;
  const std::int32_t projected = narrow ? shape.window : shape.columns;
  const std::int32_t total = model_extent(static_cast<std::uint64_t>(projected), shape.rows);
  const Tensor raw = s.tensor(DType::BF16, {h, total});
  const Tensor hidden = s.tensor(DType::BF16, {h, total});
  // Planning has no features: the projection's sizer reads only extents.
  const Tensor source = S::kLaunches ? launch.features.view({f, shape.columns * shape.rows})
                                     : Tensor(0, DType::BF16, {f, shape.columns * shape.rows});
  const Tensor input = narrow ? source.slice(1, first, projected) : source;
  linear(s, input, draft.feature_projection, raw, stream);
  s.run([&] { ops::rmsnorm(raw, draft.context_norm, eps, false, hidden, stream); });

  const std::vector<DraftLayerPlace> places = draft_layer_places(config);
  if (shape.fused) {
    s.operation(
        [&](std::int32_t, std::int32_t) {
          // The bounds offered to the sizer are ignored: they count the caller's columns, while a
          // narrowed append materializes only `projected` of them per row.
          return ops::context_kv_materialize_workspace(shape.rows, projected, projected);
        },
        [&](DeviceArena& arena) {
          std::vector<ops::ContextKVMaterializeLayer> layers;
          for (std::size_t i = 0; i < places.size(); ++i) {
            const DraftLayerWeights& layer = draft.layers[i];
            layers.push_back({layer.context_key.weight, layer.context_value.weight, layer.key_norm,
                              launch.context->draft->local_layer(places[i].index)});
          }
          // Positions are cut by the same offset as the features, so each key keeps the absolute
          // position of its own column. Without narrowing this slice covers all columns of all
          // rows.
          const Tensor positions = launch.positions.slice(0, first, projected);
          ops::context_kv_materialize(hidden.view({h, projected, shape.rows}), positions, launch.local_counts,
                                      launch.slots, layers,
                                      {static_cast<std::uint32_t>(shape.local_range.lo),
                                       static_cast<std::uint32_t>(shape.local_range.hi)},
                                      arena, stream);
        });
    // No paged append follows here, because check_fused_contract has refused any draft with a full
    // layer.
    return;
  }
  for (std::size_t j = 0; j < places.size(); ++j) {
    const DraftLayerPlace place = places[j];
    const DraftLayerWeights& layer = draft.layers[j];
    const auto scope = s.scope();
    // skip is above zero only for a single row, which makes the slice below valid: hidden is flat
    // over columns and rows, so with two rows an offset would cut into the first lane alone.
    const bool clipped = place.local && shape.skip > 0;
    const std::int32_t cols = clipped ? shape.window : shape.columns;
    const std::int32_t n = cols * shape.rows;
    const Tensor in = clipped ? hidden.slice(1, shape.skip, cols) : hidden;
    const Tensor keys = s.tensor(DType::BF16, {kv_width, n});
    const Tensor values = s.tensor(DType::BF16, {kv_width, n});
    // Separate from keys, so the norm writes here and RoPE then rotates the result in place.
    const Tensor normed = s.tensor(DType::BF16, {kv_width, n});
    s.operation(
        [&](std::int32_t lo, std::int32_t hi) {
          return ops::linear_pair_workspace(layer.context_key.weight, layer.context_value.weight, lo, hi);
        },
        [&](DeviceArena&) {
          ops::linear_pair(in, layer.context_key.weight, layer.context_value.weight, keys, values, stream);
        });
    s.run([&] {
      const Tensor positions =
          clipped ? launch.positions.slice(0, shape.skip, cols) : launch.positions.view({cols, shape.rows});
      const Tensor heads = normed.view({head_dim, kv_heads, n});
      // Only keys are normalized and rotated; values go to the cache as projected. The view splits
      // the width into heads first, since the norm and the rotation both work over head_dim.
      ops::rmsnorm(keys.view({head_dim, kv_heads, n}), layer.key_norm, eps, false, heads, stream);
      ops::rope_tensor(positions.view({n}), head_dim, config.rope_theta, heads, stream);
      const Tensor k = normed.view({head_dim, kv_heads, cols, shape.rows});
      const Tensor v = values.view({head_dim, kv_heads, cols, shape.rows});
      if (place.local) {
        // Rings are addressed by state slot and use the local count and range, which match the
        // clipped column count.
        ops::kv_cache_append_prefix_cyclic(k, v, positions, launch.local_counts, launch.slots,
                                           {static_cast<std::uint32_t>(shape.local_range.lo),
                                            static_cast<std::uint32_t>(shape.local_range.hi)},
                                           launch.context->draft->local_layer(place.index), stream);
      } else {
        // Paged layers are addressed by KV row and use the caller's own count and range, as they
        // receive all columns even when the rings were clipped.
        ops::kv_cache_append_prefix_paged(
            k, v, positions, launch.counts, launch.kv_rows,
            {static_cast<std::uint32_t>(launch.range.lo), static_cast<std::uint32_t>(launch.range.hi)},
            launch.context->draft->full_layer_view(place.index), stream);
      }
    });
  }
}

// The fused operation is built for five draft layers; under structural
// kernel-shape admission it takes one to five.
void check_fused_contract(const DraftConfig& config) {
  const std::vector<DraftLayerPlace> places = draft_layer_places(config);
  bool all_local = true;
  for (const DraftLayerPlace& p : places) all_local = all_local && p.local;
  const bool layers = admits_kernel_shape(config.num_hidden_layers == kFusedLayers) &&
                      config.num_hidden_layers >= 1 && config.num_hidden_layers <= kFusedLayers &&
                      places.size() == config.num_hidden_layers;
  // Epsilon and theta are compared exactly because the fused call takes neither as an argument;
  // another value in the config would go unnoticed by it.
  if (!layers || !all_local || config.rms_norm_eps != 1e-6f || config.rope_theta != 1e7f) {
    throw std::invalid_argument("masked draft context: config is outside the fused materialization contract");
  }
}

}  // namespace

// Each kind has its own counter. Layer types 1, 0, 1 without dflash2 give local 0, full 0, local
// 1, so an index means nothing without its `local` flag.
std::vector<DraftLayerPlace> draft_layer_places(const DraftConfig& config) {
  const bool all_local = config.dflash2.has_value();
  std::vector<DraftLayerPlace> places;
  std::uint32_t local = 0, full = 0;
  for (std::uint32_t i = 0; i < config.num_hidden_layers; ++i) {
    // A layer beyond the end of layer_types counts as full.
    const bool is_local =
        all_local || (i < config.layer_types.size() && config.layer_types[static_cast<std::size_t>(i)] == 1);
    places.push_back({is_local, is_local ? local++ : full++});
  }
  return places;
}

// Keeps pointers to `local` and `config`, not copies, so both must outlive this object.
MaskedDraftContext::MaskedDraftContext(const CyclicKVCache* local, DeviceSpan backing,
                                       const DFlashPersistentPart& plan, const DraftConfig& config)
    : local_(local), config_(&config), places_(draft_layer_places(config)) {
  prefill_features_ = plan.prefill_target_features.resolve(backing);
  prefill_positions_ = plan.prefill_target_positions.resolve(backing);
  pending_features_ = plan.pending_target_features.resolve(backing);
  std::uint32_t locals = 0, fulls = 0;
  for (const DraftLayerPlace& p : places_) (p.local ? locals : fulls) += 1;
  // The ring count is compared only when the draft has local layers. A Full KV part must be
  // present exactly when there are full layers, and its layer count must agree; this has to hold
  // before build_full_kv reads the plan.
  if ((locals > 0 && (local_ == nullptr || local_->layer_count() != locals)) ||
      (fulls > 0) != plan.full_kv.has_value() || plan.full_attention_layers != fulls) {
    throw std::logic_error("masked draft state does not match the draft configuration");
  }
  if (plan.full_kv) full_kv_.emplace(build_full_kv(backing, plan, config));
}

PagedKVCacheView MaskedDraftContext::full_layer_view(std::uint32_t full_layer) const {
  if (!full_kv_) throw std::logic_error("masked draft has no full KV layer");
  return make_paged_kv_layer_view(*full_kv_, full_layer);
}

CyclicKVLayer MaskedDraftContext::local_layer(std::uint32_t local_layer) const {
  if (local_ == nullptr) throw std::logic_error("masked draft has no local KV layer");
  return local_->layer(local_layer);
}

void append_masked_draft(const DraftAppendContext& context, const Tensor& features, const Tensor& positions,
                         const Tensor& counts, const Tensor& state_slots, const Tensor& kv_rows,
                         AppendCountRange range) {
  const std::int32_t columns = features.ne[1];
  const std::int32_t rows = features.ne[2];
  // Opened before validation, so the size is recorded as 0 when an extent is not positive.
  const TraceRange trace(TraceMessage::DflashContextAppend, TraceCategory::Dflash,
                         static_cast<std::uint64_t>(columns > 0 && rows > 0 ? columns * rows : 0));
  if (context.weights == nullptr || context.weights->model == nullptr || context.draft == nullptr ||
      !context.weights->draft.has_value()) {
    throw std::logic_error("masked draft schedule requires its weights and state");
  }
  const DraftConfig& config = context.draft->config();
  const std::int32_t f =
      model_extent(config.target_layer_ids.size(), context.weights->model->config.text.hidden_size);
  // The width must equal the number of target layers times the hidden size, for instance 3 layers
  // of 1024 give 3072.
  if (columns < 1 || rows < 1 || features.dtype != DType::BF16 || features.ne[0] != f ||
      features.ne[3] != 1 || !features.is_contiguous() || !is_i32(positions, columns, rows) ||
      !is_i32(counts, rows) || !is_i32(state_slots, rows) || !is_i32(kv_rows, rows)) {
    refuse_inputs();
  }
  AppendShape shape;
  shape.columns = columns;
  shape.rows = rows;
  shape.fused = fused_materialization(config);
  shape.local_range = range;
  bool any_local = false;
  for (const DraftLayerPlace& p : context.draft->places()) any_local = any_local || p.local;
  // The oversized rule concerns the rings only: a draft without local
  // layers takes every column into its Full KV cache.
  shape.window = any_local ? static_cast<std::int32_t>(config.sliding_window.value_or(0)) : 0;
  AppendLaunch launch;
  launch.context = &context;
  launch.features = features;
  launch.positions = positions;
  launch.counts = counts;
  launch.local_counts = counts;
  launch.slots = state_slots;
  launch.kv_rows = kv_rows;
  launch.range = range;
  // Only a single row is clipped; several rows keep all their columns and the caller's counts.
  if (any_local && rows == 1 && columns > shape.window) {
    // Clipping keeps the last S columns and assumes they are all valid. With C = 10, S = 4 and a
    // count of 7, columns 6 to 9 would be kept though only column 6 is valid, so both bounds must
    // equal C.
    if (!(columns == range.lo && columns == range.hi)) {
      throw std::invalid_argument("DFlash oversized local append requires an exact full-prefix commit");
    }
    if (context.io == nullptr || !context.io->dflash_prefill.has_value()) {
      throw std::logic_error("DFlash prefill count storage is unavailable");
    }
    shape.oversized = true;
    shape.skip = columns - shape.window;
    shape.local_range = {shape.window, shape.window};
    // The ring count S needs storage of its own, because overwriting `counts` would also shorten
    // the append of the full layers.
    launch.local_counts = context.io->dflash_prefill->produced_count;
  }
  if (shape.fused) check_fused_contract(config);
  const cudaStream_t stream = context.device.stream;
  // Enqueued on the same stream ahead of the recipe, so the ring appends read S. It follows the
  // last refusal, so a rejected call leaves the stored count untouched.
  if (shape.oversized) ops::set_i32_scalar(launch.local_counts, shape.window, stream);
  ArenaScratch s(*context.arena, columns * rows);
  // Taken before the recipe's first tensor and held until return, so the whole append lies inside
  // one scope.
  const auto mark = s.scope();
  append_recipe(s, *context.weights, config, shape, launch, stream);
}

std::uint64_t masked_draft_append_workspace(const ModelWeights& weights, std::int32_t columns,
                                            std::int32_t rows) {
  if (columns < 1 || rows < 1 || weights.model == nullptr || !weights.draft ||
      !weights.model->config.draft.has_value()) {
    throw std::invalid_argument("DFlash context append inputs are invalid");
  }
  // Read from the weights' model config, while the append uses the context's config; the two must
  // describe the same draft for the size to fit.
  const DraftConfig& config = *weights.model->config.draft;
  AppendShape shape;
  shape.columns = columns;
  shape.rows = rows;
  shape.fused = fused_materialization(config);
  shape.window = static_cast<std::int32_t>(config.sliding_window.value_or(0));
  // Only the fused path is sized as narrowed. An unfused oversized append is sized with all its
  // columns, which also covers the smaller clipped layers.
  if (shape.fused && rows == 1 && columns > shape.window) {
    shape.oversized = true;
    shape.skip = columns - shape.window;
  }
  WorkspaceLayout layout;
  const std::int32_t total = model_extent(static_cast<std::uint64_t>(columns), rows);
  LayoutScratch s(layout, total, total);
  // The empty launch and null stream are enough, as the sizing pass runs no launcher.
  append_recipe(s, weights, config, shape, AppendLaunch{}, nullptr);
  return layout.peak();
}

}  // namespace drelix::models::qwen3_5::execution
