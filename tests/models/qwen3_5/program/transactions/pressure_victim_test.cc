// Kept continuations that give way to a later request inside its
// transaction without giving up their KV, on a Program built on the tiny
// model: their state images move to the Host state pool (bit for bit, and
// a later turn resumes with a fresh Program's tokens), or one of their
// checkpoints is dropped (it is no longer a reuse source; the other one
// still is). What the planner was told each action frees is what it frees;
// a cancel while copies are in flight gives up the moves, while the drops
// applied before the moves were issued stay.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "device/host_control.h"
#include "device/runtime.h"
#include "kept_victims.h"
#include "pressure_option_rows.h"
#include "models/qwen3_5/program/planning/pressure_owner_options.h"
#include "models/qwen3_5/program/planning/pressure_owner_targets.h"
#include "models/qwen3_5/program/storage/checkpoints/checkpoint_drop.h"
#include "models/qwen3_5/program/storage/checkpoints/pressure_state_transfers.h"
#include "models/qwen3_5/program/storage/context/state_image_forks.h"

namespace drelix::models::qwen3_5 {
namespace {
namespace pressure_victim_test {

using testing::finish_transaction;
using testing::TinyProgram;

constexpr std::uint32_t kRewrite = 70;

std::vector<TokenId> tokens(std::uint32_t n, std::uint32_t seed) {
  std::vector<TokenId> ids;
  for (std::uint32_t i = 0; i < n; ++i) ids.push_back(static_cast<TokenId>((i * 41 + seed * 67 + 9) % 190));
  return ids;
}

frontend::FrontendPrompt prompt(const std::vector<TokenId>& ids, bool rewrite = false) {
  if (!rewrite) return testing::ids_prompt(ids);
  return testing::ids_prompt(ids, [](frontend::FrontendPrompt::Impl& impl) {
    impl.rewrite_checkpoint = frontend::RewriteCheckpoint{false, kRewrite};
  });
}

SequenceCapability lane0(TinyProgram& p) { return testing::lane_capability(p, 0); }

PressurePlanningCandidate assess(TinyProgram& p, const std::vector<TokenId>& ids, bool rewrite,
                                 const ContinuationHandle* source = nullptr,
                                 std::optional<CheckpointSelector> selector = std::nullopt) {
  ResolvedRequestOptions o;
  o.max_new_tokens = 8;
  o.cache_participation = true;
  const RequestPlan plan = p.program->plan_request(prompt(ids, rewrite), o);
  return testing::assess_candidate(p, prompt(ids, rewrite), plan, source, selector);
}

// Prefills lane 0 (capturing every checkpoint offered) and decodes four
// tokens, the last finishing the request; `prefilled` counts the prompt
// tokens the prefill ran.
std::vector<TokenId> generate(TinyProgram& p, std::uint32_t* prefilled = nullptr) {
  std::vector<TokenId> out;
  for (;;) {
    PrefillAdvance a = p.program->advance_prefill(lane0(p), nullptr);
    if (prefilled != nullptr) *prefilled += a.step.advanced;
    if (a.offer) {
      EXPECT_EQ(p.program->begin_capture(*a.offer, nullptr, nullptr, std::nullopt, false, nullptr), 0u);
      EXPECT_EQ(p.program->progress_context_transaction().kind, 2u);
      p.program->release_context_transaction();
    }
    if (!a.pending) continue;
    out.push_back(a.pending->round.tokens[0]);
    p.keep(std::move(*a.pending));
    break;
  }
  for (std::uint32_t i = 0; i < 3; ++i) out.push_back(p.round({0}, i == 2)[0]);
  return out;
}

// Admits `ids` with `victims` giving way and runs it.
std::vector<TokenId> run(TinyProgram& p, const std::vector<TokenId>& ids, bool rewrite,
                         const ContinuationHandle* source = nullptr,
                         std::optional<CheckpointSelector> selector = std::nullopt,
                         std::uint32_t* prefilled = nullptr) {
  const PressurePlanningCandidate c = assess(p, ids, rewrite, source, selector);
  EXPECT_FALSE(c.assessment.empty());
  if (c.assessment.empty()) return {};
  EXPECT_EQ(p.program->begin_materialization(c, prompt(ids, rewrite), nullptr), 0u);
  EXPECT_EQ(finish_transaction(p).status, 1u);
  return generate(p, prefilled);
}

// A first turn with a rewrite checkpoint, kept: its endpoint and rewrite
// images are Device-only checkpoints. `next` shares its first kRewrite
// tokens.
// `extended` continues its prompt and answer.
struct Kept {
  ContinuationHandle handle;
  ContinuationSummary summary;
  std::vector<TokenId> next;
  std::vector<TokenId> extended;
};

Kept keep_first_turn(TinyProgram& p, std::uint32_t prompt_tokens = 90) {
  const std::vector<TokenId> ids = tokens(prompt_tokens, 1);
  const std::vector<TokenId> answer = run(p, ids, true);
  const TerminalRetention kept = p.program->retain_terminal_sequence(lane0(p));
  EXPECT_TRUE(kept.continuation.has_value());
  std::vector<TokenId> next(ids.begin(), ids.begin() + kRewrite);
  const std::vector<TokenId> tail = tokens(30, 7);
  next.insert(next.end(), tail.begin(), tail.end());
  std::vector<TokenId> extended = ids;
  extended.insert(extended.end(), answer.begin(), answer.end());
  extended.insert(extended.end(), tail.begin(), tail.end());
  return {*kept.continuation, kept.summary, next, extended};
}

CheckpointSelector selector(const CheckpointSummary& s) { return {s.key.kind, s.key.frontier, s.key.ordinal}; }

// The bytes of a Device state slot, and of a state image's Device copy.
std::vector<std::uint8_t> slot_bytes(TinyProgram& p, std::uint32_t slot) {
  const StateImageSlots& slots = *p.program->impl()->storage().stores().state_slots;
  std::vector<std::uint8_t> out(slots.host_layout_.image_bytes);
  slots.copy_to_host(static_cast<std::int32_t>(slot), HostStateImage{out.data(), &slots.host_layout_}, nullptr);
  return out;
}

std::vector<std::uint8_t> device_bytes(TinyProgram& p, const StateImageHandle& h) {
  return slot_bytes(p, p.program->impl()->storage().stores().state_images->device_slot(h));
}

std::vector<std::uint8_t> host_bytes(TinyProgram& p, const StateImageHandle& h) {
  SequenceStorage& storage = p.program->impl()->storage();
  const HostStateImage image = storage.stores().host_states->resolve(storage.stores().state_images->slot(h).host);
  return std::vector<std::uint8_t>(image.data, image.data + image.layout->image_bytes);
}

// Whether `ids` could resume from the continuation at `checkpoint`.
bool reusable(TinyProgram& p, const std::vector<TokenId>& ids, const ContinuationHandle& handle,
              const CheckpointSummary& checkpoint) {
  try {
    return !assess(p, ids, false, &handle, selector(checkpoint)).assessment.empty();
  } catch (const std::logic_error&) {
    return false;
  }
}

ProgramResourceUsage usage(TinyProgram& p) {
  ProgramResourceUsage u = p.program->resource_usage();
  u.epoch = 0;
  return u;
}

TEST(PressureVictim, StateImagesMoveToHostBitForBitAndTheOwnerResumes) {
  TinyProgram p;
  const Kept kept = keep_first_turn(p);
  const ContinuationPressureOptions options = p.program->impl()->continuation_pressure_options(kept.handle);
  ASSERT_EQ(options.state_moves, (std::vector<std::uint8_t>{5, 2}));
  // The images act in order, the rewrite checkpoint's first, while the
  // shortfall asks for StateImages; without that ask none acts.
  const struct {
    ContextResources need;
    std::vector<std::uint8_t> moves;  // the state actions offered (empty: none)
  } asks[] = {{{0, 1, 0, 0, 0, 0}, {5}}, {{0, 2, 0, 0, 0, 0}, {5, 2}}, {{0, 0, 1, 0, 0, 0}, {}}};
  for (const auto& ask : asks) {
    std::vector<runtime::PressureOwnerTarget> offered;
    private_owner_successors(*p.program, kept.handle, ask.need, nullptr, offered);
    std::vector<std::uint8_t> moves;
    for (const runtime::PressureOwnerTarget& o : offered) {
      if (o.state_actions.empty()) continue;
      EXPECT_TRUE(moves.empty() || moves == o.state_actions);
      moves = o.state_actions;
    }
    EXPECT_EQ(moves, ask.moves) << ask.need.state_images << " StateImages asked for";
  }
  SequenceStorage& storage = p.program->impl()->storage();
  const PrivateContinuation& c = storage.continuation(kept.handle.slot);
  const StateImageHandle endpoint = c.primary;
  const StateImageHandle rewrite = c.rewrite;
  const std::vector<std::uint8_t> endpoint_bytes = device_bytes(p, endpoint);
  const std::vector<std::uint8_t> rewrite_bytes = device_bytes(p, rewrite);
  const ProgramResourceUsage before = usage(p);

  const std::vector<TokenId> other = tokens(40, 5);
  PressurePlanningCandidate candidate = assess(p, other, false);
  candidate.victims.push_back({kept.handle, 3, options.state_moves, {}});
  // A kind repeated within its triple, or actions on a released owner, are
  // malformed.
  PressurePlanningCandidate twice = assess(p, other, false);
  twice.victims.push_back({kept.handle, 3, {2, 1}, {}});
  EXPECT_EQ(p.program->impl()->check_pressure_candidate(twice, prompt(other)), 1u);
  twice.victims = {{kept.handle, 1, {2}, {}}};
  EXPECT_EQ(p.program->impl()->check_pressure_candidate(twice, prompt(other)), 2u);
  ASSERT_EQ(p.program->impl()->check_pressure_candidate(candidate, prompt(other)), 0u);

  host::set_stream_mode(host::StreamMode::kDeferred);
  ASSERT_EQ(p.program->begin_materialization(candidate, prompt(other), nullptr), 0u);
  EXPECT_EQ(p.program->impl()->rounds()->progress_context_transaction().status, 0u);  // copies in flight
  EXPECT_GT(host::pending_work(p.device.transfer_stream()), 0u);
  host::set_stream_mode(host::StreamMode::kEager);
  ASSERT_EQ(cudaStreamSynchronize(p.device.transfer_stream()), cudaSuccess);
  const MaterializationResult published = finish_transaction(p);
  ASSERT_EQ(published.status, 1u);
  ASSERT_EQ(published.pressure_owners.size(), 1u);
  EXPECT_TRUE(published.pressure_owners[0].committed);
  EXPECT_FALSE(published.pressure_owners[0].released);
  // One State observation of the two images' Device-to-Host copies; the KV
  // stayed, so nothing else.
  ASSERT_EQ(published.observations.size(), 1u);
  const TransferTimingSample& copies = published.observations[0];
  EXPECT_EQ(copies.resource_class, 0u);
  EXPECT_EQ(copies.flag, 0u);
  EXPECT_EQ(copies.figure, 2u);
  EXPECT_EQ(copies.bytes, 2u);  // the State payload counts images
  EXPECT_GT(copies.work.bytes, 0u);
  EXPECT_EQ(copies.work.operations % 2, 0u);
  EXPECT_GE(copies.elapsed_ns, 1u);

  // Planned = freed, and the Host copies are the Device bytes.
  StateImageStore& images = *storage.stores().state_images;
  EXPECT_EQ(images.replica_state(endpoint), 2u);
  EXPECT_EQ(images.replica_state(rewrite), 2u);
  EXPECT_EQ(host_bytes(p, endpoint), endpoint_bytes);
  EXPECT_EQ(host_bytes(p, rewrite), rewrite_bytes);
  generate(p);
  ASSERT_FALSE(p.program->discard_sequence(lane0(p)).refused);
  const ProgramResourceUsage after = usage(p);
  EXPECT_EQ(before.state_images - after.state_images, options.state_effect.released.state_images);
  EXPECT_EQ(after.host_state_images - before.host_state_images,
            options.state_effect.required.host_state_images);
  EXPECT_EQ(after.main_kv_pages, before.main_kv_pages);  // its KV stayed

  // Resumed at its rewrite checkpoint: the image comes back to the Device
  // and the tokens are a fresh Program's.
  const std::vector<TokenId> resumed = run(p, kept.next, false, &kept.handle, selector(*kept.summary.rewrite));
  TinyProgram fresh;
  EXPECT_EQ(resumed, run(fresh, kept.next, false));
}

// While a materialization runs, the storage sees the continuations it
// claims: its victims whose work is not done and its private source.
TEST(PressureVictim, AMaterializationClaimsItsVictimsAndItsSourceUntilItEnds) {
  TinyProgram p;
  const Kept kept = keep_first_turn(p);
  const SequenceStorage& storage = p.program->impl()->storage();
  const auto claimed = [&](const ContinuationHandle& h) {
    return storage.is_claimed_by_materialization(h.slot, h.generation);
  };
  ContinuationHandle stale = kept.handle;
  stale.generation += 1;
  EXPECT_FALSE(claimed(kept.handle));
  const std::vector<TokenId> other = tokens(40, 5);
  PressurePlanningCandidate candidate = assess(p, other, false);
  candidate.victims.push_back(
      {kept.handle, 3, p.program->impl()->continuation_pressure_options(kept.handle).state_moves, {}});
  ASSERT_EQ(p.program->begin_materialization(candidate, prompt(other), nullptr), 0u);
  EXPECT_TRUE(claimed(kept.handle));
  EXPECT_FALSE(claimed(stale));
  ASSERT_EQ(finish_transaction(p).status, 1u);
  EXPECT_FALSE(claimed(kept.handle));
  generate(p);
  ASSERT_FALSE(p.program->discard_sequence(lane0(p)).refused);

  const PressurePlanningCandidate resume =
      assess(p, kept.next, false, &kept.handle, selector(*kept.summary.rewrite));
  ASSERT_FALSE(resume.assessment.empty());
  ASSERT_EQ(p.program->begin_materialization(resume, prompt(kept.next), nullptr), 0u);
  EXPECT_TRUE(claimed(kept.handle));
  EXPECT_FALSE(claimed(stale));
  ASSERT_EQ(finish_transaction(p).status, 1u);
  EXPECT_FALSE(claimed(kept.handle));
}

// A plan that names its own source, or one owner twice, among the owners
// that give way is refused by name before anything changes.
TEST(PressureVictim, AMaterializationRefusesAVictimThatIsItsSourceOrNamedTwice) {
  TinyProgram p;
  const Kept kept = keep_first_turn(p);
  const std::vector<std::uint8_t> moves = p.program->impl()->continuation_pressure_options(kept.handle).state_moves;
  const std::vector<TokenId> other = tokens(40, 5);
  PressurePlanningCandidate twice = assess(p, other, false);
  twice.victims = {{kept.handle, 3, moves, {}}, {kept.handle, 3, moves, {}}};
  PressurePlanningCandidate own = assess(p, kept.next, false, &kept.handle, selector(*kept.summary.rewrite));
  ASSERT_FALSE(own.assessment.empty());
  own.victims = {{kept.handle, 3, moves, {}}};
  const ProgramResourceUsage before = usage(p);
  for (const auto& [candidate, ids, message] :
       {std::tuple{&twice, &other, "materialization victim capability is duplicated"},
        std::tuple{&own, &kept.next, "materialization source was also selected as a victim"}}) {
    try {
      p.program->begin_materialization(*candidate, prompt(*ids), nullptr);
      ADD_FAILURE() << message;
    } catch (const std::logic_error& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
    EXPECT_FALSE(p.program->has_context_transaction());
    EXPECT_EQ(usage(p), before);
  }
}

// An owned image with a Host copy beside its Device copy gives its Device
// slot up without a copy, while a Device-only one moves: only the move is
// copied, what the planner was told is what is freed, and the owner resumes
// from the image left on the Host.
TEST(PressureVictim, AnImageWithAHostCopyGivesUpItsDeviceCopyWithoutACopy) {
  TinyProgram p;
  const Kept kept = keep_first_turn(p);
  testing::move_endpoint_image_to_host(p, kept.handle, true);
  const ContinuationPressureOptions options = p.program->impl()->continuation_pressure_options(kept.handle);
  ASSERT_EQ(options.state_moves, (std::vector<std::uint8_t>{5, 1}));
  EXPECT_EQ(options.state_effect.released.state_images, 2u);
  EXPECT_EQ(options.state_effect.required.host_state_images, 1u);
  SequenceStorage& storage = p.program->impl()->storage();
  const PrivateContinuation& c = storage.continuation(kept.handle.slot);
  const StateImageHandle endpoint = c.primary;
  const StateImageHandle rewrite = c.rewrite;
  const ProgramResourceUsage before = usage(p);

  const std::vector<TokenId> other = tokens(40, 5);
  PressurePlanningCandidate candidate = assess(p, other, false);
  candidate.victims.push_back({kept.handle, 3, options.state_moves, {}});
  ASSERT_EQ(p.program->impl()->check_pressure_candidate(candidate, prompt(other)), 0u);
  ASSERT_EQ(p.program->begin_materialization(candidate, prompt(other), nullptr), 0u);
  const MaterializationResult published = finish_transaction(p);
  ASSERT_EQ(published.status, 1u);
  ASSERT_EQ(published.observations.size(), 1u);
  EXPECT_EQ(published.observations[0].bytes, 1u);  // the rewrite image alone was copied
  StateImageStore& images = *storage.stores().state_images;
  EXPECT_EQ(images.replica_state(endpoint), 2u);
  EXPECT_EQ(images.replica_state(rewrite), 2u);
  generate(p);
  ASSERT_FALSE(p.program->discard_sequence(lane0(p)).refused);
  const ProgramResourceUsage after = usage(p);
  EXPECT_EQ(before.state_images - after.state_images, options.state_effect.released.state_images);
  EXPECT_EQ(after.host_state_images - before.host_state_images,
            options.state_effect.required.host_state_images);

  const std::vector<TokenId> resumed =
      run(p, kept.extended, false, &kept.handle, selector(*kept.summary.endpoint));
  TinyProgram fresh;
  EXPECT_EQ(resumed, run(fresh, kept.extended, false));
}

// Short of Host state slots, an image that keeps its Device copy gives its
// Host copy up: the Program offers that alone, applies it as priced, and
// the owner still resumes from the image.
TEST(PressureVictim, AHostStateShortfallReleasesTheHostCopyOfAnImageThatKeepsItsDeviceCopy) {
  TinyProgram p;
  const Kept kept = keep_first_turn(p);
  testing::move_endpoint_image_to_host(p, kept.handle, true);
  const ContinuationPressureOptions options = p.program->impl()->continuation_pressure_options(kept.handle);
  ASSERT_EQ(options.state_releases, (std::vector<std::uint8_t>{3}));
  const ContextResources one_host_state{0, 0, 0, 0, 1, 0};
  EXPECT_EQ(options.state_release_effect.released, one_host_state);
  std::vector<runtime::PressureOwnerTarget> offered;
  private_owner_successors(*p.program, kept.handle, one_host_state, nullptr, offered);
  const auto release = std::find_if(
      offered.begin(), offered.end(),
      [](const runtime::PressureOwnerTarget& o) { return o.state_actions == std::vector<std::uint8_t>{3}; });
  ASSERT_NE(release, offered.end());
  EXPECT_EQ(release->freed, one_host_state);
  EXPECT_EQ(release->row.disposition, kOptionKeepKv);
  EXPECT_TRUE(release->checkpoint_drops.empty());
  SequenceStorage& storage = p.program->impl()->storage();
  const PressureVictim victim{kept.handle, 3, {3}, {}, UINT32_MAX};
  EXPECT_EQ(project_pressure_victims(storage, std::span(&victim, 1), std::nullopt).released, one_host_state);
  const StateImageHandle endpoint = storage.continuation(kept.handle.slot).primary;
  const std::vector<std::uint8_t> endpoint_bytes = device_bytes(p, endpoint);
  const ProgramResourceUsage before = usage(p);

  const std::vector<TokenId> other = tokens(40, 5);
  PressurePlanningCandidate candidate = assess(p, other, false);
  candidate.victims.push_back({kept.handle, 3, {3}, {}});
  ASSERT_EQ(p.program->begin_materialization(candidate, prompt(other), nullptr), 0u);
  ASSERT_EQ(finish_transaction(p).status, 1u);
  EXPECT_EQ(storage.stores().state_images->replica_state(endpoint), 1u);
  EXPECT_EQ(device_bytes(p, endpoint), endpoint_bytes);
  generate(p);
  ASSERT_FALSE(p.program->discard_sequence(lane0(p)).refused);
  EXPECT_EQ(before.host_state_images - usage(p).host_state_images, 1u);

  const std::vector<TokenId> resumed =
      run(p, kept.extended, false, &kept.handle, selector(*kept.summary.endpoint));
  TinyProgram fresh;
  EXPECT_EQ(resumed, run(fresh, kept.extended, false));
}

// A Host state copy released ahead of the moves stays released when the
// transaction is then cancelled: the result reports the owner changed, its
// image on the Device alone, so that the engine's record follows it.
TEST(PressureVictim, AHostStateCopyReleasedAheadOfACancelledMoveIsReported) {
  TinyProgram p;
  const Kept kept = keep_first_turn(p);
  testing::move_endpoint_image_to_host(p, kept.handle, true);
  SequenceStorage& storage = p.program->impl()->storage();
  const StateImageHandle endpoint = storage.continuation(kept.handle.slot).primary;
  const std::uint8_t both =
      storage.summarize_continuation(storage.continuation(kept.handle.slot)).endpoint->residency;
  const std::vector<TokenId> other = tokens(40, 5);
  PressurePlanningCandidate candidate = assess(p, other, false);
  candidate.victims.push_back({kept.handle, 0, {3}, {}});  // with a move of its KV
  ASSERT_EQ(p.program->impl()->check_pressure_candidate(candidate, prompt(other)), 0u);
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  host::set_stream_mode(host::StreamMode::kDeferred);
  ASSERT_EQ(p.program->impl()->begin_materialization(candidate, prompt(other), cancel), 0u);
  EXPECT_EQ(p.program->impl()->rounds()->progress_context_transaction().status, 0u);
  EXPECT_GT(host::pending_work(p.device.transfer_stream()), 0u);  // the KV copies in flight
  const MaterializationResult aborted = cancel_while_copying(p, *cancel);
  ASSERT_EQ(aborted.status, 2u);
  const PressureOwnerOutcome& outcome = aborted.pressure_owners.at(0);
  EXPECT_TRUE(outcome.committed);
  EXPECT_FALSE(outcome.released);
  EXPECT_EQ(outcome.dropped_checkpoints, 0u);
  EXPECT_EQ(storage.stores().state_images->replica_state(endpoint), 1u);  // on the Device alone
  ASSERT_TRUE(outcome.summary && outcome.summary->endpoint);
  EXPECT_NE(outcome.summary->endpoint->residency, both);
  EXPECT_EQ(outcome.summary->endpoint->residency,
            storage.summarize_continuation(storage.continuation(kept.handle.slot)).endpoint->residency);
  const std::vector<TokenId> resumed =
      run(p, kept.extended, false, &kept.handle, selector(*kept.summary.endpoint));
  TinyProgram fresh;
  EXPECT_EQ(resumed, run(fresh, kept.extended, false));
}

TEST(PressureVictim, ACancelWhileStateImagesAreCopiedLeavesThemOnTheDevice) {
  TinyProgram p;
  const Kept kept = keep_first_turn(p);
  const ContinuationPressureOptions options = p.program->impl()->continuation_pressure_options(kept.handle);
  const ProgramResourceUsage before = usage(p);
  const std::uint32_t free_host = p.program->impl()->storage().stores().host_states->free_count();
  const std::vector<TokenId> other = tokens(40, 5);
  PressurePlanningCandidate candidate = assess(p, other, false);
  candidate.victims.push_back({kept.handle, 0, options.state_moves, {}});  // with its KV
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  host::set_stream_mode(host::StreamMode::kDeferred);
  ASSERT_EQ(p.program->impl()->begin_materialization(candidate, prompt(other), cancel), 0u);
  EXPECT_EQ(p.program->impl()->rounds()->progress_context_transaction().status, 0u);
  const MaterializationResult aborted = cancel_while_copying(p, *cancel);
  ASSERT_EQ(aborted.status, 2u);
  EXPECT_FALSE(aborted.pressure_owners.at(0).committed);
  EXPECT_EQ(host::pending_work(p.device.transfer_stream()), 0u);
  EXPECT_EQ(usage(p), before);
  EXPECT_EQ(p.program->impl()->storage().stores().host_states->free_count(), free_host);
  const PrivateContinuation& c = p.program->impl()->storage().continuation(kept.handle.slot);
  EXPECT_EQ(p.program->impl()->storage().stores().state_images->replica_state(c.primary), 1u);
  const std::vector<TokenId> resumed = run(p, kept.next, false, &kept.handle, selector(*kept.summary.rewrite));
  TinyProgram fresh;
  EXPECT_EQ(resumed, run(fresh, kept.next, false));
}

// One Host state slot, held by a kept continuation whose endpoint image is
// on the Host alone; a second one's endpoint image is to move there. The
// first goes whole and its Host slot is counted as room for the move, so it
// goes ahead of the move (which otherwise would find no slot and release
// its owner whole). With no other continuation slot, the new sequence
// takes the first one's, held from the moment it went. Published, the
// second keeps its slot with its image on the Host; cancelled while the
// copy is in flight, the first is reported released (it went), its slot is
// free again, and the second keeps its image on the Device.
TEST(PressureVictim, AnOwnerThatGoesWholeGivesItsHostRoomToAMoveBeforeTheMove) {
  for (const bool cancelled : {false, true}) {
    SCOPED_TRACE(cancelled ? "cancelled in flight" : "published");
    testing::ProgramOptions one_slot;
    one_slot.host_state_slots = 1;
    one_slot.private_continuations = 2;
    TinyProgram p(false, 256, one_slot);
    const Kept first = keep_first_turn(p);
    testing::move_endpoint_image_to_host(p, first.handle, false);
    const Kept second = keep_first_turn(p, 100);
    SequenceStorage& storage = p.program->impl()->storage();
    const HostStatePool& pool = *storage.stores().host_states;
    ASSERT_EQ(pool.free_count(), 0u);

    const std::vector<TokenId> other = tokens(40, 5);
    PressurePlanningCandidate candidate = assess(p, other, false);
    candidate.victims.push_back({first.handle, 1, {}, {}});
    candidate.victims.push_back({second.handle, 3, {2}, {}});
    ASSERT_EQ(p.program->impl()->check_pressure_candidate(candidate, prompt(other)), 0u);
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    host::set_stream_mode(host::StreamMode::kDeferred);
    ASSERT_EQ(p.program->impl()->begin_materialization(candidate, prompt(other), cancel), 0u);
    EXPECT_EQ(p.program->impl()->rounds()->progress_context_transaction().status, 0u);  // the copy in flight
    EXPECT_FALSE(storage.is_live_private_continuation(first.handle));
    EXPECT_EQ(storage.private_header(first.handle.slot).state, SlotState::reserved);
    if (cancelled) cancel->store(true);
    host::set_stream_mode(host::StreamMode::kEager);
    ASSERT_EQ(cudaStreamSynchronize(p.device.transfer_stream()), cudaSuccess);
    const MaterializationResult result = finish_transaction(p);
    ASSERT_EQ(result.status, cancelled ? 2u : 1u);
    if (cancelled) EXPECT_EQ(storage.private_header(first.handle.slot).state, SlotState::free);
    ASSERT_EQ(result.pressure_owners.size(), 2u);
    EXPECT_TRUE(result.pressure_owners[0].committed);
    EXPECT_TRUE(result.pressure_owners[0].released);
    EXPECT_EQ(result.pressure_owners[1].committed, !cancelled);
    EXPECT_FALSE(result.pressure_owners[1].released);
    ASSERT_TRUE(storage.is_live_private_continuation(second.handle));
    const StateImageHandle endpoint = storage.continuation(second.handle.slot).primary;
    EXPECT_EQ(storage.stores().state_images->replica_state(endpoint), cancelled ? 1u : 2u);
    EXPECT_EQ(pool.free_count(), cancelled ? 1u : 0u);
    if (!cancelled) {
      generate(p);
      ASSERT_FALSE(p.program->discard_sequence(lane0(p)).refused);
    }
    // The second resumes at its rewrite checkpoint with a fresh Program's
    // tokens.
    const std::vector<TokenId> resumed =
        run(p, second.next, false, &second.handle, selector(*second.summary.rewrite));
    TinyProgram fresh;
    EXPECT_EQ(resumed, run(fresh, second.next, false));
  }
}

// A state image copy that the runtime refuses takes the CUDA failure path:
// the process ends at that copy, naming it, before anything is published. A
// copy that did not happen can leave no half-published Host copy behind.
TEST(PressureVictimDeathTest, AFailedStateImageCopyEndsTheProcessAtTheCopy) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TinyProgram p;
  const Kept kept = keep_first_turn(p);
  const ContinuationPressureOptions options = p.program->impl()->continuation_pressure_options(kept.handle);
  const std::vector<TokenId> other = tokens(40, 5);
  PressurePlanningCandidate candidate = assess(p, other, false);
  candidate.victims.push_back({kept.handle, 3, options.state_moves, {}});
  ASSERT_EQ(p.program->begin_materialization(candidate, prompt(other), nullptr), 0u);
  EXPECT_DEATH(
      {
        host::inject_fault("cudaMemcpyAsync", 1, cudaErrorLaunchFailure);
        p.program->impl()->rounds()->progress_context_transaction();
      },
      "state_image_slots\\.cc:[0-9]+: CUDA_CHECK\\(cudaMemcpyAsync\\(host, .*\\) failed: "
      "cudaErrorLaunchFailure");
  // Without the fault the same transaction moves both images.
  const MaterializationResult published = finish_transaction(p);
  ASSERT_EQ(published.status, 1u);
  EXPECT_TRUE(published.pressure_owners.at(0).committed);
  const PrivateContinuation& c = p.program->impl()->storage().continuation(kept.handle.slot);
  EXPECT_EQ(p.program->impl()->storage().stores().state_images->replica_state(c.primary), 2u);
}

// A state image move that finds the Host state pool full when the
// transaction runs fails the step: the plan does not hold, and nothing
// takes its place (the owner is not released instead); the owner and the
// accounting stay as they were.
TEST(PressureVictim, AStateMoveThatFindsNoHostSlotFailsTheStepAndKeepsTheOwner) {
  TinyProgram p;
  const Kept kept = keep_first_turn(p);
  const ContinuationPressureOptions options = p.program->impl()->continuation_pressure_options(kept.handle);
  const std::vector<TokenId> other = tokens(40, 5);
  PressurePlanningCandidate candidate = assess(p, other, false);
  candidate.victims.push_back({kept.handle, 3, options.state_moves, {}});
  const ProgramResourceUsage before = usage(p);
  ASSERT_EQ(p.program->begin_materialization(candidate, prompt(other), nullptr), 0u);
  HostStatePool& pool = *p.program->impl()->storage().stores().host_states;
  std::vector<HostStateHandle> taken;
  while (std::optional<HostStateHandle> h = pool.acquire()) taken.push_back(*h);
  EXPECT_THROW(p.program->progress_context_transaction(), std::bad_alloc);
  for (const HostStateHandle& h : taken) pool.release(h);
  // The failed transaction stays installed until the engine discards it;
  // what it reserved is given back already.
  EXPECT_TRUE(p.program->impl()->storage().is_live_private_continuation(kept.handle));
  EXPECT_EQ(usage(p), before);
  EXPECT_EQ(pool.free_count(), pool.slot_count());
}

// Dropping the endpoint frees its image and the KV pages after the rewrite
// checkpoint's, as planned; the endpoint is no longer a reuse source, the
// rewrite checkpoint still is.
TEST(PressureVictim, ADroppedCheckpointIsNoLongerAReuseSource) {
  TinyProgram p;
  const Kept kept = keep_first_turn(p, 140);  // the endpoint's third page is its own
  const ContinuationPressureOptions options = p.program->impl()->continuation_pressure_options(kept.handle);
  ASSERT_EQ(options.drops.size(), 2u);  // the endpoint, then the rewrite checkpoint
  const ContinuationPressureOptions::Drop& drop = options.drops[0];
  ASSERT_EQ(drop.key, kept.summary.endpoint->key);
  EXPECT_EQ(drop.freed.state_images, 1u);
  EXPECT_GT(drop.freed.main_kv_pages, 0u);
  ASSERT_TRUE(reusable(p, kept.extended, kept.handle, *kept.summary.endpoint));
  const ProgramResourceUsage before = usage(p);

  const std::vector<TokenId> other = tokens(40, 5);
  PressurePlanningCandidate candidate = assess(p, other, false);
  PressurePlanningCandidate mixed = assess(p, other, false);
  mixed.victims.push_back({kept.handle, 3, {2}, {drop.key}});  // a move of the image it drops
  EXPECT_EQ(p.program->impl()->check_pressure_candidate(mixed, prompt(other)), 2u);
  candidate.victims.push_back({kept.handle, 3, {}, {drop.key}});
  ASSERT_EQ(p.program->begin_materialization(candidate, prompt(other), nullptr), 0u);
  const MaterializationResult published = finish_transaction(p);
  ASSERT_EQ(published.status, 1u);
  const PressureOwnerOutcome& outcome = published.pressure_owners.at(0);
  EXPECT_TRUE(outcome.committed);
  EXPECT_FALSE(outcome.released);
  EXPECT_EQ(outcome.dropped_checkpoints, 1u);
  ASSERT_TRUE(outcome.summary.has_value());
  EXPECT_FALSE(outcome.summary->endpoint.has_value());
  ASSERT_TRUE(outcome.summary->rewrite.has_value());
  generate(p);
  ASSERT_FALSE(p.program->discard_sequence(lane0(p)).refused);
  const ProgramResourceUsage after = usage(p);
  EXPECT_EQ(before.state_images - after.state_images, drop.freed.state_images);
  EXPECT_EQ(before.main_kv_pages - after.main_kv_pages, drop.freed.main_kv_pages);
  EXPECT_EQ(before.host_kv_bytes - after.host_kv_bytes, drop.freed.host_kv_bytes);

  EXPECT_FALSE(reusable(p, kept.extended, kept.handle, *kept.summary.endpoint));
  const std::vector<TokenId> resumed = run(p, kept.next, false, &kept.handle, selector(*kept.summary.rewrite));
  TinyProgram fresh;
  EXPECT_EQ(resumed, run(fresh, kept.next, false));
}

// The endpoint dropped together with a move of what the continuation keeps:
// its KV pages below the rewrite checkpoint's frontier, its rewrite image,
// or both. What the planner was told (the drop's freed, its kept-page move
// and its state moves) is what happens; the rewrite checkpoint resumes with
// a fresh Program's tokens. Cancelled while the copies are in flight,
// every owner is as it was and the endpoint still serves.
// A fork of a kept continuation's endpoint shares its full pages. The
// endpoint's drop gives up a page the fork also holds: neither frees it
// alone, and the drop with the fork's whole release gives it back, as the
// Program counts it.
TEST(PressureVictim, PagesADroppedCheckpointSharesWithAnotherVictimAreFreedWhenBothGo) {
  testing::ProgramOptions variation;
  variation.private_continuations = 4;
  variation.device_state_slots = 8;
  TinyProgram p(false, 512, variation);
  const Kept kept = keep_first_turn(p, 200);  // pages 0 to 2 full, the rewrite checkpoint needs 0 and 1
  ResolvedRequestOptions o;
  o.max_new_tokens = 8;
  o.cache_participation = true;
  const RequestPlan plan = p.program->plan_request(prompt(kept.extended), o);
  PressurePlanningCandidate fork;
  fork.assessment = p.program->assess_identity_materialization(prompt(kept.extended), plan, 0, &kept.handle,
                                                               nullptr, selector(*kept.summary.endpoint), 1);
  fork.epoch = p.program->epoch();
  ASSERT_FALSE(fork.assessment.empty());
  ASSERT_EQ(p.program->impl()->check_pressure_candidate(fork, prompt(kept.extended)), 0u);
  ASSERT_EQ(p.program->begin_materialization(fork, prompt(kept.extended), nullptr), 0u);
  ASSERT_EQ(finish_transaction(p).status, 1u);
  generate(p);
  const TerminalRetention forked = p.program->retain_terminal_sequence(lane0(p));
  ASSERT_TRUE(forked.continuation.has_value());
  ASSERT_TRUE(p.program->impl()->storage().is_live_private_continuation(kept.handle));

  const ContinuationPressureOptions options = p.program->impl()->continuation_pressure_options(kept.handle);
  ASSERT_FALSE(options.drops.empty());
  const ContinuationPressureOptions::Drop& drop = options.drops[0];
  ASSERT_EQ(drop.key, kept.summary.endpoint->key);
  const PressureVictim dropping{kept.handle, 3, {}, {drop.key}};
  const ContextResources alone =
      add_context_resources(drop.freed, p.program->impl()->continuation_resources(*forked.continuation));
  const ContextResources joint = p.program->impl()->joint_owner_release(std::span(&*forked.continuation, 1),
                                                                        {}, std::span(&dropping, 1));
  EXPECT_EQ(joint.main_kv_pages, 1u);  // page 2

  const std::vector<TokenId> other = tokens(40, 5);
  PressurePlanningCandidate candidate = assess(p, other, false);
  candidate.victims = {dropping, {*forked.continuation, 1, {}, {}}};
  const ProgramResourceUsage before = usage(p);
  ASSERT_EQ(p.program->impl()->check_pressure_candidate(candidate, prompt(other)), 0u);
  ASSERT_EQ(p.program->begin_materialization(candidate, prompt(other), nullptr), 0u);
  ASSERT_EQ(finish_transaction(p).status, 1u);
  generate(p);
  ASSERT_FALSE(p.program->discard_sequence(lane0(p)).refused);
  const ProgramResourceUsage after = usage(p);
  EXPECT_EQ(before.main_kv_pages - after.main_kv_pages, alone.main_kv_pages + joint.main_kv_pages);
  EXPECT_EQ(before.state_images - after.state_images, alone.state_images + joint.state_images);
}

// The endpoint's own page (the suffix its drop gives up) has a Host copy
// and the Host KV arena is otherwise full. A drop of the endpoint with a
// one-page move of what the owner keeps: the fit counts the suffix's Host
// copy as given back, and the transaction drops the checkpoint before the
// move, which then fits and runs as planned (the owner is not released).
TEST(PressureVictim, ADroppedCheckpointsHostCopiesMakeRoomForTheOwnersMove) {
  TinyProgram p;
  const Kept kept = keep_first_turn(p, 140);
  const ContinuationPressureOptions options = p.program->impl()->continuation_pressure_options(kept.handle);
  ASSERT_FALSE(options.drops.empty());
  const ContinuationPressureOptions::Drop& drop = options.drops[0];
  ASSERT_EQ(drop.key, kept.summary.endpoint->key);
  SequenceStorage& storage = p.program->impl()->storage();
  KvAddressSpaceTable& main = *storage.stores().main_kv;
  HostKvExtentStore& extents = *storage.stores().host_kv_extents;
  const KvAddressSpaceHandle space = storage.continuation(kept.handle.slot).bundle.main;
  ASSERT_EQ(main.mapped_pages(space), 3u);
  const std::vector<LogicalKvPageHandle> suffix = {main.page_at(space, 2)};
  std::optional<HostKvExtentReservation> reservation = extents.reserve(main.page_store(), suffix);
  ASSERT_TRUE(reservation);
  std::vector<PagedKVPageHandle> sources(1);
  extents.device_sources(*reservation, sources);
  main.page_store().cache().copy_device_to_host(sources, extents.reservation_view(*reservation), nullptr);
  extents.publish_extent(*reservation);

  const std::vector<TokenId> other = tokens(40, 5);
  const PressurePlanningCandidate root = assess(p, other, false);
  HostKVArena& arena = *storage.stores().host_kv_arena;
  const HostKVPageLayout layout = make_host_kv_page_layout(main.page_store().cache().geometry());
  std::optional<HostKVAllocation> filler = arena.allocate(
      layout, static_cast<std::uint32_t>((arena.capacity() - arena.used_bytes()) / layout.page_stride));
  ASSERT_TRUE(filler);
  const std::uint64_t moved_before = p.program->impl()->rounds()->kv_host_transfers().pages_to_host;

  runtime::PressureOwnerTarget row;
  row.row.disposition = 0;
  row.row.kv_pages = 1;
  row.checkpoint_drops = {drop.key};
  const runtime::PressureOwnerTarget option = testing::private_option(*p.program, kept.handle, row);
  PressurePlanningCandidate candidate{
      IdentityMaterializationAssessment(std::make_unique<AdmissionAssessmentRecord>(*root.assessment.impl())),
      root.epoch,
      0,
      {},
      {}};
  const ContinuationHandle* handles[] = {&kept.handle};
  const std::int32_t keys[] = {1};
  const runtime::PressureOwnerTarget* chosen[] = {&option};
  ASSERT_TRUE(
      p.program->impl()->compose_materialization_pressure(candidate, handles, keys, chosen, {}, {}, {}));
  EXPECT_EQ(candidate.assessment.impl()->host_kv_shortfall, 0u);
  ASSERT_EQ(p.program->impl()->check_pressure_candidate(candidate, prompt(other)), 0u);
  ASSERT_EQ(p.program->begin_materialization(candidate, prompt(other), nullptr), 0u);
  const MaterializationResult published = finish_transaction(p);
  ASSERT_EQ(published.status, 1u);
  const PressureOwnerOutcome& outcome = published.pressure_owners.at(0);
  EXPECT_TRUE(outcome.committed);
  EXPECT_FALSE(outcome.released);
  EXPECT_EQ(outcome.dropped_checkpoints, 1u);
  EXPECT_EQ(p.program->impl()->rounds()->kv_host_transfers().pages_to_host, moved_before + 1);
  const ContinuationSummary now = storage.summarize_continuation(storage.continuation(kept.handle.slot));
  EXPECT_FALSE(now.endpoint);
  EXPECT_TRUE(now.rewrite);
}

// A kept continuation of three pages whose upper two also have Host
// copies, the Host KV arena otherwise full. One move of two Device pages
// that first gives back one page of Host copies: planned before anything
// changes, it releases the top page's Host copy (the page stays on the
// Device), gives up the Device copy of the page below (its Host copy stands
// for it) and moves the bottom page into the room the release left. The
// transaction does just that, the release before the move (which would find
// no room otherwise), and no page whose Host copy went moves back to the
// Host; it frees and takes what the projection said, and the owner then
// resumes with a fresh Program's tokens.
TEST(PressureVictim, AMoveThatFirstReleasesAHostCopyRunsAsPlanned) {
  TinyProgram p;
  const Kept kept = keep_first_turn(p, 140);
  SequenceStorage& storage = p.program->impl()->storage();
  KvAddressSpaceTable& main = *storage.stores().main_kv;
  HostKvExtentStore& extents = *storage.stores().host_kv_extents;
  const KvAddressSpaceHandle space = storage.continuation(kept.handle.slot).bundle.main;
  ASSERT_EQ(main.mapped_pages(space), 3u);
  const std::vector<LogicalKvPageHandle> upper = {main.page_at(space, 1), main.page_at(space, 2)};
  std::optional<HostKvExtentReservation> reservation = extents.reserve(main.page_store(), upper);
  ASSERT_TRUE(reservation);
  std::vector<PagedKVPageHandle> sources(2);
  extents.device_sources(*reservation, sources);
  main.page_store().cache().copy_device_to_host(sources, extents.reservation_view(*reservation), nullptr);
  extents.publish_extent(*reservation);
  HostKVArena& arena = *storage.stores().host_kv_arena;
  const HostKVPageLayout layout = make_host_kv_page_layout(main.page_store().cache().geometry());
  std::optional<HostKVAllocation> filler = arena.allocate(
      layout, static_cast<std::uint32_t>((arena.capacity() - arena.used_bytes()) / layout.page_stride));
  ASSERT_TRUE(filler);
  const std::uint64_t stride = layout.page_stride;
  const PressureVictim victim{kept.handle, 0, {}, {}, 2, stride};
  const PressureVictimEffect projected =
      project_pressure_victims(storage, std::span(&victim, 1), std::nullopt);
  ASSERT_EQ(projected.code, 0u);
  EXPECT_EQ(projected.released.main_kv_pages, 2u);
  EXPECT_EQ(projected.released.host_kv_bytes, stride);
  EXPECT_EQ(projected.required.host_kv_bytes, stride);
  const ProgramResourceUsage before = usage(p);
  const std::uint64_t moved_before = p.program->impl()->rounds()->kv_host_transfers().pages_to_host;

  const std::vector<TokenId> other = tokens(40, 5);
  PressurePlanningCandidate candidate = assess(p, other, false);
  candidate.victims.push_back(victim);
  ASSERT_EQ(p.program->impl()->check_pressure_candidate(candidate, prompt(other)), 0u);
  ASSERT_EQ(p.program->begin_materialization(candidate, prompt(other), nullptr), 0u);
  const MaterializationResult published = finish_transaction(p);
  ASSERT_EQ(published.status, 1u);
  EXPECT_TRUE(published.pressure_owners.at(0).committed);
  EXPECT_FALSE(published.pressure_owners.at(0).released);
  const auto replicas = [&](std::uint32_t i) {
    const LogicalKvPageSlot& s = main.page_store().slot_at(main.page_at(space, i).slot);
    return std::pair<bool, bool>{s.device_present, s.host_present};
  };
  EXPECT_EQ(replicas(0), (std::pair<bool, bool>{false, true}));  // moved
  EXPECT_EQ(replicas(1), (std::pair<bool, bool>{false, true}));  // its Device copy given up
  EXPECT_EQ(replicas(2), (std::pair<bool, bool>{true, false}));  // its Host copy released
  // Only the copied page counts as moved: the one whose Host copy stood for
  // it copied nothing.
  EXPECT_EQ(p.program->impl()->rounds()->kv_host_transfers().pages_to_host, moved_before + 1);
  generate(p);
  ASSERT_FALSE(p.program->discard_sequence(lane0(p)).refused);
  const ProgramResourceUsage after = usage(p);
  EXPECT_EQ(before.main_kv_pages - after.main_kv_pages, projected.released.main_kv_pages);
  EXPECT_EQ(after.host_kv_bytes,
            before.host_kv_bytes - projected.released.host_kv_bytes + projected.required.host_kv_bytes);
  filler.reset();

  const std::vector<TokenId> resumed =
      run(p, kept.extended, false, &kept.handle, selector(*kept.summary.endpoint));
  TinyProgram fresh;
  EXPECT_EQ(resumed, run(fresh, kept.extended, false));
}

TEST(PressureVictim, ADropGoesWithAMoveOfWhatTheOwnerKeeps) {
  struct Case {
    const char* name;
    bool kv;
    bool state;
    bool cancel;
  };
  for (const Case& k : {Case{"kv", true, false, false}, Case{"state", false, true, false},
                        Case{"both", true, true, false}, Case{"both cancelled", true, true, true}}) {
    SCOPED_TRACE(k.name);
    TinyProgram p;
    const Kept kept = keep_first_turn(p, 140);
    const ContinuationPressureOptions options = p.program->impl()->continuation_pressure_options(kept.handle);
    ASSERT_FALSE(options.drops.empty());
    const ContinuationPressureOptions::Drop& drop = options.drops[0];
    ASSERT_EQ(drop.key, kept.summary.endpoint->key);
    // Pages 0 and 1 hold the rewrite checkpoint's 70 tokens; the image that
    // may move is the rewrite checkpoint's.
    EXPECT_EQ(drop.kept_move.device_pages, 2u);
    ASSERT_EQ(drop.state_moves, (std::vector<std::uint8_t>{5}));
    const ProgramResourceUsage before = usage(p);
    const std::uint64_t moved_before = p.program->impl()->rounds()->kv_host_transfers().pages_to_host;
    const SequenceStorage& storage = p.program->impl()->storage();
    const std::uint32_t free_host = storage.stores().host_states->free_count();

    const std::vector<TokenId> other = tokens(40, 5);
    PressurePlanningCandidate candidate = assess(p, other, false);
    const std::vector<std::uint8_t> states = k.state ? drop.state_moves : std::vector<std::uint8_t>{};
    candidate.victims.push_back({kept.handle, static_cast<std::uint8_t>(k.kv ? 0 : 3), states, {drop.key}});
    ASSERT_EQ(p.program->impl()->check_pressure_candidate(candidate, prompt(other)), 0u);
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    host::set_stream_mode(host::StreamMode::kDeferred);
    ASSERT_EQ(p.program->impl()->begin_materialization(candidate, prompt(other), cancel), 0u);
    EXPECT_EQ(p.program->impl()->rounds()->progress_context_transaction().status, 0u);  // copies in flight
    EXPECT_GT(host::pending_work(p.device.transfer_stream()), 0u);
    if (k.cancel) {
      const MaterializationResult aborted = cancel_while_copying(p, *cancel);
      ASSERT_EQ(aborted.status, 2u);
      // The drop went before the moves were issued and stays; the result
      // reports the owner changed, with what it holds now.
      const PressureOwnerOutcome& outcome = aborted.pressure_owners.at(0);
      EXPECT_TRUE(outcome.committed);
      EXPECT_FALSE(outcome.released);
      EXPECT_EQ(outcome.dropped_checkpoints, 1u);
      ASSERT_TRUE(outcome.summary.has_value());
      EXPECT_FALSE(outcome.summary->endpoint.has_value());
      ASSERT_TRUE(outcome.summary->rewrite.has_value());
      EXPECT_EQ(outcome.summary->rewrite->key, kept.summary.rewrite->key);
      // The moves were given up: only the drop freed anything.
      EXPECT_EQ(host::pending_work(p.device.transfer_stream()), 0u);
      const ProgramResourceUsage after = usage(p);
      EXPECT_EQ(before.main_kv_pages - after.main_kv_pages, drop.freed.main_kv_pages);
      EXPECT_EQ(before.state_images - after.state_images, drop.freed.state_images);
      EXPECT_EQ(after.host_state_images, before.host_state_images);
      EXPECT_EQ(after.host_kv_bytes + drop.freed.host_kv_bytes, before.host_kv_bytes);
      EXPECT_EQ(storage.stores().host_states->free_count(), free_host);
      EXPECT_EQ(p.program->impl()->rounds()->kv_host_transfers().pages_to_host, moved_before);
      const ContinuationSummary now = storage.summarize_continuation(storage.continuation(kept.handle.slot));
      EXPECT_FALSE(now.endpoint);
      ASSERT_TRUE(now.rewrite);
      EXPECT_EQ(now.rewrite->key, kept.summary.rewrite->key);
      const std::vector<TokenId> resumed =
          run(p, kept.next, false, &kept.handle, selector(*kept.summary.rewrite));
      TinyProgram fresh;
      EXPECT_EQ(resumed, run(fresh, kept.next, false));
      continue;
    }
    host::set_stream_mode(host::StreamMode::kEager);
    ASSERT_EQ(cudaStreamSynchronize(p.device.transfer_stream()), cudaSuccess);
    const MaterializationResult published = finish_transaction(p);
    ASSERT_EQ(published.status, 1u);
    const PressureOwnerOutcome& outcome = published.pressure_owners.at(0);
    EXPECT_TRUE(outcome.committed);
    EXPECT_FALSE(outcome.released);
    EXPECT_EQ(outcome.dropped_checkpoints, 1u);
    ASSERT_TRUE(outcome.summary.has_value());
    EXPECT_FALSE(outcome.summary->endpoint.has_value());
    ASSERT_TRUE(outcome.summary->rewrite.has_value());
    EXPECT_EQ(outcome.summary->rewrite->key, kept.summary.rewrite->key);
    generate(p);
    ASSERT_FALSE(p.program->discard_sequence(lane0(p)).refused);
    const ProgramResourceUsage after = usage(p);
    const std::uint32_t moved_pages = k.kv ? drop.kept_move.device_pages : 0;
    const std::uint32_t moved_states = k.state ? drop.state_effect.released.state_images : 0;
    EXPECT_EQ(before.main_kv_pages - after.main_kv_pages, drop.freed.main_kv_pages + moved_pages);
    EXPECT_EQ(before.state_images - after.state_images, drop.freed.state_images + moved_states);
    EXPECT_EQ(after.host_state_images - before.host_state_images,
              k.state ? drop.state_effect.required.host_state_images : 0u);
    EXPECT_EQ(after.host_kv_bytes + drop.freed.host_kv_bytes - before.host_kv_bytes,
              k.kv ? drop.kept_move.host_bytes : 0u);
    // Only the kept pages were copied: those the drop releases were not.
    EXPECT_EQ(p.program->impl()->rounds()->kv_host_transfers().pages_to_host - moved_before, moved_pages);

    const std::vector<TokenId> resumed = run(p, kept.next, false, &kept.handle, selector(*kept.summary.rewrite));
    TinyProgram fresh;
    EXPECT_EQ(resumed, run(fresh, kept.next, false));
  }
}

// A long anchor is offered for dropping like the other checkpoints; dropped
// by a pressure victim, it leaves the endpoint whole and resumable.
TEST(PressureVictim, ADroppedLongAnchorLeavesTheEndpointResumable) {
  TinyProgram p;
  const Kept kept = keep_first_turn(p, 140);
  SequenceStorage& storage = p.program->impl()->storage();
  PrivateContinuation& c = storage.continuation(kept.handle.slot);
  retain_checkpoint_reference(*storage.stores().state_images, c.primary);
  c.long_anchors.push_back(LongAnchor{c.primary, c.committed_frontier, 1, c.endpoint_work});
  const CheckpointKey anchor{4, c.committed_frontier, 1};
  const ContinuationPressureOptions options = p.program->impl()->continuation_pressure_options(kept.handle);
  const auto offered = std::find_if(options.drops.begin(), options.drops.end(),
                                    [&](const ContinuationPressureOptions::Drop& d) { return d.key == anchor; });
  ASSERT_NE(offered, options.drops.end());

  const std::vector<TokenId> other = tokens(40, 5);
  PressurePlanningCandidate candidate = assess(p, other, false);
  candidate.victims.push_back({kept.handle, 3, {}, {anchor}});
  ASSERT_EQ(p.program->begin_materialization(candidate, prompt(other), nullptr), 0u);
  const MaterializationResult published = finish_transaction(p);
  ASSERT_EQ(published.status, 1u);
  const PressureOwnerOutcome& outcome = published.pressure_owners.at(0);
  EXPECT_TRUE(outcome.committed);
  EXPECT_EQ(outcome.dropped_checkpoints, 1u);
  ASSERT_TRUE(outcome.summary.has_value());
  EXPECT_TRUE(outcome.summary->long_anchors.empty());
  ASSERT_TRUE(outcome.summary->endpoint.has_value());
  generate(p);
  ASSERT_FALSE(p.program->discard_sequence(lane0(p)).refused);

  std::uint32_t prefilled = 0;
  const std::vector<TokenId> resumed =
      run(p, kept.extended, false, &kept.handle, selector(*kept.summary.endpoint), &prefilled);
  EXPECT_EQ(prefilled, kept.extended.size() - kept.summary.endpoint->key.frontier);
  TinyProgram fresh;
  EXPECT_EQ(resumed, run(fresh, kept.extended, false));
}

// A long anchor where the endpoint stands (here: the endpoint's own image,
// with a reference of its own), and the endpoint dropped as pressure drops
// one: the anchor still holds the image and every page, and serves the whole
// prefix. The lane runs on a fork of its state, prefills only the rest of
// the prompt and produces a fresh Program's tokens; the continuation stays
// whole beside it, and nothing is left held once it is released too.
TEST(PressureVictim, ALongAnchorAtTheEndpointsFrontierServesTheWholePrefixOnceTheEndpointIsDropped) {
  TinyProgram p;
  const Kept kept = keep_first_turn(p, 140);
  SequenceStorage& storage = p.program->impl()->storage();
  PrivateContinuation& c = storage.continuation(kept.handle.slot);
  const std::uint32_t frontier = c.committed_frontier;
  ASSERT_EQ(frontier, kept.summary.endpoint->key.frontier);
  ASSERT_TRUE(c.long_anchors.empty());
  retain_checkpoint_reference(*storage.stores().state_images, c.primary);
  c.long_anchors.push_back(LongAnchor{c.primary, frontier, 1, c.endpoint_work});
  const CheckpointSelector anchor{4, frontier, 1};

  const std::vector<std::uint8_t> state = device_bytes(p, c.primary);
  const ProgramResourceUsage before = usage(p);
  drop_private_checkpoint(storage, c, kept.summary.endpoint->key);
  ASSERT_FALSE(c.endpoint_present);
  EXPECT_EQ(usage(p), before);  // the anchor holds the image and every page

  const PressurePlanningCandidate candidate = assess(p, kept.extended, false, &kept.handle, anchor);
  ASSERT_FALSE(candidate.assessment.empty());
  EXPECT_EQ(candidate.assessment.summary().resume_frontier, frontier);
  ASSERT_EQ(p.program->begin_materialization(candidate, prompt(kept.extended), nullptr), 0u);
  ASSERT_EQ(finish_transaction(p).status, 1u);
  // The lane's first round reads the anchor's state.
  const ExecutionSlots slots = storage.active_state_binding(storage.active_sequence(0));
  EXPECT_EQ(slot_bytes(p, slots.source), state);
  std::uint32_t prefilled = 0;
  const std::vector<TokenId> resumed = generate(p, &prefilled);
  EXPECT_EQ(prefilled, kept.extended.size() - frontier);
  ASSERT_FALSE(p.program->discard_sequence(lane0(p)).refused);
  EXPECT_EQ(usage(p), before);
  ContinuationHandle handle = kept.handle;
  ASSERT_FALSE(p.program->release_continuation(handle));
  const ProgramResourceUsage after = usage(p);
  EXPECT_EQ(after.state_images, 0u);
  EXPECT_EQ(after.main_kv_pages, 0u);
  TinyProgram fresh;
  std::uint32_t whole = 0;
  EXPECT_EQ(resumed, run(fresh, kept.extended, false, nullptr, std::nullopt, &whole));
  EXPECT_EQ(whole, kept.extended.size());
}

// The same long anchor with the endpoint still in place: the continuation
// cannot be taken over (the anchor keeps the endpoint's image), so whether
// the endpoint or the anchor is chosen, the continuation stays as it was and
// the lane runs on a fork of its state. The request prefills only the rest
// of the prompt and produces a fresh Program's tokens; afterwards only the
// continuation holds anything, and it serves the next request the same way.
TEST(PressureVictim, AnEndpointThatIsAlsoALongAnchorIsForkedAndStaysResumable) {
  TinyProgram p;
  const Kept kept = keep_first_turn(p, 140);
  SequenceStorage& storage = p.program->impl()->storage();
  PrivateContinuation& c = storage.continuation(kept.handle.slot);
  const std::uint32_t frontier = c.committed_frontier;
  ASSERT_TRUE(c.long_anchors.empty());
  retain_checkpoint_reference(*storage.stores().state_images, c.primary);
  c.long_anchors.push_back(LongAnchor{c.primary, frontier, 1, c.endpoint_work});
  const StateImageHandle image = c.primary;
  const std::vector<std::uint8_t> state = device_bytes(p, image);
  const ProgramResourceUsage before = usage(p);

  TinyProgram fresh;
  const std::vector<TokenId> expected = run(fresh, kept.extended, false);
  const CheckpointSelector endpoint = selector(*kept.summary.endpoint);
  for (const CheckpointSelector& chosen : {endpoint, CheckpointSelector{4, frontier, 1}, endpoint}) {
    SCOPED_TRACE(static_cast<int>(chosen.kind));
    const PressurePlanningCandidate candidate = assess(p, kept.extended, false, &kept.handle, chosen);
    ASSERT_FALSE(candidate.assessment.empty());
    EXPECT_EQ(candidate.assessment.summary().resume_frontier, frontier);
    EXPECT_EQ(candidate.assessment.outcome().consumes_source_copy, 0u);
    ASSERT_EQ(p.program->begin_materialization(candidate, prompt(kept.extended), nullptr), 0u);
    ASSERT_EQ(finish_transaction(p).status, 1u);
    const ExecutionSlots slots = storage.active_state_binding(storage.active_sequence(0));
    EXPECT_EQ(slot_bytes(p, slots.source), state);
    std::uint32_t prefilled = 0;
    EXPECT_EQ(generate(p, &prefilled), expected);
    EXPECT_EQ(prefilled, kept.extended.size() - frontier);
    ASSERT_FALSE(p.program->discard_sequence(lane0(p)).refused);
    EXPECT_EQ(usage(p), before);
    const PrivateContinuation& kept_source = storage.continuation(kept.handle.slot);
    EXPECT_TRUE(kept_source.endpoint_present);
    EXPECT_TRUE(kept_source.primary == image);
    EXPECT_EQ(kept_source.committed_frontier, frontier);
    EXPECT_EQ(device_bytes(p, image), state);
  }
  ContinuationHandle handle = kept.handle;
  ASSERT_FALSE(p.program->release_continuation(handle));
  EXPECT_EQ(usage(p), ProgramResourceUsage{});
}

// A retained continuation's options: a need of a lane alone builds no goal
// option, so only its checkpoint-drop variants are listed; a need of Main
// pages lists KV actions that validate against the stores, and an option
// changed in any checked part no longer does.
TEST(PressureVictim, ARetainedContinuationsOptionsFollowTheGoalsAndValidate) {
  TinyProgram p;
  const Kept kept = keep_first_turn(p);
  const SequenceStorage& storage = p.program->impl()->storage();
  const PrivateContinuation& c = storage.continuation(kept.handle.slot);

  const ContextResources lane{1, 0, 0, 0, 0, 0};
  EXPECT_FALSE(build_private_owner_target(storage, c, lane, nullptr, std::nullopt, {}, {}, nullptr));
  const std::vector<runtime::PressureOwnerTarget> lane_only =
      collect_private_pressure_targets(storage, c, lane, nullptr, nullptr);
  ASSERT_FALSE(lane_only.empty());  // it has an endpoint and a rewrite checkpoint
  for (const runtime::PressureOwnerTarget& o : lane_only) {
    EXPECT_FALSE(o.checkpoint_drops.empty());
    EXPECT_TRUE(o.state_actions.empty() && o.main_kv_actions.empty() && o.backend_kv_actions.empty());
    EXPECT_EQ(o.checkpoint_inventory, o.checkpoint_drops.size());
    EXPECT_EQ(o.drop_freed, o.freed);
  }

  const std::vector<runtime::PressureOwnerTarget> options =
      collect_private_pressure_targets(storage, c, {0, 0, 2, 0, 0, 0}, nullptr, nullptr);
  const runtime::PressureOwnerTarget* kv = nullptr;
  for (const runtime::PressureOwnerTarget& o : options) {
    EXPECT_NE(o.owner_key, 0u);
    EXPECT_TRUE(validate_private_owner_target(storage, c, o, nullptr));
    if (o.checkpoint_drops.empty() && !o.main_kv_actions.empty()) kv = &o;
    for (const runtime::PressureOwnerTarget& other : options) EXPECT_TRUE(&o == &other || !(o == other));
  }
  ASSERT_NE(kv, nullptr);
  EXPECT_EQ(kv->freed.main_kv_pages, 2u);  // sized to the goal
  const std::uint32_t mapped = storage.stores().main_kv->mapped_pages(c.bundle.main);
  struct Change {
    const char* name;
    void (*apply)(runtime::PressureOwnerTarget&, std::uint32_t mapped);
  };
  const Change changes[] = {
      {"key 0", [](runtime::PressureOwnerTarget& o, std::uint32_t) { o.owner_key = 0; }},
      {"an empty action",
       [](runtime::PressureOwnerTarget& o, std::uint32_t) {
         o.main_kv_actions = {{0, 0, PressureKvKind::EvictDevice}};
       }},
      {"a run past the mapped pages",
       [](runtime::PressureOwnerTarget& o, std::uint32_t n) {
         o.main_kv_actions = {{n - 1, 2, o.main_kv_actions[0].kind}};
       }},
      {"an inventory without drops",
       [](runtime::PressureOwnerTarget& o, std::uint32_t) { o.checkpoint_inventory = 1; }},
      {"a drop share without drops",
       [](runtime::PressureOwnerTarget& o, std::uint32_t) { o.drop_freed.main_kv_pages = 1; }},
      {"a shared option", [](runtime::PressureOwnerTarget& o, std::uint32_t) { o.shared_owner = 1; }},
      {"no action at all", [](runtime::PressureOwnerTarget& o, std::uint32_t) { o.main_kv_actions.clear(); }},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    runtime::PressureOwnerTarget o = *kv;
    change.apply(o, mapped);
    EXPECT_FALSE(validate_private_owner_target(storage, c, o, nullptr));
  }

  // The whole eviction accounts for every checkpoint by its inventory.
  const runtime::PressureOwnerTarget whole = make_private_pressure_owner(storage, c);
  EXPECT_EQ(whole.owner_key, ~std::uint64_t{0});
  EXPECT_EQ(whole.whole_owner, 1u);
  EXPECT_EQ(whole.shared_owner, 0u);
  EXPECT_TRUE(whole.checkpoint_drops.empty());
  EXPECT_EQ(whole.checkpoint_inventory, checkpoint_count(storage.summarize_continuation(c)));
  EXPECT_EQ(whole.freed, storage.sequence_owner_resources(c));
  EXPECT_TRUE(collect_private_pressure_targets(storage, c, {0, 0, 2, 0, 0, 0}, nullptr, &whole).empty());
}

}  // namespace pressure_victim_test
}  // namespace
}  // namespace drelix::models::qwen3_5
