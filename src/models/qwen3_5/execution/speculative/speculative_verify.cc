// The target verification of a speculative round.
#include "models/qwen3_5/execution/speculative/speculative_verify.h"

#include <algorithm>
#include <stdexcept>

#include "models/qwen3_5/execution/tensor_checks.h"
#include "models/qwen3_5/execution/text_context.h"
#include "ops/launcher/scatter.h"
#include "ops/sampling/speculative_round.h"

namespace drelix::models::qwen3_5::execution {

// Chains one target pass, the draft acceptance and the hidden-state selection on one stream, each
// step reading tensors the previous one wrote: target_verify fills target_hidden, target_logits
// and target_argmax, acceptance turns them into accepted, and the selection picks columns by it.
void TextContext::speculative_target_verify(const Tensor& continuation_hidden,
                                            const SpeculativeVerifyFrame& frame,
                                            ops::CausalAttentionExecutionEnvelope envelope) {
  // set_gdn_state_action would also refuse null records, but with std::invalid_argument; checking
  // here first makes it a std::logic_error and leaves the context's state action unchanged.
  if (frame.replay_records == nullptr) {
    throw std::logic_error("speculative target verify has no ReplaySSM record storage");
  }
  // Has to precede target_verify, because layer_env() copies the action and the records into the
  // environment the layers run with.
  set_gdn_state_action(GdnStateAction::replay_record, frame.replay_records);
  if (frame.feature_sink != nullptr) {
    target_verify(frame.verify_ids, frame.cache_positions, frame.rope_positions, frame.valid_columns,
                  frame.kv_rows, frame.slots, envelope, frame.target_hidden, frame.target_logits,
                  frame.target_argmax, *frame.feature_sink);
  } else {
    target_verify(frame.verify_ids, frame.cache_positions, frame.rope_positions, frame.valid_columns,
                  frame.kv_rows, frame.slots, envelope, frame.target_hidden, frame.target_logits,
                  frame.target_argmax);
  }
  const int domain = model_extent(weights_.model->frontend.public_token_count);
  const cudaStream_t stream = device_.stream();
  // The address of proposal_q alone picks the acceptance. Only the sparse branch reads
  // candidate_ids and proposal_q, so a greedy round may leave both unset.
  if (frame.proposal_q.data != 0) {
    ops::speculative_accept_sparse_drafts(
        frame.target_argmax, frame.target_logits, frame.drafts, frame.candidate_ids, frame.proposal_q,
        frame.current_extents, frame.round_lengths, frame.round_anchors, frame.licensed_tokens,
        frame.licensed_counts, frame.accepted, domain, frame.sampling_configs, false, arena_, stream);
  } else {
    ops::speculative_accept_greedy_drafts(frame.target_argmax, frame.target_logits, frame.drafts,
                                          frame.current_extents, frame.round_lengths, frame.round_anchors,
                                          frame.licensed_tokens, frame.licensed_counts, frame.accepted,
                                          domain, frame.sampling_configs, arena_, stream);
  }
  // Column 0 holds the anchor and column i the i-th draft, so the accepted count is itself a
  // column index: 2 accepted drafts select column 2, and 0 accepted selects the anchor's column.
  ops::speculative_select_accepted_hidden(frame.target_hidden, frame.accepted, frame.accepted_hidden, stream);
  // Reads accepted_hidden, so it must follow the selection. continuation_rows maps each lane to
  // its column of continuation_hidden.
  ops::scatter(frame.accepted_hidden, frame.continuation_rows, continuation_hidden, stream);
}

// Sizes the arena for speculative_target_verify. `sparse` must match the branch the frame will
// take there, since the two acceptances have separate workspace formulas.
std::uint64_t speculative_verify_workspace(const ModelWeights& weights, std::uint8_t kv_dtype,
                                           std::int32_t drafts, std::int32_t rows,
                                           ops::CausalAttentionExecutionEnvelope envelope, bool sparse) {
  const int domain = model_extent(weights.model->frontend.public_token_count);
  // The target pass rewinds the arena before the acceptance carves (one
  // alignment unit of slack for its carve).
  const std::uint64_t accept =
      sparse ? ops::sparse_speculative_accept_workspace(domain, false, drafts, drafts, rows, rows)
             : ops::speculative_accept_workspace(domain, drafts, drafts, rows, rows);
  // The larger need is enough because the two phases reuse the same arena space. The pass is sized
  // for drafts + 1 columns, the anchor included: 4 drafts need 5. If the pass took 1000 bytes and
  // the acceptance 900, the result would be max(1000, 1156) = 1156.
  return std::max(target_verify_workspace(weights, kv_dtype, drafts + 1, rows, envelope), accept + 256);
}

}  // namespace drelix::models::qwen3_5::execution
