#include "runtime/planning/context_planner.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "runtime/planning/resource_manager_owners.h"

namespace drelix::runtime {
namespace {

SessionKeyRecord key_of(const char* text) {
  SessionKeyRecord key;
  key.present = true;
  key.length = static_cast<std::uint16_t>(std::strlen(text));
  std::memcpy(key.bytes.data(), text, key.length);
  return key;
}

TEST(ContextPlanner, SessionHashesFollowTheKeyOrThePublicationOrder) {
  // Values computed independently from the hash definitions.
  EXPECT_EQ(admission_session_hashes(key_of(""), 5),
            (SessionHashes{0x14650fb0739d0383ULL, 0x9e3778b97f4a7da6ULL}));
  EXPECT_EQ(admission_session_hashes(key_of("a"), 5),
            (SessionHashes{0x44bd8ad473cd9906ULL, 0x0dce9ae2b0700bfbULL}));
  EXPECT_EQ(admission_session_hashes(key_of("session-42"), 5),
            (SessionHashes{0x2115375ec915c1eaULL, 0x8bd4c195546b738dULL}));
  EXPECT_EQ(admission_session_hashes(SessionKeyRecord{}, 5), (SessionHashes{5, 15485907386658061718ULL}));
  EXPECT_NE(admission_session_hashes(SessionKeyRecord{}, 6), admission_session_hashes(SessionKeyRecord{}, 5));
}

TEST(ContextPlanner, TheAdmissionGateAnswersInItsOrder) {
  ResourceManager rm(2, 2, 0, true, 0, {});
  bool asked = false;
  const auto fits = [&] {
    asked = true;
    return true;
  };
  const auto never = [] { return false; };
  // An open transaction answers first, before the order is checked.
  EXPECT_EQ(admission_gate(rm, true, 0, fits, 0), AdmissionPlanStatus::NotNow);
  EXPECT_FALSE(asked);
  EXPECT_THROW(admission_gate(rm, false, 0, fits, 0), std::invalid_argument);
  EXPECT_EQ(admission_gate(rm, false, 3, never, 0), AdmissionPlanStatus::Never);
  EXPECT_EQ(admission_gate(rm, false, 3, fits, 1), AdmissionPlanStatus::NotNow);  // lane 0 is the lowest free
  EXPECT_EQ(admission_gate(rm, false, 3, fits, 0), std::nullopt);
  testing::admit_root(rm, 0, 0);
  testing::admit_root(rm, 1, 1);
  // Every lane busy: a request beyond the program's capacity is still never.
  EXPECT_EQ(admission_gate(rm, false, 3, never, 0), AdmissionPlanStatus::Never);
  EXPECT_EQ(admission_gate(rm, false, 3, never, std::nullopt), AdmissionPlanStatus::Never);
  EXPECT_EQ(admission_gate(rm, false, 3, fits, 0), AdmissionPlanStatus::NotNow);
  EXPECT_EQ(admission_gate(rm, false, 3, fits, std::nullopt), AdmissionPlanStatus::NotNow);
}

// A session turn from nothing into `cell` that leaves its continuation
// there (a well-formed endpoint at 32).
void retain_turn(ResourceManager& rm, std::uint32_t cell, const char* key, std::uint64_t order) {
  ResourceChoice c;
  c.candidate_present = true;
  c.program_epoch = 7;
  c.publication_cell = cell;
  c.publication_order = order;
  c.retention_kind = 1;
  if (key != nullptr) c.session_key = key_of(key);
  ASSERT_EQ(rm.begin_transaction(
                c, 7, false, [] { return std::uint8_t{0}; }, false),
            0);
  ASSERT_EQ(testing::adopt(rm, true), 0u);
  rm.activate_lane(0);
  rm.mark_terminal(0);
  testing::finish(rm, 0, false, true, testing::continuation(32));
}

// The probe names the continuation a session's latest turn left, by its
// slot, serial and generation, past other sessions' entries and
// tombstones; a key without an entry, and no key, name none. The prefix
// index's entries stay live candidates until their owner changes.
TEST(ContextPlanner, TheSessionProbeAndThePrefixIndexNameLiveOwners) {
  ResourceManager rm(1, 4, 0, true, 0, {});
  retain_turn(rm, 0, "a", 1);
  retain_turn(rm, 1, "b", 2);
  retain_turn(rm, 2, "c", 3);
  for (const auto& [key, cell] : {std::pair{"a", 0u}, std::pair{"b", 1u}, std::pair{"c", 2u}}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(probe_session(rm, key_of(key)), rm.private_owner_key(cell));
  }
  EXPECT_EQ(probe_session(rm, key_of("d")), std::nullopt);
  EXPECT_EQ(probe_session(rm, SessionKeyRecord{}), std::nullopt);
  // Session "b"'s continuation goes: its entry becomes a tombstone that the
  // probe for the others passes over.
  rm.release_retained(rm.private_owner_key(1));
  EXPECT_EQ(probe_session(rm, key_of("b")), std::nullopt);
  EXPECT_EQ(probe_session(rm, key_of("a")), rm.private_owner_key(0));
  EXPECT_EQ(probe_session(rm, key_of("c")), rm.private_owner_key(2));

  rm.refresh_prefix_index();
  ASSERT_EQ(rm.prefix_index().size(), 2u);
  for (const PrefixIndexEntry& e : rm.prefix_index()) EXPECT_TRUE(is_live_candidate(rm, e));
  PrefixIndexEntry stale = rm.prefix_index()[0];
  ++stale.generation;
  EXPECT_FALSE(is_live_candidate(rm, stale));
  stale = rm.prefix_index()[0];
  stale.slot = 9;
  EXPECT_FALSE(is_live_candidate(rm, stale));
  stale = rm.prefix_index()[0];
  stale.shared = true;  // no shared slots
  EXPECT_FALSE(is_live_candidate(rm, stale));
  rm.release_retained(rm.private_owner_key(0));
  EXPECT_FALSE(is_live_candidate(rm, rm.prefix_index()[0]));
}

// A continuation stays cached when its session is not the one the request
// continues.
TEST(ContextPlanner, OnlyTheOwnSessionContinuedTakesOverItsSource) {
  const SessionKeyRecord a = key_of("a");
  EXPECT_FALSE(preserves_source(SessionKeyRecord{}, a, 1));  // a keyless continuation
  EXPECT_FALSE(preserves_source(a, a, 1));
  EXPECT_TRUE(preserves_source(a, a, 0));  // the request does not continue its session
  EXPECT_TRUE(preserves_source(a, key_of("b"), 1));
  EXPECT_TRUE(preserves_source(a, key_of("ab"), 1));
  EXPECT_TRUE(preserves_source(a, SessionKeyRecord{}, 1));
}

}  // namespace
}  // namespace drelix::runtime
