/*
 * Checks which commit decisions are accepted for a row, given how many tokens the row produced and
 * whether a context transaction is open. A bad decision must throw std::logic_error with an exact
 * message, so the tests compare the text as well as the type.
 */
#include "models/qwen3_5/program/transactions/commit/pending_decision.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace drelix::models::qwen3_5 {
namespace {

TEST(PendingDecision, AcceptsOnlyDecisionsTheCommitCanCarryOut) {
  struct Case {
    PendingDecision d;
    std::uint32_t produced;
    bool valid;
  };
  const Case cases[] = {
      {{1, false, false, 0, false}, 1, true},
      {{3, false, false, 0, false}, 3, true},
      {{2, false, false, 0, false}, 3, false},  // keeps fewer than produced without finishing
      {{2, true, false, 0, false}, 3, true},
      {{0, true, false, 0, false}, 1, false},  // a kept row keeps at least one token
      {{4, true, false, 0, false}, 3, false},
      {{0, true, true, 0, false}, 3, true},  // cancellation
      {{0, false, true, 0, false}, 1, false},
      {{1, true, true, 0, false}, 1, false},
      {{3, false, false, 3, true}, 3, true},
      {{3, false, false, 0, true}, 3, false},
      {{2, true, false, 3, true}, 3, false},
      {{0, true, true, 1, true}, 1, false},
  };
  // The last argument is false throughout the table, so a refusal here comes from the decision and
  // the produced count alone.
  for (const Case& c : cases) {
    if (c.valid) {
      EXPECT_NO_THROW(check_pending_decision(c.d, c.produced, false));
    } else {
      try {
        check_pending_decision(c.d, c.produced, false);
        ADD_FAILURE() << c.d.accepted_tokens << "/" << c.produced;
      } catch (const std::logic_error& e) {
        EXPECT_EQ(std::string(e.what()), "pending transaction decision is invalid");
      }
    }
  }
}

TEST(PendingDecision, CancellationIsRefusedWhileAContextTransactionIsOpen) {
  try {
    // The same decision passes in the table above with 3 produced tokens and no open context
    // transaction.
    check_pending_decision({0, true, true, 0, false}, 1, true);
    ADD_FAILURE();
  } catch (const std::logic_error& e) {
    EXPECT_EQ(std::string(e.what()), "active cancellation overlaps the global context transaction");
  }
  // An ordinary decision still passes, so the open transaction blocks the cancellation and not
  // this commit.
  EXPECT_NO_THROW(check_pending_decision({1, false, false, 0, false}, 1, true));
}

}  // namespace
}  // namespace drelix::models::qwen3_5
