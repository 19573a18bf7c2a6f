// A shared prefix that gives way to a later request inside its
// materialization, on a Program built on the tiny model, beside a kept
// conversation whose KV moves to Host: the prefix is released before the
// moves are issued, and a cancel or an abort of everything afterwards does
// not bring it back; its checkpoint image moves to the Host state pool only
// once the moves' copies completed, and a cancel or an abort of everything
// before that leaves the prefix, the conversation and the accounting as
// they were; the abort of everything waits for the copies. A take-over of
// the conversation that shares the prefix's pages counts the pages the
// prefix leaves to it. A composed choice's moves, the prefix's among them,
// are fitted to the Host KV arena once the Host copies the choice gives
// back (a page two released owners share among them) are released.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

#include "device/host_control.h"
#include "models/qwen3_5/program/planning/pressure_owner_targets.h"
#include "pressure_option_rows.h"
#include "tiny_program.h"

namespace drelix::models::qwen3_5 {
namespace {
namespace shared_victim_test {

using testing::TinyProgram;

std::vector<TokenId> synthetic(std::uint32_t n, std::uint32_t seed) {
  std::vector<TokenId> ids;
  for (std::uint32_t i = 0; i < n; ++i) ids.push_back(static_cast<TokenId>((i * 37 + seed * 29 + 5) % 190));
  return ids;
}

// A shared cache marker at `marker` (0 for none).
frontend::FrontendPrompt prompt_of(const std::vector<TokenId>& ids, std::uint32_t marker = 0) {
  auto impl = std::make_unique<frontend::FrontendPrompt::Impl>();
  impl->ids = ids;
  frontend::fill_text_positions(*impl);
  if (marker != 0) impl->cache_plan.markers.push_back(frontend::PlannedCacheMarker{0, 1, marker, 1});
  return frontend::FrontendPrompt(std::move(impl));
}

SequenceCapability lane0(TinyProgram& p) {
  return SequenceCapability{p.program.get(), 0, p.program->impl()->storage().lane(0).generation};
}

// The root admission of `ids` into lane 0, every shared capture opportunity
// selected.
PressurePlanningCandidate assess(TinyProgram& p, const std::vector<TokenId>& ids, std::uint32_t marker) {
  ResolvedRequestOptions o;
  o.max_new_tokens = 8;
  o.cache_participation = true;
  const RequestPlan plan = p.program->plan_request(prompt_of(ids, marker), o);
  PressurePlanningCandidate c;
  c.assessment = p.program->assess_identity_materialization(prompt_of(ids, marker), plan, 0, nullptr, nullptr,
                                                            std::nullopt, 0);
  c.epoch = p.program->epoch();
  AdmissionAssessmentRecord& record = *c.assessment.impl();
  std::vector<std::uint32_t> selection;
  for (const CaptureOpportunity& s : record.shared_captures) selection.push_back(s.frontier);
  select_shared_capture(record, prompt_of(ids, marker).impl(), selection, 128, c.epoch);
  return c;
}

MaterializationResult finish(TinyProgram& p) {
  MaterializationResult r;
  do {
    r = p.program->impl()->rounds()->progress_context_transaction();
  } while (r.status == 0);
  p.program->release_context_transaction();
  return r;
}

// Runs `ids` in lane 0 (publishing at `marker`) and keeps its continuation;
// the shared prefix it published, if any.
std::optional<SharedPrefixHandle> run_and_keep(TinyProgram& p, const std::vector<TokenId>& ids,
                                               std::uint32_t marker) {
  EXPECT_EQ(p.program->begin_materialization(assess(p, ids, marker), prompt_of(ids, marker), nullptr), 0u);
  EXPECT_EQ(finish(p).status, 1u);
  std::optional<SharedPrefixHandle> published;
  for (;;) {
    PrefillAdvance a = p.program->advance_prefill(lane0(p), nullptr);
    if (a.offer) {
      EXPECT_EQ(p.program->begin_capture(*a.offer, nullptr, nullptr, std::nullopt, true, nullptr), 0u);
      for (;;) {
        const ContextTransactionProgress r = p.program->progress_context_transaction();
        if (r.kind == 0) continue;
        p.program->release_context_transaction();
        if (r.capture && r.capture->shared_prefix) published = *r.capture->shared_prefix;
        break;
      }
    }
    if (!a.pending) continue;
    p.keep(std::move(*a.pending));
    break;
  }
  for (std::uint32_t i = 0; i < 3; ++i) p.round({0}, i == 2);
  EXPECT_TRUE(p.program->retain_terminal_sequence(lane0(p)).continuation.has_value());
  return published;
}

ProgramResourceUsage usage(TinyProgram& p) {
  ProgramResourceUsage u = p.program->resource_usage();
  u.epoch = 0;
  return u;
}

// `usage` less what `held` frees.
ProgramResourceUsage less(ProgramResourceUsage usage, const ContextResources& held) {
  usage.state_images -= held.state_images;
  usage.host_state_images -= held.host_state_images;
  usage.main_kv_pages -= held.main_kv_pages;
  usage.backend_kv_pages -= held.backend_kv_pages;
  usage.host_kv_bytes -= held.host_kv_bytes;
  return usage;
}

TEST(SharedVictim, ASharedPrefixGoesBeforeTheMovesAndOneThatStaysChangesOnlyOnceTheyCompleted) {
  enum Stop { CancelledAtOnce, CancelledInFlight, AbortAllInFlight, Published };
  // Released whole, or kept with its image moved to Host (its pages are
  // the first conversation's too, so they stay).
  struct Action {
    std::uint8_t disposition;
    std::vector<std::uint8_t> state_actions;
  };
  for (const Action& action : {Action{1, {}}, Action{3, {8}}})
  for (const Stop stop : {CancelledAtOnce, CancelledInFlight, AbortAllInFlight, Published}) {
    SCOPED_TRACE(::testing::Message() << "stop " << stop << ", disposition " << int(action.disposition));
    TinyProgram p(false, 512);
    const std::optional<SharedPrefixHandle> shared = run_and_keep(p, synthetic(150, 1), 130);
    ASSERT_TRUE(shared.has_value());
    run_and_keep(p, synthetic(100, 2), 0);
    // The second conversation: its pages are its own, so they can move.
    const SequenceStorage& storage = p.program->impl()->storage();
    std::optional<ContinuationHandle> kept;
    for (std::uint32_t s = 0; s < storage.config().private_capacity; ++s) {
      if (storage.private_header(s).state != SlotState::retained) continue;
      if (storage.continuation(s).candidate_tokens.front() == synthetic(1, 2)[0])
        kept = ContinuationHandle{p.program.get(), s, storage.private_header(s).generation};
    }
    ASSERT_TRUE(kept.has_value());
    const ProgramResourceUsage before = usage(p);
    const ContextResources held = storage.shared_owner_resources(storage.shared_prefix(shared->slot));
    const bool whole = action.disposition == 1;
    // Released by the first step, before the moves were issued.
    const bool went = whole && stop != CancelledAtOnce;
    const std::vector<TokenId> next = synthetic(60, 3);
    PressurePlanningCandidate c = assess(p, next, 0);
    c.victims.push_back({*kept, 0, {}, {}});
    c.shared_victims.push_back({*shared, action.disposition, action.state_actions});
    ASSERT_EQ(p.program->impl()->check_pressure_candidate(c, prompt_of(next)), 0u);
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    ASSERT_EQ(p.program->impl()->begin_materialization(c, prompt_of(next), cancel), 0u);
    // Deferred streams keep the moves' copies pending until something waits.
    host::set_stream_mode(host::StreamMode::kDeferred);
    if (stop != CancelledAtOnce) {
      EXPECT_EQ(p.program->impl()->rounds()->progress_context_transaction().status, 0u);
      EXPECT_GT(host::pending_work(p.device.transfer_stream()), 0u);  // the copies are still in flight
      EXPECT_EQ(storage.is_live_shared_prefix(*shared), !whole);
    }
    MaterializationResult r;
    if (stop == AbortAllInFlight) {
      p.program->abort_all();
      EXPECT_EQ(cudaStreamQuery(p.device.transfer_stream()), cudaSuccess);
    } else if (stop == Published) {
      host::set_stream_mode(host::StreamMode::kEager);
      cudaStreamSynchronize(p.device.transfer_stream());  // the copies complete
      r = finish(p);
    } else {
      cancel->store(true);
      if (stop == CancelledInFlight) {  // honoured once the copies in flight completed
        EXPECT_EQ(p.program->impl()->rounds()->progress_context_transaction().status, 0u);
        host::drain_all();
      }
      r = p.program->impl()->rounds()->progress_context_transaction();
      EXPECT_EQ(cudaStreamQuery(p.device.transfer_stream()), cudaSuccess);
      p.program->release_context_transaction();
    }
    host::set_stream_mode(host::StreamMode::kEager);
    EXPECT_FALSE(p.program->has_context_transaction());
    if (stop == Published) {
      EXPECT_EQ(r.status, 1u);
      ASSERT_EQ(r.shared_owners.size(), 1u);
      EXPECT_TRUE(r.shared_owners[0].committed);
      EXPECT_EQ(r.shared_owners[0].released, whole);
      EXPECT_EQ(storage.is_live_shared_prefix(*shared), !whole);
      if (!whole) {
        // Kept, its image on the Host alone, reported as such.
        const StateImageHandle image = storage.shared_prefix(shared->slot).checkpoint;
        EXPECT_EQ(storage.stores().state_images->replica_state(image), 2u);
        ASSERT_TRUE(r.shared_owners[0].summary && r.shared_owners[0].summary->endpoint);
        EXPECT_EQ(r.shared_owners[0].summary->endpoint->residency, 1u);
      }
      EXPECT_TRUE(storage.is_live_private_continuation(*kept));
      EXPECT_GT(p.program->impl()->continuation_resources(*kept).host_kv_bytes, 0u);
      continue;
    }
    if (stop == AbortAllInFlight) continue;  // it waited for the copies (above)
    // Every move was given up: the conversation keeps its Device pages.
    EXPECT_EQ(storage.is_live_shared_prefix(*shared), !went);
    EXPECT_TRUE(storage.is_live_private_continuation(*kept));
    EXPECT_EQ(usage(p), went ? less(before, held) : before);
    EXPECT_EQ(r.status, 2u);
    ASSERT_EQ(r.shared_owners.size(), 1u);
    // The result says what went, so the engine forgets it.
    EXPECT_EQ(r.shared_owners[0].committed, went);
    EXPECT_EQ(r.shared_owners[0].released, went);
    EXPECT_FALSE(r.shared_owners[0].summary.has_value() && went);
    if (!went)
      EXPECT_EQ(storage.stores().state_images->replica_state(storage.shared_prefix(shared->slot).checkpoint),
                1u);
  }
}

// A request that takes over the conversation whose full pages it shares
// with a shared prefix, the prefix giving way in the same materialization:
// released whole, as planned or because the Host state pool filled before
// its image could move there, it leaves those pages to the conversation
// alone, and the lane's entitlement counts them; when it only moves its own
// pages to Host, they stay shared and the entitlement leaves them out.
TEST(SharedVictim, ATakeOverCountsThePagesAWholeSharedVictimLeavesToItsSource) {
  struct Case {
    std::uint8_t disposition;
    std::vector<std::uint8_t> state_actions;
    bool whole;
  };
  for (const Case& k : {Case{1, {}, true}, Case{0, {}, false}, Case{3, {8}, false}}) {
    SCOPED_TRACE(::testing::Message() << "disposition " << int(k.disposition));
    TinyProgram p(false, 512);
    const std::optional<SharedPrefixHandle> shared = run_and_keep(p, synthetic(150, 1), 130);
    ASSERT_TRUE(shared.has_value());
    const SequenceStorage& storage = p.program->impl()->storage();
    std::optional<ContinuationHandle> kept;
    for (std::uint32_t s = 0; s < storage.config().private_capacity; ++s) {
      if (storage.private_header(s).state == SlotState::retained)
        kept = ContinuationHandle{p.program.get(), s, storage.private_header(s).generation};
    }
    ASSERT_TRUE(kept.has_value());
    const PrivateContinuation& source = storage.continuation(kept->slot);
    const std::uint32_t frontier = source.committed_frontier;
    std::vector<TokenId> next(source.candidate_tokens.begin(), source.candidate_tokens.begin() + frontier);
    for (const TokenId t : synthetic(20, 4)) next.push_back(t);
    const KvAddressSpaceTable& main = *storage.stores().main_kv;
    const KvAddressSpaceHandle space = source.bundle.main;
    ASSERT_EQ(main.page_store().slot(main.page_at(space, 0)).reference_count, 2u);
    ASSERT_EQ(main.page_store().slot(main.page_at(space, 1)).reference_count, 2u);

    ResolvedRequestOptions o;
    o.max_new_tokens = 8;
    o.cache_participation = true;
    const RequestPlan plan = p.program->plan_request(prompt_of(next), o);
    PressurePlanningCandidate c;
    c.assessment = p.program->assess_identity_materialization(prompt_of(next), plan, 0, &*kept, nullptr,
                                                              CheckpointSelector{0, frontier, 0}, 0);
    c.epoch = p.program->epoch();
    ASSERT_FALSE(c.assessment.empty());
    ASSERT_EQ(c.assessment.impl()->consumes_source, 1u);
    const std::uint32_t planned = c.assessment.impl()->requirements.entitlement.main_kv_pages;
    c.shared_victims.push_back({*shared, k.disposition, k.state_actions});
    ASSERT_EQ(p.program->impl()->check_pressure_candidate(c, prompt_of(next)), 0u);
    ASSERT_EQ(p.program->begin_materialization(c, prompt_of(next), nullptr), 0u);
    const MaterializationResult r = finish(p);
    ASSERT_EQ(r.status, 1u);
    ASSERT_TRUE(r.published.has_value());
    EXPECT_EQ(storage.is_live_shared_prefix(*shared), !k.whole);
    const std::uint32_t left = k.whole ? 2u : 0u;
    for (std::uint32_t i = 0; i < 2; ++i)
      EXPECT_EQ(main.page_store().slot(main.page_at(space, i)).reference_count, 2u - left / 2);
    const RequestLane& lane = storage.lane(0);
    EXPECT_EQ(lane.entitlement.main_kv_pages, planned + left);
    ContextResources owned = storage.sequence_owner_resources(storage.continuation(lane.binding));
    owned.lanes = 1;
    EXPECT_EQ(owned, lane.entitlement);
    // The lane decodes on what it took over.
    for (;;) {
      PrefillAdvance a = p.program->advance_prefill(lane0(p), nullptr);
      ASSERT_FALSE(a.offer.has_value());
      if (!a.pending) continue;
      p.keep(std::move(*a.pending));
      break;
    }
    p.round({0}, true);
  }
}

using runtime::PressureOwnerTarget;

// The Host KV fit of a composed choice, on the first conversation (C), the
// prefix it published (S, which shares C's first two pages and holds its
// partial last page alone) and a second conversation (D), with the Host KV
// arena filled after the set-up so that only what the choice gives back is
// free.
struct HostFit {
  TinyProgram p{false, 512};
  SharedPrefixHandle shared;
  ContinuationHandle first;
  ContinuationHandle second;
  std::optional<HostKVAllocation> filler;

  HostFit() {
    const std::optional<SharedPrefixHandle> s = run_and_keep(p, synthetic(150, 1), 130);
    EXPECT_TRUE(s.has_value());
    if (s) shared = *s;
    run_and_keep(p, synthetic(100, 2), 0);
    const SequenceStorage& storage = p.program->impl()->storage();
    for (std::uint32_t slot = 0; slot < storage.config().private_capacity; ++slot) {
      if (storage.private_header(slot).state != SlotState::retained) continue;
      const ContinuationHandle h{p.program.get(), slot, storage.private_header(slot).generation};
      (storage.continuation(slot).candidate_tokens.front() == synthetic(1, 2)[0] ? second : first) = h;
    }
  }
  SequenceStorage& storage() { return p.program->impl()->storage(); }
  KvAddressSpaceTable& main() { return *storage().stores().main_kv; }
  // Gives pages [0, n) of the first conversation (shared with the prefix)
  // Host copies beside their Device copies.
  void replicate_shared_pages(std::uint32_t n) {
    HostKvExtentStore& extents = *storage().stores().host_kv_extents;
    const KvAddressSpaceHandle space = storage().continuation(first.slot).bundle.main;
    std::vector<LogicalKvPageHandle> list;
    for (std::uint32_t i = 0; i < n; ++i) list.push_back(main().page_at(space, i));
    std::optional<HostKvExtentReservation> reservation = extents.reserve(main().page_store(), list);
    ASSERT_TRUE(reservation);
    std::vector<PagedKVPageHandle> sources(list.size());
    extents.device_sources(*reservation, sources);
    main().page_store().cache().copy_device_to_host(sources, extents.reservation_view(*reservation), nullptr);
    extents.publish_extent(*reservation);
  }
  // Takes every free Host KV page but `left`.
  void fill_host(std::uint32_t left) {
    HostKVArena& arena = *storage().stores().host_kv_arena;
    const HostKVPageLayout layout = make_host_kv_page_layout(main().page_store().cache().geometry());
    const std::uint64_t free_pages = (arena.capacity() - arena.used_bytes()) / layout.page_stride;
    ASSERT_GT(free_pages, left);
    filler = arena.allocate(layout, static_cast<std::uint32_t>(free_pages - left));
    ASSERT_TRUE(filler);
  }
  PressureOwnerTarget whole(const ContinuationHandle& h) { return testing::whole_private_option(*p.program, h); }
  PressureOwnerTarget whole_shared() { return testing::whole_shared_option(*p.program, shared); }
  static PressureOwnerTarget move(std::uint32_t pages = UINT32_MAX) {
    PressureOwnerTarget t;
    t.row.disposition = 0;
    t.row.kv_pages = pages;
    return t;
  }
};

// A shared prefix's move to Host is fitted with the private ones: when the
// Host KV arena cannot hold its page the composition lacks Host bytes and
// the candidate is refused at planning (it is not released whole when the
// transaction runs); with one page free it fits and moves as planned.
TEST(SharedVictim, ASharedPrefixsMoveIsFittedToTheHostAndRefusedWhenItCannotFit) {
  for (const std::uint32_t left : {0u, 1u}) {
    SCOPED_TRACE(::testing::Message() << left << " Host KV pages left");
    HostFit f;
    const std::vector<TokenId> next = synthetic(60, 3);
    const PressurePlanningCandidate root = assess(f.p, next, 0);
    f.fill_host(left);
    PressurePlanningCandidate c{IdentityMaterializationAssessment(
                                    std::make_unique<AdmissionAssessmentRecord>(*root.assessment.impl())),
                                root.epoch,
                                0,
                                {},
                                {}};
    const PressureOwnerTarget move =
        testing::shared_option(*f.p.program, f.shared, HostFit::move(1));  // its partial last page
    const SharedPrefixHandle* handles[] = {&f.shared};
    const std::int32_t keys[] = {1};
    const PressureOwnerTarget* options[] = {&move};
    ASSERT_TRUE(f.p.program->impl()->compose_materialization_pressure(c, {}, {}, {}, handles, keys, options));
    ASSERT_EQ(c.shared_victims.size(), 1u);
    if (left == 0) {
      EXPECT_GT(c.assessment.impl()->host_kv_shortfall, 0u);
      EXPECT_NE(f.p.program->impl()->check_pressure_candidate(c, prompt_of(next)), 0u);
      continue;
    }
    EXPECT_EQ(c.assessment.impl()->host_kv_shortfall, 0u);
    ASSERT_EQ(f.p.program->impl()->check_pressure_candidate(c, prompt_of(next)), 0u);
    ASSERT_EQ(f.p.program->begin_materialization(c, prompt_of(next), nullptr), 0u);
    const MaterializationResult r = finish(f.p);
    ASSERT_EQ(r.status, 1u);
    ASSERT_EQ(r.shared_owners.size(), 1u);
    EXPECT_TRUE(r.shared_owners[0].committed);
    EXPECT_FALSE(r.shared_owners[0].released);
    EXPECT_TRUE(f.storage().is_live_shared_prefix(f.shared));
  }
}

// A move takes the pages its owner shares with an owner that stays as it
// is: the prefix moved whole takes the two pages it shares with the first
// conversation, which stays cached with them on the Host. With that
// conversation released in the same choice the two owners would both act
// on those pages, and the choice is refused.
TEST(SharedVictim, AMoveTakesThePagesItsOwnerSharesWithAnOwnerThatStays) {
  for (const bool released : {false, true}) {
    SCOPED_TRACE(released ? "the conversation released too" : "the conversation stays");
    HostFit f;
    const std::vector<TokenId> next = synthetic(60, 3);
    const PressurePlanningCandidate root = assess(f.p, next, 0);
    PressurePlanningCandidate c{IdentityMaterializationAssessment(
                                    std::make_unique<AdmissionAssessmentRecord>(*root.assessment.impl())),
                                root.epoch,
                                0,
                                {},
                                {}};
    const KvAddressSpaceHandle conversation = f.storage().continuation(f.first.slot).bundle.main;
    const PressureOwnerTarget first = f.whole(f.first);
    const PressureOwnerTarget move = testing::shared_option(*f.p.program, f.shared, HostFit::move());
    const ContinuationHandle* handles[] = {&f.first};
    const std::int32_t keys[] = {1};
    const PressureOwnerTarget* options[] = {&first};
    const SharedPrefixHandle* shared_handles[] = {&f.shared};
    const std::int32_t shared_keys[] = {2};
    const PressureOwnerTarget* shared_options[] = {&move};
    const std::span<const ContinuationHandle* const> privates =
        released ? std::span<const ContinuationHandle* const>(handles)
                 : std::span<const ContinuationHandle* const>();
    const bool composed = f.p.program->impl()->compose_materialization_pressure(
        c, privates, released ? std::span<const std::int32_t>(keys) : std::span<const std::int32_t>(),
        released ? std::span<const PressureOwnerTarget* const>(options)
                 : std::span<const PressureOwnerTarget* const>(),
        shared_handles, shared_keys, shared_options);
    if (released) {
      EXPECT_FALSE(composed);
      continue;
    }
    ASSERT_TRUE(composed);
    ASSERT_EQ(f.p.program->impl()->check_pressure_candidate(c, prompt_of(next)), 0u);
    ASSERT_EQ(f.p.program->begin_materialization(c, prompt_of(next), nullptr), 0u);
    const MaterializationResult r = finish(f.p);
    ASSERT_EQ(r.status, 1u);
    ASSERT_EQ(r.shared_owners.size(), 1u);
    EXPECT_TRUE(r.shared_owners[0].committed);
    EXPECT_TRUE(f.storage().is_live_shared_prefix(f.shared));
    EXPECT_TRUE(f.storage().is_live_private_continuation(f.first));
    for (std::uint32_t i = 0; i < 2; ++i) {
      const LogicalKvPageSlot& page = f.main().page_store().slot(f.main().page_at(conversation, i));
      EXPECT_EQ(page.reference_count, 2u);
      EXPECT_FALSE(page.device_present);
      EXPECT_TRUE(page.host_present);
    }
  }
}

// Two pages the first conversation shares with the prefix have Host
// copies, and the Host KV arena is otherwise full. Released whole together,
// the two owners give those copies back (every reference goes), so the
// second conversation's two-page move fits and runs as planned; with only
// the conversation released the pages keep a reference and the move does
// not fit.
TEST(SharedVictim, TheHostCopyOfAPageTwoReleasedOwnersShareMakesRoomForAMove) {
  for (const bool both : {true, false}) {
    SCOPED_TRACE(both ? "both released" : "the conversation alone");
    HostFit f;
    f.replicate_shared_pages(2);
    ASSERT_EQ(f.main()
                  .page_store()
                  .slot(f.main().page_at(f.storage().continuation(f.first.slot).bundle.main, 0))
                  .reference_count,
              2u);
    const std::vector<TokenId> next = synthetic(60, 3);
    const PressurePlanningCandidate root = assess(f.p, next, 0);
    f.fill_host(0);
    PressurePlanningCandidate c{IdentityMaterializationAssessment(
                                    std::make_unique<AdmissionAssessmentRecord>(*root.assessment.impl())),
                                root.epoch,
                                0,
                                {},
                                {}};
    const PressureOwnerTarget first = f.whole(f.first);
    const PressureOwnerTarget move = testing::private_option(*f.p.program, f.second, HostFit::move(2));
    const PressureOwnerTarget prefix = f.whole_shared();
    const ContinuationHandle* handles[] = {&f.first, &f.second};
    const std::int32_t keys[] = {1, 2};
    const PressureOwnerTarget* options[] = {&first, &move};
    const SharedPrefixHandle* shared_handles[] = {&f.shared};
    const std::int32_t shared_keys[] = {3};
    const PressureOwnerTarget* shared_options[] = {&prefix};
    ASSERT_TRUE(f.p.program->impl()->compose_materialization_pressure(
        c, handles, keys, options, std::span(shared_handles, both ? 1 : 0),
        std::span(shared_keys, both ? 1 : 0), std::span(shared_options, both ? 1 : 0)));
    if (!both) {
      EXPECT_GT(c.assessment.impl()->host_kv_shortfall, 0u);
      continue;
    }
    ASSERT_EQ(c.assessment.impl()->host_kv_shortfall, 0u);
    ASSERT_EQ(f.p.program->impl()->check_pressure_candidate(c, prompt_of(next)), 0u);
    ASSERT_EQ(f.p.program->begin_materialization(c, prompt_of(next), nullptr), 0u);
    const MaterializationResult r = finish(f.p);
    ASSERT_EQ(r.status, 1u);
    ASSERT_EQ(r.pressure_owners.size(), 2u);
    EXPECT_TRUE(r.pressure_owners[0].released);
    EXPECT_TRUE(r.pressure_owners[1].committed);
    EXPECT_FALSE(r.pressure_owners[1].released);  // moved, as planned
    EXPECT_TRUE(f.storage().is_live_private_continuation(f.second));
    EXPECT_FALSE(f.storage().is_live_shared_prefix(f.shared));
    EXPECT_EQ(r.counters.spill_pages, 2u);
  }
}

TEST(SharedVictim, ASharedVictimNamedTwiceIsRefused) {
  TinyProgram p(false, 512);
  const std::optional<SharedPrefixHandle> shared = run_and_keep(p, synthetic(150, 1), 130);
  ASSERT_TRUE(shared.has_value());
  const std::vector<TokenId> next = synthetic(60, 3);
  PressurePlanningCandidate c = assess(p, next, 0);
  c.shared_victims = {{*shared, 1, {}}, {*shared, 1, {}}};
  EXPECT_EQ(p.program->impl()->check_pressure_candidate(c, prompt_of(next)), 2u);
  c.shared_victims = {{*shared, 1, {}}};
  EXPECT_EQ(p.program->impl()->check_pressure_candidate(c, prompt_of(next)), 0u);
}

// A victim that changed once its materialization began fails the first
// step with the message that names the change, and every victim that goes
// whole is checked before the first one goes: the conversation and the
// prefix, both to be released whole, are still there, and so is what they
// hold.
TEST(SharedVictim, AVictimThatChangedAfterBeginFailsTheFirstStepBeforeAnyVictimGoes) {
  enum class Change { stale, fork_pending, read, image_bound };
  struct Case {
    Change change;
    const char* message;
  };
  const Case cases[] = {
      {Change::stale, "materialization eviction changed after reservation"},
      {Change::fork_pending, "materialization victim is not strictly releasable"},
      {Change::read, "shared pressure victim changed before release"},
      {Change::image_bound, "shared pressure victim is not strictly releasable"},
  };
  TinyProgram p(false, 512);
  const std::optional<SharedPrefixHandle> shared = run_and_keep(p, synthetic(150, 1), 130);
  ASSERT_TRUE(shared.has_value());
  run_and_keep(p, synthetic(100, 2), 0);
  SequenceStorage& storage = p.program->impl()->storage();
  std::optional<ContinuationHandle> kept;
  for (std::uint32_t s = 0; s < storage.config().private_capacity; ++s) {
    if (storage.private_header(s).state == SlotState::retained &&
        storage.continuation(s).candidate_tokens.front() == synthetic(1, 2)[0])
      kept = ContinuationHandle{p.program.get(), s, storage.private_header(s).generation};
  }
  ASSERT_TRUE(kept.has_value());
  const ProgramResourceUsage before = usage(p);
  const std::vector<TokenId> next = synthetic(60, 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    PressurePlanningCandidate candidate = assess(p, next, 0);
    candidate.victims.push_back({*kept, 1, {}, {}});
    candidate.shared_victims.push_back({*shared, 1, {}});
    ASSERT_EQ(p.program->impl()->check_pressure_candidate(candidate, prompt_of(next)), 0u);
    ASSERT_EQ(p.program->impl()->begin_materialization(candidate, prompt_of(next), nullptr), 0u);
    std::function<void()> undo;
    switch (c.change) {
      case Change::stale: {
        std::uint64_t& generation = storage.private_header(kept->slot).generation;
        ++generation;
        undo = [&generation] { --generation; };
        break;
      }
      case Change::fork_pending: {
        bool& pending = storage.continuation(kept->slot).fork_pending;
        pending = true;
        undo = [&pending] { pending = false; };
        break;
      }
      case Change::read: {
        std::uint32_t& pins = storage.shared_prefix(shared->slot).pin_count;
        ++pins;
        undo = [&pins] { --pins; };
        break;
      }
      case Change::image_bound: {
        const StateImageHandle image = storage.shared_prefix(shared->slot).checkpoint;
        std::uint32_t& bindings = p.program->impl()->state_store().slot(image).source_bindings;
        ++bindings;
        undo = [&bindings] { --bindings; };
        break;
      }
    }
    try {
      p.program->impl()->rounds()->progress_context_transaction();
      ADD_FAILURE() << "stepped";
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    undo();
    EXPECT_TRUE(storage.is_live_private_continuation(*kept));
    EXPECT_TRUE(storage.is_live_shared_prefix(*shared));
    EXPECT_EQ(usage(p), before);
    // The transaction stays installed with its own reservations given back;
    // it is dropped here as that left it, keeping the owners for the next
    // case (the engine would abort everything).
    ASSERT_TRUE(p.program->has_context_transaction());
    p.program->impl()->rounds()->materializations().transaction()->terminal = true;
    p.program->release_context_transaction();
  }
}

// A shared publication's options: its checkpoint image acts only for a
// need that asks for StateImages (kinds 7 and 8, and only while the image
// has no other checkpoint reference) or Host StateImages (kind 9, while it
// has both copies); a need of KV pages alone offers KV actions only.
TEST(SharedVictim, ASharedOwnersImageActsOnlyWhenTheNeedAsksForStateImages) {
  HostFit f;
  const SequenceStorage& storage = f.storage();
  const SharedPrefix& s = storage.shared_prefix(f.shared.slot);
  const StateImageStore& images = *storage.stores().state_images;
  const bool alone = images.checkpoint_references(s.checkpoint) == 1;
  const std::uint8_t replicas = images.replica_state(s.checkpoint);
  struct Case {
    const char* name;
    ContextResources need;
    std::vector<std::uint8_t> kinds;  // the image actions its options may take
    bool kv;                          // some option acts on its KV
  };
  const std::vector<Case> cases = {
      {"Main pages", {0, 0, 2, 0, 0, 0}, {}, true},
      {"Host KV bytes", {0, 0, 0, 0, 0, 1}, {}, false},
      {"StateImages",
       {0, 1, 0, 0, 0, 0},
       alone ? std::vector<std::uint8_t>{7, 8} : std::vector<std::uint8_t>{},
       false},
      {"Host StateImages",
       {0, 0, 0, 0, 1, 0},
       replicas == 3 ? std::vector<std::uint8_t>{9} : std::vector<std::uint8_t>{},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<PressureOwnerTarget> options =
        collect_shared_pressure_targets(storage, s, c.need, nullptr, nullptr);
    bool kv = false;
    bool image = false;
    for (const PressureOwnerTarget& o : options) {
      EXPECT_EQ(o.shared_owner, 1u);
      EXPECT_NE(o.owner_key, 0u);
      EXPECT_TRUE(validate_shared_owner_target(storage, s, o, nullptr));
      PressureOwnerTarget twice = o;
      twice.state_actions = {9, 9};
      EXPECT_FALSE(validate_shared_owner_target(storage, s, twice, nullptr));
      PressureOwnerTarget nothing = o;
      nothing.state_actions.clear();
      nothing.main_kv_actions.clear();
      nothing.backend_kv_actions.clear();
      EXPECT_FALSE(validate_shared_owner_target(storage, s, nothing, nullptr));
      kv = kv || !o.main_kv_actions.empty();
      for (const std::uint8_t k : o.state_actions) {
        image = true;
        EXPECT_NE(std::find(c.kinds.begin(), c.kinds.end(), k), c.kinds.end()) << int(k);
      }
    }
    EXPECT_EQ(image, !c.kinds.empty());
    if (c.kv) EXPECT_TRUE(kv);
  }
  // A need of a lane builds nothing.
  EXPECT_TRUE(collect_shared_pressure_targets(storage, s, {1, 0, 0, 0, 0, 0}, nullptr, nullptr).empty());
  const PressureOwnerTarget whole = make_shared_pressure_owner(storage, s);
  EXPECT_EQ(whole.checkpoint_inventory, 1u);
  EXPECT_EQ(whole.owner_key, ~std::uint64_t{0} - 1);
  EXPECT_TRUE(collect_shared_pressure_targets(storage, s, {0, 0, 2, 0, 0, 0}, nullptr, &whole).empty());
}

}  // namespace shared_victim_test
}  // namespace
}  // namespace drelix::models::qwen3_5
