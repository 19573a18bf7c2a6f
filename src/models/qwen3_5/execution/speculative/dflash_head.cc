/*
 * Drafts tokens for up to eight lanes at once: each lane's block of columns is embedded into one
 * residual h, the draft layers add to h in place, and the columns after each block's first give
 * the drafts. Two layer recipes share the same shape, checks and entry points, and the config
 * picks between them. Both are templates over the scratch allocator, so the run-time entry carves
 * and launches while the planning entry replays the same requests to get a peak size. Planning
 * passes an empty launch record, so the frame and context may be read only inside launch lambdas
 * or branches on S::kLaunches.
 */
#include "models/qwen3_5/execution/speculative/dflash_head.h"

#include <cmath>
#include <stdexcept>
#include <variant>

#include "core/cuda_check.h"
#include "models/qwen3_5/execution/ffn.h"
#include "models/qwen3_5/execution/projection_recipes.h"
#include "models/qwen3_5/execution/tensor_checks.h"
#include "ops/attn_input_proj/attn_input_proj.h"
#include "ops/candidate_selector/candidate_selector_path.h"
#include "ops/dynamic_grouped_conv/dynamic_grouped_conv.h"
#include "ops/launcher/argmax.h"
#include "ops/launcher/embed_gather/embedding.h"
#include "ops/launcher/prepare_masked_block.h"
#include "ops/launcher/rmsnorm.h"
#include "ops/launcher/rmsnorm_pack_tail.h"
#include "ops/launcher/rope.h"
#include "ops/linear_topk/linear_topk.h"
#include "ops/rmsnorm_rope/rmsnorm_rope.h"
#include "ops/sampling/speculative_round.h"
#include "ops/softmax_attention/dense/context/context_attention.h"
#include "ops/softmax_attention/sliding_window/sliding_window_attention.h"
#include "runtime/engine/public/trace.h"

namespace drelix::models::qwen3_5::execution {

namespace {

using detail::linear;
using detail::linear_add;

// Limits enforced by head_shape. At both limits a block has 16 columns and a proposal 128, so the
// column products below stay far from int32 overflow.
constexpr std::int32_t kMaxLanes = 8;
constexpr std::int32_t kMaxWindow = 15;

// Extents of one proposal.
struct HeadShape {
  // block counts a lane's columns including the first, columns counts them over all lanes, and
  // packed counts only the columns that yield drafts. Batch 2 and window 7 give block 8, columns
  // 16 and packed 14.
  std::int32_t batch = 0, window = 0, block = 0, columns = 0, packed = 0;
  std::int32_t hidden = 0, head_dim = 0, query_heads = 0, kv_heads = 0, query_width = 0, kv_width = 0;
  std::int32_t intermediate = 0, sliding_window = 0;
  float eps = 0, theta = 0, scale = 0;
  ops::AttentionHeadGeometry geometry;
};

// Turns the config into checked extents. It reads the optional draft config without testing it, so
// require_draft must have run first, as both entry points do. The range check precedes the
// products.
HeadShape head_shape(const ModelWeights& weights, std::int32_t batch, std::int32_t window) {
  if (batch < 1 || batch > kMaxLanes || window < 1 || window > kMaxWindow) {
    throw std::invalid_argument("DFlash proposal batch is invalid");
  }
  const DraftConfig& c = *weights.model->config.draft;
  HeadShape s;
  s.batch = batch;
  s.window = window;
  s.block = window + 1;
  s.columns = s.block * batch;
  s.packed = window * batch;
  s.hidden = model_extent(weights.model->config.text.hidden_size);
  s.head_dim = model_extent(c.head_dim);
  s.query_heads = model_extent(c.num_attention_heads);
  s.kv_heads = model_extent(c.num_key_value_heads);
  s.query_width = model_extent(c.num_attention_heads, c.head_dim);
  s.kv_width = model_extent(c.num_key_value_heads, c.head_dim);
  s.intermediate = model_extent(c.intermediate_size);
  // A config without a sliding window passes on 0 here; the empty optional is not read.
  s.sliding_window = model_extent(c.sliding_window.value_or(0));
  s.eps = c.rms_norm_eps;
  s.theta = c.rope_theta;
  // The usual 1/sqrt(d) attention factor, worked out in double and then rounded to float: a head
  // dim of 64 gives 0.125.
  s.scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(s.head_dim)));
  s.geometry = {static_cast<std::uint32_t>(s.head_dim), static_cast<std::uint32_t>(s.query_heads),
                static_cast<std::uint32_t>(s.kv_heads)};
  return s;
}

// The draft weights and the draft config are separate optionals and the recipes dereference both,
// so either one missing is refused. The model pointer is tested first because the config is read
// through it.
void require_draft(const ModelWeights& weights) {
  if (weights.model == nullptr || !weights.draft || !weights.model->config.draft) {
    throw std::logic_error("masked draft schedule requires its weights and state");
  }
}

// What the launches read; empty while planning.
struct HeadLaunch {
  // Borrowed from the caller and null while planning; the attention launches reach the lanes'
  // draft state through it.
  const DFlashHeadContext* context = nullptr;
  DFlashProposalFrame frame;
};

// The masked block and its embedding h [H, E].
template <typename S>
Tensor embed_block(S& s, const ModelWeights& w, const HeadShape& shape, const HeadLaunch& launch,
                   cudaStream_t stream) {
  // Carved outside any scope, so h survives the rewinds at the end of each half layer and lives
  // until the recipe ends.
  const Tensor h = s.tensor(DType::BF16, {shape.hidden, shape.columns});
  s.run([&] {
    const DFlashProposalFrame& f = launch.frame;
    ops::prepare_masked_block(f.anchors, f.context_lengths, f.valid_columns,
                              static_cast<std::int32_t>(w.model->config.draft->mask_token_id), f.block_ids,
                              f.block_positions, stream);
    // Reads the ids that the preceding call writes, so the two must stay in this order on the
    // stream. The [block, lane] ids are flattened to E columns to match h.
    ops::embedding(f.block_ids.view({shape.columns}), w.token_embedding, h, stream);
  });
  return h;
}

// The DFlash layer stack, the packing of the mask columns and the drafts.
template <typename S>
void dflash_recipe(S& s, const ModelWeights& w, const HeadShape& shape, const DFlashEnvelopes& envelopes,
                   bool optimized_head, std::int32_t token_domain, const HeadLaunch& launch,
                   cudaStream_t stream) {
  const DraftWeights& draft = *w.draft;
  // Says for each layer whether it attends locally or over the full context, and under which index
  // its state is kept. That index, not i, selects the state below. The loop runs over this list,
  // so draft.layers must be at least as long.
  const std::vector<DraftLayerPlace> places = draft_layer_places(*w.model->config.draft);
  const std::int32_t e = shape.columns, block = shape.block, b = shape.batch;
  const Tensor h = embed_block(s, w, shape, launch, stream);
  for (std::size_t i = 0; i < places.size(); ++i) {
    const TraceRange layer_range(TraceMessage::DflashLayer, TraceCategory::Dflash, i);
    const DraftLayerWeights& layer = draft.layers[i];
    const DraftLayerPlace place = places[i];
    {
      const TraceRange trace(TraceMessage::DflashAttention, TraceCategory::Attention, i);
      // Gives the attention scratch back before the MLP half takes its own, so the peak holds the
      // larger of the two halves and not their sum. h lies below the mark and is kept.
      const auto scope = s.scope();
      const Tensor x = s.tensor(DType::BF16, {shape.hidden, e});
      const Tensor q = s.tensor(DType::BF16, {shape.query_width, e});
      const Tensor k = s.tensor(DType::BF16, {shape.kv_width, e});
      const Tensor v = s.tensor(DType::BF16, {shape.kv_width, e});
      const Tensor out = s.tensor(DType::BF16, {shape.query_width, e});
      // The norms write into nq and nk, and the rotary step then turns those two in place. Values
      // are neither normalized nor rotated, so v goes to attention straight from the projection.
      const Tensor nq = s.tensor(DType::BF16, {shape.query_width, e});
      const Tensor nk = s.tensor(DType::BF16, {shape.kv_width, e});
      s.run([&] {
        ops::rmsnorm(h, layer.input_norm, shape.eps, false, x, stream);
        ops::attn_input_proj(x, layer.qkv.weight, q, k, v, stream);
        const Tensor q3 = nq.view({shape.head_dim, shape.query_heads, e});
        const Tensor k3 = nk.view({shape.head_dim, shape.kv_heads, e});
        ops::rmsnorm(q.view({shape.head_dim, shape.query_heads, e}), layer.query_norm, shape.eps, false, q3,
                     stream);
        ops::rmsnorm(k.view({shape.head_dim, shape.kv_heads, e}), layer.key_norm, shape.eps, false, k3,
                     stream);
        ops::rope(launch.frame.block_positions.view({e}), shape.head_dim, shape.theta, q3, k3, stream);
      });
      // Splits the E columns into lanes without moving data, because a lane's columns are
      // adjacent. With block 8 and two lanes, column 11 is column 3 of lane 1.
      const Tensor q4 = nq.view({shape.head_dim, shape.query_heads, block, b});
      const Tensor k4 = nk.view({shape.head_dim, shape.kv_heads, block, b});
      const Tensor v4 = v.view({shape.head_dim, shape.kv_heads, block, b});
      const Tensor o4 = out.view({shape.head_dim, shape.query_heads, block, b});
      s.operation(
          [&](std::int32_t, std::int32_t) -> std::uint64_t {
            // The column interval is ignored because attention is sized by block length and lane
            // count, not by total columns. The choice between the two sizers must match the branch
            // in the launch below, and each kind keeps its own envelope: 0 for local layers, 1 for
            // full ones.
            return place.local ? ops::sliding_window_attention_workspace(shape.geometry, shape.sliding_window,
                                                                         envelopes[0], block, block, b)
                               : ops::context_softmax_attention_workspace(shape.geometry, envelopes[1], block,
                                                                          block, b);
          },
          [&](DeviceArena& arena) {
            const DFlashProposalFrame& f = launch.frame;
            const MaskedDraftContext& context = *launch.context->draft;
            // Local layers find their state by slot and block positions, full layers by KV rows
            // and context lengths. Both write the same output view, so the output projection below
            // needs no case split.
            if (place.local) {
              ops::sliding_window_attention(q4, k4, v4, f.block_positions, f.valid_columns, f.slots,
                                            shape.geometry, shape.sliding_window, shape.scale,
                                            context.local_layer(place.index), envelopes[0], arena, o4,
                                            stream);
            } else {
              ops::context_softmax_attention(
                  q4, k4, v4, f.context_lengths, f.valid_columns, f.kv_rows, shape.geometry, shape.scale,
                  context.full_layer_view(place.index), envelopes[1], arena, o4, stream);
            }
          });
      // First change to h in this layer; the input norm above has to read it before this point.
      // For a weight format that cannot fuse, linear_add takes one more scratch plane, which the
      // enclosing scope also gives back.
      linear_add(s, out, layer.output, h, stream);
    }
    const TraceRange trace(TraceMessage::DflashMlp, TraceCategory::PostMixer, i);
    // Stays open to the end of the loop body, so y is released before the next layer starts.
    const auto scope = s.scope();
    const Tensor y = s.tensor(DType::BF16, {shape.hidden, e});
    s.run([&] { ops::rmsnorm(h, layer.post_attention_norm, shape.eps, false, y, stream); });
    detail::run_ffn(s, y, FfnWeights{layer.mlp}, h, ops::PrefetchWindow{}, stream, false);
  }
  const Tensor packed = s.tensor(DType::BF16, {shape.hidden, shape.packed});
  const Tensor normed = s.tensor(DType::BF16, {shape.hidden, shape.packed});
  s.run([&] {
    // BF16 takes two bytes per value. With hidden 1024, window 7 and block 8, a column is 2048
    // bytes, a copied row 14336 and the source pitch 16384. Starting one column into h and
    // stepping by the pitch skips the first column of every lane, leaving the W x B remaining
    // columns contiguous.
    const std::size_t column = static_cast<std::size_t>(shape.hidden) * sizeof(std::uint16_t);
    const std::size_t row_bytes = column * static_cast<std::size_t>(shape.window);
    const std::size_t pitch = column * static_cast<std::size_t>(block);
    CUDA_CHECK(cudaMemcpy2DAsync(reinterpret_cast<void*>(packed.data), row_bytes,
                                 reinterpret_cast<const void*>(h.data + column), pitch, row_bytes,
                                 static_cast<std::size_t>(b), cudaMemcpyDeviceToDevice, stream));
    // Runs after the packing, so the skipped columns are not normalized.
    ops::rmsnorm(packed, draft.final_norm, shape.eps, false, normed, stream);
  });
  // The frame holds no tensors while planning, so the view is taken only when launching. The
  // result goes to the caller's tensor and costs no scratch.
  const Tensor drafts = S::kLaunches ? launch.frame.drafts.view({shape.packed}) : Tensor{};
  if (optimized_head) {
    const ProposalWeights& head = *w.proposal;
    const std::int32_t r = head.head.weight.rows;
    const Tensor logits = s.tensor(DType::BF16, {r, shape.packed});
    linear(s, normed, head.head, logits, stream);
    // With an id map, a row of the head is not a token id. The argmax then covers all r rows and
    // the remap replaces each winning row index with its token id in place, so it must come
    // second. Without a map the row is the token id, and the search is limited to token_domain.
    const bool mapped = head.token_ids.has_value();
    s.run([&] {
      ops::argmax(logits, mapped ? r : token_domain, drafts, stream);
      if (mapped) {
        ops::proposal_remap_token_ids(drafts, reinterpret_cast<const std::int32_t*>(head.token_ids->data), r,
                                      stream);
      }
    });
    return;
  }
  const Tensor logits = s.tensor(DType::BF16, {draft.output_head.weight.rows, shape.packed});
  linear(s, normed, draft.output_head, logits, stream);
  // Only the first token_domain rows compete, which may be fewer than the head has. Planning
  // passes 0 here, which is harmless because no size depends on it.
  s.run([&] { ops::argmax(logits, token_domain, drafts, stream); });
}

// One dynamic-convolution prepare step: prepared [H, W + 1, B] and the
// finish delta [H / g, 2, W + 1, B] from the residual.
template <typename S>
void prepare_conv(S& s, const HeadShape& shape, const Tensor& residual, const Tensor& norm,
                  const DynamicConvWeights& conv, const Tensor& prepared, const Tensor& delta,
                  cudaStream_t stream) {
  // Requested before the launch branch so that planning counts it too. No scope is opened here:
  // the block stays carved until the caller's scope closes, and the block taken later by conv_add
  // lies above it.
  const DeviceSpan block = s.block(
      ops::dynamic_grouped_conv_prepare_workspace(shape.block, shape.block, shape.batch, shape.batch));
  if constexpr (S::kLaunches) {
    DeviceArena borrowed(block);
    ops::dynamic_grouped_conv_prepare(residual.view({shape.hidden, shape.block, shape.batch}), norm,
                                      shape.eps, conv.base_kernel, conv.kernel_projection.weight, prepared,
                                      delta, borrowed, stream);
  }
}

// Closing step of a half layer, the partner of prepare_conv: it needs the delta that call wrote
// and the same conv weights, and adds its result to the residual in place.
template <typename S>
void conv_add(S& s, const HeadShape& shape, const Tensor& x, const NativeProjectionWeight& projection,
              const DynamicConvWeights& conv, const Tensor& delta, const Tensor& residual,
              cudaStream_t stream) {
  // Taken from x because the two uses differ: the query width after attention, the intermediate
  // width after the MLP.
  const std::int32_t channels = x.ne[0];
  const DeviceSpan block = s.block(ops::linear_dynamic_grouped_conv_add_workspace(
      channels, shape.block, shape.block, shape.batch, shape.batch));
  if constexpr (S::kLaunches) {
    DeviceArena borrowed(block);
    ops::linear_dynamic_grouped_conv_add(
        x.view({channels, shape.block, shape.batch}), projection.weight, conv.base_kernel, delta,
        residual.view({shape.hidden, shape.block, shape.batch}), borrowed, stream);
  }
}

// Each half layer runs prepare_conv on h, then attention or the gated MLP on the prepared columns,
// then conv_add back onto h. After the stack, the head keeps top_k candidates per drafted column
// and the selector chooses among them.
template <typename S>
void dflash2_recipe(S& s, const ModelWeights& w, const HeadShape& shape, const DFlashEnvelopes& envelopes,
                    bool optimized_head, std::int32_t token_domain, const HeadLaunch& launch,
                    cudaStream_t stream) {
  const DraftWeights& draft = *w.draft;
  const DraftConfig& config = *w.model->config.draft;
  const DFlash2Config& extension = *config.dflash2;
  const std::int32_t e = shape.columns, block = shape.block, b = shape.batch;
  // The test avoids a division by zero and hands 0 to model_extent instead. Hidden 1024 with group
  // size 16 gives 64 groups, the first extent of delta.
  const std::int32_t groups = model_extent(
      extension.conv_group_size == 0 ? 0
                                     : static_cast<std::uint64_t>(shape.hidden) / extension.conv_group_size);
  const std::int32_t top_k = model_extent(extension.selector_top_k);
  const std::int32_t rank = model_extent(extension.selector_rank);
  const Tensor h = embed_block(s, w, shape, launch, stream);
  for (std::size_t i = 0; i < draft.layers.size(); ++i) {
    const TraceRange trace(TraceMessage::DflashLayer, TraceCategory::Dflash, i);
    const DraftLayerWeights& layer = draft.layers[i];
    // Both convolutions are optional in the weights but needed by this recipe. The test sits
    // outside the launch lambdas, so planning refuses such weights as well.
    if (!layer.attention_conv || !layer.mlp_conv)
      throw std::logic_error("masked draft schedule requires its weights and state");
    {
      const auto scope = s.scope();
      const Tensor prepared = s.tensor(DType::BF16, {shape.hidden, block, b});
      const Tensor delta = s.tensor(DType::BF16, {groups, 2, block, b});
      // The input norm is applied inside this step, so no separate norm is launched. delta has to
      // stay untouched until conv_add reads it at the end of the scope.
      prepare_conv(s, shape, h, layer.input_norm, *layer.attention_conv, prepared, delta, stream);
      const Tensor q = s.tensor(DType::BF16, {shape.head_dim, shape.query_heads, block, b});
      const Tensor k = s.tensor(DType::BF16, {shape.head_dim, shape.kv_heads, block, b});
      const Tensor v = s.tensor(DType::BF16, {shape.head_dim, shape.kv_heads, block, b});
      const Tensor out = s.tensor(DType::BF16, {shape.head_dim, shape.query_heads, block, b});
      s.run([&] {
        ops::attn_input_proj(prepared.view({shape.hidden, e}), layer.qkv.weight,
                             q.view({shape.query_width, e}), k.view({shape.kv_width, e}),
                             v.view({shape.kv_width, e}), stream);
        // Normalizes and rotates q and k in place. The call takes no epsilon or theta, which is
        // why check_dflash2_numerics pins both values beforehand.
        ops::rmsnorm_rope(launch.frame.block_positions, layer.query_norm, layer.key_norm, q, k, stream);
      });
      // Every DFlash2 layer is a sliding layer over its own ring.
      s.operation(
          [&](std::int32_t, std::int32_t) -> std::uint64_t {
            return ops::sliding_window_attention_workspace(shape.geometry, shape.sliding_window, envelopes[0],
                                                           block, block, b);
          },
          [&](DeviceArena& arena) {
            const DFlashProposalFrame& f = launch.frame;
            ops::sliding_window_attention(q, k, v, f.block_positions, f.valid_columns, f.slots,
                                          shape.geometry, shape.sliding_window, shape.scale,
                                          launch.context->draft->local_layer(static_cast<std::uint32_t>(i)),
                                          envelopes[0], arena, out, stream);
          });
      conv_add(s, shape, out.view({shape.query_width, e}), layer.output, *layer.attention_conv, delta, h,
               stream);
    }
    const auto scope = s.scope();
    const Tensor prepared = s.tensor(DType::BF16, {shape.hidden, block, b});
    const Tensor delta = s.tensor(DType::BF16, {groups, 2, block, b});
    prepare_conv(s, shape, h, layer.post_attention_norm, *layer.mlp_conv, prepared, delta, stream);
    const Tensor hidden = s.tensor(DType::BF16, {shape.intermediate, e});
    const Weight& gate_up = layer.mlp.gate_up.weight;
    const ops::ActivationPolicy policy = ops_policy(layer.mlp.gate_up.policy);
    s.operation(
        [&](std::int32_t lo, std::int32_t hi) {
          // Here lo and hi both equal the E columns of the flattened block, the same count the
          // launch passes.
          return ops::linear_swiglu_workspace(gate_up.qtype, gate_up.rows, gate_up.k, policy, lo, hi);
        },
        [&](DeviceArena& arena) {
          ops::linear_swiglu(prepared.view({shape.hidden, e}), gate_up, hidden, policy, &arena, stream);
        });
    conv_add(s, shape, hidden, layer.mlp.down, *layer.mlp_conv, delta, h, stream);
  }
  const Tensor packed = s.tensor(DType::BF16, {shape.hidden, shape.packed});
  const Tensor ids = S::kLaunches ? launch.frame.candidate_ids.view({top_k, shape.packed}) : Tensor{};
  const Tensor scores = s.tensor(DType::FP32, {top_k, shape.packed});
  // Does in one operation what the other recipe does with a strided copy and a norm, so one packed
  // tensor is enough.
  s.run([&] { ops::rmsnorm_pack_tail(h.view({shape.hidden, block, b}), draft.final_norm, packed, stream); });
  // The proposal weights are dereferenced without a test. The run-time entry has already refused a
  // missing head, and the planning entry clears the flag when there is none.
  const NativeProjectionWeight& head = optimized_head ? w.proposal->head : draft.output_head;
  s.operation(
      [&](std::int32_t, std::int32_t) {
        // Sized by the packed columns and not by the interval, since the head never sees the first
        // column of a block: 14 instead of 16 for batch 2 and window 7.
        return ops::linear_topk_workspace(head.weight.qtype, head.weight.rows, head.weight.k, shape.packed,
                                          shape.packed);
      },
      [&](DeviceArena& arena) {
        // Head rows need the id map only when the optimized head carries one. An optimized head
        // without a map takes the other branch, where rows are token ids limited by token_domain.
        if (optimized_head && w.proposal->token_ids) {
          ops::linear_topk_optimized_head(packed, head.weight, *w.proposal->token_ids, ids, scores, arena,
                                          stream);
        } else {
          ops::linear_topk_full_head(packed, head.weight, token_domain, ids, scores, arena, stream);
        }
      });
  const CandidateSelectorWeights& selector = *draft.selector;
  const Tensor projected = s.tensor(DType::BF16, {rank, shape.packed});
  linear(s, packed, selector.hidden_projection, projected, stream);
  s.operation(
      [&](std::int32_t, std::int32_t) {
        return ops::candidate_selector_workspace(shape.window, shape.window, b, b);
      },
      [&](DeviceArena& arena) {
        const DFlashProposalFrame& f = launch.frame;
        // Writes the drafts itself, so there is no argmax in this recipe. Candidates, scores and
        // projected hidden states are viewed per lane and must come from the same packed columns.
        // The sampling pointer is passed on as a plain 64-bit address.
        ops::candidate_selector_path(
            ids.view({top_k, shape.window, b}), scores.view({top_k, shape.window, b}),
            projected.view({rank, shape.window, b}), f.anchors, selector.predecessor_codebook.weight,
            selector.successor_codebook.weight, f.context_lengths,
            reinterpret_cast<std::uint64_t>(f.sampling), f.drafts, f.proposal_q, arena, stream);
      });
}

// Exact float comparison on purpose of matching the fixed constants: an epsilon of 1e-5 is refused
// rather than run with the wrong norm. Both entry points call it, so planning and running refuse
// the same configs.
void check_dflash2_numerics(const DraftConfig& config) {
  if (config.rms_norm_eps != 1e-6f || config.rope_theta != 1e7f) {
    throw std::invalid_argument("DFlash2: fused norm/RoPE requires epsilon=1e-6 and theta=1e7");
  }
}

void check_optimized_head(const ModelWeights& weights, bool optimized_head) {
  if (optimized_head && !weights.proposal) {
    throw std::logic_error("optimized DFlash proposal head is unavailable");
  }
}

// The single place where the recipe is chosen, so planning always sizes the recipe that will run.
template <typename S>
void proposal_recipe(S& s, const ModelWeights& w, const HeadShape& shape, const DFlashEnvelopes& envelopes,
                     bool optimized_head, std::int32_t token_domain, const HeadLaunch& launch,
                     cudaStream_t stream) {
  if (w.model->config.draft->dflash2) {
    dflash2_recipe(s, w, shape, envelopes, optimized_head, token_domain, launch, stream);
  } else {
    dflash_recipe(s, w, shape, envelopes, optimized_head, token_domain, launch, stream);
  }
}

}  // namespace

// Takes over the whole arena: whatever the caller had carved from it is dropped by the reset.
// Every check runs before the arena is touched, and the GPU work is enqueued on the context's
// stream.
void dflash_proposal_head(const DFlashHeadContext& context, const DFlashProposalFrame& frame,
                          std::int32_t batch, std::int32_t window, const DFlashEnvelopes& envelopes) {
  // The traced value is the column count, 16 for batch 2 and window 7. It is computed before the
  // arguments are validated, hence the fallback to 0.
  const TraceRange trace(TraceMessage::DflashProposal, TraceCategory::Dflash,
                         static_cast<std::uint64_t>(batch > 0 && window > 0 ? batch * (window + 1) : 0));
  if (context.weights == nullptr || context.draft == nullptr || context.arena == nullptr) {
    throw std::logic_error("masked draft schedule requires its weights and state");
  }
  const ModelWeights& w = *context.weights;
  require_draft(w);
  const HeadShape shape = head_shape(w, batch, window);
  const bool dflash2 = w.model->config.draft->dflash2.has_value();
  if (dflash2) check_dflash2_numerics(*w.model->config.draft);
  // Checked before any layer runs, not when the head is reached.
  check_optimized_head(w, context.optimized_head);
  HeadLaunch launch{&context, frame};
  DeviceArena& arena = *context.arena;
  // Starting from an empty arena matches the planner, whose layout also starts empty.
  arena.reset();
  ArenaScratch s(arena, shape.columns);
  proposal_recipe(s, w, shape, envelopes, context.optimized_head, context.token_domain, launch,
                  context.device.stream);
  // Releases h and the head tensors, which were carved outside any scope.
  arena.reset();
}

// Sizes exactly this batch and window, not a range, and launches nothing. It takes the same shape
// and recipe path as the run-time entry, so a scratch request added to a recipe is counted here
// without further change.
std::uint64_t dflash_proposal_workspace(const ModelWeights& weights, std::int32_t batch, std::int32_t window,
                                        const DFlashEnvelopes& envelopes, bool optimized_head) {
  require_draft(weights);
  const HeadShape shape = head_shape(weights, batch, window);
  if (weights.model->config.draft->dflash2) check_dflash2_numerics(*weights.model->config.draft);
  WorkspaceLayout layout;
  LayoutScratch s(layout, shape.columns, shape.columns);
  // A selected head the model lacks is refused when a proposal runs.
  proposal_recipe(s, weights, shape, envelopes, optimized_head && weights.proposal.has_value(), 0,
                  HeadLaunch{}, nullptr);
  // The highest point reached, not the sum of all requests, because scopes let the half layers
  // reuse the same bytes.
  return layout.peak();
}

}  // namespace drelix::models::qwen3_5::execution
