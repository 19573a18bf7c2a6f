/*
 * Builds sessions from a SessionSetup and plays whole token streams through them, gathering the
 * emitted text and final state in a StreamOutcome. run_rounds alternates preview and commit,
 * passing each commit to collect, which tests that step a session themselves also call.
 */
#include "output_session_harness.h"

#include "models/qwen3_5/frontend/tool_call_contract.h"

namespace drelix::testing {

OutputSession make_session(const PieceTokenizer& vocabulary, const SessionSetup& setup,
                           ControlSuffix control) {
  StopPolicy policy;
  policy.stop_strings = setup.stop_strings;
  policy.stop_token_ids = setup.stop_token_ids;
  policy.keep_stop_token_text = setup.keep_stop_token_text;
  return make_output_session(vocabulary.tokenizer(), std::move(policy), setup.decode, setup.thinking,
                             setup.budget, std::move(control),
                             models::qwen3_5::frontend::make_tool_call_output_contract(setup.tools));
}

// Appends without clearing, so one outcome can gather several commits.
void collect(const RoundOutput& out, StreamOutcome& outcome) {
  for (std::uint32_t i = 0; i < out.count; ++i) {
    const OutputText& piece = out.pieces[i];
    if (piece.text.empty()) continue;
    outcome.pieces.push_back(piece.text);
    (piece.channel == OutputChannel::Reasoning ? outcome.reasoning : outcome.content) += piece.text;
  }
}

StreamOutcome run_rounds(OutputSession& session, const std::vector<std::vector<TokenId>>& rounds) {
  // Passed afresh for each round and not reduced by accepted tokens.
  constexpr std::uint32_t kBudget = 1u << 20;
  StreamOutcome outcome;
  for (const auto& round : rounds) {
    const RoundPreview preview = session.preview_round(round, kBudget, 1);
    outcome.accepted += preview.accepted_tokens;
    collect(session.commit(), outcome);
    if (preview.finish_reason != 0) {
      // A finished session refuses further previews, so the remaining rounds are dropped.
      outcome.finish = preview.finish_reason;
      break;
    }
  }
  if (outcome.finish == 0) {
    outcome.finish = session.terminate_between_rounds(5).finish_reason;
    // Termination is also only a preview: text still held back, such as half a marker, comes out
    // with this commit.
    collect(session.commit(), outcome);
  }
  outcome.matched_stop = session.matched_stop();
  outcome.tool_calls = session.take_tool_calls();
  outcome.parse = session.tool_call_parse();
  return outcome;
}

}  // namespace drelix::testing
