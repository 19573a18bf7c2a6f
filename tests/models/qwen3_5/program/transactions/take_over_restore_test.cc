// A request that takes over a retained continuation whose endpoint image,
// KV pages or both are on the Host alone: they come back on the transfer
// stream and are published only once their copies completed.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include "device/host_control.h"
#include "kept_victims.h"

namespace drelix::models::qwen3_5 {
namespace {
namespace take_over_restore_test {

using testing::admit_root_and_generate;
using testing::finish_transaction;
using testing::ids_prompt;
using testing::lane_capability;
using testing::synthetic;
using testing::TinyProgram;

RequestPlan plan_of(TinyProgram& p, const std::vector<TokenId>& ids) {
  ResolvedRequestOptions o;
  o.max_new_tokens = 8;
  return p.program->plan_request(ids_prompt(ids), o);
}

// Cancelled while the copies are in flight (deferred), the take-over waits
// for them and aborts each restore once: the image and pages stay on the
// Host alone, their Device slot and pages go back and every count is as
// before. Run to its end, the take-over publishes them on the Device (the
// image gives its Host copy up, the partial last page too, the full page
// keeps its), observes each class it copied and decodes a fresh prefill's
// tokens. With a DFlash draft the draft's Full KV (the Backend KV) moves
// and comes back with the Main KV, as class 2.
TEST(TakeOverRestore, HostStateComesBackOnTheTransferStreamAndACancelLeavesItOnTheHost) {
  struct Case {
    bool image;   // the endpoint image is on the Host alone
    bool pages;   // the KV pages are on the Host alone
    bool dflash;  // a DFlash draft with Full KV of its own
  };
  for (const Case k : {Case{true, false, false}, Case{false, true, false}, Case{true, true, false},
                       Case{false, true, true}}) {
    SCOPED_TRACE(::testing::Message() << "image " << k.image << " pages " << k.pages << " dflash " << k.dflash);
    const auto program = [&] {
      return k.dflash ? std::make_unique<TinyProgram>(false, 512, testing::dflash_options(), "tiny-dflash")
                      : std::make_unique<TinyProgram>();
    };
    std::unique_ptr<TinyProgram> owned = program();
    TinyProgram& p = *owned;
    std::vector<TokenId> ids = synthetic(100, 1);
    const std::vector<std::int32_t> first = admit_root_and_generate(p, ids, plan_of(p, ids), 3);
    const TerminalRetention kept = p.program->retain_terminal_sequence(lane_capability(p, 0));
    ASSERT_TRUE(kept.continuation.has_value());
    const ContinuationHandle source = *kept.continuation;
    const std::uint32_t frontier = kept.summary.endpoint->key.frontier;
    // A full page and a partial one (DFlash rounds may accept several
    // tokens).
    ASSERT_GT(frontier, 64u);
    ASSERT_LT(frontier, 128u);
    SequenceStorage& storage = p.program->impl()->storage();
    const StateImageStore& images = *storage.stores().state_images;
    const PagedKVCache& cache = storage.stores().main_kv->page_store().cache();
    const StateImageHandle image = storage.continuation(source.slot).primary;
    ASSERT_EQ(storage.continuation(source.slot).bundle.has_backend, k.dflash);
    const std::uint32_t backend_pages = k.dflash ? 2 : 0;  // the draft's Full KV holds every token
    if (k.pages) {
      ASSERT_EQ(p.program->impl()->rounds()->move_continuation_kv_to_host(source), 2u + backend_pages);
    }
    if (k.image) testing::move_endpoint_image_to_host(p, source, false);
    const ProgramResourceUsage placed = p.program->resource_usage();
    const std::uint32_t free_slots = images.free_device_slot_count();
    const std::uint32_t live_pages = cache.live_pages();

    ids.insert(ids.end(), first.begin(), first.end());
    const std::vector<TokenId> more = synthetic(9, 5);
    ids.insert(ids.end(), more.begin(), more.end());
    const RequestPlan plan = plan_of(p, ids);
    const CheckpointSelector endpoint{0, frontier, 0};
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    host::set_stream_mode(host::StreamMode::kDeferred);
    ASSERT_EQ(
        p.program->impl()->begin_materialization(
            testing::assess_candidate(p, ids_prompt(ids), plan, &source, endpoint), ids_prompt(ids), cancel),
        0u);
    EXPECT_EQ(p.program->impl()->rounds()->progress_context_transaction().status, 0u);
    const MaterializationTransaction& tx = *p.program->impl()->rounds()->materializations().transaction();
    EXPECT_TRUE(tx.restores_in_flight);
    EXPECT_EQ(tx.state_restore.has_value(), k.image);
    EXPECT_EQ(tx.main_restores.rows.size(), k.pages ? 2u : 0u);
    EXPECT_EQ(tx.backend_restores.rows.size(), k.pages ? backend_pages : 0u);
    EXPECT_EQ(p.program->impl()->rounds()->progress_context_transaction().status, 0u);  // still copying
    const MaterializationResult aborted = cancel_while_copying(p, *cancel);
    EXPECT_EQ(aborted.status, 2u);
    EXPECT_EQ(aborted.observations.size(), (k.image ? 1u : 0u) + (k.pages ? 1u + (k.dflash ? 1u : 0u) : 0u));
    ASSERT_TRUE(storage.is_live_private_continuation(source));
    EXPECT_EQ(images.replica_state(image), k.image ? 2u : 1u);
    EXPECT_EQ(images.slot(image).source_bindings, 0u);
    EXPECT_FALSE(images.slot(image).binding);
    EXPECT_EQ(images.free_device_slot_count(), free_slots);
    EXPECT_EQ(cache.live_pages(), live_pages);
    EXPECT_EQ(cache.reserved_pages(), 0u);
    if (k.dflash) {
      EXPECT_EQ(storage.stores().backend_kv->page_store().cache().reserved_pages(), 0u);
    }
    ProgramResourceUsage after = p.program->resource_usage();
    after.epoch = placed.epoch;
    EXPECT_EQ(after, placed);

    const PressurePlanningCandidate again = testing::assess_candidate(p, ids_prompt(ids), plan, &source, endpoint);
    const std::vector<ContextTransfer> planned = again.assessment.impl()->transfers;
    ASSERT_EQ(p.program->begin_materialization(again, ids_prompt(ids), nullptr), 0u);
    const MaterializationResult taken = finish_transaction(p);
    ASSERT_EQ(taken.status, 1u);
    ASSERT_EQ(taken.observations.size(), planned.size());
    EXPECT_EQ(planned.size(), (k.image ? 1u : 0u) + (k.pages ? 1u + (k.dflash ? 1u : 0u) : 0u));
    for (std::size_t i = 0; i < planned.size(); ++i) {
      EXPECT_EQ(taken.observations[i].resource_class, static_cast<std::uint8_t>(planned[i].resource_class));
      EXPECT_EQ(taken.observations[i].flag, static_cast<std::uint8_t>(TransferDirection::HostToDevice));
      EXPECT_EQ(taken.observations[i].work.bytes, planned[i].work.bytes);
      EXPECT_GE(taken.observations[i].elapsed_ns, 1u);
    }
    EXPECT_EQ(images.replica_state(image), 1u);
    // Main KV pages.
    EXPECT_EQ(p.program->impl()->rounds()->kv_host_transfers().pages_restored, k.pages ? 2u : 0u);
    EXPECT_EQ(p.program->resource_usage().host_state_images, 0u);
    EXPECT_EQ(p.program->resource_usage().host_kv_bytes, placed.host_kv_bytes / 2);
    const std::vector<std::int32_t> resumed = p.generate(0, 3);
    std::unique_ptr<TinyProgram> fresh = program();
    EXPECT_EQ(resumed, admit_root_and_generate(*fresh, ids, plan_of(*fresh, ids), 3));
  }
}

}  // namespace take_over_restore_test
}  // namespace
}  // namespace drelix::models::qwen3_5
