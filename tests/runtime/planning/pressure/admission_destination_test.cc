#include "runtime/planning/pressure/admission_destination.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "runtime/planning/resource_manager_owners.h"

namespace drelix::runtime {
namespace {

using P = PublicationPath;

struct DestinationFixture {
  DestinationFixture() {
    for (std::uint32_t cell = 0; cell < 3; ++cell) testing::retain_root(rm, cell);
    for (std::uint32_t cell = 0; cell < 3; ++cell) owners.push_back(rm.private_owner_key(cell));
  }
  std::optional<std::uint32_t> destination(std::uint32_t id, P path, std::vector<PressureOwnerAction> actions,
                                           std::vector<OwnerKey> keys = {}) const {
    if (keys.empty()) keys = owners;
    return admission_destination(candidates, rm, keys, id, path, actions);
  }

  ResourceManager rm{2, 4, 2, true, 0, ContextCostProfile{}};   // cell 3 stays free
  std::vector<OwnerKey> owners;                                 // pressure owner IDs 0, 1, 2: cells 0, 1, 2
  // A root, one that takes over cell 1, one that forks shared slot 0.
  std::vector<DestinationCandidate> candidates{{10, {}, {}}, {11, 1u, {}}, {12, {}, 0u}};
};

TEST(AdmissionDestination, FollowsTheCandidatesSourceAndPath) {
  const DestinationFixture f;
  struct Case {
    std::uint32_t id;
    P path;
    std::optional<std::uint32_t> expected;
  };
  for (const Case c :
       {Case{10, P::Fork, std::nullopt}, Case{10, P::Own, 3u}, Case{11, P::Own, 1u}, Case{11, P::Fork, 3u},
        Case{12, P::Fork, 3u}, Case{12, P::Own, std::nullopt}, Case{99, P::Own, std::nullopt}}) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(f.destination(c.id, c.path, {}), c.expected);
  }
}

TEST(AdmissionDestination, RefusesActionsItCannotTake) {
  const DestinationFixture f;
  OwnerKey stale = f.owners[2];
  ++stale.generation;
  const std::vector<OwnerKey> with_stale{f.owners[0], f.owners[1], stale};
  EXPECT_EQ(f.destination(10, P::Own, {{0, 1}, {1, 0}}), 3u);
  EXPECT_EQ(f.destination(10, P::Own, {{0, 1}, {0, 0}}), std::nullopt);  // listed twice
  EXPECT_EQ(f.destination(11, P::Own, {{1, 1}}), std::nullopt);          // the candidate's own source
  EXPECT_EQ(f.destination(10, P::Own, {{0, 2}}), 3u);                    // Host copies released
  EXPECT_EQ(f.destination(10, P::Own, {{0, 3}}), 3u);                    // its states move
  EXPECT_EQ(f.destination(10, P::Own, {{0, 4}}), std::nullopt);          // no such disposition
  EXPECT_EQ(f.destination(10, P::Own, {{3, 1}}), std::nullopt);          // no such owner
  EXPECT_EQ(f.destination(10, P::Own, {{2, 1}}, with_stale), std::nullopt);
}

TEST(AdmissionDestination, WithNoFreeSlotTheFirstEvictedPrivateOwnerGivesItsOwn) {
  DestinationFixture f;
  testing::retain_root(f.rm, 3);
  EXPECT_EQ(f.destination(10, P::Own, {{0, 0}, {2, 1}, {1, 1}}), 2u);
  EXPECT_EQ(f.destination(11, P::Fork, {{2, 1}}), 2u);
  EXPECT_EQ(f.destination(11, P::Own, {{2, 1}}), 1u);  // in place: its own slot
  EXPECT_EQ(f.destination(10, P::Own, {{0, 0}}), std::nullopt);
  EXPECT_EQ(f.destination(10, P::Own, {}), std::nullopt);
  // Releasing an owner's Host copies keeps the owner and its slot.
  EXPECT_EQ(f.destination(10, P::Own, {{0, 2}}), std::nullopt);
  EXPECT_EQ(f.destination(10, P::Own, {{0, 2}, {1, 1}}), 1u);
  // So does moving its state images or dropping some of its checkpoints.
  EXPECT_EQ(f.destination(10, P::Own, {{0, 3}}), std::nullopt);
}

}  // namespace
}  // namespace drelix::runtime
