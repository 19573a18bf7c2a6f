/*
 * Turns the single token a pending lane holds into verified state of its sequence. The token is
 * first committed to the identity and shortlist, then the frontier and ledger length advance to
 * cover it, and a consistency check gates everything after. The state fork, the KV trim and the
 * lane's release come last because they work on the advanced sequence.
 */
#include "models/qwen3_5/program/decode/pending_round_resolution.h"

#include <span>
#include <stdexcept>

#include "models/qwen3_5/program/decode/sequence_rebuild.h"
#include "models/qwen3_5/program/transactions/commit/generated_prefix_commit.h"

namespace drelix::models::qwen3_5 {

// Example: frontier 10 needs ledger length 11, 11 candidate tokens, identity length 11 and 12
// shortlist entries. The addition is done in 64 bits so a frontier at the 32-bit maximum cannot
// wrap to 0.
bool sequence_is_consistent(const PrivateContinuation& c) {
  const std::uint64_t length = c.verified_ledger_length;
  return length == std::uint64_t{c.verified_frontier} + 1 && c.candidate_tokens.size() == length &&
         c.identity.length() == length && !c.shortlist.entries.empty() &&
         c.shortlist.entries.size() - 1 == length;
}

PhaseTimes resolve_pending_round(RoundEnvironment& env, PrivateContinuation& c, RequestLane& lane,
                                 std::uint32_t commit_count, bool terminal,
                                 std::optional<std::uint32_t> split, PhaseTimes* sink) {
  PhaseTimer timer(Phase::Post, sink);
  if (lane.state != LaneState::pending) {
    throw std::logic_error("pending resolution requires a pending generated round");
  }
  const PendingTokenRecord record = lane.pending;
  const bool single = record.kind == PendingKind::Prefill || record.kind == PendingKind::Ordinary;
  if (!single || record.pending_count != 1 || commit_count != 1) {
    throw std::logic_error("non-speculative pending round must commit its single token");
  }
  // Ledger index of the token to commit. A 10-token prompt gives frontier 10, so its first token
  // sits at index 10 and the ledger length becomes 11; the next ordinary round has base length 11
  // and commits index 11.
  const std::uint32_t b = record.kind == PendingKind::Prefill ? record.frontier : record.base_ledger_length;
  const std::span<const TokenId> ledger(c.candidate_tokens);
  if (b >= ledger.size()) throw std::logic_error("committed generated-prefix identity has an invalid span");
  commit_generated_prefix_identity(ledger, c.identity, c.shortlist, c.rope_delta, b, ledger.subspan(b, 1),
                                   split);

  if (record.kind == PendingKind::Prefill) {
    c.verified_frontier = record.frontier;
    c.verified_ledger_length = record.frontier + 1;
  } else {
    const std::uint32_t frontier = record.base_frontier + record.pending_count;
    // Takes the old verified frontier, so it must run before the assignment below replaces it.
    account_sequence_rebuild(c.endpoint_work, c.verified_frontier, c.rebuild_base_frontier, frontier,
                             env.prefill_chunk);
    c.verified_frontier = frontier;
    c.verified_ledger_length = record.base_ledger_length + record.pending_count;
  }
  if (!sequence_is_consistent(c)) throw std::logic_error("resolved round did not establish a valid frontier");

  // A prefill lane that keeps running takes neither branch, so its fork stays pending for a later
  // round.
  if (record.kind == PendingKind::Prefill && terminal && c.fork_pending) {
    // The request ends on its first token: its state never runs again, so
    // the fork is completed by copying the whole source slot.
    const ExecutionSlots slots = env.storage->active_state_binding(c);
    timer.switch_to(Phase::Submit);
    env.storage->stores().state_slots->copy_slot(static_cast<std::int32_t>(slots.source),
                                                 static_cast<std::int32_t>(slots.destination),
                                                 env.device->stream());
    timer.enter_device_wait();
    env.device->synchronize();
    timer.enter_post();
    env.storage->settle_state_fork(c);
  } else if (record.kind == PendingKind::Ordinary) {
    env.storage->settle_state_fork(c);
  }
  env.storage->trim_kv(c, c.committed_frontier, env.storage->backend_frontier(c));
  if (terminal) c.mtp_draft_count = 0;
  lane.state = terminal ? LaneState::terminal : LaneState::decode_ready;
  lane.pending = PendingTokenRecord{};
  return timer.stop();
}

}  // namespace drelix::models::qwen3_5
