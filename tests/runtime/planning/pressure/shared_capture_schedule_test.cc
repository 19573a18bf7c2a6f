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

PrefixKey prefix(std::uint32_t position) { return PrefixKey{position * 3u, position * 5u, position, 0}; }

SharedCaptureMarker marker(std::uint32_t position, std::uint8_t evidence, std::uint8_t kind = 0) {
  return {kind, evidence, position, prefix(position),
          models::qwen3_5::PrefillWork{1, position, std::uint64_t{position} * position, 0, 0}};
}

Positions prepared_positions(const std::vector<PreparedSharedCandidate>& prepared) {
  Positions out;
  for (const PreparedSharedCandidate& c : prepared) out.push_back(c.position);
  return out;
}

TEST(SharedCaptureCandidates, KeepsTheMarkersWorthWeighing) {
  const ContextCostModel model = generic_context_cost_model();
  const PressureHistory empty;
  // Explicit (1), requested automatic (2), default automatic (4), a private
  // marker, and an explicit one below the reused prefix.
  const std::vector<SharedCaptureMarker> markers = {marker(8, 1), marker(16, 2), marker(24, 4),
                                                    marker(32, 1, 1), marker(4, 1)};
  const AdmissionIdentity current{1, 2, {prefix(8), prefix(16), prefix(24)}, {}, std::nullopt};
  SharedCandidateContext context;
  context.reused_tokens = 6;
  context.free_shared_slots = 1;
  std::vector<PreparedSharedCandidate> prepared =
      prepare_shared_candidates(markers, context, current, empty, model);
  EXPECT_EQ(prepared_positions(prepared), (Positions{8, 16, 24}));
  EXPECT_TRUE(prepared[0].forced && prepared[1].forced && !prepared[2].forced);
  EXPECT_EQ(prepared[0].demand_mask, 1u);  // the current admission, in bit 0 of an empty history
  EXPECT_EQ(prepared[0].value, model.prefill_cost(*markers[0].rebuild_work));

  // No free slot: a default marker is no longer spare.
  context.free_shared_slots = 0;
  EXPECT_EQ(prepared_positions(prepare_shared_candidates(markers, context, current, empty, model)),
            (Positions{8, 16}));

  // A published prefix, or one the admission reuses from another owner, is
  // not captured again; the admission's own source at the reused frontier is.
  const std::vector<PrefixKey> published = {prefix(16)};
  context.published = published;
  AdmissionIdentity matched = current;
  matched.matched_keys = {prefix(8)};
  EXPECT_EQ(prepared_positions(prepare_shared_candidates(markers, context, matched, empty, model)),
            (Positions{}));
  context.reused_tokens = 8;
  context.own_source_key = prefix(8);
  EXPECT_EQ(prepared_positions(prepare_shared_candidates(markers, context, matched, empty, model)),
            (Positions{8}));
}

TEST(SharedCaptureCandidates, DemandFromTwoRequestersForcesADefaultMarker) {
  const ContextCostModel model = generic_context_cost_model();
  const std::vector<SharedCaptureMarker> markers = {marker(24, 4)};
  const AdmissionIdentity current{9, 9, {prefix(24)}, {}, std::nullopt};
  SharedCandidateContext context;  // no free slot
  PressureHistory history;
  history.push(AdmissionIdentity{1, 1, {prefix(24)}, {}, std::nullopt});
  EXPECT_TRUE(prepare_shared_candidates(markers, context, current, history, model).empty());
  history.push(AdmissionIdentity{1, 1, {prefix(24)}, {}, std::nullopt});  // the same requester
  EXPECT_TRUE(prepare_shared_candidates(markers, context, current, history, model).empty());
  history.push(AdmissionIdentity{2, 2, {prefix(24)}, {}, std::nullopt});
  const std::vector<PreparedSharedCandidate> prepared =
      prepare_shared_candidates(markers, context, current, history, model);
  ASSERT_EQ(prepared.size(), 1u);
  EXPECT_TRUE(prepared[0].forced);
  EXPECT_EQ(prepared[0].demand_mask, 0b1111u);
}

TEST(SharedCaptureCandidates, RefusesMarkersItCannotPrepare) {
  const ContextCostModel model = generic_context_cost_model();
  const PressureHistory history;
  const AdmissionIdentity current;
  std::vector<SharedCaptureMarker> markers;
  for (std::uint32_t k = 1; k <= 8; ++k) markers.push_back(marker(k * 4, 1));
  EXPECT_THROW(prepare_shared_candidates(markers, {}, current, history, model), std::logic_error);
  markers.pop_back();
  EXPECT_EQ(prepare_shared_candidates(markers, {}, current, history, model).size(), 7u);
  markers[0].rebuild_work.reset();
  EXPECT_THROW(prepare_shared_candidates(markers, {}, current, history, model), std::logic_error);
  markers[0].key.reset();  // no prefix key: passed over
  EXPECT_EQ(prepare_shared_candidates(markers, {}, current, history, model).size(), 6u);
}

}  // namespace
}  // namespace drelix::runtime
