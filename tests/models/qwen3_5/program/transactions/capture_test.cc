// Captures through a Program on the tiny model: a lane's prefill stops at an
// offered frontier, the capture keeps the state (and for a shared capture
// the KV) there, and the lane goes on exactly as it would have without it.
// A kept prefix, copied into a fresh lane, continues the same greedy path.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device/host_control.h"
#include "capture_steps.h"
#include "models/qwen3_5/program/storage/checkpoints/shared_pressure_work.h"
#include "models/qwen3_5/program/storage/context/state_image_forks.h"
#include "tiny_program.h"

namespace drelix::models::qwen3_5 {
namespace {
namespace capture_test {

using testing::marker_at;
using testing::prefill_to_offer;
using testing::retained_continuation;
using testing::PromptShape;
using testing::sealed;
using testing::step_to_terminal;
using testing::TinyProgram;
using testing::unheld_shared_prefix;

using testing::expect_everything_free;
using testing::kPrompt;
using testing::kSeed;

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
  for (int i = 0; i < 3; ++i) EXPECT_EQ(p.program->progress_context_transaction().kind, 0u) << "step " << i;
  host::drain(p.device.transfer_stream());
  const ContextTransactionProgress done = p.program->progress_context_transaction();
  host::set_stream_mode(host::StreamMode::kEager);
  ASSERT_EQ(done.kind, 2u);
  EXPECT_EQ(done.capture->status, CaptureStatus::published);
  EXPECT_EQ(done.capture->counters.forks, 0u);
  // One observation of the copy: the image to Host, as planned.
  ASSERT_EQ(done.capture->observations.size(), 1u);
  const TransferTimingSample& copy = done.capture->observations[0];
  EXPECT_EQ(copy.resource_class, 0u);
  EXPECT_EQ(copy.flag, static_cast<std::uint8_t>(TransferDirection::DeviceToHost));
  EXPECT_EQ(copy.work.bytes, a.transfers[0].work.bytes);
  EXPECT_EQ(copy.work.operations, a.transfers[0].work.operations);
  EXPECT_EQ(copy.figure, 1u);
  EXPECT_EQ(copy.bytes, 1u);  // one image
  EXPECT_GE(copy.elapsed_ns, 1u);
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
  // The engine either releases the failed transaction or discards
  // everything at once (abort_all with the transaction still installed).
  for (const Case& c : cases) {
    for (const bool released : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (released ? ", released" : ", abort_all"));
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
        p.program->progress_context_transaction();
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
      EXPECT_THROW(p.program->progress_context_transaction(), std::logic_error);  // terminal already returned
      if (released) p.program->release_context_transaction();
      if (c.repair) c.repair(p);
      expect_everything_free(p);
    }
  }
}

// The capture's next step fails with `message`.
void expect_step_fails(TinyProgram& p, const char* message) {
  try {
    p.program->progress_context_transaction();
    ADD_FAILURE() << "the step did not fail";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), message);
  }
}

// The two preparations that take what a rollback cannot simply release: a
// Host placement's logical destination, and a replaced shared prefix, which
// is released for good at preparation. A failure at the freeze, or of the
// Host copy's issue (no Host slot left), gives the destination back, leaves
// the lane's image active on its own Device slot and, for the replacement,
// frees the descriptor instead of restoring the prefix; abort_all
// afterwards finds everything free.
TEST(Capture, AFailedPreparationOfAHostPlacementOrAReplacementGivesBackWhatItTook) {
  enum class Case { host_freeze, host_copy, replaced };
  for (const Case k : {Case::host_freeze, Case::host_copy, Case::replaced}) {
    const bool host = k != Case::replaced;
    SCOPED_TRACE(static_cast<int>(k));
    TinyProgram p(false, 512);  // room for the kept prefix beside the lane
    ProgramImpl& impl = *p.program->impl();
    StateImageStore& store = impl.state_store();
    HostStatePool& host_pool = *impl.storage().stores().host_states;
    const std::optional<SharedPrefixHandle> replaced = host ? std::nullopt : unheld_shared_prefix(p);
    ASSERT_EQ(replaced.has_value(), !host);
    const SequenceCapability s = p.admit(kPrompt, kSeed, 0, host ? rewrite_at(100) : marker_at(100, 0), true);
    CaptureOffer offer = prefill_to_offer(p, s);
    std::vector<std::uint32_t> taken;
    if (host) {
      while (store.free_device_slot_count() > 0) taken.push_back(*store.pop_free_device_slot());
    }
    const SharedPrefixHandle* replacing = replaced ? &*replaced : nullptr;
    const CaptureAssessment a = p.program->assess_capture(offer, nullptr, replacing, std::nullopt, true);
    ASSERT_EQ(a.host_placement, host);
    ASSERT_EQ(a.captures_shared, !host);
    const std::uint32_t free_images = store.free_count();
    const std::uint32_t free_host = host_pool.free_count();
    const StateImageHandle lane_image = impl.storage().active_sequence(0).execution;
    const std::uint32_t lane_slot = store.device_slot(lane_image);
    ASSERT_EQ(p.program->begin_capture(offer, nullptr, replacing, std::nullopt, true, nullptr), 0u);
    std::vector<HostStateHandle> host_held;
    if (k == Case::host_copy) {
      while (auto h = host_pool.acquire()) host_held.push_back(*h);
    } else {
      ++store.slot(lane_image).source_bindings;
    }
    expect_step_fails(p, k == Case::host_copy ? "selected Host capture has no prepared State target"
                                              : "StateImage active image is not freezable");
    if (k == Case::host_copy) {
      for (const HostStateHandle h : host_held) host_pool.release(h);
    } else {
      --store.slot(lane_image).source_bindings;
    }
    const PrivateContinuation& cont = impl.storage().active_sequence(0);
    EXPECT_EQ(cont.execution, lane_image);
    EXPECT_FALSE(cont.fork_pending);
    EXPECT_EQ(store.slot(lane_image).state, StateImageState::active);
    EXPECT_EQ(store.device_slot(lane_image), lane_slot);
    EXPECT_EQ(host_pool.free_count(), free_host);
    if (host) {
      EXPECT_EQ(store.free_count(), free_images);
    } else {
      // The replaced prefix is gone with its image; its descriptor is free.
      EXPECT_FALSE(impl.storage().is_live_shared_prefix(*replaced));
      EXPECT_EQ(impl.storage().shared_header(replaced->slot).state, SlotState::free);
      EXPECT_EQ(store.free_count(), free_images + 1);
      EXPECT_EQ(impl.main_spaces().free_count(), impl.main_spaces().capacity() - 1);
    }
    for (std::uint32_t slot : taken) store.push_free_device_slot(slot);
    expect_everything_free(p);
  }
}

// A lane that already holds a rewrite checkpoint and captures another one
// recycles the old checkpoint's image as its fork destination. No admission
// leaves a lane holding a rewrite checkpoint when it reaches its own, so the
// lane here captures a rewrite checkpoint at 40 and its offer at 70 is made
// a rewrite checkpoint too. Published, the lane stays on its greedy path. A
// preparation that fails before the recycling (the old checkpoint became
// busy) or after it (at the freeze) gives the old checkpoint back as it was:
// a checkpoint with one reference and its content, still the continuation's
// rewrite checkpoint; abort_all then frees everything.
TEST(Capture, ACaptureThatRecyclesTheOldRewriteCheckpointRollsBackToIt) {
  const PromptShape shape = [](frontend::FrontendPrompt::Impl& p) {
    rewrite_at(40)(p);
    marker_at(70, 1)(p);
  };
  const std::vector<std::int32_t> expected = uninterrupted(shape);
  enum class Stop { published, busy, freeze };
  for (const Stop stop : {Stop::published, Stop::busy, Stop::freeze}) {
    SCOPED_TRACE(static_cast<int>(stop));
    TinyProgram p;
    const SequenceCapability s = p.admit(kPrompt, kSeed, 0, shape, true);
    CaptureOffer first = prefill_to_offer(p, s);
    ASSERT_EQ(p.program->begin_capture(first, nullptr, nullptr, std::nullopt, false, nullptr), 0u);
    ASSERT_EQ(step_to_terminal(p).status, CaptureStatus::published);
    CaptureOffer offer = prefill_to_offer(p, s);
    p.program->impl()->storage().lane(0).staged->captures.at(1).rewrite_tag = 0;
    ASSERT_TRUE(p.program->assess_capture(offer, nullptr, nullptr, std::nullopt, false).recycled_rewrite);
    StateImageStore& store = p.program->impl()->state_store();
    const PrivateContinuation& c = p.program->impl()->storage().active_sequence(0);
    const StateImageHandle old = c.rewrite;
    const std::uint64_t content = store.slot(old).identity;
    const std::uint32_t images = p.program->resource_usage().state_images;
    ASSERT_EQ(p.program->begin_capture(offer, nullptr, nullptr, std::nullopt, false, nullptr), 0u);
    if (stop == Stop::published) {
      ASSERT_EQ(step_to_terminal(p).status, CaptureStatus::published);
      EXPECT_EQ(p.program->resource_usage().state_images, images);
      EXPECT_EQ(c.execution, old);  // the lane goes on in the recycled image
      EXPECT_EQ(c.rewrite_checkpoint.frontier, 70u);
      EXPECT_EQ(continue_greedily(p, s), expected);
    } else {
      StateImageSlot& pinned = store.slot(stop == Stop::busy ? old : c.execution);
      ++pinned.source_bindings;
      expect_step_fails(p, stop == Stop::busy ? "StateImage checkpoint is not recyclable as a destination"
                                              : "StateImage active image is not freezable");
      --pinned.source_bindings;
      ASSERT_TRUE(store.is_live(old));
      EXPECT_EQ(store.slot(old).state, StateImageState::checkpoint);
      EXPECT_EQ(store.checkpoint_references(old), 1u);
      EXPECT_EQ(store.slot(old).identity, content);
      EXPECT_TRUE(c.rewrite_present);
      EXPECT_EQ(c.rewrite, old);
      EXPECT_EQ(c.rewrite_checkpoint.frontier, 40u);
      EXPECT_EQ(store.slot(c.execution).state, StateImageState::active);
      EXPECT_FALSE(c.fork_pending);
    }
    expect_everything_free(p);
  }
}

// A capture aborted at each point of its life: cancelled before its first
// step (the lane then goes on as without the capture), or after its
// preparation while its copy is in flight (the next step aborts at once,
// having waited for the copy, which is not observed, and the cancelled
// request's lane is discarded). Or discarded by abort_all before its first step, with its copy in flight,
// or after the copy completed but before the step that publishes. Every
// abort leaves the caches as they were, and abort_all frees everything.
TEST(Capture, AnAbortAtEveryStepLeavesTheCachesConsistent) {
  // A Host placement's copy is still in flight or has landed; a
  // replacement is cancelled before the preparation that releases the
  // replaced prefix, which the abort keeps.
  enum class Stop { cancelled, before_step, in_flight, copied, cancelled_in_flight };
  enum class Kind { shared, host, replacing };
  const std::vector<std::int32_t> expected = uninterrupted(marker_at(100, 0));
  for (const Kind kind : {Kind::shared, Kind::host, Kind::replacing}) {
    const bool host = kind == Kind::host;
    const PromptShape shape = host ? rewrite_at(100) : marker_at(100, 0);  // Host copy; tail page copy
    const std::vector<Stop> stops =
        kind == Kind::shared ? std::vector<Stop>{Stop::cancelled, Stop::before_step, Stop::in_flight,
                                                 Stop::cancelled_in_flight}
        : host               ? std::vector<Stop>{Stop::in_flight, Stop::copied, Stop::cancelled_in_flight}
                             : std::vector<Stop>{Stop::cancelled};
    for (const Stop stop : stops) {
      SCOPED_TRACE("kind " + std::to_string(static_cast<int>(kind)) + ", stop " +
                   std::to_string(static_cast<int>(stop)));
      TinyProgram p(false, kind == Kind::replacing ? 512 : 256);  // room for the replaced prefix
      ProgramImpl& impl = *p.program->impl();
      StateImageStore& store = impl.state_store();
      const std::optional<SharedPrefixHandle> replaced =
          kind == Kind::replacing ? unheld_shared_prefix(p) : std::nullopt;
      const SequenceCapability s = p.admit(kPrompt, kSeed, 0, shape, true);
      CaptureOffer offer = prefill_to_offer(p, s);
      std::vector<std::uint32_t> taken;
      if (host) {
        while (store.free_device_slot_count() > 0) taken.push_back(*store.pop_free_device_slot());
      }
      const StoreCounts before = counts(p, 0);
      auto cancel = std::make_shared<std::atomic<bool>>(false);
      host::set_stream_mode(host::StreamMode::kDeferred);
      const SharedPrefixHandle* replacing = replaced ? &*replaced : nullptr;
      ASSERT_EQ(p.program->begin_capture(offer, nullptr, replacing, std::nullopt, true, cancel), 0u);
      if (stop == Stop::cancelled || stop == Stop::cancelled_in_flight) {
        const bool in_flight = stop == Stop::cancelled_in_flight;
        if (in_flight) {
          ASSERT_EQ(p.program->progress_context_transaction().kind, 0u);  // prepared, its copy issued
          EXPECT_NE(cudaStreamQuery(p.device.transfer_stream()), cudaSuccess);
        }
        cancel->store(true);
        const ContextTransactionProgress r = p.program->progress_context_transaction();
        EXPECT_EQ(cudaStreamQuery(p.device.transfer_stream()), cudaSuccess);  // the copy landed first
        host::set_stream_mode(host::StreamMode::kEager);
        ASSERT_EQ(r.kind, 2u);
        EXPECT_EQ(r.capture->status, CaptureStatus::aborted);
        EXPECT_TRUE(r.capture->observations.empty());
        p.program->release_context_transaction();
        StoreCounts after = counts(p, 0);
        for (std::uint8_t& state : after.shared_states) state = state == 1 ? 0 : state;
        // A shared capture's preparation trimmed the lane's KV to its
        // committed frontier.
        EXPECT_GE(after.free_pages, before.free_pages);
        if (in_flight) after.free_pages = before.free_pages;
        EXPECT_EQ(after, before);
        if (replaced) {
          EXPECT_TRUE(impl.storage().is_live_shared_prefix(*replaced));
        }
        for (std::uint32_t slot : taken) store.push_free_device_slot(slot);
        taken.clear();
        if (in_flight) {
          // The request was cancelled: its lane is discarded.
          EXPECT_FALSE(p.program->discard_sequence(s).refused);
        } else {
          EXPECT_EQ(continue_greedily(p, s), expected);
        }
      } else {
        if (stop != Stop::before_step) {
          EXPECT_EQ(p.program->progress_context_transaction().kind, 0u);
        }
        if (stop == Stop::in_flight) {
          EXPECT_NE(cudaStreamQuery(p.device.transfer_stream()), cudaSuccess);
        }
        if (stop == Stop::copied) host::drain(p.device.transfer_stream());
        p.program->abort_all();
        host::set_stream_mode(host::StreamMode::kEager);
        EXPECT_EQ(cudaStreamQuery(p.device.transfer_stream()), cudaSuccess);
      }
      for (std::uint32_t slot : taken) store.push_free_device_slot(slot);
      expect_everything_free(p);
    }
  }
}

// With no shared descriptor free, a shared capture's reservation fails: the
// offer is given up (pending id cleared, cursor past it), nothing is
// installed, and the lane goes on as without the capture.
TEST(Capture, AReservationThatFindsNoSharedDescriptorGivesTheOfferUp) {
  const PromptShape shape = marker_at(100, 0);
  const std::vector<std::int32_t> expected = uninterrupted(shape);
  TinyProgram p;
  SequenceStorage& storage = p.program->impl()->storage();
  const SequenceCapability s = p.admit(kPrompt, kSeed, 0, shape, true);
  CaptureOffer offer = prefill_to_offer(p, s);
  for (std::uint32_t k = 0; k < storage.config().shared_capacity; ++k)
    storage.shared_header(k).state = SlotState::reserved;
  const StoreCounts before = counts(p, 0);
  try {
    p.program->begin_capture(offer, nullptr, nullptr, std::nullopt, true, nullptr);
    ADD_FAILURE() << "reserved";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "shared capture descriptor was not reserved by policy");
  }
  EXPECT_FALSE(p.program->has_context_transaction());
  EXPECT_EQ(counts(p, 0), before);
  const StagedPrefill& staged = *storage.lane(0).staged;
  EXPECT_EQ(staged.pending_offer, 0u);
  EXPECT_EQ(staged.capture_cursor, 1u);
  for (std::uint32_t k = 0; k < storage.config().shared_capacity; ++k)
    storage.shared_header(k).state = SlotState::free;
  EXPECT_EQ(continue_greedily(p, s), expected);
  expect_everything_free(p);
}

// While one lane still runs on the fork its capture left, another lane's
// offer is passed over (the Program answers "not started"), and both lanes
// go on as they would have.
TEST(Capture, AnOfferBesideAPendingForkIsPassedOver) {
  const PromptShape shape = rewrite_at(100);
  const std::vector<std::int32_t> expected = uninterrupted(shape);
  TinyProgram p(false, 512);
  SequenceStorage& storage = p.program->impl()->storage();
  const SequenceCapability first = p.admit(kPrompt, kSeed, 0, shape, true);
  const SequenceCapability second = p.admit(kPrompt, kSeed, 1, shape, true);
  CaptureOffer offer = prefill_to_offer(p, first);
  ASSERT_EQ(p.program->begin_capture(offer, nullptr, nullptr, std::nullopt, true, nullptr), 0u);
  ASSERT_EQ(step_to_terminal(p).status, CaptureStatus::published);
  ASSERT_TRUE(storage.has_busy_active_continuation());
  CaptureOffer beside = prefill_to_offer(p, second);
  const ProgramEpoch epoch = p.program->epoch();
  EXPECT_EQ(p.program->begin_capture(beside, nullptr, nullptr, std::nullopt, true, nullptr), 1u);
  EXPECT_FALSE(p.program->has_context_transaction());
  EXPECT_EQ(storage.lane(1).staged->pending_offer, 0u);
  EXPECT_EQ(storage.lane(1).staged->capture_cursor, 1u);
  EXPECT_EQ(p.program->epoch(), epoch);
  EXPECT_EQ(continue_greedily(p, first), expected);
  EXPECT_EQ(continue_greedily(p, second), expected);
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

// Cancelled before its first step, or once the first step prepared it and
// its copy to Host is in flight (every Device StateImage slot in use): the
// next step aborts the capture, whether the capture holds the request's
// cancel flag from its begin or the caller hands the flag to each step.
TEST(Capture, ACancelledRequestAbortsItsCaptureAndClosesTheOffer) {
  struct Case {
    bool prepared;
    bool handed;  // the caller hands the flag to each step
  };
  for (const auto [prepared, handed] :
       {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
    SCOPED_TRACE(std::string(prepared ? "prepared" : "unprepared") +
                 (handed ? ", flag handed to the step" : ""));
    TinyProgram p(false, 512);
    ProgramImpl& impl = *p.program->impl();
    const SequenceCapability s = p.admit(kPrompt, kSeed, 0, rewrite_at(100), true);
    CaptureOffer offer = prefill_to_offer(p, s);
    std::vector<std::uint32_t> taken;
    while (prepared && impl.state_store().free_device_slot_count() > 0)
      taken.push_back(*impl.state_store().pop_free_device_slot());
    const auto cancel = std::make_shared<std::atomic<bool>>(false);
    const std::atomic<bool>* step_flag = handed ? cancel.get() : nullptr;
    ASSERT_EQ(
        p.program->begin_capture(offer, nullptr, nullptr, std::nullopt, true, handed ? nullptr : cancel), 0u);
    if (prepared) {
      host::set_stream_mode(host::StreamMode::kDeferred);
      ASSERT_EQ(p.program->progress_context_transaction(step_flag).kind, 0u);
    }
    cancel->store(true);
    const ContextTransactionProgress r = p.program->progress_context_transaction(step_flag);
    host::set_stream_mode(host::StreamMode::kEager);
    ASSERT_EQ(r.kind, 2u);
    const CaptureOutcome out = *r.capture;
    p.program->release_context_transaction();
    for (std::uint32_t slot : taken) impl.state_store().push_free_device_slot(slot);
    EXPECT_EQ(out.status, CaptureStatus::aborted);
    const RequestLane& lane = p.program->impl()->storage().lane(0);
    EXPECT_EQ(lane.staged->pending_offer, 0u);
    EXPECT_EQ(lane.staged->capture_cursor, 1u);
    EXPECT_FALSE(p.program->impl()->storage().active_sequence(0).rewrite_present);
    EXPECT_EQ(impl.state_store().free_count() + 1, impl.state_store().capacity());
  }
  TinyProgram p(false, 512);  // room for a second request
  const auto cancel = std::make_shared<std::atomic<bool>>(true);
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
      EXPECT_TRUE(p.program->impl()->rounds()->release_shared_prefix(h));
    }
    ProgramImpl& impl = *p.program->impl();
    EXPECT_EQ(impl.state_store().free_count(), impl.state_store().capacity());
    EXPECT_EQ(impl.main_pages().free_count(), impl.main_pages().capacity());
    EXPECT_EQ(impl.main_spaces().free_count(), impl.main_spaces().capacity());
  }
}

}  // namespace capture_test
}  // namespace
}  // namespace drelix::models::qwen3_5
