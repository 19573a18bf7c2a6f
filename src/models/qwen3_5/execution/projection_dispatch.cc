/*
 * Gives callers with a device arena plain entry points to the projection recipes, along with the
 * workspace each needs. A run entry wraps the arena in an ArenaScratch for the input's column
 * count and holds a mark while the recipe enqueues its work, so scratch is given back on return.
 * Attention and GDN projection sizes come from the same recipes run on a LayoutScratch. The
 * convolution sizes instead come directly from the ops workspace functions, chosen by the form of
 * the weight.
 */
#include "models/qwen3_5/execution/projection_dispatch.h"

#include <algorithm>
#include <stdexcept>

#include "models/qwen3_5/program/program_config.h"

namespace drelix::models::qwen3_5::execution {
namespace detail {

// Width of the key and also of the query, which share heads and head dimension; 16 heads of 128
// give 2048.
std::int32_t gdn_key_width(const GdnHeadGeometry& geometry) {
  return checked_tensor_product(static_cast<std::uint64_t>(geometry.key_heads),
                                static_cast<std::uint64_t>(geometry.key_head_dim));
}

// Kept apart from the key width because value heads and their dimension are set independently.
std::int32_t gdn_value_width(const GdnHeadGeometry& geometry) {
  return checked_tensor_product(static_cast<std::uint64_t>(geometry.value_heads),
                                static_cast<std::uint64_t>(geometry.value_head_dim));
}

// Bytes for the combined projection and convolution, in its record or snapshot variant. The weight
// form selects between an overload sized by output widths and one sized by the weight's shape and
// policy.
std::uint64_t gdn_conv_block_bytes(bool record, const ProjectionNativeForm& form,
                                   const GdnHeadGeometry& geometry, std::int32_t b, std::int32_t lo,
                                   std::int32_t hi) {
  // Null for a pair as well as for a form without a value, so the next line separates the two and
  // sends anything that is not a pair to empty_form().
  const auto* single = std::get_if<NativeProjectionWeight>(&form);
  if (single == nullptr && !std::holds_alternative<PairedProjectionWeights>(form)) empty_form();
  std::uint64_t bytes = 0;
  // Paired weights and a single Q8_G32_FP16 weight are both sized from the output widths. The null
  // test must come first, since a pair has no single weight to read; past this branch the pointer
  // is known to be set.
  if (single == nullptr || single->weight.qtype == QType::Q8_G32_FP16) {
    const std::int32_t key = gdn_key_width(geometry);
    const std::int32_t value = gdn_value_width(geometry);
    // The key width is passed twice, the first time for the query.
    bytes = record ? ops::gdn_input_proj_conv_record_workspace(key, key, value, b, lo, hi)
                   : ops::gdn_input_proj_conv_snapshot_workspace(key, key, value, b, lo, hi);
  } else {
    const Weight& w = single->weight;
    const ops::ActivationPolicy policy = ops_policy(single->policy);
    bytes = record ? ops::gdn_input_proj_conv_record_workspace(w.qtype, w.rows, w.k, policy, b, lo, hi)
                   : ops::gdn_input_proj_conv_snapshot_workspace(w.qtype, w.rows, w.k, policy, b, lo, hi);
  }
  // Never reports zero, so a caller can always reserve a nonempty block: 0 becomes 1, and 4096
  // stays 4096.
  return std::max<std::uint64_t>(bytes, 1);
}

}  // namespace detail

namespace {

// Accepts [1, 64] and the single point [8, 8]; refuses [0, 8] for its start and [9, 8] for its
// order.
void require_interval(std::int32_t lo, std::int32_t hi, const char* message) {
  if (lo < 1 || hi < lo) throw std::invalid_argument(message);
}

// The planning peak of a recipe run on an empty layout at columns = hi.
template <typename Recipe>
std::uint64_t planned_bytes(std::int32_t lo, std::int32_t hi, Recipe&& recipe) {
  // The recipe gets only the scratch and its callers pass default tensors, so column counts have
  // to come from the scratch, not from an input's extents.
  WorkspaceLayout layout;
  LayoutScratch scratch(layout, lo, hi);
  recipe(scratch);
  return layout.peak();
}

// Fills the operands both variants share. The slots are the source slots of a snapshot or the
// initial slots of a record; the destination slots and the record tensor stay at their defaults
// for the caller to set.
detail::GdnConvOperands conv_operands(const Tensor& x, const Tensor& conv_weight, const Tensor& conv_state,
                                      const Tensor& valid_columns, const Tensor& slots, const Tensor& query,
                                      const Tensor& key, const Tensor& value, const Tensor& z) {
  detail::GdnConvOperands o;
  o.x = x;
  o.conv_weight = conv_weight;
  o.conv_state = conv_state;
  o.valid_columns = valid_columns;
  o.slots = slots;
  o.query = query;
  o.key = key;
  o.value = value;
  o.z = z;
  return o;
}

}  // namespace

void attention_input_projection(const Tensor& normed, const ProjectionNativeForm& form, const Tensor& query,
                                const Tensor& gate, const Tensor& key, const Tensor& value,
                                DeviceArena& arena, cudaStream_t stream) {
  ArenaScratch scratch(arena, normed.ne[1]);
  // Has to be a named object: a discarded temporary would end its scope before the recipe takes
  // any scratch. The same holds for the marks below.
  const ArenaMark mark = scratch.scope();
  detail::attention_input_projection(scratch, normed, form, query, gate, key, value, stream);
}

void gdn_norm_gating(const Tensor& x, const Tensor& input_norm, float eps, const GdnMixerWeights& weights,
                     const Tensor& normed, const Tensor& decay, const Tensor& beta, DeviceArena& arena,
                     const ExecutionDevice& device) {
  // The column count comes from the input x, as normed is an output here.
  ArenaScratch scratch(arena, x.ne[1]);
  const ArenaMark mark = scratch.scope();
  detail::gdn_norm_gating(scratch, x, input_norm, eps, weights, normed, decay, beta, device);
}

void gdn_input_projection(const Tensor& normed, const ProjectionNativeForm& form, const Tensor& qkv,
                          const Tensor& z, DeviceArena& arena, const ExecutionDevice& device) {
  ArenaScratch scratch(arena, normed.ne[1]);
  const ArenaMark mark = scratch.scope();
  detail::gdn_input_projection(scratch, normed, form, qkv, z, device);
}

void gdn_input_conv_snapshot(const Tensor& x, const ProjectionNativeForm& form,
                             const GdnHeadGeometry& geometry, const Tensor& conv_weight,
                             const Tensor& conv_state, const Tensor& valid_columns,
                             const Tensor& source_slots, const Tensor& destination_slots, const Tensor& query,
                             const Tensor& key, const Tensor& value, const Tensor& z, DeviceArena& arena,
                             const ExecutionDevice& device) {
  detail::GdnConvOperands o =
      conv_operands(x, conv_weight, conv_state, valid_columns, source_slots, query, key, value, z);
  // Used by the snapshot variant only, which the false passed to the recipe below selects.
  o.destination_slots = destination_slots;
  ArenaScratch scratch(arena, x.ne[1]);
  const ArenaMark mark = scratch.scope();
  detail::gdn_input_conv(scratch, false, form, geometry, o, device);
}

void gdn_input_conv_record(const Tensor& x, const ProjectionNativeForm& form, const GdnHeadGeometry& geometry,
                           const Tensor& conv_weight, const Tensor& conv_state, const Tensor& valid_columns,
                           const Tensor& initial_slots, const Tensor& conv_record, const Tensor& query,
                           const Tensor& key, const Tensor& value, const Tensor& z, DeviceArena& arena,
                           const ExecutionDevice& device) {
  detail::GdnConvOperands o =
      conv_operands(x, conv_weight, conv_state, valid_columns, initial_slots, query, key, value, z);
  // Used by the record variant only, selected by the true below; destination slots remain unset.
  o.conv_record = conv_record;
  ArenaScratch scratch(arena, x.ne[1]);
  const ArenaMark mark = scratch.scope();
  detail::gdn_input_conv(scratch, true, form, geometry, o, device);
}

std::uint64_t attention_projection_workspace(const ProjectionNativeForm& form, std::int32_t lo,
                                             std::int32_t hi) {
  // Checked before the form, so a bad interval throws even when the form holds no value.
  require_interval(lo, hi, "attention projection: invalid column interval");
  // A variant left valueless by an exception sizes to 0 bytes here, whereas the convolution sizing
  // sends it to empty_form().
  if (form.valueless_by_exception()) return 0;
  return planned_bytes(lo, hi, [&](LayoutScratch& s) {
    const Tensor none;
    detail::attention_input_projection(s, none, form, none, none, none, none, nullptr);
  });
}

// Same steps as the attention sizing, but over the GDN recipe. The default device only fills the
// parameter, as no work is launched while planning.
std::uint64_t gdn_projection_workspace(const ProjectionNativeForm& form, std::int32_t lo, std::int32_t hi) {
  require_interval(lo, hi, "GDN projection: invalid column interval");
  if (form.valueless_by_exception()) return 0;
  return planned_bytes(lo, hi, [&](LayoutScratch& s) {
    const Tensor none;
    detail::gdn_input_projection(s, none, form, none, none, ExecutionDevice{});
  });
}

// The flag must match the one gdn_input_conv_record passes to its recipe, because the two variants
// are sized by different functions.
std::uint64_t gdn_conv_record_workspace(const ProjectionNativeForm& form, const GdnHeadGeometry& geometry,
                                        std::int32_t b, std::int32_t lo, std::int32_t hi) {
  return detail::gdn_conv_block_bytes(true, form, geometry, b, lo, hi);
}

// Sizing counterpart of gdn_input_conv_snapshot, with the same lower bound of one byte.
std::uint64_t gdn_conv_snapshot_workspace(const ProjectionNativeForm& form, const GdnHeadGeometry& geometry,
                                          std::int32_t b, std::int32_t lo, std::int32_t hi) {
  return detail::gdn_conv_block_bytes(false, form, geometry, b, lo, hi);
}

}  // namespace drelix::models::qwen3_5::execution
