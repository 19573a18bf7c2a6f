// The engine's verdict on one row of a pending batch, and the check that a
// verdict is one the commit can carry out for what the row produced.
// Plain values; scheduler thread.
#pragma once

#include <cstdint>

namespace drelix::models::qwen3_5 {

struct PendingDecision {
  std::uint32_t accepted_tokens = 0;
  bool finish = false;
  bool cancel = false;
  std::uint32_t execution_split = 0;  // 1..accepted_tokens when present
  bool has_execution_split = false;
};

// A cancelled row keeps nothing and finishes; any other keeps 1..produced
// tokens and finishes when it keeps fewer than produced; a split lies inside
// the kept tokens of a row that is not cancelled. std::logic_error "active
// cancellation overlaps the global context transaction" for a cancellation
// while a context transaction is open, "pending transaction decision is
// invalid" otherwise.
void check_pending_decision(const PendingDecision& decision, std::uint32_t produced,
                            bool context_transaction);

}  // namespace drelix::models::qwen3_5
