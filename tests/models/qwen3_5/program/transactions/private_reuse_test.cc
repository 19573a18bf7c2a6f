// A request that takes over the retained continuation of an earlier one, on
// a Program built on the tiny model: it resumes at the continuation's
// endpoint, prefills only the rest of its prompt and produces the tokens a
// fresh prefill of the whole prompt produces. Reuse is decided by comparing
// tokens, never hashes; a take-over that aborts at any step leaves the
// continuation as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <stdexcept>
#include <vector>

#include "device/host_control.h"
#include "kept_victims.h"
#include "models/qwen3_5/program/storage/checkpoints/state_image_checkpoints.h"
#include "models/qwen3_5/program/storage/context/state_image_forks.h"

namespace drelix::models::qwen3_5 {
namespace {
namespace private_reuse_test {

using testing::finish_transaction;
using testing::ids_prompt;
using testing::lane_capability;
using testing::move_endpoint_image_to_host;
using testing::replicate_to_host;
using testing::synthetic;
using testing::TinyProgram;

PressurePlanningCandidate assess(TinyProgram& p, const std::vector<TokenId>& ids, const RequestPlan& plan,
                                 const ContinuationHandle* source, std::uint32_t frontier) {
  std::optional<CheckpointSelector> selector;
  if (source != nullptr) selector = CheckpointSelector{0, frontier, 0};
  return testing::assess_candidate(p, ids_prompt(ids), plan, source, selector);
}

RequestPlan plan_of(TinyProgram& p, const std::vector<TokenId>& ids) {
  ResolvedRequestOptions o;
  o.max_new_tokens = 8;
  return p.program->plan_request(ids_prompt(ids), o);
}

struct Turn {
  std::vector<TokenId> tokens;
  std::uint32_t prefilled = 0;
  std::uint32_t reused = 0;
};

// Prefills lane 0 and decodes `rounds` tokens after the first, the last
// round finishing the request.
Turn generate(TinyProgram& p, std::uint32_t rounds) {
  Turn run;
  const SequenceCapability s = lane_capability(p, 0);
  for (;;) {
    PrefillAdvance a = p.program->advance_prefill(s, nullptr);
    run.prefilled += a.step.advanced;
    run.reused = a.step.reused_tokens;
    if (!a.pending) continue;
    run.tokens.push_back(a.pending->round.tokens[0]);
    p.keep(std::move(*a.pending));
    break;
  }
  for (std::uint32_t i = 0; i < rounds; ++i) run.tokens.push_back(p.round({0}, i + 1 == rounds)[0]);
  return run;
}

// Admits `ids` into lane 0 from `source` (or from nothing) and runs it.
Turn admit_and_generate(TinyProgram& p, const std::vector<TokenId>& ids, const ContinuationHandle* source,
                        std::uint32_t frontier, MaterializationResult* result = nullptr) {
  const RequestPlan plan = plan_of(p, ids);
  const PressurePlanningCandidate candidate = assess(p, ids, plan, source, frontier);
  EXPECT_EQ(candidate.assessment.outcome().blocked, 0u);
  EXPECT_EQ(p.program->begin_materialization(candidate, ids_prompt(ids), nullptr), 0u);
  MaterializationResult r = finish_transaction(p);  // a Host restore runs a step longer
  EXPECT_EQ(r.status, 1u);
  if (result != nullptr) *result = r;
  return generate(p, 3);
}

// Runs a first turn and keeps it: its continuation and the next prompt,
// the first turn's prompt and answer followed by `more` new tokens.
struct Kept {
  ContinuationHandle handle;
  std::uint32_t frontier = 0;
  std::vector<TokenId> next;
};

Kept first_turn(TinyProgram& p, std::uint32_t more) {
  std::vector<TokenId> ids = synthetic(30, 1);
  const Turn run = admit_and_generate(p, ids, nullptr, 0);
  const TerminalRetention kept = p.program->retain_terminal_sequence(lane_capability(p, 0));
  EXPECT_FALSE(kept.refused);
  EXPECT_FALSE(kept.released);
  ids.insert(ids.end(), run.tokens.begin(), run.tokens.end());
  const std::vector<TokenId> tail = synthetic(more, 9);
  ids.insert(ids.end(), tail.begin(), tail.end());
  return {*kept.continuation, kept.summary.endpoint->key.frontier, ids};
}

// Pressure planning weighs a kept continuation by what releasing it gives
// back: that must be exactly what the Program's usage then drops by.
TEST(PrivateReuse, AKeptContinuationReportsWhatReleasingItGivesBack) {
  TinyProgram p;
  const Kept kept = first_turn(p, 4);
  const ContextResources freed = p.program->impl()->continuation_resources(kept.handle);
  EXPECT_GT(freed.main_kv_pages, 0u);
  EXPECT_GT(freed.state_images, 0u);
  const ProgramResourceUsage before = p.program->resource_usage();
  const ContextResources capacity = p.program->impl()->capacity_totals();
  EXPECT_LE(before.main_kv_pages, capacity.main_kv_pages);
  EXPECT_LE(before.state_images, capacity.state_images);
  ContinuationHandle handle = kept.handle;
  ASSERT_FALSE(p.program->release_continuation(handle));
  const ProgramResourceUsage after = p.program->resource_usage();
  EXPECT_EQ(before.main_kv_pages - after.main_kv_pages, freed.main_kv_pages);
  EXPECT_EQ(before.backend_kv_pages - after.backend_kv_pages, freed.backend_kv_pages);
  EXPECT_EQ(before.state_images - after.state_images, freed.state_images);
  EXPECT_EQ(before.host_state_images - after.host_state_images, freed.host_state_images);
  EXPECT_EQ(before.host_kv_bytes - after.host_kv_bytes, freed.host_kv_bytes);
  EXPECT_THROW((void)p.program->impl()->continuation_resources(kept.handle), std::invalid_argument);
}

TEST(PrivateReuse, ATakeOverPrefillsOnlyTheNewTokensAndMatchesAFreshPrefill) {
  TinyProgram p;
  const Kept kept = first_turn(p, 10);
  EXPECT_EQ(kept.frontier, 33u);  // 30 prompt tokens and 3 of the 4 answer tokens were run
  MaterializationResult taken;
  const Turn reused = admit_and_generate(p, kept.next, &kept.handle, kept.frontier, &taken);
  EXPECT_EQ(taken.counters.moves, 1u);
  ASSERT_TRUE(taken.private_source.has_value());
  EXPECT_TRUE(taken.private_source->consumed);
  EXPECT_EQ(reused.reused, 33u);
  EXPECT_EQ(reused.prefilled, 11u);
  EXPECT_FALSE(p.program->impl()->storage().is_live_private_continuation(kept.handle));

  TinyProgram fresh;
  const Turn whole = admit_and_generate(fresh, kept.next, nullptr, 0);
  EXPECT_EQ(whole.prefilled, 44u);
  EXPECT_EQ(reused.tokens, whole.tokens);

  // The lane holds what its plan entitles it to, and settles completely.
  EXPECT_FALSE(p.program->discard_sequence(lane_capability(p, 0)).refused);
  EXPECT_EQ(p.program->resource_usage().main_kv_pages, 0u);
  EXPECT_EQ(p.program->resource_usage().state_images, 0u);
}

TEST(PrivateReuse, PromptsThatDifferOnlyWhereHashesCannotTellAreNotReused) {
  TinyProgram p;
  Kept kept = first_turn(p, 10);
  std::vector<TokenId> other = kept.next;
  other[5] = static_cast<TokenId>((other[5] + 1) % 190);
  // Give the continuation the other prompt's prefix hashes, as a hash
  // collision would: the token comparison still refuses it.
  PrivateContinuation& c = p.program->impl()->storage().continuation(kept.handle.slot);
  frontend::FrontendPrompt colliding = ids_prompt(other);
  build_prefix_shortlist(c.shortlist, colliding.impl());
  const RequestPlan plan = plan_of(p, other);
  EXPECT_TRUE(assess(p, other, plan, &kept.handle, kept.frontier).assessment.empty());

  // A prompt that was reusable when it was assessed is checked again when
  // its admission begins: the validation finds the identity changed (1)
  // and the begin refuses it.
  const RequestPlan next_plan = plan_of(p, kept.next);
  const PressurePlanningCandidate candidate = assess(p, kept.next, next_plan, &kept.handle, kept.frontier);
  ASSERT_FALSE(candidate.assessment.empty());
  const TokenId saved = c.candidate_tokens[5];
  c.candidate_tokens[5] = other[5];
  EXPECT_EQ(p.program->impl()->check_pressure_candidate(candidate, ids_prompt(kept.next)), 1u);
  try {
    p.program->begin_materialization(candidate, ids_prompt(kept.next), nullptr);
    ADD_FAILURE() << "begun";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "materialization changed after successful preflight");
  }
  c.candidate_tokens[5] = saved;
  EXPECT_FALSE(p.program->has_context_transaction());
  EXPECT_TRUE(p.program->impl()->storage().is_live_private_continuation(kept.handle));
}

TEST(PrivateReuse, ABeginThatDoesNotStartLeavesThePromptWithTheCaller) {
  TinyProgram p;
  const std::vector<TokenId> ids = synthetic(20, 4);
  const RequestPlan plan = plan_of(p, ids);
  PressurePlanningCandidate stale = assess(p, ids, plan, nullptr, 0);
  stale.epoch = p.program->epoch() + 1;
  frontend::FrontendPrompt prompt = ids_prompt(ids);
  EXPECT_EQ(p.program->begin_materialization(stale, std::move(prompt), nullptr), 1u);
  ASSERT_FALSE(prompt.empty());  // NOLINT(bugprone-use-after-move): the call leaves it
  EXPECT_EQ(prompt.impl().ids, ids);
  const PressurePlanningCandidate current = assess(p, ids, plan, nullptr, 0);
  auto cancel = std::make_shared<std::atomic<bool>>(true);
  EXPECT_EQ(p.program->impl()->begin_materialization(current, std::move(prompt), cancel), 1u);
  ASSERT_FALSE(prompt.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(p.program->begin_materialization(current, std::move(prompt), nullptr), 0u);
  EXPECT_TRUE(prompt.empty());  // NOLINT(bugprone-use-after-move): installed, the transaction took it
  p.program->abort_all();
}

// A take-over of a continuation whose KV moved to Host memory brings its
// pages back; its full pages keep their Host copies, which its entitlement
// counts, and the partial last page, which the lane writes, gives its up.
TEST(PrivateReuse, ATakeOverRestoresAContinuationMovedToHost) {
  TinyProgram p;
  std::vector<TokenId> ids = synthetic(100, 1);
  const Turn first = admit_and_generate(p, ids, nullptr, 0);
  const TerminalRetention kept = p.program->retain_terminal_sequence(lane_capability(p, 0));
  ASSERT_TRUE(kept.continuation.has_value());
  ids.insert(ids.end(), first.tokens.begin(), first.tokens.end());
  const std::vector<TokenId> tail = synthetic(10, 9);
  ids.insert(ids.end(), tail.begin(), tail.end());
  EXPECT_EQ(p.program->impl()->rounds()->move_continuation_kv_to_host(*kept.continuation), 2u);  // 103 tokens
  const std::uint64_t page_bytes = p.program->resource_usage().host_kv_bytes / 2;

  const Turn reused = admit_and_generate(p, ids, &*kept.continuation, 103);
  EXPECT_EQ(reused.reused, 103u);
  EXPECT_EQ(reused.prefilled, 11u);
  EXPECT_EQ(p.program->impl()->rounds()->kv_host_transfers().pages_restored, 2u);
  EXPECT_EQ(p.program->resource_usage().host_kv_bytes, page_bytes);
  TinyProgram fresh;
  EXPECT_EQ(reused.tokens, admit_and_generate(fresh, ids, nullptr, 0).tokens);
  EXPECT_FALSE(p.program->discard_sequence(lane_capability(p, 0)).refused);
  EXPECT_EQ(p.program->resource_usage().main_kv_pages, 0u);
  EXPECT_EQ(p.program->resource_usage().host_kv_bytes, 0u);
}

// A take-over cancelled before its first step, after the source was
// prepared, or after the lane's capacity was reserved leaves the retained
// continuation whole: same resources, and a later take-over still works.
TEST(PrivateReuse, AnAbortedTakeOverLeavesTheContinuationReusable) {
  TinyProgram p;
  const Kept kept = first_turn(p, 6);
  const ProgramResourceUsage before = p.program->resource_usage();
  for (int stop = 0; stop < 3; ++stop) {
    SCOPED_TRACE(stop);
    const RequestPlan plan = plan_of(p, kept.next);
    const PressurePlanningCandidate candidate = assess(p, kept.next, plan, &kept.handle, kept.frontier);
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    ASSERT_EQ(p.program->impl()->begin_materialization(candidate, ids_prompt(kept.next), cancel), 0u);
    Materializations& m = p.program->impl()->rounds()->materializations();
    if (stop >= 1) m.prepare_source(*m.transaction());
    if (stop >= 2) m.prepare_capacity(*m.transaction());
    cancel->store(true);
    const MaterializationResult r = p.program->impl()->rounds()->progress_context_transaction();
    p.program->release_context_transaction();
    EXPECT_EQ(r.status, 2u);
    ASSERT_TRUE(r.private_source.has_value());
    EXPECT_FALSE(r.private_source->consumed);
    EXPECT_TRUE(r.private_source->summary.has_value());
    EXPECT_TRUE(p.program->impl()->storage().is_live_private_continuation(kept.handle));
    ProgramResourceUsage after = p.program->resource_usage();
    after.epoch = before.epoch;
    EXPECT_EQ(after, before);
  }
  const Turn run = admit_and_generate(p, kept.next, &kept.handle, kept.frontier);
  EXPECT_EQ(run.reused, kept.frontier);
}

// A kept continuation gives way inside a later request's transaction: its KV
// copies are issued first, a cancel while they are in flight waits for them
// and leaves the owner whole, and the committed move keeps it resumable with
// the tokens of a Program that never moved it.
TEST(PrivateReuse, AVictimMovesToHostInsideTheAdmissionsTransaction) {
  TinyProgram p;
  const Kept kept = first_turn(p, 6);
  const ProgramResourceUsage before = p.program->resource_usage();
  const std::vector<TokenId> other = synthetic(40, 5);
  const RequestPlan plan = plan_of(p, other);
  PressurePlanningCandidate candidate = assess(p, other, plan, nullptr, 0);
  candidate.victims.push_back({kept.handle, 0, {}, {}});

  // Victims named wrongly are refused before anything starts.
  PressurePlanningCandidate twice = assess(p, other, plan, nullptr, 0);
  twice.victims = {{kept.handle, 0, {}, {}}, {kept.handle, 1, {}, {}}};
  EXPECT_EQ(p.program->impl()->check_pressure_candidate(twice, ids_prompt(other)), 2u);
  EXPECT_EQ(p.program->impl()->check_pressure_candidate(candidate, ids_prompt(other)), 0u);

  auto cancel = std::make_shared<std::atomic<bool>>(false);
  host::set_stream_mode(host::StreamMode::kDeferred);
  ASSERT_EQ(p.program->impl()->begin_materialization(candidate, ids_prompt(other), cancel), 0u);
  EXPECT_EQ(p.program->impl()->rounds()->progress_context_transaction().status, 0u);  // copies in flight
  EXPECT_GT(host::pending_work(p.device.transfer_stream()), 0u);
  const MaterializationResult aborted = cancel_while_copying(p, *cancel);
  ASSERT_EQ(aborted.status, 2u);
  ASSERT_EQ(aborted.pressure_owners.size(), 1u);
  EXPECT_FALSE(aborted.pressure_owners[0].committed);
  EXPECT_EQ(host::pending_work(p.device.transfer_stream()), 0u);
  ProgramResourceUsage after = p.program->resource_usage();
  after.epoch = before.epoch;
  EXPECT_EQ(after, before);  // every Device page kept, every Host page given back
  EXPECT_EQ(p.program->impl()->rounds()->kv_host_transfers().pages_to_host, 0u);

  candidate = assess(p, other, plan, nullptr, 0);
  candidate.victims.push_back({kept.handle, 0, {}, {}});
  ASSERT_EQ(p.program->begin_materialization(candidate, ids_prompt(other), nullptr), 0u);
  const MaterializationResult published = finish_transaction(p);
  ASSERT_EQ(published.status, 1u);
  ASSERT_EQ(published.pressure_owners.size(), 1u);
  EXPECT_TRUE(published.pressure_owners[0].committed);
  EXPECT_FALSE(published.pressure_owners[0].released);
  const std::uint64_t moved = p.program->impl()->rounds()->kv_host_transfers().pages_to_host;
  EXPECT_GT(moved, 0u);
  EXPECT_EQ(published.counters.spill_pages, moved);
  // The moves were timed over their batch and observed once settled: one
  // Main KV observation, Device to Host, of the pages moved. The cancelled
  // moves never settled and were not observed.
  EXPECT_TRUE(aborted.observations.empty());
  ASSERT_EQ(published.observations.size(), 1u);
  const TransferTimingSample& copies = published.observations[0];
  EXPECT_EQ(copies.resource_class, 1u);
  EXPECT_EQ(copies.flag, static_cast<std::uint8_t>(TransferDirection::DeviceToHost));
  EXPECT_EQ(copies.figure, moved);
  EXPECT_GT(copies.work.bytes, 0u);
  EXPECT_LE(copies.work.bytes, p.program->resource_usage().host_kv_bytes);
  EXPECT_EQ(copies.bytes, copies.work.bytes);
  EXPECT_GE(copies.elapsed_ns, 1u);
  generate(p, 3);
  ASSERT_FALSE(p.program->discard_sequence(lane_capability(p, 0)).refused);
  EXPECT_EQ(p.program->resource_usage().main_kv_pages, before.main_kv_pages - moved);

  MaterializationResult taken;
  const Turn resumed = admit_and_generate(p, kept.next, &kept.handle, kept.frontier, &taken);
  EXPECT_EQ(resumed.reused, kept.frontier);
  EXPECT_EQ(p.program->impl()->rounds()->kv_host_transfers().pages_restored, moved);
  ASSERT_EQ(taken.observations.size(), 1u);  // the pages coming back
  EXPECT_EQ(taken.observations[0].flag, static_cast<std::uint8_t>(TransferDirection::HostToDevice));
  EXPECT_EQ(taken.observations[0].figure, moved);
  TinyProgram fresh;
  EXPECT_EQ(resumed.tokens, admit_and_generate(fresh, kept.next, nullptr, 0).tokens);
}

// The Program's abort of everything while a victim's moves are in flight
// waits for the copies before it gives back what they read and write:
// nothing stays pending, reserved or held.
TEST(PrivateReuse, AbortingEverythingWhileAVictimsMovesAreInFlightWaitsForThem) {
  TinyProgram p;
  const Kept kept = first_turn(p, 6);
  const std::vector<TokenId> other = synthetic(40, 5);
  PressurePlanningCandidate candidate = assess(p, other, plan_of(p, other), nullptr, 0);
  candidate.victims.push_back({kept.handle, 0, {}, {}});
  host::set_stream_mode(host::StreamMode::kDeferred);
  ASSERT_EQ(p.program->begin_materialization(candidate, ids_prompt(other), nullptr), 0u);
  EXPECT_EQ(p.program->impl()->rounds()->progress_context_transaction().status, 0u);  // copies in flight
  EXPECT_GT(host::pending_work(p.device.transfer_stream()), 0u);
  p.program->abort_all();
  EXPECT_EQ(host::pending_work(p.device.transfer_stream()), 0u);
  host::set_stream_mode(host::StreamMode::kEager);
  EXPECT_EQ(p.program->impl()->rounds()->kv_host_transfers().pages_to_host, 0u);
  const ProgramResourceUsage after = p.program->resource_usage();
  EXPECT_EQ(after.host_kv_bytes, 0u);
  EXPECT_EQ(after.main_kv_pages, 0u);
  EXPECT_EQ(after.state_images, 0u);
  EXPECT_FALSE(p.program->has_context_transaction());
}

// Two kept continuations move to Host for one admission, and the Host arena
// fills after the plan so that only the first one's pages fit. The first
// one's copies are issued when the second one's move finds no room: the
// step fails (the plan does not hold, and the owner is not released in the
// move's place), the first one's copies are given back with it, both owners
// stay as they were and nothing is left reserved or in flight.
TEST(PrivateReuse, AMoveThatFindsNoHostRoomAfterAnotherOnesCopiesFailsTheStepAndKeepsBothOwners) {
  TinyProgram p;
  std::vector<ContinuationHandle> kept;
  for (const std::uint32_t seed : {1u, 2u}) {
    admit_and_generate(p, synthetic(30, seed), nullptr, 0);
    const TerminalRetention t = p.program->retain_terminal_sequence(lane_capability(p, 0));
    ASSERT_TRUE(t.continuation);
    kept.push_back(*t.continuation);
  }
  const std::vector<TokenId> other = synthetic(40, 5);
  const RequestPlan plan = plan_of(p, other);
  PressurePlanningCandidate candidate = assess(p, other, plan, nullptr, 0);
  candidate.victims = {{kept[0], 0, {}, {}}, {kept[1], 0, {}, {}}};
  ASSERT_EQ(p.program->begin_materialization(candidate, ids_prompt(other), nullptr), 0u);
  const std::uint64_t host_before = p.program->resource_usage().host_kv_bytes;

  SequenceStorage& storage = p.program->impl()->storage();
  KvAddressSpaceTable& main = *storage.stores().main_kv;
  HostKVArena& arena = *storage.stores().host_kv_arena;
  std::uint64_t first_bytes = 0;
  const std::uint32_t first_pages = pressure_action_pages(plan_kv_host_move_actions(
      main, *storage.stores().host_kv_extents, storage.continuation(kept[0].slot).bundle.main, first_bytes));
  ASSERT_GT(first_pages, 0u);
  const HostKVPageLayout layout = make_host_kv_page_layout(main.page_store().cache().geometry());
  ASSERT_LE(arena.used_bytes() + first_bytes, arena.capacity());
  std::optional<HostKVAllocation> filler = arena.allocate(
      layout, static_cast<std::uint32_t>((arena.capacity() - arena.used_bytes() - first_bytes) / layout.page_stride));
  ASSERT_TRUE(filler);

  host::set_stream_mode(host::StreamMode::kDeferred);
  // The first one's copies are issued, then the second one's move finds no
  // room.
  EXPECT_THROW(p.program->impl()->rounds()->progress_context_transaction(), std::bad_alloc);
  host::drain_all();
  host::set_stream_mode(host::StreamMode::kEager);
  filler.reset();
  // The failed transaction stays installed until the engine discards it;
  // what it reserved is given back already.
  EXPECT_EQ(host::pending_work(p.device.transfer_stream()), 0u);
  EXPECT_TRUE(storage.is_live_private_continuation(kept[0]));
  EXPECT_TRUE(storage.is_live_private_continuation(kept[1]));
  EXPECT_EQ(p.program->impl()->rounds()->kv_host_transfers().pages_to_host, 0u);
  EXPECT_EQ(p.program->resource_usage().host_kv_bytes, host_before);
}

// A victim whose pages keep their Device copies gives up their Host copies
// inside the admission's transaction: the Host bytes planned come back, no
// Device page moves, and the victim resumes with a fresh Program's tokens.
TEST(PrivateReuse, AVictimReleasesItsHostCopiesInsideTheAdmissionsTransaction) {
  TinyProgram p;
  const Kept kept = first_turn(p, 6);
  replicate_to_host(p, kept.handle);
  const KvHostMoveSize size = p.program->impl()->rounds()->size_continuation_kv_move(kept.handle);
  ASSERT_GT(size.host_release_bytes, 0u);
  const ProgramResourceUsage before = p.program->resource_usage();
  ASSERT_GE(before.host_kv_bytes, size.host_release_bytes);
  const std::vector<TokenId> other = synthetic(40, 5);
  const RequestPlan plan = plan_of(p, other);
  PressurePlanningCandidate candidate = assess(p, other, plan, nullptr, 0);
  candidate.victims.push_back({kept.handle, 2, {}, {}});
  EXPECT_EQ(p.program->impl()->check_pressure_candidate(candidate, ids_prompt(other)), 0u);
  ASSERT_EQ(p.program->begin_materialization(candidate, ids_prompt(other), nullptr), 0u);
  const MaterializationResult published = finish_transaction(p);
  ASSERT_EQ(published.status, 1u);
  ASSERT_EQ(published.pressure_owners.size(), 1u);
  EXPECT_TRUE(published.pressure_owners[0].committed);
  EXPECT_FALSE(published.pressure_owners[0].released);
  EXPECT_EQ(published.counters.spill_pages, 0u);
  EXPECT_EQ(p.program->resource_usage().host_kv_bytes, before.host_kv_bytes - size.host_release_bytes);
  generate(p, 3);
  ASSERT_FALSE(p.program->discard_sequence(lane_capability(p, 0)).refused);
  EXPECT_EQ(p.program->resource_usage().main_kv_pages, before.main_kv_pages);
  EXPECT_EQ(p.program->impl()->rounds()->size_continuation_kv_move(kept.handle).host_release_bytes, 0u);

  const Turn resumed = admit_and_generate(p, kept.next, &kept.handle, kept.frontier);
  EXPECT_EQ(resumed.reused, kept.frontier);
  EXPECT_EQ(p.program->impl()->rounds()->kv_host_transfers().pages_restored, 0u);
  TinyProgram fresh;
  EXPECT_EQ(resumed.tokens, admit_and_generate(fresh, kept.next, nullptr, 0).tokens);
}

// Copies the endpoint image of a retained continuation to Host memory and
// publishes the copy: the image keeps its Device replica, or moves (without).
// Each planned transfer was timed and observed once its copies completed,
// with its class, direction, work and units and a measured time; nothing
// else was observed.
void expect_observed(const MaterializationResult& r, const std::vector<ContextTransfer>& planned) {
  ASSERT_EQ(r.observations.size(), planned.size());
  for (const ContextTransfer& t : planned) {
    SCOPED_TRACE(::testing::Message() << "class " << int(t.resource_class) << " direction " << int(t.direction));
    const auto seen = std::find_if(r.observations.begin(), r.observations.end(), [&](const TransferTimingSample& s) {
      return s.resource_class == static_cast<std::uint8_t>(t.resource_class) &&
             s.flag == static_cast<std::uint8_t>(t.direction);
    });
    ASSERT_NE(seen, r.observations.end());
    const bool state = t.resource_class == ContextResourceClass::StateImage;
    EXPECT_EQ(seen->work.bytes, t.work.bytes);
    EXPECT_EQ(seen->work.operations, t.work.operations);
    EXPECT_EQ(seen->figure, state ? 1u : t.pages);
    EXPECT_EQ(seen->bytes, state ? 1u : t.work.bytes);
    EXPECT_GE(seen->elapsed_ns, 1u);
  }
}

// Another request forks a retained continuation whose image, pages or both
// moved to Host memory: a Host-only image is copied into the lane's own
// slot and the prefix's pages come back to the Device for the fork to
// share, each priced as a Host-to-Device transfer beside the tail page's
// Device copy. An image with both replicas gives the lane its Device
// replica (priced as held, no new Device StateImage) and keeps its Host one;
// a fork cancelled after its reservations leaves it both. While another
// fork still reads that image (busy), the lane copies from it into a
// StateImage of its own, priced as new, and the image keeps both. The fork's tokens
// are those of a fresh prefill; the continuation keeps its Host copies and
// is taken over later with a fresh prefill's tokens.
TEST(PrivateReuse, AForkOfAContinuationMovedToHostMatchesAFreshPrefillAndKeepsItsHostCopies) {
  struct Case {
    std::uint8_t image;  // its replicas: 1 Device, 2 Host, 3 both
    bool pages;
    bool busy = false;  // another fork of the image has not run yet
  };
  for (const Case k : {Case{2, false}, Case{1, true}, Case{2, true}, Case{3, true}, Case{3, true, true}}) {
    SCOPED_TRACE(::testing::Message() << "image " << int{k.image} << " pages " << k.pages << " busy " << k.busy);
    TinyProgram p;
    std::vector<TokenId> ids = synthetic(100, 1);
    const Turn first = admit_and_generate(p, ids, nullptr, 0);
    const TerminalRetention kept = p.program->retain_terminal_sequence(lane_capability(p, 0));
    ASSERT_TRUE(kept.continuation.has_value());
    const ContinuationHandle source = *kept.continuation;
    const std::uint32_t frontier = kept.summary.endpoint->key.frontier;
    ASSERT_EQ(frontier, 103u);  // a full page and a partial one
    ids.insert(ids.end(), first.tokens.begin(), first.tokens.end());
    if (k.pages) {
      ASSERT_EQ(p.program->impl()->rounds()->move_continuation_kv_to_host(source), 2u);
    }
    if (k.image != 1) move_endpoint_image_to_host(p, source, k.image == 3);
    // Another request then runs on the Device slot and pages given up.
    admit_and_generate(p, synthetic(70, 5), nullptr, 0);
    ASSERT_FALSE(p.program->discard_sequence(lane_capability(p, 0)).refused);
    StateImageStore& images = *p.program->impl()->storage().stores().state_images;
    const StateImageHandle image = p.program->impl()->storage().continuation(source.slot).primary;
    std::optional<StateImageHandle> reader;
    if (k.busy) {
      reader = images.reserve_device_destination();
      ASSERT_TRUE(reader.has_value());
      bind_fork(images, image, *reader);
    }
    const ProgramResourceUsage placed = p.program->resource_usage();

    std::vector<TokenId> other = ids;
    const std::vector<TokenId> more = synthetic(10, 7);
    other.insert(other.end(), more.begin(), more.end());
    const RequestPlan plan = plan_of(p, other);
    PressurePlanningCandidate fork;  // the source stays cached: the request forks it
    fork.assessment = p.program->assess_identity_materialization(ids_prompt(other), plan, 0, &source, nullptr,
                                                                 CheckpointSelector{0, frontier, 0}, 1);
    fork.epoch = p.program->epoch();
    ASSERT_FALSE(fork.assessment.empty());
    ASSERT_EQ(fork.assessment.outcome().blocked, 0u);
    const std::vector<ContextTransfer>& transfers = fork.assessment.impl()->transfers;
    const bool restores_image = k.image == 2;
    const std::size_t n = (restores_image ? 1u : 0u) + (k.pages ? 1u : 0u) + 1u;
    ASSERT_EQ(transfers.size(), n);
    if (restores_image) {
      EXPECT_EQ(transfers[0].resource_class, ContextResourceClass::StateImage);
      EXPECT_EQ(transfers[0].direction, TransferDirection::HostToDevice);
      EXPECT_EQ(transfers[0].amount, 1u);
      EXPECT_GT(transfers[0].work.bytes, 0u);
    }
    if (k.pages) {
      const ContextTransfer& restore = transfers[restores_image ? 1 : 0];
      EXPECT_EQ(restore.resource_class, ContextResourceClass::MainKv);
      EXPECT_EQ(restore.direction, TransferDirection::HostToDevice);
      EXPECT_EQ(restore.pages, 2u);
      EXPECT_EQ(restore.amount, placed.host_kv_bytes);  // the two pages' Host records
      EXPECT_GT(restore.work.operations, 0u);
    }
    const ContextTransfer& tail = transfers.back();
    EXPECT_EQ(tail.resource_class, ContextResourceClass::MainKv);
    EXPECT_EQ(tail.direction, TransferDirection::DeviceToDevice);
    EXPECT_EQ(tail.pages, 1u);
    EXPECT_EQ(fork.assessment.impl()->needs_transfers, 1u);
    const ContextRequirements q = fork.assessment.impl()->requirements;
    const std::uint32_t split = k.image == 3 && !k.busy ? 1u : 0u;  // the source's Device replica
    EXPECT_EQ(fork.assessment.impl()->replica_split, split);
    EXPECT_EQ(q.transferred.state_images, split);
    EXPECT_EQ(q.released.state_images, split);
    EXPECT_EQ(q.net_demand.state_images, q.fresh_demand.state_images - split);

    if (k.image == 3 && !k.busy) {
      auto cancel = std::make_shared<std::atomic<bool>>(false);
      ASSERT_EQ(p.program->impl()->begin_materialization(fork, ids_prompt(other), cancel), 0u);
      Materializations& m = p.program->impl()->rounds()->materializations();
      m.prepare_source(*m.transaction());
      m.prepare_capacity(*m.transaction());
      cancel->store(true);
      EXPECT_EQ(p.program->impl()->rounds()->progress_context_transaction().status, 2u);
      p.program->release_context_transaction();
      EXPECT_EQ(images.replica_state(image), 3u);
      // (The prefix's restored pages stay on the Device with their Host copies.)
      EXPECT_EQ(p.program->resource_usage().state_images, placed.state_images);
      EXPECT_EQ(p.program->resource_usage().host_state_images, placed.host_state_images);
      fork.assessment = p.program->assess_identity_materialization(ids_prompt(other), plan, 0, &source, nullptr,
                                                                   CheckpointSelector{0, frontier, 0}, 1);
      fork.epoch = p.program->epoch();
      ASSERT_FALSE(fork.assessment.empty());
    }

    const std::vector<ContextTransfer> planned = fork.assessment.impl()->transfers;
    ASSERT_EQ(p.program->begin_materialization(fork, ids_prompt(other), nullptr), 0u);
    const MaterializationResult forked = finish_transaction(p);
    ASSERT_EQ(forked.status, 1u);
    expect_observed(forked, planned);
    ASSERT_TRUE(forked.private_source.has_value());
    EXPECT_FALSE(forked.private_source->consumed);
    EXPECT_EQ(p.program->resource_usage().state_images,
              placed.state_images + q.fresh_demand.state_images - split);
    EXPECT_EQ(images.replica_state(image), split == 1 ? 2u : k.image);
    if (reader) {
      abort_fork(images, image, *reader);
      ASSERT_TRUE(images.release(*reader));
    }
    const Turn run = generate(p, 3);
    EXPECT_EQ(run.reused, frontier);
    EXPECT_EQ(p.program->impl()->rounds()->kv_host_transfers().pages_restored, k.pages ? 2u : 0u);
    {
      TinyProgram fresh;
      EXPECT_EQ(run.tokens, admit_and_generate(fresh, other, nullptr, 0).tokens);
    }
    // The continuation keeps every Host copy it had.
    EXPECT_EQ(p.program->resource_usage().host_kv_bytes, placed.host_kv_bytes);
    EXPECT_EQ(p.program->resource_usage().host_state_images, placed.host_state_images);
    ASSERT_FALSE(p.program->discard_sequence(lane_capability(p, 0)).refused);

    std::vector<TokenId> own = ids;
    const std::vector<TokenId> turn = synthetic(6, 3);
    own.insert(own.end(), turn.begin(), turn.end());
    const Turn taken = admit_and_generate(p, own, &source, frontier);
    EXPECT_EQ(taken.reused, frontier);
    TinyProgram fresh;
    EXPECT_EQ(taken.tokens, admit_and_generate(fresh, own, nullptr, 0).tokens);
    ASSERT_FALSE(p.program->discard_sequence(lane_capability(p, 0)).refused);
    EXPECT_EQ(p.program->resource_usage().main_kv_pages, 0u);
    EXPECT_EQ(p.program->resource_usage().state_images, 0u);
  }
}

// A first turn of 100 tokens kept, then its pages and endpoint image moved
// to the Host alone: the prompt with the answer, the continuation and its
// endpoint frontier.
void keep_on_host(TinyProgram& p, std::vector<TokenId>& ids, ContinuationHandle& source, std::uint32_t& frontier) {
  ids = synthetic(100, 2);
  const Turn first = admit_and_generate(p, ids, nullptr, 0);
  const TerminalRetention kept = p.program->retain_terminal_sequence(lane_capability(p, 0));
  ASSERT_TRUE(kept.continuation.has_value());
  source = *kept.continuation;
  frontier = kept.summary.endpoint->key.frontier;
  ids.insert(ids.end(), first.tokens.begin(), first.tokens.end());
  ASSERT_EQ(p.program->impl()->rounds()->move_continuation_kv_to_host(source), 2u);
  move_endpoint_image_to_host(p, source, false);
}

// A fork of a continuation whose image and pages are on the Host alone
// restores them on the transfer stream and publishes them only once the
// copies completed. Cancelled while they are in flight (the copies deferred),
// the fork aborts each restore once: the continuation keeps its Host copies,
// the Device slot and pages go back, and every count is as before. A second
// fork then gives a fresh prefill's tokens.
TEST(PrivateReuse, AForkCancelledWhileItsHostRestoresAreInFlightGivesTheirDeviceMemoryBack) {
  TinyProgram p;
  std::vector<TokenId> ids;
  ContinuationHandle source;
  std::uint32_t frontier = 0;
  ASSERT_NO_FATAL_FAILURE(keep_on_host(p, ids, source, frontier));
  SequenceStorage& storage = p.program->impl()->storage();
  const StateImageStore& images = *storage.stores().state_images;
  const PagedKVCache& cache = storage.stores().main_kv->page_store().cache();
  const StateImageHandle image = storage.continuation(source.slot).primary;
  const ProgramResourceUsage placed = p.program->resource_usage();
  const std::uint32_t free_slots = images.free_device_slot_count();
  const std::uint32_t live_pages = cache.live_pages();

  std::vector<TokenId> other = ids;
  const std::vector<TokenId> more = synthetic(10, 4);
  other.insert(other.end(), more.begin(), more.end());
  const RequestPlan plan = plan_of(p, other);
  auto assess_fork = [&] {
    PressurePlanningCandidate fork;
    fork.assessment = p.program->assess_identity_materialization(ids_prompt(other), plan, 0, &source, nullptr,
                                                                 CheckpointSelector{0, frontier, 0}, 1);
    fork.epoch = p.program->epoch();
    return fork;
  };
  PressurePlanningCandidate fork = assess_fork();
  ASSERT_FALSE(fork.assessment.empty());
  ASSERT_EQ(fork.assessment.outcome().blocked, 0u);

  auto cancel = std::make_shared<std::atomic<bool>>(false);
  host::set_stream_mode(host::StreamMode::kDeferred);
  ASSERT_EQ(p.program->impl()->begin_materialization(fork, ids_prompt(other), cancel), 0u);
  EXPECT_EQ(p.program->impl()->rounds()->progress_context_transaction().status, 0u);
  const MaterializationTransaction& tx = *p.program->impl()->rounds()->materializations().transaction();
  EXPECT_TRUE(tx.restores_in_flight);
  EXPECT_TRUE(tx.state_restore.has_value());
  EXPECT_EQ(tx.main_restores.rows.size(), 2u);
  EXPECT_EQ(images.replica_state(image), 2u);
  EXPECT_EQ(p.program->impl()->rounds()->progress_context_transaction().status, 0u);  // still copying
  const MaterializationResult aborted = cancel_while_copying(p, *cancel);
  EXPECT_EQ(aborted.status, 2u);
  // The abort waited for the restores and observed them once; the tail copy
  // never ran.
  const std::vector<ContextTransfer>& planned = fork.assessment.impl()->transfers;
  ASSERT_EQ(planned.size(), 3u);
  expect_observed(aborted, {planned[0], planned[1]});

  EXPECT_EQ(images.replica_state(image), 2u);
  EXPECT_EQ(images.slot(image).source_bindings, 0u);
  EXPECT_EQ(storage.checkpoint_device_pages(*storage.stores().main_kv, storage.continuation(source.slot).bundle.main,
                                            frontier),
            0u);
  EXPECT_EQ(images.free_device_slot_count(), free_slots);
  EXPECT_EQ(cache.live_pages(), live_pages);
  EXPECT_EQ(cache.reserved_pages(), 0u);
  const ProgramResourceUsage after = p.program->resource_usage();
  EXPECT_EQ(after.state_images, placed.state_images);
  EXPECT_EQ(after.main_kv_pages, placed.main_kv_pages);
  EXPECT_EQ(after.host_state_images, placed.host_state_images);
  EXPECT_EQ(after.host_kv_bytes, placed.host_kv_bytes);

  fork = assess_fork();
  ASSERT_EQ(p.program->begin_materialization(fork, ids_prompt(other), nullptr), 0u);
  ASSERT_EQ(finish_transaction(p).status, 1u);
  EXPECT_EQ(p.program->impl()->rounds()->kv_host_transfers().pages_restored, 2u);
  const Turn run = generate(p, 3);
  EXPECT_EQ(run.reused, frontier);
  TinyProgram fresh;
  EXPECT_EQ(run.tokens, admit_and_generate(fresh, other, nullptr, 0).tokens);
}

// A take-over of a continuation whose image, pages or both moved to Host
// memory records the restores it makes, so they are priced: the image's
// Host-to-Device copy, then the Host-only Main KV pages in their runs;
// nothing when everything is on the Device. The lane then gives the tokens
// of a fresh prefill.
TEST(PrivateReuse, ATakeOverRecordsItsHostRestores) {
  struct Case {
    bool image;  // the endpoint image is on the Host alone
    bool pages;  // the KV pages are on the Host alone
  };
  for (const Case k : {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
    SCOPED_TRACE(::testing::Message() << "image " << k.image << " pages " << k.pages);
    TinyProgram p;
    std::vector<TokenId> ids = synthetic(100, 3);
    const Turn first = admit_and_generate(p, ids, nullptr, 0);
    const TerminalRetention kept = p.program->retain_terminal_sequence(lane_capability(p, 0));
    ASSERT_TRUE(kept.continuation.has_value());
    const ContinuationHandle source = *kept.continuation;
    const std::uint32_t frontier = kept.summary.endpoint->key.frontier;
    ids.insert(ids.end(), first.tokens.begin(), first.tokens.end());
    const std::vector<TokenId> tail = synthetic(8, 6);
    ids.insert(ids.end(), tail.begin(), tail.end());
    if (k.pages) {
      ASSERT_EQ(p.program->impl()->rounds()->move_continuation_kv_to_host(source), 2u);
    }
    if (k.image) move_endpoint_image_to_host(p, source, false);
    const std::uint64_t host_bytes = p.program->resource_usage().host_kv_bytes;

    const RequestPlan plan = plan_of(p, ids);
    const PressurePlanningCandidate candidate = assess(p, ids, plan, &source, frontier);
    ASSERT_FALSE(candidate.assessment.empty());
    const AdmissionAssessmentRecord& r = *candidate.assessment.impl();
    ASSERT_EQ(r.consumes_source, 1u);
    const std::vector<ContextTransfer>& transfers = r.transfers;
    ASSERT_EQ(transfers.size(), (k.image ? 1u : 0u) + (k.pages ? 1u : 0u));
    EXPECT_EQ(r.needs_transfers, transfers.empty() ? 0u : 1u);
    std::uint64_t restored_bytes = 0;
    for (const ContextTransfer& t : transfers) {
      EXPECT_EQ(t.direction, TransferDirection::HostToDevice);
      EXPECT_GT(t.work.operations, 0u);
      restored_bytes += t.work.bytes;
    }
    if (k.image) {
      EXPECT_EQ(transfers[0].resource_class, ContextResourceClass::StateImage);
      EXPECT_EQ(transfers[0].amount, 1u);
    }
    if (k.pages) {
      const ContextTransfer& pages = transfers.back();
      EXPECT_EQ(pages.resource_class, ContextResourceClass::MainKv);
      EXPECT_EQ(pages.pages, 2u);
      EXPECT_EQ(pages.amount, host_bytes);  // the two pages' Host records
    }
    EXPECT_EQ(r.transfer_summary.materialization[static_cast<int>(TransferDirection::HostToDevice)].bytes,
              restored_bytes);

    ASSERT_EQ(p.program->begin_materialization(candidate, ids_prompt(ids), nullptr), 0u);
    const MaterializationResult taken = finish_transaction(p);
    ASSERT_EQ(taken.status, 1u);
    expect_observed(taken, transfers);
    EXPECT_EQ(p.program->impl()->rounds()->kv_host_transfers().pages_restored, k.pages ? 2u : 0u);
    const Turn run = generate(p, 3);
    EXPECT_EQ(run.reused, frontier);
    TinyProgram fresh;
    EXPECT_EQ(run.tokens, admit_and_generate(fresh, ids, nullptr, 0).tokens);
  }
}

// A fork of a continuation on the Host cancelled once its capacity was
// prepared (the image's restore opened, the pages' Device pages taken)
// leaves the continuation whole: its Host copies, no image or page more,
// and its own turn still resumes it with a fresh prefill's tokens.
TEST(PrivateReuse, AnAbortedForkOfAContinuationOnTheHostLeavesItWhole) {
  TinyProgram p;
  std::vector<TokenId> ids;
  ContinuationHandle source;
  std::uint32_t frontier = 0;
  ASSERT_NO_FATAL_FAILURE(keep_on_host(p, ids, source, frontier));
  const ProgramResourceUsage placed = p.program->resource_usage();

  std::vector<TokenId> other = ids;
  other.push_back(17);
  const RequestPlan plan = plan_of(p, other);
  PressurePlanningCandidate fork;
  fork.assessment = p.program->assess_identity_materialization(ids_prompt(other), plan, 0, &source, nullptr,
                                                               CheckpointSelector{0, frontier, 0}, 1);
  fork.epoch = p.program->epoch();
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  ASSERT_EQ(p.program->impl()->begin_materialization(fork, ids_prompt(other), cancel), 0u);
  Materializations& m = p.program->impl()->rounds()->materializations();
  m.prepare_source(*m.transaction());
  m.prepare_capacity(*m.transaction());
  cancel->store(true);
  const MaterializationResult r = p.program->impl()->rounds()->progress_context_transaction();
  p.program->release_context_transaction();
  ASSERT_EQ(r.status, 2u);
  ASSERT_TRUE(r.private_source.has_value());
  EXPECT_FALSE(r.private_source->consumed);
  ASSERT_TRUE(p.program->impl()->storage().is_live_private_continuation(source));
  const ProgramResourceUsage after = p.program->resource_usage();
  EXPECT_EQ(after.state_images, placed.state_images);
  EXPECT_EQ(after.host_state_images, placed.host_state_images);
  EXPECT_EQ(after.host_kv_bytes, placed.host_kv_bytes);
  EXPECT_EQ(after.main_kv_pages, placed.main_kv_pages);  // the restores' pages went back

  std::vector<TokenId> own = ids;
  const std::vector<TokenId> turn = synthetic(5, 4);
  own.insert(own.end(), turn.begin(), turn.end());
  const Turn taken = admit_and_generate(p, own, &source, frontier);
  EXPECT_EQ(taken.reused, frontier);
  TinyProgram fresh;
  EXPECT_EQ(taken.tokens, admit_and_generate(fresh, own, nullptr, 0).tokens);
}

}  // namespace private_reuse_test
}  // namespace
}  // namespace drelix::models::qwen3_5
