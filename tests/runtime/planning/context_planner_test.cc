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

TEST(ContextPlanner, RootAdmissionAnswersInItsOrder) {
  ResourceManager rm(1, 2, 0, false, 0, {});
  RootAdmissionRequest request{3, {}, 2, 1};
  bool assessed = false;
  const auto fits = [] { return true; };
  const auto ready = [&](std::uint32_t) {
    assessed = true;
    return std::optional<RootAssessment>(RootAssessment{true, 9, false});
  };
  // An open transaction answers first, before the order is checked.
  EXPECT_EQ(plan_root_admission(rm, true, RootAdmissionRequest{}, fits, ready).status,
            AdmissionPlanStatus::NotNow);
  EXPECT_THROW(plan_root_admission(rm, false, RootAdmissionRequest{}, fits, ready), std::invalid_argument);
  EXPECT_EQ(plan_root_admission(
                rm, false, request, [] { return false; }, ready)
                .status,
            AdmissionPlanStatus::Never);
  EXPECT_THROW(plan_root_admission(rm, false, request, fits, [](std::uint32_t) { return std::nullopt; }),
               std::logic_error);
  EXPECT_EQ(plan_root_admission(rm, false, request, fits,
                                [](std::uint32_t) { return std::optional<RootAssessment>(RootAssessment{}); })
                .status,
            AdmissionPlanStatus::NotNow);  // would need pressure: waits
  const RootAdmissionPlan plan = plan_root_admission(rm, false, request, fits, ready);
  ASSERT_EQ(plan.status, AdmissionPlanStatus::Ready);
  EXPECT_EQ(plan.choice->program_epoch, 9u);
  EXPECT_EQ(plan.choice->publication_order, 3u);
  ASSERT_EQ(rm.begin_transaction(
                *plan.choice, 9, false, [] { return std::uint8_t{0}; }, false),
            0);
  ASSERT_EQ(testing::adopt(rm, true), 0u);
  rm.activate_lane(0);
  assessed = false;
  // The only lane is taken: the program is not even asked.
  EXPECT_EQ(plan_root_admission(rm, false, request, fits, ready).status, AdmissionPlanStatus::NotNow);
  EXPECT_FALSE(assessed);
}

}  // namespace
}  // namespace drelix::runtime
