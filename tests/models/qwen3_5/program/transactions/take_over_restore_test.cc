// A request that takes over a retained continuation whose endpoint image
// is on the Host alone: the image comes back in place on the transfer
// stream and is published only once its copy completed.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include "device/host_control.h"
#include "device/runtime.h"
#include "kept_victims.h"
#include "models/qwen3_5/program/storage/checkpoints/state_image_checkpoints.h"

namespace drelix::models::qwen3_5 {
namespace {

using testing::finish_transaction;
using testing::ids_prompt;
using testing::lane_capability;
using testing::TinyProgram;

std::vector<TokenId> synthetic(std::uint32_t n, std::uint32_t seed) {
  std::vector<TokenId> ids;
  for (std::uint32_t i = 0; i < n; ++i) ids.push_back(static_cast<TokenId>((i * 31 + seed * 17 + 2) % 190));
  return ids;
}

RequestPlan plan_of(TinyProgram& p, const std::vector<TokenId>& ids) {
  ResolvedRequestOptions o;
  o.max_new_tokens = 8;
  return p.program->plan_request(ids_prompt(ids), o);
}

// Prefills lane 0 and decodes three tokens, the last finishing the request.
std::vector<std::int32_t> generate(TinyProgram& p) { return p.generate(0, 3); }

// Cancelled while the copy is in flight (deferred), the take-over aborts the
// restore once: the image stays on the Host alone and its Device slot goes
// back. Run to its end, the take-over publishes the image on the Device,
// gives its Host copy up and decodes a fresh prefill's tokens.
TEST(TakeOverRestore, AHostImageComesBackOnTheTransferStreamAndACancelLeavesItOnTheHost) {
  TinyProgram p;
  std::vector<TokenId> ids = synthetic(100, 1);
  const PressurePlanningCandidate root = testing::assess_candidate(p, ids_prompt(ids), plan_of(p, ids));
  ASSERT_EQ(p.program->begin_materialization(root, ids_prompt(ids), nullptr), 0u);
  ASSERT_EQ(finish_transaction(p).status, 1u);
  const std::vector<std::int32_t> first = generate(p);
  const TerminalRetention kept = p.program->retain_terminal_sequence(lane_capability(p, 0));
  ASSERT_TRUE(kept.continuation.has_value());
  const ContinuationHandle source = *kept.continuation;
  const std::uint32_t frontier = kept.summary.endpoint->key.frontier;
  SequenceStorage& storage = p.program->impl()->storage();
  StateImageStore& images = *storage.stores().state_images;
  const StateImageHandle image = storage.continuation(source.slot).primary;
  std::optional<StateImageBinding> copy =
      begin_device_to_host(images, storage.stores().host_states, *storage.stores().state_slots, image, nullptr);
  ASSERT_TRUE(copy.has_value());
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  publish_binding(images, *copy, false);
  ASSERT_EQ(images.replica_state(image), 2u);
  const std::uint32_t free_slots = images.free_device_slot_count();

  ids.insert(ids.end(), first.begin(), first.end());
  const std::vector<TokenId> more = synthetic(9, 5);
  ids.insert(ids.end(), more.begin(), more.end());
  const RequestPlan plan = plan_of(p, ids);
  const CheckpointSelector endpoint{0, frontier, 0};
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  host::set_stream_mode(host::StreamMode::kDeferred);
  ASSERT_EQ(p.program->begin_materialization(testing::assess_candidate(p, ids_prompt(ids), plan, &source, endpoint),
                                             ids_prompt(ids), cancel),
            0u);
  EXPECT_EQ(p.program->progress_context_transaction().status, 0u);
  const MaterializationTransaction& tx = *p.program->impl()->rounds()->materializations().transaction();
  EXPECT_TRUE(tx.restores_in_flight);
  EXPECT_TRUE(tx.state_restore.has_value());
  EXPECT_EQ(p.program->progress_context_transaction().status, 0u);  // still copying
  cancel->store(true);
  EXPECT_EQ(p.program->progress_context_transaction().status, 2u);
  p.program->release_context_transaction();
  host::set_stream_mode(host::StreamMode::kEager);
  ASSERT_TRUE(storage.is_live_private_continuation(source));
  EXPECT_EQ(images.replica_state(image), 2u);
  EXPECT_EQ(images.slot(image).source_bindings, 0u);
  EXPECT_FALSE(images.slot(image).binding);
  EXPECT_EQ(images.free_device_slot_count(), free_slots);

  ASSERT_EQ(p.program->begin_materialization(testing::assess_candidate(p, ids_prompt(ids), plan, &source, endpoint),
                                             ids_prompt(ids), nullptr),
            0u);
  ASSERT_EQ(finish_transaction(p).status, 1u);
  EXPECT_EQ(images.replica_state(image), 1u);
  EXPECT_EQ(p.program->resource_usage().host_state_images, 0u);
  const std::vector<std::int32_t> resumed = generate(p);
  TinyProgram fresh;
  const PressurePlanningCandidate whole = testing::assess_candidate(fresh, ids_prompt(ids), plan_of(fresh, ids));
  ASSERT_EQ(fresh.program->begin_materialization(whole, ids_prompt(ids), nullptr), 0u);
  ASSERT_EQ(finish_transaction(fresh).status, 1u);
  EXPECT_EQ(resumed, generate(fresh));
}

}  // namespace
}  // namespace drelix::models::qwen3_5
