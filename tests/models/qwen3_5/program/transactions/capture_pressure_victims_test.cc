// Captures under memory pressure through a Program on the tiny model: the
// victims a capture's plan names give way in its first steps, before its
// own preparation, released whole or kept with their pages or images moved
// to Host, and a cancel, an abort of everything or a failing preparation at
// each step leaves the stores consistent.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "capture_steps.h"
#include "device/host_control.h"
#include "models/qwen3_5/program/storage/checkpoints/shared_pressure_work.h"
#include "tiny_program.h"

namespace drelix::models::qwen3_5 {
namespace {
namespace capture_pressure_victims_test {

using testing::expect_everything_free;
using testing::kPrompt;
using testing::kSeed;
using testing::marker_at;
using testing::prefill_to_offer;
using testing::retained_continuation;
using testing::sealed;
using testing::step_to_terminal;
using testing::TinyProgram;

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
    aim_at_capture(plan, p, a);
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
      EXPECT_THROW(p.program->progress_context_transaction(), std::logic_error);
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
  aim_at_capture(plan, p, a);
  const std::uint64_t host_before = p.program->resource_usage().host_kv_bytes;
  const std::uint32_t used_before = storage.resource_usage().main_kv_pages;
  const auto cancel = std::make_shared<std::atomic<bool>>(false);
  host::set_stream_mode(host::StreamMode::kDeferred);
  AssessedCapturePlan moving = sealed(plan);
  ASSERT_EQ(p.program->begin_assessed_capture(offer, nullptr, nullptr, std::nullopt, true, moving, cancel),
            0u);
  if (stop == VictimStop::CancelledAtOnce) {
    cancel->store(true);
  } else {
    EXPECT_EQ(p.program->progress_context_transaction().kind, 0u);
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
    EXPECT_EQ(p.program->progress_context_transaction().kind, 0u);  // still copying
    EXPECT_EQ(held(), before);
  }
  host::drain_all();
  host::set_stream_mode(host::StreamMode::kEager);
  if (stop == VictimStop::PreparationFails) {
    ProgramImpl& impl = *p.program->impl();
    std::uint32_t& bindings = impl.state_store().slot(storage.active_sequence(0).execution).source_bindings;
    ++bindings;  // the lane's image cannot be frozen
    EXPECT_THROW(p.program->progress_context_transaction(), std::logic_error);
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
    EXPECT_EQ(images->bytes, priced.required.host_state_images);  // the payload counts images
    EXPECT_GE(images->elapsed_ns, 1u);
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
  const VictimStop stops[] = {VictimStop::Published, VictimStop::CancelledAtOnce,
                              VictimStop::CancelledInFlight, VictimStop::AbortAllInFlight,
                              VictimStop::PreparationFails};
  for (const KeptVictim& victim : {KeptVictim{false, 0, {}}, KeptVictim{true, 0, {8}}}) {
    for (const VictimStop stop : stops) {
      SCOPED_TRACE(::testing::Message() << (victim.shared ? "shared prefix" : "kept continuation") << ", stop "
                                        << static_cast<int>(stop));
      run_kept_victim(victim, stop);
    }
  }
}

// A kept continuation's move to Host whose pages the Host KV arena has
// room for by byte count, but only in one-page holes: the capture's plan is
// declined when the arena is fragmented before it begins (the offer is
// skipped), and a capture begun before the arena fragmented ends aborted at
// its first step; either way the victim keeps every page and its slot, and
// the step never fails.
TEST(Capture, AVictimMoveTheHostArenaCannotPlaceDeclinesTheCapture) {
  for (const bool fragment_after_begin : {false, true}) {
    SCOPED_TRACE(fragment_after_begin ? "fragmented after begin" : "fragmented before begin");
    TinyProgram p(false, 512);
    SequenceStorage& storage = p.program->impl()->storage();
    // A finished 140-token request kept: two full pages to move.
    const SequenceCapability done = p.admit(140, 9, 1, {}, true);
    p.prefill(done);
    p.round({1}, true);
    const std::optional<ContinuationHandle> kept = p.program->retain_terminal_sequence(done).continuation;
    ASSERT_TRUE(kept.has_value());
    const ContinuationHandle h = *kept;
    CapturePressurePlan plan;
    plan.private_victims = {{h, 0, {}, {}}};
    const PressureVictimEffect priced = project_pressure_victims(storage, plan.private_victims, std::nullopt);
    ASSERT_EQ(priced.code, 0u);
    HostKVArena& arena = *storage.stores().host_kv_arena;
    const HostKVPageLayout layout =
        make_host_kv_page_layout(storage.stores().main_kv->page_store().cache().geometry());
    const std::uint64_t moved_pages = priced.required.host_kv_bytes / layout.page_stride;
    ASSERT_GE(moved_pages, 2u);  // one request of several contiguous pages
    const auto held = [&] { return storage.sequence_owner_resources(storage.continuation(h.slot)); };
    const ContextResources before = held();
    const SequenceCapability s = p.admit(kPrompt, kSeed, 0, marker_at(100, 0), true);
    CaptureOffer offer = prefill_to_offer(p, s);
    const CaptureAssessment a = p.program->assess_capture(offer, nullptr, nullptr, std::nullopt, true);
    ASSERT_TRUE(a.captures_shared);
    aim_at_capture(plan, p, a);
    // Every free page taken one at a time, every other one given back: more
    // free bytes than the move takes, no two free pages side by side.
    std::vector<HostKVAllocation> holes;
    const auto fragment = [&] {
      std::vector<HostKVAllocation> taken;
      while (std::optional<HostKVAllocation> one = arena.allocate(layout, 1))
        taken.push_back(std::move(*one));
      for (std::size_t i = 0; i < taken.size(); ++i) {
        if (i % 2 == 0) {
          taken[i].release();
        } else {
          holes.push_back(std::move(taken[i]));
        }
      }
      ASSERT_GE((arena.capacity() - arena.used_bytes()) / layout.page_stride, moved_pages);
    };
    if (!fragment_after_begin) fragment();
    AssessedCapturePlan moving = sealed(plan);
    const std::uint8_t begun = p.program->begin_assessed_capture(
        offer, nullptr, nullptr, std::nullopt, true, moving, std::make_shared<std::atomic<bool>>(false));
    if (!fragment_after_begin) {
      EXPECT_EQ(begun, 1u);
    } else {
      ASSERT_EQ(begun, 0u);
      fragment();
      CaptureOutcome out;
      ASSERT_NO_THROW(out = step_to_terminal(p));
      EXPECT_EQ(out.status, CaptureStatus::aborted);
      EXPECT_FALSE(out.shared_prefix.has_value());
      EXPECT_EQ(out.private_victims_released, std::vector<std::uint8_t>{0});
      EXPECT_EQ(out.private_victims_committed, std::vector<std::uint8_t>{0});
    }
    EXPECT_TRUE(storage.is_live_private_continuation(h));
    EXPECT_EQ(held(), before);
    for (HostKVAllocation& hole : holes) hole.release();
    expect_everything_free(p);
    EXPECT_EQ(p.program->resource_usage().host_kv_bytes, 0u);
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
  const ContinuationPressureOptions options = p.program->impl()->continuation_pressure_options(victim);
  ASSERT_FALSE(options.state_moves.empty());
  SequenceStorage& storage = p.program->impl()->storage();
  const std::uint32_t free_host = storage.stores().host_states->free_count();
  const SequenceCapability s = p.admit(kPrompt, kSeed, 0, marker_at(100, 0), true);
  CaptureOffer offer = prefill_to_offer(p, s);
  const CaptureAssessment a = p.program->assess_capture(offer, nullptr, nullptr, std::nullopt, true);
  ASSERT_TRUE(a.captures_shared);
  CapturePressurePlan plan;
  aim_at_capture(plan, p, a);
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
  EXPECT_EQ(copies->bytes, options.state_moves.size());  // the payload counts images
  EXPECT_EQ(copies->work.bytes,
            options.state_moves.size() * storage.stores().host_states->layout().image_bytes);
  EXPECT_EQ(victim_sample(out, 1), nullptr);
  const PrivateContinuation& c = storage.continuation(victim.slot);
  EXPECT_EQ(storage.stores().state_images->replica_state(c.primary), 2u);  // Host only
  expect_everything_free(p);
}

// A victim's StateImage move whose Host slot was taken once the capture
// began: the copy finds no room, and the capture ends aborted at that step
// with the victim whole and its reservations given back; the step does not
// fail.
TEST(Capture, AVictimImageMoveThatFindsNoHostSlotAbortsTheCapture) {
  TinyProgram p(false, 512);
  const std::optional<ContinuationHandle> kept = retained_continuation(p);
  ASSERT_TRUE(kept.has_value());
  const ContinuationHandle victim = *kept;
  const ContinuationPressureOptions options = p.program->impl()->continuation_pressure_options(victim);
  ASSERT_FALSE(options.state_moves.empty());
  SequenceStorage& storage = p.program->impl()->storage();
  const ContextResources before = storage.sequence_owner_resources(storage.continuation(victim.slot));
  const SequenceCapability s = p.admit(kPrompt, kSeed, 0, marker_at(100, 0), true);
  CaptureOffer offer = prefill_to_offer(p, s);
  const CaptureAssessment a = p.program->assess_capture(offer, nullptr, nullptr, std::nullopt, true);
  ASSERT_TRUE(a.captures_shared);
  CapturePressurePlan plan;
  aim_at_capture(plan, p, a);
  plan.private_victims = {{victim, 3, options.state_moves, {}}};
  AssessedCapturePlan moving = sealed(plan);
  ASSERT_EQ(p.program->begin_assessed_capture(offer, nullptr, nullptr, std::nullopt, true, moving, nullptr),
            0u);
  HostStatePool& pool = *storage.stores().host_states;
  std::vector<HostStateHandle> taken;
  while (std::optional<HostStateHandle> h = pool.acquire()) taken.push_back(*h);
  CaptureOutcome out;
  ASSERT_NO_THROW(out = step_to_terminal(p));
  for (const HostStateHandle& h : taken) pool.release(h);
  EXPECT_EQ(out.status, CaptureStatus::aborted);
  EXPECT_EQ(out.private_victims_released, std::vector<std::uint8_t>{0});
  EXPECT_EQ(out.private_victims_committed, std::vector<std::uint8_t>{0});
  EXPECT_TRUE(storage.is_live_private_continuation(victim));
  EXPECT_EQ(storage.sequence_owner_resources(storage.continuation(victim.slot)), before);
  EXPECT_EQ(pool.free_count(), pool.slot_count());
  expect_everything_free(p);
}

// A victim that goes whole goes before the other victims' moves are
// issued, whether or not the moves need its room: while their copies are in
// flight it is already released, and a cancel meanwhile, honoured once the
// copies landed, reports it released and the moved victim changed.
TEST(Capture, AVictimThatGoesWholeGoesBeforeTheMovesAreIssued) {
  TinyProgram p(false, 512);
  SequenceStorage& storage = p.program->impl()->storage();
  const std::optional<SharedPrefixHandle> prefix = testing::unheld_shared_prefix(p);
  ASSERT_TRUE(prefix.has_value());
  const std::optional<ContinuationHandle> kept = retained_continuation(p);
  ASSERT_TRUE(kept.has_value());
  const SequenceCapability s = p.admit(kPrompt, kSeed, 0, marker_at(100, 0), true);
  CaptureOffer offer = prefill_to_offer(p, s);
  const CaptureAssessment a = p.program->assess_capture(offer, nullptr, nullptr, std::nullopt, true);
  ASSERT_TRUE(a.captures_shared);
  CapturePressurePlan plan;
  aim_at_capture(plan, p, a);
  plan.shared_victims = {{*prefix, 0, {}}};
  plan.private_victims = {{*kept, 1, {}, {}}};
  const auto cancel = std::make_shared<std::atomic<bool>>(false);
  host::set_stream_mode(host::StreamMode::kDeferred);
  AssessedCapturePlan moving = sealed(plan);
  ASSERT_EQ(p.program->begin_assessed_capture(offer, nullptr, nullptr, std::nullopt, true, moving, cancel),
            0u);
  EXPECT_EQ(p.program->progress_context_transaction().kind, 0u);
  EXPECT_NE(cudaStreamQuery(p.device.transfer_stream()), cudaSuccess);  // the prefix's pages are copying
  EXPECT_FALSE(storage.is_live_private_continuation(*kept));
  EXPECT_TRUE(storage.is_live_shared_prefix(*prefix));
  cancel->store(true);
  EXPECT_EQ(p.program->progress_context_transaction().kind, 0u);
  host::drain_all();
  host::set_stream_mode(host::StreamMode::kEager);
  const CaptureOutcome out = step_to_terminal(p);
  EXPECT_EQ(out.status, CaptureStatus::aborted);
  EXPECT_EQ(out.private_victims_released, std::vector<std::uint8_t>{1});
  EXPECT_EQ(out.shared_victims_released, std::vector<std::uint8_t>{0});
  EXPECT_EQ(out.shared_victims_committed, std::vector<std::uint8_t>{1});
  EXPECT_TRUE(storage.is_live_shared_prefix(*prefix));
  expect_everything_free(p);
}

// A victim that changed once its capture began fails the capture's first
// step with the message that names the change, before any victim changed;
// the transaction stays installed until the Program aborts everything.
TEST(Capture, AVictimThatChangedAfterBeginFailsTheFirstStep) {
  enum class Change { stale, pinned, unreleasable };
  struct Case {
    const char* name;
    bool shared;
    std::uint8_t disposition;
    Change change;
    const char* message;
  };
  const Case cases[] = {
      {"kept continuation released whole, stale", false, 1, Change::stale,
       "capture private pressure victim changed before release"},
      {"kept continuation released whole, fork pending", false, 1, Change::unreleasable,
       "capture private victim is not strictly releasable"},
      {"kept continuation moved, stale", false, 0, Change::stale,
       "pressure Host release owner changed before publication"},
      {"shared prefix released whole, now read", true, 1, Change::pinned,
       "capture shared pressure victim changed before release"},
      {"shared prefix released whole, image bound", true, 1, Change::unreleasable,
       "capture shared pressure victim is not strictly releasable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TinyProgram p(false, 512);
    SequenceStorage& storage = p.program->impl()->storage();
    CapturePressurePlan plan;
    std::optional<SharedPrefixHandle> prefix;
    std::optional<ContinuationHandle> kept;
    if (c.shared) {
      prefix = testing::unheld_shared_prefix(p);
      ASSERT_TRUE(prefix.has_value());
      plan.shared_victims = {{*prefix, c.disposition, {}}};
    } else {
      kept = retained_continuation(p);
      ASSERT_TRUE(kept.has_value());
      plan.private_victims = {{*kept, c.disposition, {}, {}}};
    }
    const SequenceCapability s = p.admit(kPrompt, kSeed, 0, marker_at(100, 0), true);
    CaptureOffer offer = prefill_to_offer(p, s);
    const CaptureAssessment a = p.program->assess_capture(offer, nullptr, nullptr, std::nullopt, true);
    aim_at_capture(plan, p, a);
    AssessedCapturePlan sealed_plan = sealed(plan);
    ASSERT_EQ(
        p.program->begin_assessed_capture(offer, nullptr, nullptr, std::nullopt, true, sealed_plan, nullptr),
        0u);
    std::function<void()> undo;
    if (c.shared) {
      SharedPrefix& record = storage.shared_prefix(prefix->slot);
      if (c.change == Change::pinned) {
        ++record.pin_count;
        undo = [&record] { --record.pin_count; };
      } else {
        std::uint32_t& bindings = p.program->impl()->state_store().slot(record.checkpoint).source_bindings;
        ++bindings;
        undo = [&bindings] { --bindings; };
      }
    } else if (c.change == Change::stale) {
      std::uint64_t& generation = storage.private_header(kept->slot).generation;
      ++generation;
      undo = [&generation] { --generation; };
    } else {
      bool& pending = storage.continuation(kept->slot).fork_pending;
      pending = true;
      undo = [&pending] { pending = false; };
    }
    const std::uint64_t host_before = p.program->resource_usage().host_kv_bytes;
    try {
      p.program->progress_context_transaction();
      ADD_FAILURE() << "stepped";
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    undo();
    EXPECT_TRUE(p.program->has_context_transaction());
    EXPECT_TRUE(c.shared ? storage.is_live_shared_prefix(*prefix)
                         : storage.is_live_private_continuation(*kept));
    EXPECT_EQ(p.program->resource_usage().host_kv_bytes, host_before);
    expect_everything_free(p);
  }
}

// A capture's victims act on each page once: a shared prefix's move takes
// the pages it shares with a kept continuation for both owners, so a plan
// that also releases that continuation whole (both would act on those
// pages) is declined and the offer skipped, with both owners as they were;
// the move alone runs and keeps the two owners, their shared pages on the
// Host.
TEST(Capture, VictimsThatWouldActOnOneSharedPageAreDeclined) {
  for (const bool both : {true, false}) {
    SCOPED_TRACE(both ? "the continuation released too" : "the move alone");
    TinyProgram p(false, 512);
    SequenceStorage& storage = p.program->impl()->storage();
    // A 150-token request in lane 1 publishes its prefix at token 100 and
    // is kept: the prefix and the continuation map the same first page.
    const SequenceCapability first = p.admit(150, 7, 1, marker_at(100, 0), true);
    CaptureOffer published = prefill_to_offer(p, first);
    ASSERT_EQ(p.program->begin_capture(published, nullptr, nullptr, std::nullopt, true, nullptr), 0u);
    const std::optional<SharedPrefixHandle> prefix = step_to_terminal(p).shared_prefix;
    ASSERT_TRUE(prefix.has_value());
    p.prefill(first);
    p.round({1}, true);
    const std::optional<ContinuationHandle> kept = p.program->retain_terminal_sequence(first).continuation;
    ASSERT_TRUE(kept.has_value());
    const KvAddressSpaceTable& main = *storage.stores().main_kv;
    const LogicalKvPageHandle shared_page = main.page_at(storage.shared_prefix(prefix->slot).bundle.main, 0);
    ASSERT_EQ(main.page_at(storage.continuation(kept->slot).bundle.main, 0), shared_page);
    const ContextResources prefix_before =
        storage.shared_owner_resources(storage.shared_prefix(prefix->slot));
    const ContextResources kept_before = storage.sequence_owner_resources(storage.continuation(kept->slot));

    const SequenceCapability s = p.admit(kPrompt, kSeed, 0, marker_at(100, 0), true);
    CaptureOffer offer = prefill_to_offer(p, s);
    const CaptureAssessment a = p.program->assess_capture(offer, nullptr, nullptr, std::nullopt, true);
    ASSERT_TRUE(a.captures_shared);
    CapturePressurePlan plan;
    aim_at_capture(plan, p, a);
    plan.shared_victims = {{*prefix, 0, {}}};
    if (both) plan.private_victims = {{*kept, 1, {}, {}}};
    AssessedCapturePlan moving = sealed(plan);
    const std::uint8_t begun =
        p.program->begin_assessed_capture(offer, nullptr, nullptr, std::nullopt, true, moving, nullptr);
    if (both) {
      EXPECT_EQ(begun, 1u);
      EXPECT_TRUE(storage.is_live_private_continuation(*kept));
      EXPECT_EQ(storage.shared_owner_resources(storage.shared_prefix(prefix->slot)), prefix_before);
      EXPECT_EQ(storage.sequence_owner_resources(storage.continuation(kept->slot)), kept_before);
      expect_everything_free(p);
      continue;
    }
    ASSERT_EQ(begun, 0u);
    const CaptureOutcome out = step_to_terminal(p);
    EXPECT_EQ(out.status, CaptureStatus::published);
    EXPECT_EQ(out.shared_victims_released, std::vector<std::uint8_t>{0});
    EXPECT_TRUE(storage.is_live_shared_prefix(*prefix));
    EXPECT_TRUE(storage.is_live_private_continuation(*kept));
    const LogicalKvPageSlot& page = main.page_store().slot(shared_page);
    EXPECT_EQ(page.reference_count, 2u);
    EXPECT_FALSE(page.device_present);
    EXPECT_TRUE(page.host_present);
    expect_everything_free(p);
  }
}

}  // namespace capture_pressure_victims_test
}  // namespace
}  // namespace drelix::models::qwen3_5
