// A retained continuation of a lane that decodes with a DFlash draft, forked
// by another request while the continuation stays cached. Its checkpoint
// image holds the draft's local K/V rings beside the recurrent state.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "device/runtime.h"
#include "kept_victims.h"
#include "models/qwen3_5/program/storage/checkpoints/state_image_checkpoints.h"

namespace drelix::models::qwen3_5 {
namespace {
namespace private_fork_drafter_test {

using testing::finish_transaction;
using testing::ids_prompt;
using testing::lane_capability;
using testing::TinyProgram;

constexpr std::uint32_t kRingRows = 64;  // compared rows of the first draft ring

std::vector<TokenId> synthetic(std::uint32_t n, std::uint32_t seed) {
  std::vector<TokenId> ids;
  for (std::uint32_t i = 0; i < n; ++i) ids.push_back(static_cast<TokenId>((i * 37 + seed * 11 + 5) % 190));
  return ids;
}

RequestPlan plan_of(TinyProgram& p, const std::vector<TokenId>& ids) {
  ResolvedRequestOptions o;
  o.max_new_tokens = 24;  // room for the accepted drafts
  return p.program->plan_request(ids_prompt(ids), o);
}

// Prefills lane 0 and decodes four rounds, the last finishing the request;
// the first token of each round.
std::vector<std::int32_t> generate(TinyProgram& p) { return p.generate(0, 4); }

std::vector<std::int32_t> admit_and_generate(TinyProgram& p, const std::vector<TokenId>& ids) {
  return testing::admit_root_and_generate(p, ids, plan_of(p, ids), 4);
}

// The prompt that resumes the continuation at `frontier` (its tokens up to
// there, then twelve more), and the assessment of its fork into lane 0
// while the continuation stays cached.
struct Fork {
  std::vector<TokenId> prompt;
  PressurePlanningCandidate candidate;
};
Fork fork_of(TinyProgram& p, const ContinuationHandle& source, std::uint32_t frontier) {
  Fork f;
  f.prompt = p.program->impl()->storage().continuation(source.slot).candidate_tokens;
  f.prompt.resize(frontier);
  const std::vector<TokenId> more = synthetic(12, 6);
  f.prompt.insert(f.prompt.end(), more.begin(), more.end());
  f.candidate.assessment = p.program->assess_identity_materialization(
      ids_prompt(f.prompt), plan_of(p, f.prompt), 0, &source, nullptr, CheckpointSelector{0, frontier, 0}, 1);
  f.candidate.epoch = p.program->epoch();
  EXPECT_FALSE(f.candidate.assessment.empty());
  return f;
}

// The continuation's image has both replicas and nothing reads it: the fork
// takes its Device replica, draft rings included, and the continuation keeps
// the Host one. The plan therefore records no Device copy of the rings and
// prices the lane's image as held; the fork's tokens are a fresh prefill's.
TEST(PrivateForkDrafter, AReplicaSplitCarriesTheDraftRingsAndMatchesAFreshPrefill) {
  TinyProgram p(false, 512, testing::dflash_options(), "tiny-dflash");
  admit_and_generate(p, synthetic(100, 1));
  const std::vector<std::uint8_t> rings = testing::dflash_ring_keys(*p.program->impl(), 0, kRingRows);
  const TerminalRetention kept = p.program->retain_terminal_sequence(lane_capability(p, 0));
  ASSERT_TRUE(kept.continuation.has_value());
  const ContinuationHandle source = *kept.continuation;
  const std::uint32_t frontier = kept.summary.endpoint->key.frontier;
  SequenceStorage& storage = p.program->impl()->storage();
  StateImageStore& images = *storage.stores().state_images;
  const StateImageHandle image = storage.continuation(source.slot).primary;
  testing::move_endpoint_image_to_host(p, source, true);

  const Fork f = fork_of(p, source, frontier);
  const std::vector<TokenId>& other = f.prompt;
  const PressurePlanningCandidate& fork = f.candidate;
  ASSERT_FALSE(fork.assessment.empty());
  ASSERT_EQ(fork.assessment.outcome().blocked, 0u);
  const AdmissionAssessmentRecord& r = *fork.assessment.impl();
  EXPECT_EQ(r.replica_split, 1u);
  EXPECT_EQ(r.requirements.transferred.state_images, 1u);
  for (const ContextTransfer& t : r.transfers) EXPECT_NE(t.resource_class, ContextResourceClass::StateImage);
  const ProgramResourceUsage placed = p.program->resource_usage();

  ASSERT_EQ(p.program->begin_materialization(fork, ids_prompt(other), nullptr), 0u);
  ASSERT_EQ(finish_transaction(p).status, 1u);
  EXPECT_EQ(images.replica_state(image), 2u);
  EXPECT_EQ(p.program->resource_usage().state_images,
            placed.state_images + r.requirements.fresh_demand.state_images - 1);
  EXPECT_TRUE(testing::dflash_ring_keys(*p.program->impl(), 0, kRingRows) == rings);
  const std::vector<std::int32_t> forked = generate(p);
  TinyProgram fresh(false, 512, testing::dflash_options(), "tiny-dflash");
  EXPECT_EQ(forked, admit_and_generate(fresh, other));
}

// A kept continuation gives way to another request inside its transaction:
// its Main KV and the draft's Full KV (the Backend KV) move to Host
// together, each observed as its own class. A later request forks it back:
// both planes' pages are restored for the fork (the continuation keeps
// their Host copies), each restore observed as its class, and the fork's
// tokens are a fresh prefill's.
TEST(PrivateForkDrafter, TheDraftKvMovesToHostWithTheMainKvAndComesBackForAFork) {
  TinyProgram p(false, 512, testing::dflash_options(), "tiny-dflash");
  admit_and_generate(p, synthetic(100, 1));
  const TerminalRetention kept = p.program->retain_terminal_sequence(lane_capability(p, 0));
  ASSERT_TRUE(kept.continuation.has_value());
  const ContinuationHandle source = *kept.continuation;
  const std::uint32_t frontier = kept.summary.endpoint->key.frontier;
  SequenceStorage& storage = p.program->impl()->storage();
  const KvAddressBundle& bundle = storage.continuation(source.slot).bundle;
  ASSERT_TRUE(bundle.has_backend);
  KvAddressSpaceTable& main = *storage.stores().main_kv;
  KvAddressSpaceTable& backend = *storage.stores().backend_kv;
  const auto host_only = [&](const KvAddressSpaceTable& table, const KvAddressSpaceHandle& space) {
    std::uint32_t n = 0;
    for (std::uint32_t i = 0; i < table.mapped_pages(space); ++i) {
      const LogicalKvPageSlot& page = table.page_store().slot(table.page_at(space, i));
      n += page.host_present && !page.device_present ? 1 : 0;
    }
    return n;
  };
  const std::uint32_t main_pages = main.mapped_pages(bundle.main);
  const std::uint32_t backend_pages = backend.mapped_pages(bundle.backend);
  ASSERT_GT(backend_pages, 0u);

  // The victim move, inside the transaction of an unrelated request.
  const std::vector<TokenId> unrelated = synthetic(40, 5);
  PressurePlanningCandidate candidate =
      testing::assess_candidate(p, ids_prompt(unrelated), plan_of(p, unrelated));
  candidate.victims.push_back({source, 0, {}, {}});
  ASSERT_EQ(p.program->impl()->check_pressure_candidate(candidate, ids_prompt(unrelated)), 0u);
  ASSERT_EQ(p.program->begin_materialization(candidate, ids_prompt(unrelated), nullptr), 0u);
  const MaterializationResult moved = finish_transaction(p);
  ASSERT_EQ(moved.status, 1u);
  ASSERT_TRUE(moved.pressure_owners.at(0).committed);
  EXPECT_EQ(host_only(main, bundle.main), main_pages);
  EXPECT_EQ(host_only(backend, bundle.backend), backend_pages);
  EXPECT_EQ(moved.counters.spill_pages, main_pages + backend_pages);
  ASSERT_EQ(moved.observations.size(), 2u);
  for (std::uint8_t c = 0; c < 2; ++c) {
    const TransferTimingSample& o = moved.observations[c];
    EXPECT_EQ(o.resource_class, c + 1u);
    EXPECT_EQ(o.flag, static_cast<std::uint8_t>(TransferDirection::DeviceToHost));
    EXPECT_EQ(o.figure, c == 0 ? main_pages : backend_pages);
    EXPECT_GE(o.elapsed_ns, 1u);
  }
  ASSERT_FALSE(p.program->discard_sequence(lane_capability(p, 0)).refused);
  const ProgramResourceUsage placed = p.program->resource_usage();
  EXPECT_EQ(placed.backend_kv_pages, 0u);

  const Fork f = fork_of(p, source, frontier);
  const std::vector<TokenId>& other = f.prompt;
  const PressurePlanningCandidate& fork = f.candidate;
  ASSERT_FALSE(fork.assessment.empty());
  ASSERT_EQ(fork.assessment.outcome().blocked, 0u);
  std::vector<ContextResourceClass> restored;
  for (const ContextTransfer& t : fork.assessment.impl()->transfers) {
    if (t.direction == TransferDirection::HostToDevice) restored.push_back(t.resource_class);
  }
  EXPECT_EQ(restored, (std::vector<ContextResourceClass>{ContextResourceClass::MainKv,
                                                          ContextResourceClass::BackendKv}));
  ASSERT_EQ(p.program->begin_materialization(fork, ids_prompt(other), nullptr), 0u);
  const MaterializationResult forked = finish_transaction(p);
  ASSERT_EQ(forked.status, 1u);
  std::vector<std::uint8_t> observed;
  for (const TransferTimingSample& o : forked.observations) {
    if (o.flag == static_cast<std::uint8_t>(TransferDirection::HostToDevice)) observed.push_back(o.resource_class);
  }
  EXPECT_EQ(observed, (std::vector<std::uint8_t>{1, 2}));
  EXPECT_EQ(p.program->impl()->rounds()->kv_host_transfers().pages_restored, main_pages);  // Main KV pages
  // The continuation keeps every Host copy.
  EXPECT_EQ(p.program->resource_usage().host_kv_bytes, placed.host_kv_bytes);
  const std::vector<std::int32_t> tokens = generate(p);
  TinyProgram fresh(false, 512, testing::dflash_options(), "tiny-dflash");
  EXPECT_EQ(tokens, admit_and_generate(fresh, other));
}

}  // namespace private_fork_drafter_test
}  // namespace
}  // namespace drelix::models::qwen3_5
