/*
 * Pins down when ProtectedAdmission can be built, which candidates it admits beside the requests
 * already running, and how it takes a new set of running requests. A protection here is epoch 7
 * for head 1 under program epoch 5, with requests 2 and 3 as its donors. An entry with three
 * numbers is a borrower, naming its request and then the epoch and head it borrows from, so {5, 7,
 * 1} belongs to this protection and {5, 8, 1} does not.
 */
#include "runtime/engine/protected_admission.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <vector>

namespace drelix::runtime {
namespace {

using Entries = std::vector<AdmissionEntry>;

TEST(ProtectedAdmission, ConstructionRefusesBadIdentities) {
  struct Case {
    std::uint64_t epoch, head, program;
    Entries entries;
    const char* message;
  };
  // Each row breaks one rule and keeps the other arguments valid. Nine entries are refused as an
  // identity error, while id 0, the head's own id and a repeated id are incumbent errors.
  const std::vector<Case> cases = {
      {0, 1, 1, {{2}}, "invalid protected-admission identity"},
      {1, 0, 1, {{2}}, "invalid protected-admission identity"},
      {1, 1, 0, {{2}}, "invalid protected-admission identity"},
      {1, 1, 1, {}, "invalid protected-admission identity"},
      {1, 1, 1, Entries(9, AdmissionEntry{2}), "invalid protected-admission identity"},
      {1, 1, 1, {{0}}, "invalid protected-admission incumbent"},
      {1, 1, 1, {{1}}, "invalid protected-admission incumbent"},
      {1, 1, 1, {{2}, {2}}, "invalid protected-admission incumbent"},
  };
  for (const Case& c : cases) {
    try {
      ProtectedAdmission(c.epoch, c.head, c.program, c.entries);
      ADD_FAILURE() << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(ProtectedAdmission, BackfillNeedsARunningDonorTheSameEpochAndOnlyBorrowers) {
  const ProtectedAdmission p(7, 1, 5, Entries{{2}, {3}});
  struct Case {
    std::uint64_t candidate;
    Entries entries;
    std::uint64_t epoch;
    bool admits;
  };
  // One remaining donor is enough: the second row admits 4 although donor 3 has left.
  const std::vector<Case> cases = {
      {4, {{2}, {3}}, 5, true},
      {4, {{2}, {5, 7, 1}}, 5, true},   // a borrower of this protection
      {4, {{2}, {5, 8, 1}}, 5, false},  // a borrower of another protection
      {4, {{2}, {5, 0, 0}}, 5, false},  // an ordinary newcomer
      {4, {{5, 7, 1}}, 5, false},       // every donor has left
      {4, {{2}}, 6, false},             // the program changed
      {1, {{2}}, 5, false},             // the head itself
      {2, {{2}}, 5, false},             // already running
      {0, {{2}}, 5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.candidate);
    EXPECT_EQ(p.admits(c.candidate, c.entries, c.epoch), c.admits);
  }
}

TEST(ProtectedAdmission, RebindChecksTheRunningRequests) {
  struct Case {
    Entries entries;
    std::uint64_t epoch;
    const char* message;  // null: accepted
    bool logic;
  };
  // The accepted row drops donor 3 and adds borrower 4 in one step, moving the program epoch from
  // 5 to 6.
  const std::vector<Case> cases = {
      {{{2}, {4, 7, 1}}, 6, nullptr, false},
      {{{2}}, 0, "invalid protected-admission rebind", false},
      {Entries(9, AdmissionEntry{2}), 6, "protected admission exceeds startup concurrency", false},
      {{{1}}, 6, "protected admission contains an invalid request", false},
      {{{2}, {2}}, 6, "protected admission contains a duplicate request", false},
      {{{4}}, 6, "new active request is outside protected-head ownership", true},
      {{{2, 7, 1}}, 6, "frozen donor was relabelled as a persistent borrower", true},
  };
  for (const Case& c : cases) {
    ProtectedAdmission p(7, 1, 5, Entries{{2}, {3}});
    if (c.message == nullptr) {
      p.rebind(c.entries, c.epoch);
      EXPECT_EQ(p.program_epoch(), c.epoch);
      continue;
    }
    try {
      p.rebind(c.entries, c.epoch);
      ADD_FAILURE() << c.message;
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), c.message);
      EXPECT_EQ(dynamic_cast<const std::invalid_argument*>(&e) == nullptr, c.logic);
    }
  }
}

}  // namespace
}  // namespace drelix::runtime
