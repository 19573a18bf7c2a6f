// Memory pressure through the engine's view of the program: eight
// conversations take turns on a Device KV pool of about two, with Host
// memory for the rest. Kept states give way to each admission inside its
// own transaction (their KV moves to Host) and come back when their
// conversation continues; every answer equals the answer of a program that
// takes no part in the context cache, and after every round the program's
// accounting equals a recount of its stores, with nothing left pinned.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <limits>
#include <optional>
#include <vector>

#include "device/host_control.h"
#include "kept_victims.h"
#include "models/qwen3_5/program/facade/program_impl.h"
#include "models/qwen3_5/program/planning/pressure_owner_options.h"
#include "models/qwen3_5/program/storage/checkpoints/checkpoint_drop.h"
#include "models/qwen3_5/program/storage/checkpoints/pressure_owner_work.h"
#include "near_tie.h"
#include "program_core_fixture.h"
#include "runtime/planning/pressure/owner_selection.h"
#include "support/test_model_cache.h"

namespace drelix::runtime {
namespace {

namespace q = models::qwen3_5;
using testing::Core;

struct Workload {
  std::uint32_t resumed = 0;  // turns that reused their conversation's state
  std::uint32_t as_ample = 0;  // turns that reused as much as with ample memory
  ResourceUsage usage;
  ProgramCore::PressureRelief relief;
};

// `rounds` rounds of eight conversations on a Device KV pool of about two,
// with `host_kv_bytes` of Host KV memory, each answer checked against a
// program without a cache and the accounting recounted after every round.
// With `beside_ample`, a turn that resumes as far as it does on a program
// with ample memory (its state spilled and restored rather than rebuilt)
// must give that program's tokens exactly.
// States and cells for every conversation: only the KV pool is short.
q::testing::ProgramOptions kv_short(std::uint64_t host_kv_bytes) {
  q::testing::ProgramOptions small;
  small.host_kv_bytes = host_kv_bytes;
  small.device_state_slots = 8;
  small.private_continuations = 8;
  return small;
}

// The speculative decoder of `options` alone, for the program beside.
q::testing::ProgramOptions decoder_of(const q::testing::ProgramOptions& options) {
  q::testing::ProgramOptions o;
  o.speculative_backend = options.speculative_backend;
  o.draft_tokens = options.draft_tokens;
  return o;
}

// A program whose cache is under pressure beside one without a cache (of
// the same model and speculative decoder): each answer of the first must
// equal the second's, with a recount after each.
struct BesidePlain {
  BesidePlain(const q::testing::ProgramOptions& options, std::uint32_t seed, const char* model = "tiny")
      : reuse(256, options, true, model), plain(256, decoder_of(options), false, model),
        impl(*reuse.tiny.program->impl()), rng(seed) {
    reuse.search_work_limit = testing::kAmpleSearchWork;
  }
  std::vector<TokenId> fresh(std::uint32_t n) { return testing::random_ids(rng, n); }
  // `head` followed by `n` fresh tokens.
  std::vector<TokenId> fresh_after(std::vector<TokenId> head, std::uint32_t n) {
    const std::vector<TokenId> more = fresh(n);
    head.insert(head.end(), more.begin(), more.end());
    return head;
  }
  void expect_plain(const std::vector<TokenId>& prompt, const Core::Answer& a) {
    EXPECT_EQ(a.tokens, plain.run(prompt, 4, false).tokens);
    testing::expect_recount_matches(impl);
  }
  // The conversation's next turn: `prompt` grows by the last answer and
  // `more` fresh tokens, and runs, answering as the program beside.
  Core::Answer next_turn(std::vector<TokenId>& prompt, const Core::Answer& last, std::uint32_t more) {
    prompt.insert(prompt.end(), last.tokens.begin(), last.tokens.end());
    const std::vector<TokenId> added = fresh(more);
    prompt.insert(prompt.end(), added.begin(), added.end());
    const Core::Answer a = reuse.run(prompt, 4, true);
    expect_plain(prompt, a);
    return a;
  }
  Core reuse;
  Core plain;
  q::ProgramImpl& impl;
  std::mt19937 rng;
};

Workload interleave(const q::testing::ProgramOptions& small, std::uint32_t max_context, std::uint32_t rounds,
                    bool beside_ample = false) {
  Core reuse(max_context, small, true);
  reuse.search_work_limit = testing::kAmpleSearchWork;  // ample: the search ends on its own
  q::testing::ProgramOptions roomy = small;  // a pool and state slots for every conversation
  roomy.device_state_slots = 8;
  std::optional<Core> ample;
  if (beside_ample) ample.emplace(8 * max_context, roomy, true);
  Core plain;
  tools::TestModelOptions model;
  model.matrix_format = QType::Q8_G32_FP16;
  const std::filesystem::path artifact = drelix::testing::cached_test_model(model);
  std::mt19937 rng(20261218);
  const auto fresh = [&](std::uint32_t n) { return testing::random_ids(rng, n); };
  std::vector<std::vector<TokenId>> prompts;
  for (std::uint32_t c = 0; c < 8; ++c) prompts.push_back(fresh(40 + 3 * c));
  Workload w;
  q::ProgramImpl& impl = *reuse.tiny.program->impl();
  for (std::uint32_t turn = 0; turn < rounds; ++turn) {
    for (std::uint32_t c = 0; c < prompts.size(); ++c) {
      SCOPED_TRACE("conversation " + std::to_string(c) + " turn " + std::to_string(turn));
      std::vector<TokenId>& prompt = prompts[c];
      const Core::Answer a = reuse.run(prompt, 4, true);
      const Core::Answer b = plain.run(prompt, 4, false);
      EXPECT_EQ(a.tokens.size(), 4u);
      testing::expect_same_or_near_tie(artifact, 0, prompt, a.tokens, b.tokens);
      if (turn > 0 && a.reused > 0) ++w.resumed;
      if (ample) {
        const Core::Answer m = ample->run(prompt, 4, true);
        if (turn > 0 && a.reused > 0 && a.reused == m.reused) {
          EXPECT_EQ(a.tokens, m.tokens);
          ++w.as_ample;
        }
      }
      prompt.insert(prompt.end(), a.tokens.begin(), a.tokens.end());
      const std::vector<TokenId> more = fresh(5);
      prompt.insert(prompt.end(), more.begin(), more.end());
    }
    SCOPED_TRACE("after round " + std::to_string(turn));
    testing::expect_recount_matches(impl);
  }
  if (ample) {
    const ResourceUsage roomy_usage = ample->core.resource_usage();
    EXPECT_EQ(roomy_usage.transactions.main_kv_pages_to_host, 0u);
    EXPECT_EQ(roomy_usage.private_owners_degraded, 0u);
    EXPECT_EQ(roomy_usage.private_owners_evicted, 0u);
  }
  w.usage = reuse.core.resource_usage();
  w.relief = reuse.core.pressure_relief();
  return w;
}

Workload interleave(std::uint64_t host_kv_bytes, std::uint32_t rounds = 3, bool beside_ample = false) {
  return interleave(kv_short(host_kv_bytes), 128, rounds, beside_ample);
}

TEST(ProgramCorePressure, EightInterleavedConversationsSpillToHostAndComeBack) {
  const Workload w = interleave(4u << 20, 3, true);
  EXPECT_GT(w.usage.transactions.main_kv_pages_to_host, 0u);
  EXPECT_GT(w.usage.transactions.main_kv_pages_restored, 0u);
  EXPECT_GT(w.usage.private_owners_degraded, 0u);
  EXPECT_GE(w.resumed, 8u);
  EXPECT_EQ(w.as_ample, w.resumed);  // every resumed turn as with ample memory
  EXPECT_GT(w.relief.in_transaction, 0u);
}

// Host memory for about three moved conversations: moves take only the
// Host room left free, so the search drops owners where it runs out (a
// moved owner's drop gives its Host bytes back).
TEST(ProgramCorePressure, MovesFitTheHostRoomTheSearchCountedOn) {
  const Workload w = interleave(384u << 10, 2);
  EXPECT_GT(w.usage.transactions.main_kv_pages_to_host, 0u);
  EXPECT_GT(w.usage.private_owners_evicted, 0u);
  EXPECT_GT(w.relief.in_transaction, 0u);
}

// Device StateImage slots for about half the conversations, the KV pool
// and the Host state pool ample: kept states move their state images to
// Host instead of being dropped, and come back when their conversation
// continues.
// More cached owners than one pressure pass weighs: the pass chooses them
// by what each gives back, which a planning session over every owner
// reports, and the admission that needs room still gets it, answering as a
// program without a cache.
TEST(ProgramCorePressure, MoreOwnersThanOnePassWeighsStillMakeRoom) {
  // A pool of 36 pages: one for each short conversation, and too few for
  // a long prompt beside all of them.
  q::testing::ProgramOptions many;
  many.device_state_slots = kMaxWeighedOwners + 8;
  many.private_continuations = kMaxWeighedOwners + 4;
  Core reuse(36 * 64, many, true);
  reuse.search_work_limit = testing::kAmpleSearchWork;
  Core plain(512);
  std::mt19937 rng(20261228);
  const q::SequenceStorage& storage = reuse.tiny.program->impl()->storage();
  const auto retained = [&] {
    std::uint32_t n = 0;
    for (std::uint32_t slot = 0; slot < storage.config().private_capacity; ++slot)
      n += storage.private_header(slot).state == q::SlotState::retained ? 1 : 0;
    return n;
  };
  for (std::uint32_t k = 0; k <= kMaxWeighedOwners; ++k)
    EXPECT_EQ(reuse.run(testing::random_ids(rng, 8), 4, true).tokens.size(), 4u);
  ASSERT_EQ(retained(), kMaxWeighedOwners + 1);
  ASSERT_EQ(reuse.core.pressure_relief().in_transaction, 0u);
  const std::vector<TokenId> prompt = testing::random_ids(rng, 300);
  EXPECT_EQ(reuse.run(prompt, 4, true).tokens, plain.run(prompt, 4, false).tokens);
  EXPECT_EQ(reuse.core.pressure_relief().in_transaction, 1u);
  testing::expect_recount_matches(*reuse.tiny.program->impl());
}

TEST(ProgramCorePressure, StateImagesMoveToHostWhenStateSlotsAreShort) {
  q::testing::ProgramOptions small;
  small.device_state_slots = 5;
  small.host_state_slots = 8;
  small.private_continuations = 8;
  const Workload w = interleave(small, 256, 2);
  EXPECT_GT(w.relief.state_image_moves, 0u);
  EXPECT_GE(w.resumed, 4u);
  EXPECT_GT(w.usage.private_owners_degraded, 0u);
}

// The retained continuation whose prompt starts with `ids`, found in the
// program's slots.
q::ContinuationHandle kept_with_prefix(Core& core, const std::vector<TokenId>& ids) {
  const q::SequenceStorage& storage = core.tiny.program->impl()->storage();
  for (std::uint32_t slot = 0; slot < storage.config().private_capacity; ++slot) {
    if (storage.private_header(slot).state != q::SlotState::retained) continue;
    const std::vector<TokenId>& held = storage.continuation(slot).candidate_tokens;
    if (held.size() >= ids.size() && std::equal(ids.begin(), ids.end(), held.begin()))
      return {core.tiny.program.get(), slot, storage.private_header(slot).generation};
  }
  ADD_FAILURE() << "no retained continuation holds the prompt";
  return {};
}

// The one cell of the engine's logical view that holds a retained
// continuation.
std::uint32_t kept_cell(const Core& core) {
  const ResourceManager& resources = core.core.logical_resources();
  std::optional<std::uint32_t> kept;
  for (std::uint32_t cell = 0; cell < resources.private_slots(); ++cell) {
    if (!resources.private_owner(cell).retained) continue;
    EXPECT_FALSE(kept) << "more than one retained continuation";
    kept = cell;
  }
  EXPECT_TRUE(kept);
  return kept.value_or(0);
}

// A conversation under a system prompt published as a shared prefix, its
// kept endpoint image then moved to Host alone: its next turn can resume
// the whole conversation once the image is restored, or fork the system
// prompt and prefill the rest. Priced as the engine prices them, the
// restore costs far less than the prefill it saves and the longer reuse
// wins; with Host restores priced dearer than that prefill, the shorter
// fork does. Either way the answer equals a run without cache.
TEST(ProgramCorePressure, ACheaperAdmissionWinsOverALongerReuseThatNeedsHostRestores) {
  constexpr std::uint32_t kSystem = 64;
  for (const bool dear : {false, true}) {
    SCOPED_TRACE(dear ? "dear restores" : "restores as priced");
    const auto dearer = [](ContextCostModel& m) { m.transfer[1].batch_ns = 10'000'000'000; };
    Core reuse(256, {}, true, "tiny", dear ? +dearer : nullptr);
    reuse.search_work_limit = testing::kAmpleSearchWork;
    Core plain;
    std::mt19937 rng(20261220);
    std::vector<TokenId> prompt = testing::random_ids(rng, kSystem + 10);
    const std::vector<q::frontend::PlannedCacheMarker> markers{{0, 1, kSystem, 0}};  // forces the capture
    const Core::Answer first = reuse.run(prompt, 4, true, std::nullopt, markers, "a");
    EXPECT_EQ(first.tokens, plain.run(prompt, 4, false).tokens);
    const ResourceManager& resources = reuse.core.logical_resources();
    bool published = false;
    for (std::uint32_t s = 0; s < resources.shared_slots(); ++s)
      published = published || resources.shared_publication(s).published;
    ASSERT_TRUE(published);
    q::testing::move_endpoint_image_to_host(reuse.tiny, kept_with_prefix(reuse, prompt), false);

    prompt.insert(prompt.end(), first.tokens.begin(), first.tokens.end());
    const auto endpoint = static_cast<std::uint32_t>(prompt.size() - 1);
    const std::vector<TokenId> more = testing::random_ids(rng, 10);
    prompt.insert(prompt.end(), more.begin(), more.end());
    const Core::Answer next = reuse.run(prompt, 4, true, std::nullopt, markers, "a");
    EXPECT_EQ(next.tokens, plain.run(prompt, 4, false).tokens);
    EXPECT_EQ(next.reused, dear ? kSystem : endpoint);
    EXPECT_EQ(next.path, dear ? 5u : 1u);
    testing::expect_recount_matches(*reuse.tiny.program->impl());
  }
}

// A kept conversation whose page also has a Host copy, a second one with
// two Device pages, and a Host KV arena of two pages holding the first
// one's copy. The next admission needs two more Device pages: the second
// conversation can move to Host only if the first gives up its Host copy
// (it keeps its Device page), which loses nothing; moving the first frees
// too little, and evicting either loses a whole conversation.
TEST(ProgramCorePressure, AVictimGivesUpItsHostCopiesToMakeRoomForAnotherOnesMove) {
  constexpr std::uint64_t kPageBytes = 131072;  // one Host KV page of the tiny model
  BesidePlain t(kv_short(2 * kPageBytes), 20261218);
  ASSERT_EQ(t.reuse.tiny.program->impl()->capacity_totals().main_kv_pages, 4u);

  std::vector<TokenId> first = t.fresh(50);  // one page
  Core::Answer a = t.reuse.run(first, 4, true);
  t.expect_plain(first, a);
  const q::ContinuationHandle copied = kept_with_prefix(t.reuse, first);
  q::testing::replicate_to_host(t.reuse.tiny, copied);
  ASSERT_EQ(t.reuse.tiny.program->impl()->rounds()->size_continuation_kv_move(copied).host_release_bytes, kPageBytes);
  const std::vector<TokenId> second = t.fresh(100);  // two pages
  t.expect_plain(second, t.reuse.run(second, 4, true));
  const std::uint32_t device_pages = t.reuse.tiny.program->resource_usage().main_kv_pages;
  ASSERT_EQ(device_pages, 3u);
  ASSERT_EQ(t.reuse.core.pressure_relief().in_transaction, 0u);

  const std::vector<TokenId> third = t.fresh(140);  // three pages
  t.expect_plain(third, t.reuse.run(third, 4, true));
  const ProgramCore::PressureRelief relief = t.reuse.core.pressure_relief();
  EXPECT_EQ(relief.in_transaction, 1u);
  EXPECT_EQ(relief.host_copy_releases, 1u);
  EXPECT_EQ(t.reuse.core.resource_usage().transactions.main_kv_pages_to_host, 2u);  // the second conversation
  ASSERT_TRUE(t.impl.storage().is_live_private_continuation(copied));
  EXPECT_EQ(t.reuse.tiny.program->impl()->rounds()->size_continuation_kv_move(copied).host_release_bytes, 0u);
  EXPECT_EQ(t.reuse.tiny.program->impl()->continuation_resources(copied).main_kv_pages, 1u);

  // The first conversation resumes from its Device page.
  EXPECT_EQ(t.next_turn(first, a, 20).reused, 53u);
}

// A kept conversation under a published system prompt holds three of the
// four Device KV pages: the system prompt's page, whose Host copy fills
// half of a Host KV arena of two pages, and two pages of its own. The next
// admission forks the system prompt and needs two more Device pages. The
// page it reuses keeps its Device copy, so the conversation can give up
// only its own two pages, which need two Host pages: its move alone finds
// one free, and the release of the Host copy alone frees no Device page.
// One option does both: the Host copy goes first, then both pages move,
// and the conversation keeps its slot and resumes later. Every answer
// equals a run without cache, with a recount after every run.
TEST(ProgramCorePressure, AMoveThatFirstGivesUpAHostCopyMakesRoomForItself) {
  constexpr std::uint64_t kPageBytes = 131072;  // one Host KV page of the tiny model
  constexpr std::uint32_t kSystem = 64;
  BesidePlain t(kv_short(2 * kPageBytes), 20261229);
  ASSERT_EQ(t.impl.capacity_totals().main_kv_pages, 4u);
  const std::vector<q::frontend::PlannedCacheMarker> markers{
      {0, 1, kSystem, 0}};  // publishes the system prompt
  const std::vector<TokenId> system = t.fresh(kSystem);

  std::vector<TokenId> first = t.fresh_after(system, 70);  // three pages with its answer
  const Core::Answer a = t.reuse.run(first, 4, true, std::nullopt, markers);
  t.expect_plain(first, a);
  const q::SequenceStorage& storage = t.impl.storage();
  std::optional<std::uint32_t> shared;
  for (std::uint32_t s = 0; s < storage.config().shared_capacity; ++s)
    if (storage.shared_header(s).state == q::SlotState::retained) shared = s;
  ASSERT_TRUE(shared);
  q::testing::replicate_space_to_host(t.reuse.tiny, storage.shared_prefix(*shared).bundle.main);
  const q::ContinuationHandle kept = kept_with_prefix(t.reuse, first);
  ASSERT_EQ(t.impl.rounds()->size_continuation_kv_move(kept).host_release_bytes, kPageBytes);
  ASSERT_EQ(t.reuse.tiny.program->resource_usage().main_kv_pages, 3u);
  ASSERT_EQ(t.reuse.tiny.program->resource_usage().host_kv_bytes, kPageBytes);

  const std::vector<TokenId> second = t.fresh_after(system, 130);  // four pages with its answer
  const Core::Answer b = t.reuse.run(second, 4, true, std::nullopt, markers);
  t.expect_plain(second, b);
  EXPECT_EQ(b.path, 5u);
  EXPECT_EQ(b.reused, kSystem);
  const ProgramCore::PressureRelief relief = t.reuse.core.pressure_relief();
  EXPECT_EQ(relief.in_transaction, 1u);
  EXPECT_EQ(relief.host_copy_releases, 1u);
  const ResourceUsage usage = t.reuse.core.resource_usage();
  EXPECT_EQ(usage.transactions.main_kv_pages_to_host, 2u);
  EXPECT_EQ(usage.private_owners_evicted, 0u);
  // The system prompt's page stays on the Device alone; the conversation's
  // own pages are on the Host alone, in the room the released copy left.
  ASSERT_TRUE(storage.is_live_private_continuation(kept));
  const q::KvAddressSpaceTable& table = *storage.stores().main_kv;
  const q::LogicalKvPageSlot& page =
      table.page_store().slot_at(table.page_at(storage.shared_prefix(*shared).bundle.main, 0).slot);
  EXPECT_TRUE(page.device_present);
  EXPECT_FALSE(page.host_present);
  EXPECT_EQ(t.impl.continuation_resources(kept).main_kv_pages, 0u);
  EXPECT_EQ(t.impl.continuation_resources(kept).host_kv_bytes, 2 * kPageBytes);
  EXPECT_EQ(t.reuse.tiny.program->resource_usage().host_kv_bytes, 2 * kPageBytes);
  EXPECT_EQ(t.impl.rounds()->size_continuation_kv_move(kept).host_release_bytes, 0u);

  // The conversation resumes, its pages coming back from the Host.
  EXPECT_GT(t.next_turn(first, a, 5).reused, kSystem);
  EXPECT_GE(t.reuse.core.resource_usage().transactions.main_kv_pages_restored, 2u);
}

// The same for a capture: a kept conversation under a published system
// prompt holds three of the four Device KV pages, the system prompt's page
// with a Host copy that fills the Host KV arena of one page. A request
// under the system prompt takes the last Device page and offers its first
// 104 tokens for sharing, whose capture copies its partial last page. The
// page the request reads keeps its Device copy, so the conversation can
// only move its own last page, and the Host has room for it only once the
// system prompt's Host copy goes: the capture's victim releases that copy,
// then moves the page, and keeps its slot. Every answer equals a run
// without cache.
TEST(ProgramCorePressure, ACaptureVictimFirstGivesUpAHostCopyToMakeRoomForItsMove) {
  constexpr std::uint64_t kPageBytes = 131072;  // one Host KV page of the tiny model
  constexpr std::uint32_t kSystem = 64;
  BesidePlain t(kv_short(kPageBytes), 20261230);
  ASSERT_EQ(t.impl.capacity_totals().main_kv_pages, 4u);
  const std::vector<TokenId> system = t.fresh(kSystem);
  std::vector<TokenId> first = t.fresh_after(system, 70);  // three pages with its answer
  const Core::Answer a = t.reuse.run(first, 4, true, std::nullopt, {{0, 1, kSystem, 0}});
  t.expect_plain(first, a);
  const q::SequenceStorage& storage = t.impl.storage();
  const auto published = [&] {
    std::vector<std::uint32_t> slots;
    for (std::uint32_t s = 0; s < storage.config().shared_capacity; ++s)
      if (storage.shared_header(s).state == q::SlotState::retained) slots.push_back(s);
    return slots;
  };
  ASSERT_EQ(published().size(), 1u);
  const std::uint32_t system_slot = published()[0];
  q::testing::replicate_space_to_host(t.reuse.tiny, storage.shared_prefix(system_slot).bundle.main);
  const q::ContinuationHandle kept = kept_with_prefix(t.reuse, first);
  ASSERT_EQ(t.reuse.tiny.program->resource_usage().host_kv_bytes, kPageBytes);

  const std::vector<TokenId> second = t.fresh_after(system, 60);
  const Core::Answer b = t.reuse.run(second, 4, true, std::nullopt, {{0, 1, kSystem, 0}, {0, 1, 104, 1}});
  t.expect_plain(second, b);
  EXPECT_EQ(b.path, 5u);
  EXPECT_EQ(published().size(), 2u);  // the 104-token prefix was captured
  ASSERT_TRUE(storage.is_live_private_continuation(kept));
  const q::KvAddressSpaceTable& table = *storage.stores().main_kv;
  const q::LogicalKvPageStore& pages = table.page_store();
  const q::KvAddressSpaceHandle own = storage.continuation(kept.slot).bundle.main;
  const q::LogicalKvPageSlot& shared_page = pages.slot_at(table.page_at(own, 0).slot);
  EXPECT_TRUE(shared_page.device_present);
  EXPECT_FALSE(shared_page.host_present);
  const q::LogicalKvPageSlot& last = pages.slot_at(table.page_at(own, 2).slot);
  EXPECT_FALSE(last.device_present);
  EXPECT_TRUE(last.host_present);
  EXPECT_EQ(t.reuse.core.resource_usage().private_owners_evicted, 0u);

  // The conversation resumes, its page coming back from the Host.
  EXPECT_GT(t.next_turn(first, a, 5).reused, kSystem);
}

// A kept conversation holds three of the four Device KV pages and the next
// admission needs two: the move sized to that need takes only the kept
// conversation's last page to Host, not all three. The conversation then
// resumes, its page coming back; every answer equals a run without cache,
// with a recount after every run.
TEST(ProgramCorePressure, AMoveSizedToTheNeedTakesOnlyThePagesNeeded) {
  BesidePlain t(kv_short(8u << 20), 20261219);
  ASSERT_EQ(t.reuse.tiny.program->impl()->capacity_totals().main_kv_pages, 4u);

  std::vector<TokenId> first = t.fresh(140);  // three pages
  Core::Answer a = t.reuse.run(first, 4, true);
  t.expect_plain(first, a);
  ASSERT_EQ(t.reuse.tiny.program->resource_usage().main_kv_pages, 3u);
  const std::vector<TokenId> second = t.fresh(70);  // two pages
  t.expect_plain(second, t.reuse.run(second, 4, true));
  EXPECT_EQ(t.reuse.core.pressure_relief().in_transaction, 1u);
  ResourceUsage usage = t.reuse.core.resource_usage();
  EXPECT_EQ(usage.transactions.main_kv_pages_to_host, 1u);
  EXPECT_EQ(usage.private_owners_evicted, 0u);
  const q::ContinuationHandle kept = kept_with_prefix(t.reuse, first);
  EXPECT_EQ(t.reuse.tiny.program->impl()->continuation_resources(kept).main_kv_pages, 2u);

  EXPECT_GT(t.next_turn(first, a, 5).reused, 0u);
  usage = t.reuse.core.resource_usage();
  EXPECT_GE(usage.transactions.main_kv_pages_restored, 1u);
}

// A DFlash draft keeps Full KV of its own beside the target's (the Backend
// KV). A kept conversation gives way to the next admission inside its
// transaction: its Backend pages move to Host with its Main pages, and both
// come back when the conversation resumes. Every answer equals a run
// without cache, with a recount (Backend pages and Host KV bytes too) after
// every run.
TEST(ProgramCorePressure, ADraftsFullKvMovesToHostWithItsConversationAndComesBack) {
  q::testing::ProgramOptions options = kv_short(8u << 20);
  options.speculative_backend = 2;
  options.draft_tokens = 4;
  BesidePlain t(options, 20261223, "tiny-dflash");
  const q::ContextResources capacity = t.reuse.tiny.program->impl()->capacity_totals();
  ASSERT_EQ(capacity.main_kv_pages, 4u);
  ASSERT_GT(capacity.backend_kv_pages, 0u);

  std::vector<TokenId> first = t.fresh(140);  // three pages
  Core::Answer a = t.reuse.run(first, 4, true);
  t.expect_plain(first, a);
  const q::ContinuationHandle kept = kept_with_prefix(t.reuse, first);
  const q::ContextResources held = t.reuse.tiny.program->impl()->continuation_resources(kept);
  ASSERT_GT(held.backend_kv_pages, 0u);
  const std::vector<TokenId> second = t.fresh(70);  // two pages
  t.expect_plain(second, t.reuse.run(second, 4, true));
  EXPECT_EQ(t.reuse.core.pressure_relief().in_transaction, 1u);
  EXPECT_EQ(t.reuse.core.resource_usage().private_owners_evicted, 0u);
  ASSERT_TRUE(t.impl.storage().is_live_private_continuation(kept));
  const q::ContextResources moved = t.reuse.tiny.program->impl()->continuation_resources(kept);
  EXPECT_LT(moved.main_kv_pages, held.main_kv_pages);
  EXPECT_LT(moved.backend_kv_pages, held.backend_kv_pages);
  EXPECT_GT(moved.host_kv_bytes, held.host_kv_bytes);

  EXPECT_GT(t.next_turn(first, a, 5).reused, 0u);
  EXPECT_GE(t.reuse.core.resource_usage().transactions.main_kv_pages_restored, 1u);
}

// Device StateImage slots for three kept images (the program adds those its
// lanes need): a conversation's endpoint and long anchor and one more
// conversation's endpoint, and no fourth.
constexpr std::uint32_t kAnchorStateSlots = 1;

// Device StateImage slots short and no Host state pool: a kept
// conversation with an early long anchor, another kept conversation, and a
// third conversation that needs a StateImage. Evicting either conversation
// loses it whole, dropping the first one's endpoint loses most of its
// prefix, and moving KV frees no image: the search drops the anchor, the
// cheapest way to fit. The endpoint stays and serves the conversation's
// next turn whole; every answer equals a run without cache, with a recount
// after every run.
TEST(ProgramCorePressure, TheSearchDropsALongAnchorWhenThatIsTheCheapestWayToFit) {
  q::testing::ProgramOptions small;
  small.device_state_slots = kAnchorStateSlots;
  small.host_state_slots = 0;
  small.private_continuations = 8;
  BesidePlain t(small, 20261219);

  std::vector<TokenId> first = t.fresh(120);
  const std::vector<q::frontend::PlannedCacheMarker> anchor = {{1, 0, 16, 0}};
  Core::Answer a = t.reuse.run(first, 4, true, std::nullopt, anchor);
  t.expect_plain(first, a);
  const q::ContinuationHandle kept = kept_with_prefix(t.reuse, first);
  ASSERT_EQ(t.impl.storage().continuation(kept.slot).long_anchors.size(), 1u);
  // A second conversation takes the last free slot; the third needs one.
  for (int k = 0; k < 2; ++k) {
    const std::vector<TokenId> other = t.fresh(60);
    t.expect_plain(other, t.reuse.run(other, 4, true));
  }

  const ProgramCore::PressureRelief relief = t.reuse.core.pressure_relief();
  EXPECT_EQ(relief.checkpoint_drops, 1u);
  const ResourceUsage usage = t.reuse.core.resource_usage();
  EXPECT_EQ(usage.private_owners_evicted, 0u);
  ASSERT_TRUE(t.impl.storage().is_live_private_continuation(kept));
  EXPECT_TRUE(t.impl.storage().continuation(kept.slot).long_anchors.empty());
  EXPECT_TRUE(t.impl.storage().continuation(kept.slot).endpoint_present);

  // The first conversation resumes from its endpoint, whole.
  first.insert(first.end(), a.tokens.begin(), a.tokens.end());
  const std::vector<TokenId> more = t.fresh(10);
  first.insert(first.end(), more.begin(), more.end());
  a = t.reuse.run(first, 4, true);
  EXPECT_EQ(a.reused, 123u);
  t.expect_plain(first, a);
}

// The cells of the engine's logical view that hold a retained
// continuation, ascending.
std::vector<std::uint32_t> retained_cells(const Core& core) {
  const ResourceManager& resources = core.core.logical_resources();
  std::vector<std::uint32_t> cells;
  for (std::uint32_t cell = 0; cell < resources.private_slots(); ++cell)
    if (resources.private_owner(cell).retained) cells.push_back(cell);
  return cells;
}

// {use count, last use} of each observation row of `cell`, in order.
std::vector<std::pair<std::uint64_t, std::uint64_t>> uses_of(const Core& core, std::uint32_t cell) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> uses;
  for (const CheckpointObservation& r : core.core.logical_resources().private_owner(cell).observations)
    uses.emplace_back(r.data.use_count, r.data.last_use);
  return uses;
}

// Two kept conversations, each with a long anchor at the same point (equal
// in worth), and a third conversation that needs a StateImage only a
// dropped anchor can give. Two branches have forked from the first
// conversation's anchor since: its row counts both uses, the last at the
// latest tick, and their admissions asked for its prefix, so it is hot;
// the second conversation's anchor is cold though that conversation was
// kept last. The search drops the cold anchor.
TEST(ProgramCorePressure, TheSearchDropsTheColderOfTwoEqualAnchors) {
  q::testing::ProgramOptions small;
  small.device_state_slots = 4;  // no StateImage for the third conversation
  small.host_state_slots = 0;
  small.private_continuations = 8;
  Core reuse(256, small, true);
  reuse.search_work_limit = testing::kAmpleSearchWork;
  q::ProgramImpl& impl = *reuse.tiny.program->impl();
  std::mt19937 rng(20261222);
  const auto fresh = [&](std::uint32_t n) { return testing::random_ids(rng, n); };
  const std::vector<q::frontend::PlannedCacheMarker> anchor = {{1, 0, 16, 0}};

  const std::vector<TokenId> hot = fresh(120);
  reuse.run(hot, 4, true, std::nullopt, anchor);
  const q::ContinuationHandle hot_kept = kept_with_prefix(reuse, hot);
  const std::uint32_t hot_cell = kept_cell(reuse);
  for (int k = 0; k < 2; ++k) {
    std::vector<TokenId> branch(hot.begin(), hot.begin() + 16);
    const std::vector<TokenId> more = fresh(40);
    branch.insert(branch.end(), more.begin(), more.end());
    EXPECT_EQ(reuse.run(branch, 4, true).reused, 16u);
  }
  const std::vector<std::uint32_t> before = retained_cells(reuse);
  const std::vector<TokenId> cold = fresh(120);
  reuse.run(cold, 4, true, std::nullopt, anchor);
  const q::ContinuationHandle cold_kept = kept_with_prefix(reuse, cold);
  std::vector<std::uint32_t> added;
  const std::vector<std::uint32_t> after = retained_cells(reuse);
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(added));
  ASSERT_EQ(added.size(), 1u);
  const std::uint32_t cold_cell = added[0];
  using Uses = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  EXPECT_EQ(uses_of(reuse, hot_cell), (Uses{{0, 0}, {2, 2}}));  // endpoint, anchor
  EXPECT_EQ(uses_of(reuse, cold_cell), (Uses{{0, 0}, {0, 0}}));
  ASSERT_EQ(reuse.core.pressure_relief().checkpoint_drops, 0u);

  const std::vector<TokenId> next = fresh(60);
  reuse.run(next, 4, true);
  EXPECT_EQ(reuse.core.pressure_relief().checkpoint_drops, 1u);
  EXPECT_EQ(reuse.core.resource_usage().private_owners_evicted, 0u);
  ASSERT_TRUE(impl.storage().is_live_private_continuation(hot_kept));
  ASSERT_TRUE(impl.storage().is_live_private_continuation(cold_kept));
  EXPECT_EQ(impl.storage().continuation(hot_kept.slot).long_anchors.size(), 1u);
  EXPECT_TRUE(impl.storage().continuation(cold_kept.slot).long_anchors.empty());
  // The rows follow: the cold conversation keeps its endpoint's alone.
  EXPECT_EQ(uses_of(reuse, hot_cell), (Uses{{0, 0}, {2, 2}}));
  EXPECT_EQ(uses_of(reuse, cold_cell), (Uses{{0, 0}}));
  testing::expect_recount_matches(impl);
}

// A Device KV pool of four pages and Host KV room for one: a kept
// conversation of three pages with its endpoint and long anchors in its
// first and second pages, then a conversation that needs all four pages.
// Evicting the first conversation loses it whole; dropping its endpoint and
// second anchor frees two pages, and moving the page its first anchor keeps
// to Host frees the third: the search reaches that by extending one drop
// with the other and the move. Every answer equals a run without cache (or
// is a near tie), with a recount after every run.
struct LeftWithOneAnchor {
  static constexpr std::uint64_t kPageBytes = 131072;  // one Host KV page of the tiny model

  LeftWithOneAnchor() : reuse(256, kv_short(kPageBytes), true), impl(*reuse.tiny.program->impl()) {
    reuse.search_work_limit = testing::kAmpleSearchWork;
    tools::TestModelOptions model;
    model.matrix_format = QType::Q8_G32_FP16;
    artifact = drelix::testing::cached_test_model(model);
    first = fresh(180);
    first_answer = reuse.run(first, 4, true, std::nullopt, {{1, 0, 16, 0}, {1, 0, 100, 1}});
    expect_plain("first", first, first_answer);
    kept = kept_with_prefix(reuse, first);
    other = fresh(200);
    other_answer = reuse.run(other, 4, true);
    expect_plain("other", other, other_answer);
  }
  std::vector<TokenId> fresh(std::uint32_t n) { return testing::random_ids(rng, n); }
  void expect_plain(const char* step, const std::vector<TokenId>& prompt, const Core::Answer& a) {
    SCOPED_TRACE(step);
    testing::expect_same_or_near_tie(artifact, 0, prompt, a.tokens, plain.run(prompt, 4, false).tokens);
    testing::expect_recount_matches(impl);
  }
  // `prompt` with its answer and `n` more tokens.
  void extend(std::vector<TokenId>& prompt, const Core::Answer& a, std::uint32_t n) {
    prompt.insert(prompt.end(), a.tokens.begin(), a.tokens.end());
    const std::vector<TokenId> more = fresh(n);
    prompt.insert(prompt.end(), more.begin(), more.end());
  }

  Core reuse;
  Core plain{256};
  q::ProgramImpl& impl;
  std::filesystem::path artifact;
  std::mt19937 rng{20261221};
  std::vector<TokenId> first, other;
  Core::Answer first_answer, other_answer;
  q::ContinuationHandle kept;  // the first conversation's
};

TEST(ProgramCorePressure, TheSearchTakesTwoDropsAndAMoveWhenThatIsTheCheapestWayToFit) {
  LeftWithOneAnchor t;
  ASSERT_EQ(t.reuse.tiny.program->impl()->capacity_totals().main_kv_pages, 4u);
  const ProgramCore::PressureRelief relief = t.reuse.core.pressure_relief();
  EXPECT_EQ(relief.checkpoint_drops, 2u);
  const ResourceUsage usage = t.reuse.core.resource_usage();
  EXPECT_EQ(usage.private_owners_evicted, 0u);
  EXPECT_EQ(usage.transactions.main_kv_pages_to_host, 1u);
  ASSERT_TRUE(t.impl.storage().is_live_private_continuation(t.kept));
  EXPECT_FALSE(t.impl.storage().continuation(t.kept.slot).endpoint_present);
  EXPECT_EQ(t.impl.storage().continuation(t.kept.slot).long_anchors.size(), 1u);

  // The first conversation's next turn resumes from the anchor it kept
  // (forked, with the page brought back from Host): that conversation is
  // a pressure owner now, but no victim of its own fork.
  t.extend(t.first, t.first_answer, 10);
  const Core::Answer next = t.reuse.run(t.first, 4, true);
  EXPECT_EQ(next.reused, 16u);
  t.expect_plain("next turn", t.first, next);
}

// Then a third conversation needs a Device page. The first conversation
// now holds only its anchor, its one page on Host: releasing it whole
// loses 16 tokens and gives the Host room that moving a page of the second
// conversation takes, which is cheaper than evicting the second. The
// release goes before the move is issued, so the move is made as planned
// instead of turning into the second one's release. The third's first
// admission is cancelled (its request's cancel flag, which the engine hands
// every step) while the move's copy is in flight: the next step aborts it,
// the lane is free again, the first conversation stays released and the
// engine's records forget it; the admission tried again only moves the
// page. The second conversation then resumes with its page brought back.
TEST(ProgramCorePressure, AConversationLeftWithOnlyAnAnchorGivesWayWholeSoAnotherOneMoves) {
  LeftWithOneAnchor t;
  ASSERT_TRUE(t.impl.storage().is_live_private_continuation(t.kept));
  ASSERT_FALSE(t.impl.storage().continuation(t.kept.slot).endpoint_present);
  ASSERT_EQ(t.reuse.tiny.program->impl()->continuation_resources(t.kept).main_kv_pages, 0u);
  const q::ContinuationHandle second = kept_with_prefix(t.reuse, t.other);
  const ResourceUsage before = t.reuse.core.resource_usage();

  const std::vector<TokenId> third = t.fresh(60);
  {
    ResolvedRequestOptions options;
    options.max_new_tokens = 4;
    options.cache_participation = true;
    q::frontend::FrontendPrompt prompt = testing::ids_prompt(third);
    const RequestPlanHandle plan = t.reuse.core.plan_request(prompt, options);
    std::atomic<bool> cancel{false};
    const AdmissionPlan admission = t.reuse.core.plan_admission(
        prompt, plan, ++t.reuse.order, 0,
        PlanningBudget{steady_now_ns(), 0, 1, &cancel, std::numeric_limits<std::int64_t>::max(),
                       t.reuse.search_work_limit});
    ASSERT_TRUE(admission.choice);
    host::set_stream_mode(host::StreamMode::kDeferred);
    ASSERT_EQ(t.reuse.core.begin_materialization(prompt, plan, options, 0, *admission.choice, &cancel),
              BeginAnswer::Installed);
    EXPECT_EQ(t.reuse.core.progress_context_transaction(&cancel).status,
              MaterializationStep::Status::Running);
    EXPECT_GT(host::pending_work(t.reuse.tiny.device.transfer_stream()), 0u);  // the move's copy
    EXPECT_FALSE(t.impl.storage().is_live_private_continuation(t.kept));
    // The request is cancelled while the copy is in flight: the step aborts
    // once the copy completed.
    cancel.store(true);
    EXPECT_EQ(t.reuse.core.progress_context_transaction(&cancel).status,
              MaterializationStep::Status::Running);
    host::drain_all();
    EXPECT_EQ(t.reuse.core.progress_context_transaction(&cancel).status,
              MaterializationStep::Status::Aborted);
    host::set_stream_mode(host::StreamMode::kEager);
    EXPECT_EQ(host::pending_work(t.reuse.tiny.device.transfer_stream()), 0u);
    EXPECT_FALSE(t.reuse.tiny.program->has_context_transaction());
    EXPECT_EQ(t.impl.storage().lane(0).state, q::LaneState::free);
    EXPECT_EQ(t.reuse.core.logical_resources().reservation(0), LaneReservation::Free);
    EXPECT_FALSE(t.impl.storage().is_live_private_continuation(t.kept));
    EXPECT_TRUE(t.impl.storage().is_live_private_continuation(second));
    EXPECT_EQ(t.reuse.core.resource_usage().private_owners_evicted, before.private_owners_evicted + 1);
    EXPECT_EQ(t.reuse.core.resource_usage().transactions.main_kv_pages_to_host,
              before.transactions.main_kv_pages_to_host);
    // The engine holds a record for each continuation the Program keeps.
    const ResourceManager& resources = t.reuse.core.logical_resources();
    const q::SequenceStorage& storage = t.impl.storage();
    for (std::uint32_t cell = 0; cell < resources.private_slots(); ++cell)
      EXPECT_EQ(resources.private_owner(cell).retained,
                storage.private_header(cell).state == q::SlotState::retained);
    testing::expect_recount_matches(t.impl);
  }
  t.expect_plain("third", third, t.reuse.run(third, 4, true));
  const ResourceUsage usage = t.reuse.core.resource_usage();
  EXPECT_FALSE(t.impl.storage().is_live_private_continuation(t.kept));
  ASSERT_TRUE(t.impl.storage().is_live_private_continuation(second));
  EXPECT_EQ(usage.private_owners_evicted, before.private_owners_evicted + 1);
  EXPECT_EQ(usage.transactions.main_kv_pages_to_host, before.transactions.main_kv_pages_to_host + 1);

  t.extend(t.other, t.other_answer, 5);
  const Core::Answer resumed = t.reuse.run(t.other, 4, true);
  EXPECT_GT(resumed.reused, 200u);
  t.expect_plain("second resumes", t.other, resumed);
  EXPECT_GT(t.reuse.core.resource_usage().transactions.main_kv_pages_restored,
            usage.transactions.main_kv_pages_restored);
}

// Every action the Program offers the search on a kept conversation (an
// endpoint and one or two long anchors, or two long anchors alone once its
// endpoint was dropped; KV and state images movable to Host, its pages with
// or without Host copies), walked from no action through the successors of
// each and sized to a shortfall the search meets (two StateImages, two
// pages, and two pages' or one page's Host KV bytes), is one the Program accepts as it stands, and gives back
// and needs what it was priced at; among them are drops that go with a KV
// move and (where it has an endpoint image) with a state move, with two
// anchors beside the endpoint two drops with a move, with Host copies drops
// that go with a release, and moves sized to the shortfall; for one page's
// Host KV bytes, a move that first releases a Host copy. An action's
// successors keep its drops.
TEST(ProgramCorePressure, EveryOfferedActionIsOneTheProgramAppliesAsPriced) {
  using Markers = std::vector<q::frontend::PlannedCacheMarker>;
  struct Row {
    const char* name;
    Markers anchors;
    bool anchors_only;  // its endpoint dropped before the options are collected
    bool drop_with_states;
    bool drops_with_kv;
  };
  const Row rows[] = {
      {"endpoint and one anchor", {{1, 0, 16, 0}}, false, true, false},
      {"endpoint and two anchors", {{1, 0, 16, 0}, {1, 0, 48, 1}}, false, true, true},
      {"two anchors alone", {{1, 0, 16, 0}, {1, 0, 48, 1}}, true, false, false},
  };
  constexpr std::uint8_t kMove = 0;        // its KV moved to Host
  constexpr std::uint8_t kHostCopies = 2;  // the Host copies of its pages released
  for (const Row& row : rows)
    for (const bool copied : {false, true})
      for (const std::uint64_t host_pages : {2u, 1u}) {
        SCOPED_TRACE(std::string(row.name) + (copied ? ", Host copies" : "") + ", Host need of " +
                     std::to_string(host_pages) + " pages");
        Core reuse(256, {}, true);
        std::mt19937 rng(20261220);
        const std::vector<TokenId> first = testing::random_ids(rng, 120);
        reuse.run(first, 4, true, std::nullopt, row.anchors);
        const q::ContinuationHandle kept = kept_with_prefix(reuse, first);
        q::SequenceStorage& storage = reuse.tiny.program->impl()->storage();
        if (row.anchors_only) {
          q::PrivateContinuation& c = storage.continuation(kept.slot);
          q::drop_private_checkpoint(storage, c, storage.summarize_continuation(c).endpoint->key);
        }
        if (copied) q::testing::replicate_to_host(reuse.tiny, kept);
        const q::ContinuationSummary summary =
            storage.summarize_continuation(storage.continuation(kept.slot));
        ASSERT_EQ(summary.long_anchors.size(), row.anchors.size());
        ASSERT_EQ(summary.endpoint.has_value(), !row.anchors_only);
        const q::ContextResources basis{0, 2, 2, 0, 0, host_pages * 131072};
        std::vector<PressureOwnerTarget> walk;
        q::private_owner_successors(*reuse.tiny.program, kept, basis, nullptr, walk);
        bool drop_with_kv = false;
        bool drop_with_states = false;
        bool drops_with_kv = false;
        bool drop_with_release = false;
        bool releases_first = false;  // a move that first releases Host copies
        std::uint32_t resized = 0;
        for (std::size_t k = 0; k < walk.size() && k < 64; ++k) {
          const PressureOwnerTarget o = walk[k];
          const q::PressureVictim victim{
              kept,           o.row.disposition,  o.state_actions, o.checkpoint_drops,
              o.row.kv_pages, o.row.kv_host_bytes};
          SCOPED_TRACE("option " + std::to_string(k) + " disposition " + std::to_string(o.row.disposition) +
                       " drops " + std::to_string(o.checkpoint_drops.size()) + " pages " +
                       std::to_string(o.row.kv_pages));
          const q::PressureVictimEffect effect =
              q::project_pressure_victims(storage, std::span(&victim, 1), std::nullopt);
          EXPECT_EQ(effect.code, 0u);
          EXPECT_EQ(effect.released, o.freed);
          EXPECT_EQ(effect.required, o.required);
          const bool moves = o.row.disposition == kMove;
          drop_with_kv = drop_with_kv || (!o.checkpoint_drops.empty() && moves);
          drop_with_states = drop_with_states || (!o.checkpoint_drops.empty() && !o.state_actions.empty());
          drops_with_kv = drops_with_kv || (o.checkpoint_drops.size() >= 2 && moves);
          drop_with_release =
              drop_with_release || (!o.checkpoint_drops.empty() && o.row.disposition == kHostCopies);
          releases_first = releases_first || (moves && o.row.kv_host_bytes != 0);
          resized += (moves && o.row.kv_pages == 2) ? 1 : 0;
          std::vector<PressureOwnerTarget> next;
          q::private_owner_successors(*reuse.tiny.program, kept, basis, &o, next);
          for (PressureOwnerTarget& n : next) {
            EXPECT_NE(n.owner_key, o.owner_key);
            for (const q::CheckpointKey& key : o.checkpoint_drops)
              EXPECT_NE(std::find(n.checkpoint_drops.begin(), n.checkpoint_drops.end(), key),
                        n.checkpoint_drops.end());
            const bool listed = std::any_of(walk.begin(), walk.end(), [&](const PressureOwnerTarget& w) {
              return w.owner_key == n.owner_key;
            });
            if (!listed) walk.push_back(std::move(n));
          }
        }
        EXPECT_TRUE(drop_with_kv);
        EXPECT_EQ(drop_with_states, row.drop_with_states);
        EXPECT_EQ(drops_with_kv, row.drops_with_kv);
        EXPECT_EQ(drop_with_release, copied);
        // With Host copies of both its pages and one page's Host KV bytes asked
        // for, one copy goes first and the other page gives up its Device copy.
        EXPECT_EQ(releases_first, host_pages == 1 && copied && !row.anchors_only);
        // Kept to its anchors alone it holds one page: there is nothing to size.
        EXPECT_EQ(resized != 0, !row.anchors_only);
      }
}

}  // namespace
}  // namespace drelix::runtime
