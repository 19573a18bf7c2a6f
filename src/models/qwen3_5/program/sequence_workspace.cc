/*
 * Sizes the device workspace of a plan by laying out, for each kind of step, the tensors and
 * operation scratch it holds and taking the peak in bytes. compute_workspace_dimensions checks the
 * inputs, builds one SizingContext and passes it to the quantity function of each step the plan
 * can run. Where the execution code has a sizing twin for a step, its figure competes with the
 * replayed layout and the larger one counts. Figures are joined by maximum, not sum, as the steps
 * take turns on the same memory. The vision plan comes last because it needs the finished text
 * maximum.
 */
#include "models/qwen3_5/program/sequence_workspace.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "models/qwen3_5/execution/speculative/dflash_head.h"
#include "models/qwen3_5/execution/text_context.h"
#include "models/qwen3_5/program/workspace_calculators.h"
#include "ops/sampling/sample.h"
#include "ops/sampling/speculative_round.h"
#include "runtime/planning/decode_envelopes.h"

namespace drelix::models::qwen3_5 {
namespace {

using sizing::ForwardMode;
using sizing::SizingContext;

constexpr std::uint64_t kAlign = 256;
constexpr std::uint64_t kInt32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kScoringColumns = 1024;

std::uint64_t peak_of(const WorkspaceLayout& layout) { return layout.total_bytes(kAlign); }

// The context extents every step of the plan covers.
ops::CausalAttentionExecutionEnvelope envelope_of(const SizingContext& c) {
  return {1, c.inputs->max_context};
}

// What the model execution's own entry operations carve for a whole step:
// their sizing twins run the same recipes as the steps (and refuse the
// model as the steps would).
std::uint64_t text_prefill_step(const SizingContext& c) {
  return execution::text_prefill_workspace(*c.weights, c.inputs->kv_dtype, c.chunk, envelope_of(c), c.vision);
}
std::uint64_t ordinary_decode_step(const SizingContext& c, std::int32_t rows) {
  return execution::ordinary_decode_workspace(*c.weights, c.inputs->kv_dtype, rows, envelope_of(c));
}
std::uint64_t target_verify_step(const SizingContext& c, std::int32_t rows) {
  return execution::target_verify_workspace(*c.weights, c.inputs->kv_dtype, c.window, rows, envelope_of(c));
}

std::uint64_t prefill_quantity(const SizingContext& c) {
  WorkspaceLayout layout;
  sizing::add_step_inputs(layout, c.chunk, c.hidden, c.vision);
  sizing::add_text_forward(layout, c, ForwardMode::kPrefill, 1, c.chunk, 1);
  // A scoring plan gets no sampling scratch here; its output head work is sized apart, in
  // scoring_quantity.
  if (!c.scoring) sizing::add_operation(layout, ops::sampling_workspace(c.tokens, 1, 1));
  return std::max(peak_of(layout), text_prefill_step(c));
}

// The three tensors and the output head's scratch share one layout. With a vocab of 1000 the
// tensors take 2 * 1000 * 1024 = 2,048,000 bytes plus 4,096 and 4,096, each already a multiple of
// kAlign.
std::uint64_t scoring_quantity(const SizingContext& c) {
  WorkspaceLayout layout;
  layout.add_tensor(DType::BF16, {c.vocab, kScoringColumns}, kAlign);
  layout.add_tensor(DType::I32, {1, kScoringColumns}, kAlign);
  layout.add_tensor(DType::FP32, {1, kScoringColumns}, kAlign);
  sizing::add_linear(layout, c.weights->output_head, 1, kScoringColumns);
  return peak_of(layout);
}

std::uint64_t ordinary_decode_quantity(const SizingContext& c) {
  std::uint64_t largest = 0;
  // Each batch size gets its own layout, so the result holds even if a smaller batch needs more
  // scratch than a larger one. With no lanes the loop is skipped and the figure is 0.
  for (std::int32_t b = 1; b <= c.lanes; ++b) {
    WorkspaceLayout layout;
    layout.add_tensor(DType::BF16, {c.hidden, b}, kAlign);
    sizing::add_text_forward(layout, c, ForwardMode::kDecode, b, b, b);
    sizing::add_operation(layout, ops::sampling_workspace(c.tokens, b, b));
    largest = std::max({largest, peak_of(layout), ordinary_decode_step(c, b)});
  }
  return largest;
}

std::uint64_t mtp_prefill_quantity(const SizingContext& c) {
  WorkspaceLayout layout;
  sizing::add_step_inputs(layout, c.chunk, c.hidden, c.vision);
  sizing::add_text_forward(layout, c, ForwardMode::kPrefill, 1, c.chunk, 1);
  layout.add_tensor(DType::I32, {1, c.chunk}, kAlign);
  if (c.vision) {
    layout.add_tensor(DType::BF16, {c.hidden, c.chunk}, kAlign);
    layout.add_tensor(DType::I32, {c.chunk}, kAlign);
  }
  sizing::add_mtp_prefill_step(layout, c, c.chunk);
  // The loop starts at 1, so a draft of 4 adds three rounds and a draft of 0 or 1 adds none. Each
  // round's hidden column is added before the scope opens and so stays in the layout, while the
  // space taken inside the scope can be reused by the next round.
  for (std::int32_t i = 1; i < c.draft; ++i) {
    layout.add_tensor(DType::BF16, {c.hidden, 1}, kAlign);
    WorkspaceLayout::ScratchScope scope(layout);
    layout.add_tensor(DType::I32, {1, 1}, kAlign);
    sizing::add_mtp_layer_step(layout, c, 1, 1);
    sizing::add_proposal_head(layout, c, 1);
  }
  return std::max(peak_of(layout), text_prefill_step(c));
}

// The MTP rounds; raises `ordinary_decode` to the one-token MTP step.
std::uint64_t mtp_decode_quantity(const SizingContext& c, std::uint64_t& ordinary_decode) {
  std::uint64_t largest = ops::speculative_accept_workspace(c.tokens, c.draft, c.draft, 1, 1);
  {
    WorkspaceLayout layout;
    layout.add_tensor(DType::I32, {1, c.window}, kAlign);
    sizing::add_mtp_layer_step(layout, c, c.window, 1);
    largest = std::max(largest, peak_of(layout));
  }
  {
    WorkspaceLayout layout;
    layout.add_tensor(DType::I32, {1, 1}, kAlign);
    sizing::add_mtp_layer_step(layout, c, 1, 1);
    sizing::add_proposal_head(layout, c, 1);
    largest = std::max(largest, peak_of(layout));
  }
  {
    // Unlike its neighbours, this block feeds the caller's ordinary_decode and not the returned
    // figure. It is the one-token layer step from above without the proposal head.
    WorkspaceLayout layout;
    layout.add_tensor(DType::I32, {1, 1}, kAlign);
    sizing::add_mtp_layer_step(layout, c, 1, 1);
    ordinary_decode = std::max(ordinary_decode, peak_of(layout));
  }
  {
    WorkspaceLayout layout;
    sizing::add_proposal_head(layout, c, 1);
    largest = std::max(largest, peak_of(layout));
  }
  for (std::int32_t b = 1; b <= c.lanes; ++b) {
    // All lanes are verified in one forward, so 3 lanes with a window of 5 give 15 columns. The
    // product is checked in 64 bits and throws rather than wrapping on its way to int32.
    const std::int32_t w =
        checked_tensor_product(static_cast<std::uint64_t>(b), static_cast<std::uint64_t>(c.window));
    WorkspaceLayout verify;
    verify.add_tensor(DType::BF16, {c.hidden, w}, kAlign);
    sizing::add_text_forward(verify, c, ForwardMode::kVerify, w, w, b);
    largest = std::max({largest, peak_of(verify), target_verify_step(c, b)});
    // The layer steps and the proposal head get layouts apart from the verify forward, so their
    // peaks compete instead of adding up.
    WorkspaceLayout wide;
    sizing::add_mtp_layer_step(wide, c, w, b);
    largest = std::max(largest, peak_of(wide));
    WorkspaceLayout narrow;
    sizing::add_mtp_layer_step(narrow, c, b, b);
    largest = std::max(largest, peak_of(narrow));
    WorkspaceLayout head;
    sizing::add_proposal_head(head, c, b);
    largest = std::max(largest, peak_of(head));
    largest =
        std::max<std::uint64_t>(largest, ops::speculative_accept_workspace(c.tokens, c.draft, c.draft, b, b));
  }
  return largest;
}

std::uint64_t dflash_decode_quantity(const SizingContext& c, std::uint8_t backend) {
  std::uint64_t largest = 0;
  for (std::int32_t b = 1; b <= c.lanes; ++b) {
    const std::int32_t w =
        checked_tensor_product(static_cast<std::uint64_t>(b), static_cast<std::uint64_t>(c.window));
    WorkspaceLayout verify;
    verify.add_tensor(DType::BF16, {c.hidden, w}, kAlign);
    sizing::add_text_forward(verify, c, ForwardMode::kVerify, w, w, b);
    largest = std::max({largest, peak_of(verify), target_verify_step(c, b)});
    // Backend 3 is sized for the sparse acceptance; backend 2, the only other value the caller
    // lets through, uses the same sizer as the MTP rounds.
    const std::size_t accept =
        backend == 3 ? ops::sparse_speculative_accept_workspace(c.tokens, false, c.draft, c.draft, b, b)
                     : ops::speculative_accept_workspace(c.tokens, c.draft, c.draft, b, b);
    largest = std::max<std::uint64_t>(largest, accept);
    largest = std::max(largest, sizing::dflash_context_bytes(c, c.window, b, true));
    // The draft forward of the proposal, for any frontier of the context.
    const execution::DFlashEnvelopes envelopes =
        make_graph_frontier_window(c.inputs->max_context, static_cast<std::uint32_t>(c.draft));
    largest = std::max(largest, execution::dflash_proposal_workspace(*c.weights, b, c.draft, envelopes,
                                                                     c.inputs->proposal_head != 0));
  }
  return largest;
}

}  // namespace

WorkspaceDimensions compute_workspace_dimensions(const PlanningInputs& in, const ModelWeights& weights) {
  if (in.config == nullptr) throw std::logic_error("Qwen3.5 planning inputs have no model configuration");
  // Checked before the context is built from these values. The limit on draft_tokens keeps
  // draft_tokens + 1 within int32 too, and 0 draft tokens is accepted.
  if (in.prefill_chunk == 0 || in.prefill_chunk > kInt32Max || in.draft_tokens >= kInt32Max)
    throw std::invalid_argument("sequence workspace dimensions are invalid");
  WorkspaceDimensions out;
  SizingContext c = sizing::make_sizing_context(in, weights);

  out.prefill = prefill_quantity(c);
  // The branches are exclusive; the figure that is not computed stays 0, which cannot affect the
  // maximum taken later.
  if (c.scoring) {
    out.causal_scoring = scoring_quantity(c);
  } else {
    out.ordinary_decode = ordinary_decode_quantity(c);
  }
  if (in.speculative_backend == 1) {
    out.mtp_prefill = mtp_prefill_quantity(c);
    // Must follow the assignment of ordinary_decode above, since this call raises that field in
    // place and a later assignment would lose the raise. In a scoring plan the field starts from
    // 0.
    out.mtp_decode = mtp_decode_quantity(c, out.ordinary_decode);
  } else if (in.speculative_backend == 2 || in.speculative_backend == 3) {
    if (!in.config->draft)
      throw std::logic_error("Qwen3.5 masked draft backend without a draft configuration");
    // Context work is sized twice: here for one lane taking a whole prefill chunk, and in
    // dflash_decode_quantity for each batch size taking a window.
    out.dflash_context = sizing::dflash_context_bytes(c, c.chunk, 1, false);
    out.dflash_decode = dflash_decode_quantity(c, in.speculative_backend);
  }
  out.text_maximum = std::max({out.prefill, out.ordinary_decode, out.mtp_prefill, out.mtp_decode,
                               out.dflash_context, out.dflash_decode, out.causal_scoring});
  out.workspace_bytes = out.text_maximum;
  if (c.vision) {
    if (!in.config->vision || !weights.vision)
      throw std::logic_error("Qwen3.5 vision plan without a vision encoder");
    // A context of 8192 plans 8192 tokens; one of 40000 is cut to 16384.
    const std::uint32_t tokens = std::min(in.max_context, kVisionPlanTokens);
    out.vision = execution::plan_vision_request_workspace(*in.config->vision, *weights.vision, tokens,
                                                          out.text_maximum);
    out.vision_present = 1;
    // The text figure stands as a floor, so the workspace never falls below what the text steps
    // need.
    out.workspace_bytes = std::max(out.workspace_bytes, out.vision->total_bytes);
  }
  return out;
}

}  // namespace drelix::models::qwen3_5
