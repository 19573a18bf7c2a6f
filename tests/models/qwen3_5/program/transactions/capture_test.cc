// Captures through a Program on the tiny model: a lane's prefill stops at an
// offered frontier, the capture keeps the state (and for a shared capture
// the KV) there, and the lane goes on exactly as it would have without it.
// A kept prefix, copied into a fresh lane, continues the same greedy path.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "device/host_control.h"
#include "capture_steps.h"
#include "models/qwen3_5/program/storage/checkpoints/shared_pressure_work.h"
#include "models/qwen3_5/program/storage/context/state_image_forks.h"
#include "tiny_program.h"

namespace drelix::models::qwen3_5 {
namespace {

using testing::marker_at;
using testing::prefill_to_offer;
using testing::retained_continuation;
using testing::PromptShape;
using testing::sealed;
using testing::step_to_terminal;
using testing::TinyProgram;

constexpr std::uint32_t kPrompt = 150;  // two prefill chunks of 128
constexpr std::uint32_t kSeed = 3;

PromptShape rewrite_at(std::uint32_t frontier) {
  return [=](frontend::FrontendPrompt::Impl& p) {
    p.rewrite_checkpoint = frontend::RewriteCheckpoint{true, frontier};
  };
}

// The prompt's first token and four decode rounds.
std::vector<std::int32_t> continue_greedily(TinyProgram& p, const SequenceCapability& s) {
  std::vector<std::int32_t> tokens{p.prefill(s)};
  for (int i = 0; i < 4; ++i) tokens.push_back(p.round({s.lane})[0]);
  return tokens;
}

std::vector<std::int32_t> uninterrupted(const PromptShape& shape = {}) {
  TinyProgram p;
  return continue_greedily(p, p.admit(kPrompt, kSeed, 0, shape, false));
}

// Everything the stores hold, for before/after comparisons.
struct StoreCounts {
  std::uint32_t free_images = 0, free_device_slots = 0, free_spaces = 0, free_pages = 0;
  std::uint64_t page_pins = 0, image_pins = 0;
  std::vector<std::uint8_t> shared_states;
  StateImageHandle primary, execution;
  bool fork_pending = false;
  bool operator==(const StoreCounts&) const = default;
};

StoreCounts counts(TinyProgram& p, std::uint32_t lane) {
  ProgramImpl& impl = *p.program->impl();
  StoreCounts c;
  c.free_images = impl.state_store().free_count();
  c.free_device_slots = impl.state_store().free_device_slot_count();
  c.free_spaces = impl.main_spaces().free_count();
  const LogicalKvPageStore& pages = impl.main_pages();
  c.free_pages = pages.free_count();
  for (std::uint32_t i = 0; i < pages.capacity(); ++i) c.page_pins += pages.slot_at(i).pin_count;
  SequenceStorage& storage = impl.storage();
  for (std::uint32_t s = 0; s < storage.config().shared_capacity; ++s)
    c.shared_states.push_back(static_cast<std::uint8_t>(storage.shared_header(s).state));
  const PrivateContinuation& cont = storage.active_sequence(lane);
  c.primary = cont.primary;
  c.execution = cont.execution;
  c.fork_pending = cont.fork_pending;
  c.image_pins = impl.state_store().slot(cont.execution).source_bindings;
  return c;
}

// After abort_all nothing is held: every image, Device slot, space, page and
// shared slot is free again.
void expect_everything_free(TinyProgram& p) {
  p.program->abort_all();
  ProgramImpl& impl = *p.program->impl();
  EXPECT_FALSE(p.program->has_context_transaction());
  EXPECT_EQ(impl.state_store().free_count(), impl.state_store().capacity());
  EXPECT_EQ(impl.state_store().free_device_slot_count(), impl.state_slots().slot_count());
  EXPECT_EQ(impl.main_spaces().free_count(), impl.main_spaces().capacity());
  EXPECT_EQ(impl.main_pages().free_count(), impl.main_pages().capacity());
  for (std::uint32_t s = 0; s < impl.storage().config().shared_capacity; ++s)
    EXPECT_EQ(impl.storage().shared_header(s).state, SlotState::free);
}

TEST(Capture, PrivateAndSharedCapturesLeaveTheLaneOnItsGreedyPath) {
  struct Case {
    const char* name;
    PromptShape shape;
    bool shared;
  };
  const Case cases[] = {
      {"rewrite checkpoint", rewrite_at(100), false},
      {"long anchor", marker_at(100, 1), false},
      {"shared prefix, partial tail", marker_at(100, 0), true},
      {"shared prefix, page-aligned", marker_at(128, 0), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::int32_t> expected = uninterrupted(c.shape);
    TinyProgram p;
    const SequenceCapability s = p.admit(kPrompt, kSeed, 0, c.shape, true);
    CaptureOffer offer = prefill_to_offer(p, s);
    const CaptureAssessment a = p.program->assess_capture(offer, nullptr, nullptr, std::nullopt, true);
    EXPECT_EQ(a.captures_shared, c.shared);
    EXPECT_FALSE(a.host_placement);
    const ProgramEpoch before = p.program->epoch();
    ASSERT_EQ(p.program->begin_capture(offer, nullptr, nullptr, std::nullopt, true, nullptr), 0u);
    EXPECT_NE(p.program->epoch(), before);
    const CaptureOutcome out = step_to_terminal(p);
    ASSERT_EQ(out.status, CaptureStatus::published);
    EXPECT_EQ(out.counters.forks, 1u);
    const std::uint32_t frontier = a.frontier;
    EXPECT_EQ(out.counters.partial_tail_cow_pages, c.shared && frontier % 64 != 0 ? 1u : 0u);

    ProgramImpl& impl = *p.program->impl();
    SequenceStorage& storage = impl.storage();
    const PrivateContinuation& cont = storage.active_sequence(0);
    if (c.shared) {
      ASSERT_TRUE(out.shared_prefix);
      const SharedPrefix& prefix = storage.shared_prefix(out.shared_prefix->slot);
      EXPECT_EQ(prefix.pin_count, 1u);
      EXPECT_EQ(prefix.frontier, frontier);
      EXPECT_EQ(impl.main_spaces().mapped_pages(prefix.bundle.main), (frontier + 63) / 64);
      EXPECT_EQ(impl.state_store().checkpoint_references(prefix.checkpoint), 1u);
      // Full pages are shared by reference; a partial tail was copied.
      for (std::uint32_t i = 0; i < frontier / 64; ++i)
        EXPECT_EQ(impl.main_spaces().page_at(prefix.bundle.main, i),
                  impl.main_spaces().page_at(cont.bundle.main, i));
      if (frontier % 64 != 0) {
        EXPECT_NE(impl.main_spaces().page_at(prefix.bundle.main, frontier / 64),
                  impl.main_spaces().page_at(cont.bundle.main, frontier / 64));
      }
    } else {
      ASSERT_TRUE(out.continuation);
      const bool rewrite = cont.rewrite_present;
      EXPECT_EQ(rewrite ? 1u : cont.long_anchors.size(), 1u);
      const StateImageHandle kept = rewrite ? cont.rewrite : cont.long_anchors.at(0).image;
      EXPECT_EQ(impl.state_store().checkpoint_references(kept), 1u);
      if (!rewrite) {
        EXPECT_EQ(cont.long_anchors[0].ordinal, 1u);
      }
    }
    // The lane continues on a fork of the kept checkpoint.
    EXPECT_TRUE(cont.fork_pending);
    EXPECT_EQ(continue_greedily(p, s), expected);
    expect_everything_free(p);
  }
}

// Copies a shared prefix's checkpoint state and KV into an admitted, not yet
// prefilled lane, as a restore would, and moves its prefill cursor there.
void restore_by_copy(TinyProgram& p, const SequenceCapability& s, const SharedPrefixHandle& h) {
  ProgramImpl& impl = *p.program->impl();
  SequenceStorage& storage = impl.storage();
  const SharedPrefix& prefix = storage.shared_prefix(h.slot);
  PrivateContinuation& c = storage.active_sequence(s.lane);
  StateImageStore& store = impl.state_store();
  const cudaStream_t stream = p.device.stream();
  impl.state_slots().copy_slot(static_cast<std::int32_t>(store.device_slot(prefix.checkpoint)),
                               static_cast<std::int32_t>(store.device_slot(c.execution)), stream);
  storage.materialize_kv(c, prefix.frontier, 0);
  KvAddressSpaceTable& table = impl.main_spaces();
  for (std::uint32_t i = 0; i < (prefix.frontier + 63) / 64; ++i) {
    table.page_store().cache().copy_page(table.page_store().device_page(table.page_at(prefix.bundle.main, i)),
                                         table.page_store().device_page(table.page_at(c.bundle.main, i)),
                                         stream);
  }
  c.committed_frontier = prefix.frontier;
  storage.commit_kv(c, prefix.frontier, 0);
  StagedPrefill& staged = *storage.lane(s.lane).staged;
  staged.cursor = prefix.frontier;
  staged.reused_tokens = prefix.frontier;
  p.device.synchronize();
}

TEST(Capture, AKeptPrefixRestoredIntoAnotherLaneContinuesTheSameGreedyPath) {
  // The capturing lane goes on writing its tail page after the capture; the
  // kept prefix must still hold the state and KV of the frontier.
  const PromptShape shape = marker_at(100, 0);
  const std::vector<std::int32_t> expected = uninterrupted(shape);
  TinyProgram p(false, 512);  // room for both lanes beside the kept prefix
  const SequenceCapability first = p.admit(kPrompt, kSeed, 0, shape, true);
  CaptureOffer offer = prefill_to_offer(p, first);
  ASSERT_EQ(p.program->begin_capture(offer, nullptr, nullptr, std::nullopt, true, nullptr), 0u);
  const CaptureOutcome out = step_to_terminal(p);
  ASSERT_TRUE(out.shared_prefix);
  EXPECT_EQ(continue_greedily(p, first), expected);

  const SequenceCapability second = p.admit(kPrompt, kSeed, 1);
  restore_by_copy(p, second, *out.shared_prefix);
  EXPECT_EQ(continue_greedily(p, second), expected);
  expect_everything_free(p);
}

TEST(Capture, HostPlacementRunsUntilItsCopyCompletes) {
  const PromptShape shape = rewrite_at(100);
  const std::vector<std::int32_t> expected = uninterrupted(shape);
  TinyProgram p;
  ProgramImpl& impl = *p.program->impl();
  std::vector<std::uint32_t> taken;
  const SequenceCapability s = p.admit(kPrompt, kSeed, 0, shape, true);
  CaptureOffer offer = prefill_to_offer(p, s);
  // Every Device StateImage slot in use: the capture must go to Host.
  while (impl.state_store().free_device_slot_count() > 0)
    taken.push_back(*impl.state_store().pop_free_device_slot());
  const CaptureAssessment a = p.program->assess_capture(offer, nullptr, nullptr, std::nullopt, true);
  ASSERT_TRUE(a.host_placement);
  ASSERT_EQ(a.transfers.size(), 1u);
  EXPECT_EQ(a.transfers[0].direction, TransferDirection::DeviceToHost);
  const std::uint32_t lane_slot = impl.state_store().device_slot(impl.storage().active_sequence(0).execution);

  host::set_stream_mode(host::StreamMode::kDeferred);
  ASSERT_EQ(p.program->begin_capture(offer, nullptr, nullptr, std::nullopt, true, nullptr), 0u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(p.program->step_context_transaction().kind, 0u) << "step " << i;
  host::drain(p.device.transfer_stream());
  const ContextTransactionProgress done = p.program->step_context_transaction();
  host::set_stream_mode(host::StreamMode::kEager);
  ASSERT_EQ(done.kind, 2u);
  EXPECT_EQ(done.capture->status, CaptureStatus::published);
  EXPECT_EQ(done.capture->counters.forks, 0u);
  EXPECT_EQ(done.capture->observations.size(), 1u);
  p.program->release_context_transaction();
  for (std::uint32_t slot : taken) impl.state_store().push_free_device_slot(slot);

  const PrivateContinuation& cont = impl.storage().active_sequence(0);
  ASSERT_TRUE(cont.rewrite_present);
  EXPECT_EQ(impl.state_store().replica_state(cont.rewrite), 2u);  // Host only
  EXPECT_EQ(impl.state_store().device_slot(cont.execution), lane_slot);
  EXPECT_FALSE(cont.fork_pending);
  EXPECT_EQ(continue_greedily(p, s), expected);
  expect_everything_free(p);
}

// A failure at each preparation step rolls back exactly what preparation
// did: images, Device slots, spaces, pages, pins and the shared descriptor
// are as before the capture began, and abort_all afterwards frees
// everything.
TEST(Capture, AFailureAtEachPreparationStepRestoresEverything) {
  struct Case {
    const char* name;
    std::function<void(TinyProgram&)> sabotage;  // after begin, before the first step
    std::function<void(TinyProgram&)> repair;
    std::string message;
  };
  std::vector<std::uint32_t> held;
  std::vector<KvAddressSpaceHandle> spaces;
  PagedKVReservation held_pages;
  const Case cases[] = {
      {"shared descriptor",
       [](TinyProgram& p) {
         SequenceStorage& storage = p.program->impl()->storage();
         for (std::uint32_t s = 0; s < storage.config().shared_capacity; ++s)
           if (storage.shared_header(s).state == SlotState::reserved)
             storage.shared_header(s).state = SlotState::bound;
       },
       [](TinyProgram& p) {
         SequenceStorage& storage = p.program->impl()->storage();
         for (std::uint32_t s = 0; s < storage.config().shared_capacity; ++s)
           if (storage.shared_header(s).state == SlotState::bound)
             storage.shared_header(s).state = SlotState::free;
       },
       "shared capture vacant descriptor changed before preparation"},
      {"Device StateImage",
       [&](TinyProgram& p) {
         StateImageStore& store = p.program->impl()->state_store();
         while (store.free_device_slot_count() > 0) held.push_back(*store.pop_free_device_slot());
       },
       [&](TinyProgram& p) {
         for (std::uint32_t s : held) p.program->impl()->state_store().push_free_device_slot(s);
         held.clear();
       },
       "selected capture has no prepared Device State capacity"},
      {"Main KV space",
       [&](TinyProgram& p) {
         while (auto h = p.program->impl()->main_spaces().take_free_slot()) spaces.push_back(*h);
       },
       [&](TinyProgram& p) {
         for (const auto& h : spaces) p.program->impl()->main_spaces().release(h);
         spaces.clear();
       },
       "selected capture has no Text KV address descriptor"},
      {"snapshot tail page",
       [&](TinyProgram& p) {
         PagedKVCache& cache = p.program->impl()->main_pages().cache();
         held_pages = PagedKVReservation(&cache);
         cache.resize_reservation(held_pages,
                                  cache.physical_pages() - cache.live_pages() - cache.reserved_pages());
       },
       [&](TinyProgram&) { held_pages.release(); }, "std::bad_alloc"},
      {"freeze",
       [](TinyProgram& p) {
         ProgramImpl& impl = *p.program->impl();
         ++impl.state_store().slot(impl.storage().active_sequence(0).execution).source_bindings;
       },
       [](TinyProgram& p) {
         ProgramImpl& impl = *p.program->impl();
         --impl.state_store().slot(impl.storage().active_sequence(0).execution).source_bindings;
       },
       "StateImage active image is not freezable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TinyProgram p;
    const SequenceCapability s = p.admit(kPrompt, kSeed, 0, marker_at(100, 0), true);
    CaptureOffer offer = prefill_to_offer(p, s);
    ASSERT_EQ(p.program->begin_capture(offer, nullptr, nullptr, std::nullopt, true, nullptr), 0u);
    // Preparation trims the lane's KV to the frontier; that is kept.
    PrivateContinuation& cont = p.program->impl()->storage().active_sequence(0);
    p.program->impl()->storage().trim_kv(cont, cont.committed_frontier, 0);
    c.sabotage(p);
    const StoreCounts before = counts(p, 0);
    try {
      p.program->step_context_transaction();
      ADD_FAILURE() << "preparation did not fail";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    StoreCounts after = counts(p, 0);
    // The vacant descriptor goes back to free; everything else is as before.
    for (std::uint8_t& state : after.shared_states) state = state == 1 ? 0 : state;
    StoreCounts expected = before;
    for (std::uint8_t& state : expected.shared_states) state = state == 1 ? 0 : state;
    EXPECT_EQ(after, expected);
    ProgramImpl& impl = *p.program->impl();
    EXPECT_EQ(impl.state_store().slot(impl.storage().active_sequence(0).execution).state,
              StateImageState::active);
    EXPECT_THROW(p.program->step_context_transaction(), std::logic_error);  // terminal already returned
    p.program->release_context_transaction();
    if (c.repair) c.repair(p);
    expect_everything_free(p);
  }
}

TEST(Capture, KeptCheckpointsListTheirRecoveryAlternatives) {
  // A long anchor at 64 and the rewrite checkpoint at 100, both on Device.
  const PromptShape shape = [](frontend::FrontendPrompt::Impl& p) {
    marker_at(64, 1)(p);
    rewrite_at(100)(p);
  };
  TinyProgram p;
  const SequenceCapability s = p.admit(kPrompt, kSeed, 0, shape, true);
  for (int k = 0; k < 2; ++k) {
    CaptureOffer offer = prefill_to_offer(p, s);
    ASSERT_EQ(p.program->begin_capture(offer, nullptr, nullptr, std::nullopt, true, nullptr), 0u);
    ASSERT_EQ(step_to_terminal(p).status, CaptureStatus::published);
  }
  p.prefill(s);
  p.round({0}, true);
  const TerminalRetention kept = p.program->retain_terminal_sequence(
      SequenceCapability{p.program.get(), 0, p.program->impl()->storage().lane(0).generation});
  ASSERT_TRUE(kept.continuation);
  const std::vector<RecoveryAlternative> r =
      p.program->checkpoint_recovery_alternatives(*kept.continuation, CheckpointSelector{2, 100, 0});
  ASSERT_EQ(r.size(), 3u);  // root rebuild, the checkpoint itself, the anchor plus 36 tokens
  EXPECT_EQ(r[0].prefill.tokens, 100u);
  EXPECT_EQ(r[1].prefill.tokens, 0u);
  EXPECT_EQ(r[2].prefill.tokens, 36u);
  EXPECT_EQ(r[2].prefill.attention_pairs, 64u * 36 + 36 * 37 / 2);
  for (const RecoveryAlternative& a : r) EXPECT_EQ(a.h2d.bytes, 0u);  // all on Device
  EXPECT_THROW(p.program->checkpoint_recovery_alternatives(*kept.continuation, CheckpointSelector{4, 100, 1}),
               std::logic_error);
  expect_everything_free(p);
}

TEST(Capture, DedupRequiresTheExactPrefixNotJustItsKey) {
  const PromptShape shape = marker_at(100, 0);
  TinyProgram p(false, 512);
  const SequenceCapability first = p.admit(kPrompt, kSeed, 0, shape, true);
  CaptureOffer offer = prefill_to_offer(p, first);
  ASSERT_EQ(p.program->begin_capture(offer, nullptr, nullptr, std::nullopt, true, nullptr), 0u);
  const CaptureOutcome published = step_to_terminal(p);
  ASSERT_TRUE(published.shared_prefix);
  const SharedPrefixHandle prefix = *published.shared_prefix;
  p.prefill(first);  // settles the lane's fork, so that another request may be admitted

  const SequenceCapability second = p.admit(kPrompt, kSeed, 1, shape, true);
  CaptureOffer same = prefill_to_offer(p, second);
  EXPECT_TRUE(p.program->capture_offer_matches_shared_prefix(same, prefix));
  const CaptureAssessment deduplicated =
      p.program->assess_capture(same, &prefix, nullptr, std::nullopt, true);
  EXPECT_FALSE(deduplicated.captures_shared);
  EXPECT_TRUE(deduplicated.fits);
  EXPECT_THROW(p.program->assess_capture(same, &prefix, &prefix, std::nullopt, true), std::invalid_argument);

  // A colliding key over other tokens is not the same prefix.
  CaptureOpportunity& at = p.program->impl()->storage().lane(1).staged->captures.at(0);
  auto backing = std::make_shared<PreparedCaptureBacking>(*at.identity->backing);
  backing->token_ids[5] += 1;
  auto forged = std::make_shared<PreparedCaptureIdentity>(*at.identity);
  forged->backing = backing;
  at.identity = forged;
  EXPECT_FALSE(p.program->capture_offer_matches_shared_prefix(same, prefix));
  EXPECT_THROW(p.program->assess_capture(same, &prefix, nullptr, std::nullopt, true), std::logic_error);
  p.program->skip_capture_offer(same);
  EXPECT_THROW(p.program->skip_capture_offer(same), std::logic_error);
  expect_everything_free(p);
}

TEST(Capture, PersistentBackfillProofCountsEveryHeldEntitlement) {
  TinyProgram p;
  const SequenceCapability running = p.admit(40, 1, 0);
  ResolvedRequestOptions o;
  o.max_new_tokens = 8;
  const frontend::FrontendPrompt prompt = testing::prompt_of(40, 2);
  const RequestPlan plan = p.program->plan_request(prompt, o);
  PressurePlanningCandidate head;
  head.assessment =
      p.program->assess_identity_materialization(prompt, plan, 1, nullptr, nullptr, std::nullopt, 0);
  head.epoch = p.program->epoch();
  const std::vector<SequenceCapability> one{running};
  // Two lanes: the head fits beside nothing, but not beside the running
  // sequence and the candidate.
  EXPECT_EQ(p.program->check_persistent_backfill(plan, head, {}), head.epoch);
  EXPECT_EQ(p.program->check_persistent_backfill(plan, head, one), std::nullopt);
  // A span as long as the lane count leaves no lane for the candidate.
  const std::vector<SequenceCapability> twice{running, running};
  EXPECT_EQ(p.program->check_persistent_backfill(plan, head, twice), std::nullopt);
  const std::vector<SequenceCapability> stale{SequenceCapability{p.program.get(), 1, 99}};
  EXPECT_THROW(p.program->check_persistent_backfill(plan, head, stale), std::logic_error);
  // The head's entitlement counts.
  head.assessment.impl()->requirements.entitlement.main_kv_pages = 1000;
  EXPECT_EQ(p.program->check_persistent_backfill(plan, head, {}), std::nullopt);
  head.epoch = 0;
  EXPECT_EQ(p.program->check_persistent_backfill(plan, head, {}), std::nullopt);
}

TEST(Capture, AFullLongAnchorSetGivesUpTheChosenAnchorAndItsOrdinal) {
  // Two anchor slots (the default) and three long-anchor markers.
  const PromptShape shape = [](frontend::FrontendPrompt::Impl& p) {
    for (const std::uint32_t f : {30u, 60u, 90u}) marker_at(f, 1)(p);
  };
  TinyProgram p;
  const SequenceCapability s = p.admit(kPrompt, kSeed, 0, shape, true);
  for (int k = 0; k < 2; ++k) {
    CaptureOffer offer = prefill_to_offer(p, s);
    ASSERT_EQ(p.program->begin_capture(offer, nullptr, nullptr, std::nullopt, true, nullptr), 0u);
    ASSERT_EQ(step_to_terminal(p).status, CaptureStatus::published);
  }
  ProgramImpl& impl = *p.program->impl();
  const PrivateContinuation& c = impl.storage().active_sequence(0);
  ASSERT_EQ(c.long_anchors.size(), 2u);
  const StateImageHandle first = c.long_anchors[0].image;
  const std::uint32_t free_images = impl.state_store().free_count();

  CaptureOffer offer = prefill_to_offer(p, s);
  const CaptureAssessment open = p.program->assess_capture(offer, nullptr, nullptr, std::nullopt, true);
  EXPECT_FALSE(open.fits);
  EXPECT_EQ(open.long_anchor_candidates, (std::vector<LongAnchorReplacement>{{4, 30, 1}, {4, 60, 2}}));
  EXPECT_THROW(p.program->assess_capture(offer, nullptr, nullptr, LongAnchorReplacement{4, 30, 2}, true),
               std::logic_error);
  const LongAnchorReplacement replaced{4, 30, 1};
  const CaptureAssessment chosen = p.program->assess_capture(offer, nullptr, nullptr, replaced, true);
  EXPECT_TRUE(chosen.fits);
  EXPECT_EQ(chosen.resources->replacement_release.state_images, 1u);
  ASSERT_EQ(p.program->begin_capture(offer, nullptr, nullptr, replaced, true, nullptr), 0u);
  ASSERT_EQ(step_to_terminal(p).status, CaptureStatus::published);
  ASSERT_EQ(c.long_anchors.size(), 2u);
  EXPECT_EQ(c.long_anchors[1].frontier, 90u);
  EXPECT_EQ(c.long_anchors[1].ordinal, 1u);  // the replaced anchor's ordinal
  EXPECT_FALSE(impl.state_store().is_live(first));
  // One image freed, one taken by the lane's new fork destination.
  EXPECT_EQ(impl.state_store().free_count(), free_images);
  expect_everything_free(p);
}

TEST(Capture, ACancelledRequestAbortsItsCaptureAndClosesTheOffer) {
  TinyProgram p(false, 512);  // room for a second request
  const SequenceCapability s = p.admit(kPrompt, kSeed, 0, rewrite_at(100), true);
  CaptureOffer offer = prefill_to_offer(p, s);
  const auto cancel = std::make_shared<std::atomic<bool>>(false);
  ASSERT_EQ(p.program->begin_capture(offer, nullptr, nullptr, std::nullopt, true, cancel), 0u);
  cancel->store(true);
  const CaptureOutcome out = step_to_terminal(p);
  EXPECT_EQ(out.status, CaptureStatus::aborted);
  const RequestLane& lane = p.program->impl()->storage().lane(0);
  EXPECT_EQ(lane.staged->pending_offer, 0u);
  EXPECT_EQ(lane.staged->capture_cursor, 1u);
  EXPECT_FALSE(p.program->impl()->storage().active_sequence(0).rewrite_present);
  // A cancel set before begin skips the offer at once.
  const SequenceCapability other = p.admit(kPrompt, kSeed, 1, rewrite_at(100), true);
  CaptureOffer second = prefill_to_offer(p, other);
  EXPECT_EQ(p.program->begin_capture(second, nullptr, nullptr, std::nullopt, true, cancel), 1u);
  EXPECT_FALSE(p.program->has_context_transaction());
  EXPECT_EQ(p.program->impl()->storage().lane(1).staged->pending_offer, 0u);
  expect_everything_free(p);
}

// A request cancelled after its capture but before its next round still
// runs on a fork of the kept checkpoint: discarding it aborts that fork and
// gives everything back; a published shared prefix stays for others until
// it is released.
TEST(Capture, ARequestDiscardedRightAfterItsCaptureIsReleasedWhole) {
  struct Case {
    const char* name;
    PromptShape shape;
  };
  const Case cases[] = {{"rewrite checkpoint", rewrite_at(100)},
                        {"long anchor", marker_at(100, 1)},
                        {"shared prefix", marker_at(100, 0)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TinyProgram p;
    const SequenceCapability s = p.admit(kPrompt, kSeed, 0, c.shape, true);
    CaptureOffer offer = prefill_to_offer(p, s);
    ASSERT_EQ(p.program->begin_capture(offer, nullptr, nullptr, std::nullopt, true, nullptr), 0u);
    const CaptureOutcome out = step_to_terminal(p);
    ASSERT_EQ(out.status, CaptureStatus::published);
    ASSERT_TRUE(p.program->impl()->storage().active_sequence(0).fork_pending);
    EXPECT_FALSE(p.program->discard_sequence(s).refused);
    if (out.shared_prefix) {
      SharedPrefixHandle h = *out.shared_prefix;
      EXPECT_FALSE(p.program->release_shared_prefix(h));
    }
    ProgramImpl& impl = *p.program->impl();
    EXPECT_EQ(impl.state_store().free_count(), impl.state_store().capacity());
    EXPECT_EQ(impl.main_pages().free_count(), impl.main_pages().capacity());
    EXPECT_EQ(impl.main_spaces().free_count(), impl.main_spaces().capacity());
  }
}

}  // namespace
}  // namespace drelix::models::qwen3_5

namespace drelix::models::qwen3_5 {
namespace {

// A capture's pressure victims go in its first step, before its own
// preparation, and are reported released even when the capture aborts
// later; a cancel before that step leaves them whole; a stale victim makes
// the plan unusable (the offer is skipped); a victim named twice is refused.
TEST(Capture, PressureVictimsGoInTheFirstStepAndOnlyThen) {
  struct Case {
    const char* name;
    bool cancel;
    bool stale;
    bool fail_preparation;
    CaptureStatus status;
    std::uint8_t released;
  };
  const Case cases[] = {
      {"published", false, false, false, CaptureStatus::published, 1},
      {"cancelled before the first step", true, false, false, CaptureStatus::aborted, 0},
      {"stale victim", false, true, false, CaptureStatus::running, 0},
      {"preparation fails after the victims went", false, false, true, CaptureStatus::running, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TinyProgram p(false, 512);
    // A finished request in lane 1 leaves a retained continuation.
    const std::optional<ContinuationHandle> kept = retained_continuation(p);
    ASSERT_TRUE(kept.has_value());
    ContinuationHandle victim = *kept;
    const SequenceCapability s = p.admit(kPrompt, kSeed, 0, marker_at(100, 0), true);
    CaptureOffer offer = prefill_to_offer(p, s);
    const CaptureAssessment a = p.program->assess_capture(offer, nullptr, nullptr, std::nullopt, true);
    ASSERT_TRUE(a.captures_shared);
    CapturePressurePlan plan;
    plan.frontier = a.frontier;
    plan.epoch = p.program->epoch();
    plan.requirement = a.resources->net_requirement;
    plan.private_victims = {{victim, 1, {}, {}}, {victim, 1, {}, {}}};
    const auto cancel = std::make_shared<std::atomic<bool>>(false);
    AssessedCapturePlan twice = sealed(plan);
    EXPECT_THROW(p.program->begin_assessed_capture(offer, nullptr, nullptr, std::nullopt, true, twice, cancel),
                 std::logic_error);
    if (c.stale) ++victim.generation;
    plan.private_victims = {{victim, 1, {}, {}}};
    AssessedCapturePlan once = sealed(plan);
    const std::uint8_t begun =
        p.program->begin_assessed_capture(offer, nullptr, nullptr, std::nullopt, true, once, cancel);
    if (c.stale) {
      EXPECT_EQ(begun, 1u);
      EXPECT_TRUE(p.program->impl()->storage().is_live_private_continuation(*kept));
      expect_everything_free(p);
      continue;
    }
    ASSERT_EQ(begun, 0u);
    cancel->store(c.cancel);
    if (c.fail_preparation) {
      ProgramImpl& impl = *p.program->impl();
      std::uint32_t& bindings =
          impl.state_store().slot(impl.storage().active_sequence(0).execution).source_bindings;
      ++bindings;  // the lane's image cannot be frozen
      EXPECT_THROW(p.program->step_context_transaction(), std::logic_error);
      --bindings;
      p.program->release_context_transaction();
      EXPECT_FALSE(impl.storage().is_live_private_continuation(victim));  // its release stands
      expect_everything_free(p);
      continue;
    }
    const CaptureOutcome out = step_to_terminal(p);
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(out.private_victims_released, std::vector<std::uint8_t>{c.released});
    EXPECT_EQ(p.program->impl()->storage().is_live_private_continuation(victim), c.released == 0);
    EXPECT_EQ(out.shared_prefix.has_value(), c.status == CaptureStatus::published);
    expect_everything_free(p);
  }
}

}  // namespace
}  // namespace drelix::models::qwen3_5

namespace drelix::models::qwen3_5 {
namespace {

// The Device-to-Host timing sample of a resource class in a capture's
// outcome (the victims' copies; the capture's own are Device to Device
// here), or null.
const TransferTimingSample* victim_sample(const CaptureOutcome& out, std::uint8_t resource_class) {
  for (const TransferTimingSample& t : out.observations) {
    if (t.resource_class == resource_class && t.flag == static_cast<std::uint8_t>(TransferDirection::DeviceToHost))
      return &t;
  }
  return nullptr;
}

// One capture victim that keeps its slot, and where the test stops its
// capture.
enum class VictimStop { Published, CancelledAtOnce, CancelledInFlight, AbortAllInFlight, PreparationFails };
struct KeptVictim {
  bool shared = false;  // a shared prefix no request holds, else a kept continuation
  std::uint8_t disposition = 0;
  std::vector<std::uint8_t> state_actions;
};

// Runs a shared capture whose plan names `victim`, stopping it at `stop`.
// Nothing changes while the victim's copies are in flight; once they
// completed the capture applies exactly what the victim's projection priced
// (its Device pages and images given back, their Host copies taken) and the
// victim stays, reported committed with what it holds now. A cancel before
// the first step leaves it whole; a cancel while the copies are in flight
// is honoured once they were committed; the Program's abort of everything
// meanwhile gives every Host reservation back; a preparation that fails
// once the victims acted leaves their change in place.
void run_kept_victim(const KeptVictim& victim, VictimStop stop) {
  TinyProgram p(false, 512);
  SequenceStorage& storage = p.program->impl()->storage();
  CapturePressurePlan plan;
  PressureVictimEffect priced;
  std::function<ContextResources()> held;  // what the victim holds
  std::function<bool()> live;
  if (victim.shared) {
    const std::optional<SharedPrefixHandle> prefix = testing::unheld_shared_prefix(p);
    ASSERT_TRUE(prefix.has_value());
    const SharedPrefixHandle h = *prefix;
    plan.shared_victims = {{h, victim.disposition, victim.state_actions}};
    priced.code = project_shared_pressure_victims(storage, plan.shared_victims, std::nullopt, priced);
    held = [&storage, h] { return storage.shared_owner_resources(storage.shared_prefix(h.slot)); };
    live = [&storage, h] { return storage.is_live_shared_prefix(h); };
  } else {
    const std::optional<ContinuationHandle> kept = retained_continuation(p);
    ASSERT_TRUE(kept.has_value());
    const ContinuationHandle h = *kept;
    plan.private_victims = {{h, victim.disposition, victim.state_actions, {}}};
    priced = project_pressure_victims(storage, plan.private_victims, std::nullopt);
    held = [&storage, h] { return storage.sequence_owner_resources(storage.continuation(h.slot)); };
    live = [&storage, h] { return storage.is_live_private_continuation(h); };
  }
  ASSERT_EQ(priced.code, 0u);
  const ContextResources before = held();
  const SequenceCapability s = p.admit(kPrompt, kSeed, 0, marker_at(100, 0), true);
  CaptureOffer offer = prefill_to_offer(p, s);
  const CaptureAssessment a = p.program->assess_capture(offer, nullptr, nullptr, std::nullopt, true);
  ASSERT_TRUE(a.captures_shared);
  plan.frontier = a.frontier;
  plan.epoch = p.program->epoch();
  plan.requirement = a.resources->net_requirement;
  const std::uint64_t host_before = p.program->resource_usage().host_kv_bytes;
  const std::uint32_t used_before = storage.resource_usage().main_kv_pages;
  const auto cancel = std::make_shared<std::atomic<bool>>(false);
  host::set_stream_mode(host::StreamMode::kDeferred);
  AssessedCapturePlan moving = sealed(plan);
  ASSERT_EQ(p.program->begin_assessed_capture(offer, nullptr, nullptr, std::nullopt, true, moving, cancel), 0u);
  if (stop == VictimStop::CancelledAtOnce) {
    cancel->store(true);
  } else {
    EXPECT_EQ(p.program->step_context_transaction().kind, 0u);
    EXPECT_EQ(held(), before);
  }
  if (stop == VictimStop::AbortAllInFlight) {
    p.program->abort_all();
    host::set_stream_mode(host::StreamMode::kEager);
    EXPECT_EQ(p.program->resource_usage().host_kv_bytes, 0u);
    EXPECT_EQ(p.program->resource_usage().host_state_images, 0u);
    expect_everything_free(p);
    return;
  }
  if (stop == VictimStop::CancelledInFlight) {
    cancel->store(true);
    EXPECT_EQ(p.program->step_context_transaction().kind, 0u);  // still copying
    EXPECT_EQ(held(), before);
  }
  host::drain_all();
  host::set_stream_mode(host::StreamMode::kEager);
  if (stop == VictimStop::PreparationFails) {
    ProgramImpl& impl = *p.program->impl();
    std::uint32_t& bindings = impl.state_store().slot(storage.active_sequence(0).execution).source_bindings;
    ++bindings;  // the lane's image cannot be frozen
    EXPECT_THROW(p.program->step_context_transaction(), std::logic_error);
    --bindings;
    p.program->release_context_transaction();
    EXPECT_TRUE(live());
    EXPECT_EQ(held().main_kv_pages, before.main_kv_pages - priced.released.main_kv_pages);
    EXPECT_EQ(held().state_images, before.state_images - priced.released.state_images);
    expect_everything_free(p);
    return;
  }
  const CaptureOutcome out = step_to_terminal(p);
  const bool acted = stop != VictimStop::CancelledAtOnce;
  EXPECT_EQ(out.status, stop == VictimStop::Published ? CaptureStatus::published : CaptureStatus::aborted);
  EXPECT_EQ(out.shared_prefix.has_value(), stop == VictimStop::Published);
  const std::vector<std::uint8_t> kept{0};
  const std::vector<std::uint8_t> committed{static_cast<std::uint8_t>(acted ? 1 : 0)};
  EXPECT_EQ(victim.shared ? out.shared_victims_released : out.private_victims_released, kept);
  EXPECT_EQ(victim.shared ? out.shared_victims_committed : out.private_victims_committed, committed);
  EXPECT_TRUE(live());
  if (!acted) {
    EXPECT_EQ(held(), before);
    EXPECT_EQ(p.program->resource_usage().host_kv_bytes, host_before);
    expect_everything_free(p);
    return;
  }
  // Applied as priced.
  const ContextResources after = held();
  EXPECT_EQ(after.main_kv_pages, before.main_kv_pages - priced.released.main_kv_pages);
  EXPECT_EQ(after.state_images, before.state_images - priced.released.state_images);
  EXPECT_EQ(after.host_state_images + priced.released.host_state_images,
            before.host_state_images + priced.required.host_state_images);
  EXPECT_EQ(p.program->resource_usage().host_kv_bytes + priced.released.host_kv_bytes,
            host_before + priced.required.host_kv_bytes);
  EXPECT_EQ(out.counters.spill_pages, victim.disposition == 0 ? priced.released.main_kv_pages : 0u);
  if (victim.shared) {
    // Reported with its checkpoint, wherever its image now is.
    ASSERT_EQ(out.shared_victim_checkpoints.size(), 1u);
    ASSERT_TRUE(out.shared_victim_checkpoints[0].has_value());
    const StateImageHandle image = storage.shared_prefix(plan.shared_victims[0].owner.slot).checkpoint;
    const std::uint8_t replicas = storage.stores().state_images->replica_state(image);
    EXPECT_EQ(out.shared_victim_checkpoints[0]->residency, replicas == 1 ? 0u : replicas == 2 ? 1u : 2u);
  } else {
    ASSERT_EQ(out.private_victim_summaries.size(), 1u);
    EXPECT_TRUE(out.private_victim_summaries[0].has_value());
  }
  // The copies are timed as one Device-to-Host sample per class they used.
  const TransferTimingSample* pages = victim_sample(out, 1);
  EXPECT_EQ(pages != nullptr, victim.disposition == 0 && priced.required.host_kv_bytes != 0);
  if (pages != nullptr) {
    EXPECT_EQ(pages->work.bytes, priced.required.host_kv_bytes);
    EXPECT_EQ(pages->figure, priced.released.main_kv_pages);
    EXPECT_GE(pages->elapsed_ns, 1u);
  }
  const TransferTimingSample* images = victim_sample(out, 0);
  EXPECT_EQ(images != nullptr, priced.required.host_state_images != 0);
  if (images != nullptr) {
    EXPECT_EQ(images->figure, priced.required.host_state_images);
  }
  // An aborted capture gave its own pages back: only the victim's change
  // shows.
  if (out.status == CaptureStatus::aborted) {
    EXPECT_EQ(storage.resource_usage().main_kv_pages, used_before - priced.released.main_kv_pages);
  }
  expect_everything_free(p);
  EXPECT_EQ(p.program->resource_usage().host_kv_bytes, 0u);
}

// A kept continuation's Main KV pages move to Host, or a shared prefix's
// pages and checkpoint image do, the capture stopped at each point.
TEST(Capture, AVictimWhosePagesMoveToHostKeepsItsSlot) {
  const VictimStop stops[] = {VictimStop::Published, VictimStop::CancelledAtOnce, VictimStop::CancelledInFlight,
                              VictimStop::AbortAllInFlight, VictimStop::PreparationFails};
  for (const KeptVictim& victim : {KeptVictim{false, 0, {}}, KeptVictim{true, 0, {8}}}) {
    for (const VictimStop stop : stops) {
      SCOPED_TRACE(::testing::Message() << (victim.shared ? "shared prefix" : "kept continuation") << ", stop "
                                        << static_cast<int>(stop));
      run_kept_victim(victim, stop);
    }
  }
}

// Every lesser action the Program offers on a shared prefix no request
// holds (its KV moved to Host, each StateImage action that applies, the
// image moved with the KV) is one a capture applies as it was priced.
TEST(Capture, EverySharedLesserActionOfferedIsAppliedAsPriced) {
  std::vector<KeptVictim> offered;
  {
    TinyProgram probe(false, 512);
    const std::optional<SharedPrefixHandle> prefix = testing::unheld_shared_prefix(probe);
    ASSERT_TRUE(prefix.has_value());
    const SequenceStorage& storage = probe.program->impl()->storage();
    const SharedPressureOptions options = shared_pressure_options(storage, storage.shared_prefix(prefix->slot));
    if (options.move.device_pages != 0) offered.push_back({true, 0, {}});
    if (options.move.host_release_bytes != 0) offered.push_back({true, 2, {}});
    for (const SharedPressureOptions::StateAction& action : options.state_actions) {
      offered.push_back({true, 3, {action.kind}});
      if (action.kind == 8 && options.move.device_pages != 0) offered.push_back({true, 0, {8}});
    }
  }
  ASSERT_GE(offered.size(), 3u);  // the KV move, the image move, both
  for (const KeptVictim& victim : offered) {
    SCOPED_TRACE(::testing::Message() << "disposition " << int(victim.disposition) << ", "
                                      << victim.state_actions.size() << " state actions");
    run_kept_victim(victim, VictimStop::Published);
  }
}

// A capture victim whose state images move to the Host state pool: once
// the copies completed its endpoint image holds a Host copy only, a Host
// state slot is taken and the capture publishes; the victim keeps its slot.
TEST(Capture, AVictimsStateImagesMoveToTheHostPool) {
  TinyProgram p(false, 512);
  const std::optional<ContinuationHandle> kept = retained_continuation(p);
  ASSERT_TRUE(kept.has_value());
  const ContinuationHandle victim = *kept;
  const ContinuationPressureOptions options = p.program->continuation_pressure_options(victim);
  ASSERT_FALSE(options.state_moves.empty());
  SequenceStorage& storage = p.program->impl()->storage();
  const std::uint32_t free_host = storage.stores().host_states->free_count();
  const SequenceCapability s = p.admit(kPrompt, kSeed, 0, marker_at(100, 0), true);
  CaptureOffer offer = prefill_to_offer(p, s);
  const CaptureAssessment a = p.program->assess_capture(offer, nullptr, nullptr, std::nullopt, true);
  ASSERT_TRUE(a.captures_shared);
  CapturePressurePlan plan;
  plan.frontier = a.frontier;
  plan.epoch = p.program->epoch();
  plan.requirement = a.resources->net_requirement;
  plan.private_victims = {{victim, 3, options.state_moves, {}}};
  AssessedCapturePlan moving = sealed(plan);
  ASSERT_EQ(p.program->begin_assessed_capture(offer, nullptr, nullptr, std::nullopt, true, moving, nullptr), 0u);
  const CaptureOutcome out = step_to_terminal(p);
  EXPECT_EQ(out.status, CaptureStatus::published);
  EXPECT_EQ(out.private_victims_released, std::vector<std::uint8_t>{0});
  EXPECT_EQ(out.private_victims_committed, std::vector<std::uint8_t>{1});
  EXPECT_TRUE(storage.is_live_private_continuation(victim));
  EXPECT_EQ(storage.stores().host_states->free_count(), free_host - options.state_moves.size());
  const TransferTimingSample* copies = victim_sample(out, 0);
  ASSERT_NE(copies, nullptr);
  EXPECT_EQ(copies->figure, options.state_moves.size());
  EXPECT_EQ(copies->work.bytes,
            options.state_moves.size() * storage.stores().host_states->layout().image_bytes);
  EXPECT_EQ(victim_sample(out, 1), nullptr);
  const PrivateContinuation& c = storage.continuation(victim.slot);
  EXPECT_EQ(storage.stores().state_images->replica_state(c.primary), 2u);  // Host only
  expect_everything_free(p);
}

}  // namespace
}  // namespace drelix::models::qwen3_5
