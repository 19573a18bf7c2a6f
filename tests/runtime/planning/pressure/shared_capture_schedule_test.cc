#include "runtime/planning/pressure/shared_capture_schedule.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace drelix::runtime {
namespace {

using Positions = std::vector<std::uint32_t>;

PreparedSharedCandidate candidate(std::uint32_t position, std::uint32_t demand, std::uint64_t value,
                                  bool forced = false) {
  return {position, 0, demand, value, forced};
}

// Each extra boundary costs `per_position`.
Positions schedule(const std::vector<PreparedSharedCandidate>& prepared, std::uint32_t slots,
                   std::uint32_t free_slots, std::uint64_t per_position = 10) {
  SharedCaptureScheduleInput in;
  in.prepared = prepared;
  in.shared_slots = slots;
  in.free_shared_slots = free_slots;
  in.extra_cost = [per_position](std::span<const std::uint32_t> p) { return per_position * p.size(); };
  return choose_shared_capture_schedule(in);
}

TEST(SharedCaptureSchedule, ChoosesTheSubsetThatGainsMostWithinTheSlots) {
  const std::vector<PreparedSharedCandidate> two = {candidate(20, 2, 50), candidate(10, 1, 100)};
  struct Case {
    const char* name;
    std::vector<PreparedSharedCandidate> prepared;
    std::uint32_t slots;
    std::uint32_t free_slots;
    Positions expected;
  };
  std::vector<PreparedSharedCandidate> one_forced = two;
  one_forced[0].forced = true;
  const Case cases[] = {
      {"both pay", two, 2, 2, {10, 20}},
      {"one free slot", two, 2, 1, {10}},
      {"a forced one needs no free slot", one_forced, 2, 1, {10, 20}},
      {"one shared slot", two, 1, 1, {10}},
      {"no demand", {candidate(10, 0, 100)}, 2, 2, {}},
      {"boundaries cost more than they save", {candidate(10, 1, 5)}, 2, 2, {}},
      // One admission asked for both: the second adds nothing, and of two
      // equal singletons the smaller position wins.
      {"equal gains", {candidate(30, 1, 100), candidate(10, 1, 100)}, 2, 2, {10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(schedule(c.prepared, c.slots, c.free_slots), c.expected);
  }
}

TEST(SharedCaptureSchedule, WeighsTheCachedPortfolioAndBoundsItsCandidates) {
  // A cached checkpoint already serves the admission: a new capture of the
  // same demand gains only what it adds over it.
  const PortfolioPolicy cached{0, 0, 0};
  const PortfolioCheckpoint served{0, 1, 100, 40, 40};
  const std::vector<PreparedSharedCandidate> prepared = {candidate(10, 1, 100)};
  SharedCaptureScheduleInput in;
  in.prepared = prepared;
  in.base_policies = std::span(&cached, 1);
  in.base_checkpoints = std::span(&served, 1);
  in.shared_slots = 1;
  in.free_shared_slots = 1;
  in.extra_cost = [](std::span<const std::uint32_t>) { return std::uint64_t{30}; };
  EXPECT_EQ(choose_shared_capture_schedule(in), Positions{10});  // 100 - 60 - 30 > 0
  in.extra_cost = [](std::span<const std::uint32_t>) { return std::uint64_t{40}; };
  EXPECT_TRUE(choose_shared_capture_schedule(in).empty());

  std::vector<PreparedSharedCandidate> eight;
  for (std::uint32_t k = 0; k < 8; ++k) eight.push_back(candidate(10 + k, 1, 100));
  EXPECT_THROW(schedule(eight, 2, 2), std::logic_error);
  eight.pop_back();
  EXPECT_EQ(schedule(eight, 2, 2), Positions{10});
}

}  // namespace
}  // namespace drelix::runtime
