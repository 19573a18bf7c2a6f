// The vision encoder of one media item: patch projection and learned
// position embedding, the pre-norm transformer layers (two-axis rotary,
// packed attention within temporal slices, tanh-GELU MLP), and the merger
// that folds each m x m group of patches into one token of the text model's
// width. Every intermediate lives in its region of the request's vision
// workspace; nothing is allocated.
#include <cmath>
#include <limits>
#include <stdexcept>

#include "core/cuda_check.h"
#include "models/qwen3_5/execution/vision/vision_session.h"
#include "models/qwen3_5/loading/model_weights.h"
#include "ops/launcher/add_bias.h"
#include "ops/launcher/gelu.h"
#include "ops/launcher/layer_norm.h"
#include "ops/launcher/residual_add.h"
#include "ops/launcher/rope.h"
#include "ops/launcher/vision_pos_embed.h"
#include "ops/linear/linear.h"
#include "ops/softmax_attention/dense/packed/packed_attention.h"
#include "runtime/engine/public/trace.h"

namespace drelix::models::qwen3_5::execution {
namespace {

constexpr float kLayerNormEps = 1e-6f;
constexpr float kRopeTheta = 10000.0f;
// The layer MLPs use the tanh form and the merger uses the erf form; the two are not
// interchangeable.
constexpr int kGeluTanh = 1;
constexpr int kGeluErf = 0;

// The destination decides how many bytes are read, so the source must hold at least that many. The
// copy is queued, so the host buffer must stay alive and unchanged until the stream has passed it.
void copy_to_device(const void* source, const Tensor& destination, cudaStream_t stream) {
  CUDA_CHECK(cudaMemcpyAsync(reinterpret_cast<void*>(destination.data), source, destination.bytes(),
                             cudaMemcpyHostToDevice, stream));
}

// y = W x + b, with the weight's linear scratch region as arena.
void affine(const Tensor& x, const NativeProjectionWeight& w, const Tensor& bias, const Tensor& out,
            const LayoutRegion& scratch, DeviceSpan span, cudaStream_t stream) {
  // The arena is built anew over the same region on each call, so its scratch contents do not
  // carry over between projections.
  DeviceArena arena(scratch.resolve(span));
  ops::linear(x, w.weight, out, static_cast<ops::ActivationPolicy>(static_cast<std::uint8_t>(w.policy)),
              &arena, stream);
  // The bias is added to `out` in place, after the product has been queued on the same stream.
  ops::add_bias(bias, out, stream);
}

// The [head dim, heads, P] view of one third of the fused QKV columns.
Tensor head_view(const Tensor& qkv, std::int64_t element_offset, std::int32_t head_dim, std::int32_t heads) {
  // Offsets count BF16 elements, which take two bytes each.
  Tensor view(qkv.data + static_cast<std::uint64_t>(element_offset) * 2, DType::BF16,
              {head_dim, heads, qkv.ne[1]});
  // Stepping to the next patch must skip the whole fused row, not just this third. With hidden =
  // 1024 a row holds 3072 elements, of which the view covers 1024.
  view.nb[2] = qkv.nb[1];
  view.nb[3] = qkv.nb[1] * qkv.ne[1];
  return view;
}

}  // namespace

// Checks the item, the host buffer, the output tensor and the workspace before anything is queued,
// so a refusal up to that point leaves the device untouched. After that, run_encoder does the work
// and a failure waits for the stream before it is rethrown.
void VisionSession::encode_item(const std::uint16_t* patches, std::uint64_t elements,
                                const VisionItemControl* control, const Tensor& output, DeviceSpan span,
                                const VisionRequestWorkspace& workspace) {
  const VisionConfig& config = *in_.config;
  const VisionWeights& weights = *in_.weights;
  if (control == nullptr) throw std::invalid_argument("Vision item control is null");
  const std::uint64_t patch_count = control->patch_count;
  const std::uint64_t tokens = control->merged_tokens;
  // The tables are copied by the tensors' sizes: they must hold what the plan expects.
  if (control->position_ids.size() / 2 != patch_count ||
      control->position_indices.size() / 4 != patch_count ||
      control->position_weights.size() != control->position_indices.size() || control->segment_length < 1 ||
      patch_count % static_cast<std::uint64_t>(control->segment_length) != 0) {
    throw std::logic_error("Vision item control does not match its patch count");
  }
  // `elements` counts 16-bit values, not bytes: it must equal the patch count times the patch
  // width. The width bound keeps it usable as an int32 tensor dimension.
  if (patches == nullptr || config.patch_width() > std::numeric_limits<std::int32_t>::max() ||
      elements != vision_checked_mul(patch_count, config.patch_width(), "patch elements")) {
    throw std::invalid_argument("Vision processor patch buffer has invalid shape");
  }
  if (output.data == 0 || output.dtype != DType::BF16 || !output.is_contiguous() ||
      static_cast<std::uint64_t>(output.ne[0]) != workspace.output_hidden ||
      static_cast<std::uint64_t>(output.ne[1]) != tokens || output.ne[2] != 1 || output.ne[3] != 1) {
    throw std::invalid_argument("Vision output must be contiguous BF16 [H,V]");
  }
  // The output must be exactly the region the workspace reserves for this token count; the merger
  // writes there directly and no later copy moves the result.
  const Tensor planned = bind_vision_output(span, workspace, tokens);
  if (planned.data != output.data || planned.bytes() != output.bytes())
    throw std::invalid_argument("Vision output does not name the planned handoff region");
  // The layout is planned for this item's own size but with the request's handoff offset. A
  // smaller item may need less than plan_bytes, while a larger one is refused below.
  const VisionWorkspacePlan plan =
      plan_vision_workspace(config, weights, patch_count, tokens, workspace.handoff_offset);
  if (plan.total_bytes > workspace.plan_bytes || span.bytes < workspace.total_bytes)
    throw std::invalid_argument("Vision workspace capacity is too small for request");

  const TraceRange encode(TraceMessage::VisionEncode, TraceCategory::Vision, patch_count);
  // An operation refusing its arguments midway leaves earlier copies queued
  // that read the caller's host buffers: wait for them before the caller
  // may free those buffers on the exception path.
  try {
    run_encoder(patches, *control, output, plan, span);
  } catch (...) {
    // The wait has to come before the rethrow, since unwinding is what lets the caller release the
    // buffers.
    in_.device->synchronize();
    throw;
  }
}

// Queues the whole forward pass on the device stream and relies on encode_item having matched
// sizes and regions. `residual` carries the patch states through all layers; each step reads a
// normalized copy and adds its result back.
void VisionSession::run_encoder(const std::uint16_t* patches, const VisionItemControl& item,
                                const Tensor& output, const VisionWorkspacePlan& plan, DeviceSpan span) {
  const VisionConfig& config = *in_.config;
  const VisionWeights& weights = *in_.weights;
  const VisionItemControl* control = &item;
  const std::uint64_t patch_count = control->patch_count;
  const std::uint64_t tokens = control->merged_tokens;
  const cudaStream_t stream = in_.device->stream();
  const auto p = static_cast<std::int32_t>(patch_count);
  const auto v = static_cast<std::int32_t>(tokens);
  const auto hidden = static_cast<std::int32_t>(config.hidden_size);
  const auto heads = static_cast<std::int32_t>(config.num_heads);
  const std::int32_t head_dim = hidden / heads;
  const Tensor residual = plan.residual.resolve(span);
  const Tensor ids = plan.position_ids.resolve(span);
  {
    const TraceRange range(TraceMessage::VisionPatchEmbedding, TraceCategory::Vision, patch_count);
    // The rotary ids are uploaded once and read by the attention of each layer.
    copy_to_device(control->position_ids.data(), ids, stream);
    const Tensor pixels = plan.patches.resolve(span);
    copy_to_device(patches, pixels, stream);
    // This projection writes the initial contents of `residual`, so it must be queued before the
    // position embedding is added to it.
    affine(pixels, weights.patch_embedding, weights.patch_embedding_bias, residual, plan.patch_scratch, span,
           stream);
    const Tensor indices = plan.position_indices.resolve(span);
    const Tensor taps = plan.position_weights.resolve(span);
    copy_to_device(control->position_indices.data(), indices, stream);
    copy_to_device(control->position_weights.data(), taps, stream);
    const Tensor& table = weights.position_embedding;
    // Each patch receives the weighted sum of its four table rows, added onto `residual` in place.
    ops::vision_pos_embed_add(table.view({hidden, table.ne[1]}), indices, taps, residual, stream);
  }

  // These regions are resolved once and overwritten by each layer, so nothing in them survives to
  // the next one; only `residual` does.
  const Tensor qkv = plan.qkv.resolve(span);
  const Tensor attention_norm = plan.attention_norm.resolve(span);
  const Tensor projection = plan.attention_projection_output.resolve(span);
  const Tensor up = plan.mlp_up.resolve(span);
  const Tensor mlp_norm = plan.mlp_norm.resolve(span);
  const ops::AttentionHeadGeometry geometry{static_cast<std::uint32_t>(head_dim),
                                            static_cast<std::uint32_t>(heads),
                                            static_cast<std::uint32_t>(heads)};
  // The usual 1 / sqrt(head dim) factor: a head dimension of 64 gives 0.125.
  const float scale = 1.0f / std::sqrt(static_cast<float>(head_dim));
  for (std::size_t i = 0; i < weights.layers.size(); ++i) {
    const VisionLayerWeights& layer = weights.layers[i];
    const TraceRange layer_range(TraceMessage::VisionLayer, TraceCategory::Vision, i);
    {
      const TraceRange range(TraceMessage::VisionAttention, TraceCategory::Attention, i);
      // The norm goes to a separate region because `residual` must stay unchanged until the
      // projection is added to it.
      ops::layer_norm(residual, layer.norm1.weight, layer.norm1.bias, kLayerNormEps, attention_norm, stream);
      affine(attention_norm, layer.qkv, layer.qkv_bias, qkv, plan.qkv_scratch, span, stream);
      // Queries, keys and values are views into one fused buffer, starting at elements 0, hidden
      // and 2 * hidden of each row; no data is copied.
      const Tensor q = head_view(qkv, 0, head_dim, heads);
      const Tensor k = head_view(qkv, hidden, head_dim, heads);
      const Tensor values = head_view(qkv, 2 * std::int64_t{hidden}, head_dim, heads);
      // Rotates queries and keys in place inside the fused buffer. Values are left alone, and this
      // must precede the attention.
      ops::rope(ids, head_dim, kRopeTheta, q, k, stream);
      // The attention result overwrites the normalized input. That input is no longer needed,
      // since the fused buffer now holds all that attention reads, and the affine step below
      // therefore projects the attended values.
      const Tensor attended = attention_norm.view({head_dim, heads, p});
      // segment_length limits attention to one temporal slice: 48 patches from a 2x4x6 grid attend
      // as two separate groups of 24.
      ops::packed_softmax_attention(q, k, values, geometry, scale, control->segment_length, attended, stream);
      affine(attention_norm, layer.output, layer.output_bias, projection, plan.attention_output_scratch, span,
             stream);
      ops::residual_add(projection, residual, stream);
    }
    {
      const TraceRange range(TraceMessage::VisionMlp, TraceCategory::PostMixer, i);
      ops::layer_norm(residual, layer.norm2.weight, layer.norm2.bias, kLayerNormEps, mlp_norm, stream);
      affine(mlp_norm, layer.fc1, layer.fc1_bias, up, plan.mlp_up_scratch, span, stream);
      ops::gelu(up, kGeluTanh, stream);
      // The normalized input is spent once fc1 has run, so its region takes the fc2 output, which
      // is then added to `residual`.
      affine(up, layer.fc2, layer.fc2_bias, mlp_norm, plan.mlp_down_scratch, span, stream);
      ops::residual_add(mlp_norm, residual, stream);
    }
  }

  const TraceRange range(TraceMessage::VisionMerge, TraceCategory::Vision, tokens);
  const Tensor merger_norm = plan.merger_norm.resolve(span);
  ops::layer_norm(residual, weights.merger_norm_weight, weights.merger_norm_bias, kLayerNormEps, merger_norm,
                  stream);
  // Folding needs no data movement: patches of one token are consecutive, so the same memory is
  // read as fewer, wider rows. With m = 2, 48 patch rows become 12 token rows, each four patches
  // wide. Another patch order would mix neighbouring tokens here.
  const Tensor merged = merger_norm.view({static_cast<std::int32_t>(config.merger_width()), v});
  const Tensor merger_hidden = plan.merger_hidden.resolve(span);
  affine(merged, weights.merger_fc1, weights.merger_fc1_bias, merger_hidden, plan.merger_first_scratch, span,
         stream);
  ops::gelu(merger_hidden, kGeluErf, stream);
  // The last projection writes straight into the handoff region. The work is only queued at this
  // point, so the rows are ready for later operations on this stream but not yet for the host.
  affine(merger_hidden, weights.merger_fc2, weights.merger_fc2_bias, output, plan.merger_second_scratch, span,
         stream);
}

}  // namespace drelix::models::qwen3_5::execution
