/*
 * Throws when a decision's flags and token counts contradict each other or what the row produced;
 * it changes no state.
 */
#include "models/qwen3_5/program/transactions/commit/pending_decision.h"

#include <stdexcept>

namespace drelix::models::qwen3_5 {

void check_pending_decision(const PendingDecision& d, std::uint32_t produced, bool context_transaction) {
  if (d.cancel && context_transaction) {
    throw std::logic_error("active cancellation overlaps the global context transaction");
  }
  bool valid;
  if (d.cancel) {
    valid = d.accepted_tokens == 0 && d.finish;
  } else {
    // With produced = 4, keeping 4 may continue or finish, keeping 2 is valid only with finish,
    // and 0 or 5 is rejected.
    valid = d.accepted_tokens >= 1 && d.accepted_tokens <= produced &&
            (d.finish || d.accepted_tokens == produced);
  }
  if (d.has_execution_split) {
    valid = valid && !d.cancel && d.execution_split >= 1 && d.execution_split <= d.accepted_tokens;
  }
  if (!valid) throw std::logic_error("pending transaction decision is invalid");
}

}  // namespace drelix::models::qwen3_5
