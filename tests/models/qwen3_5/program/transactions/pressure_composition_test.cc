// The composition of a materialization's pressure on a Program built on the
// tiny model: malformed choices are refused with their messages, a choice
// of owners that no longer match the Program composes nothing, an empty
// choice leaves the candidate as it stands, a composed candidate's
// requirement vectors take in what its owners free and need, and a
// candidate that only fits once its owners give way is accepted after
// composition, begins and answers as a Program without a cache does.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kept_victims.h"
#include "pressure_option_rows.h"
#include "models/qwen3_5/program/facade/program_impl.h"
#include "models/qwen3_5/program/planning/combined_pressure_selection.h"
#include "models/qwen3_5/program/planning/pressure_owner_options.h"
#include "support/error_message.h"

namespace drelix::models::qwen3_5 {
namespace {

using runtime::PressureOwnerTarget;
using test_errors::error_of;
using testing::ids_prompt;
using testing::plan_of;
using testing::run_and_keep;
using testing::TinyProgram;


// The whole release of a kept continuation as the Program would offer it.
PressureOwnerTarget whole_release(TinyProgram& p, const ContinuationHandle& h) {
  return testing::whole_private_option(*p.program, h);
}

PressurePlanningCandidate copy_of(const PressurePlanningCandidate& c) {
  return {
      IdentityMaterializationAssessment(std::make_unique<AdmissionAssessmentRecord>(*c.assessment.impl())),
      c.epoch,
      0,
      {},
      {}};
}

struct Choice {
  std::vector<const ContinuationHandle*> handles;
  std::vector<std::int32_t> keys;
  std::vector<const PressureOwnerTarget*> options;
  std::vector<const SharedPrefixHandle*> shared_handles;
  std::vector<std::int32_t> shared_keys;
  std::vector<const PressureOwnerTarget*> shared_options;
};

bool compose(TinyProgram& p, PressurePlanningCandidate& c, const Choice& x) {
  return p.program->impl()->compose_materialization_pressure(
      c, x.handles, x.keys, x.options, x.shared_handles, x.shared_keys, x.shared_options);
}

TEST(PressureComposition, MalformedChoicesAreRefusedAndStaleOwnersComposeNothing) {
  TinyProgram p;
  std::vector<ContinuationHandle> kept;
  run_and_keep(p, testing::synthetic(70, 1), kept);
  const std::vector<std::int32_t> generated = run_and_keep(p, testing::synthetic(80, 2), kept);
  ASSERT_EQ(kept.size(), 2u);
  const std::vector<TokenId> ids = testing::synthetic(60, 3);
  const PressurePlanningCandidate root = testing::assess_candidate(p, ids_prompt(ids), plan_of(p, ids, true));
  const PressureOwnerTarget w0 = whole_release(p, kept[0]);
  const PressureOwnerTarget w1 = whole_release(p, kept[1]);
  const SharedPrefixHandle foreign_shared{nullptr, 0, 1};

  struct Case {
    const char* name;
    Choice choice;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"uneven spans",
       {{&kept[0], &kept[1]}, {1, 2}, {&w0}, {}, {}, {}},
       "materialization pressure composition is invalid"},
      {"null option", {{&kept[0]}, {1}, {nullptr}, {}, {}, {}}, "materialization pressure option is null"},
      {"null shared option",
       {{}, {}, {}, {&foreign_shared}, {1}, {nullptr}},
       "materialization shared pressure option is null"},
      {"key -1", {{&kept[0]}, {-1}, {&w0}, {}, {}, {}}, "materialization pressure owner is invalid"},
      {"key repeated",
       {{&kept[0], &kept[1]}, {4, 4}, {&w0, &w1}, {}, {}, {}},
       "materialization pressure owner is invalid"},
      {"null handle", {{nullptr}, {1}, {&w0}, {}, {}, {}}, "materialization pressure owner is invalid"},
      {"owner chosen twice",
       {{&kept[0], &kept[0]}, {1, 2}, {&w0, &w0}, {}, {}, {}},
       "materialization pressure owner is duplicated"},
      {"shared key equals a private key",
       {{&kept[0]}, {1}, {&w0}, {&foreign_shared}, {1}, {&w1}},
       "materialization shared pressure owner is invalid"},
      {"foreign shared handle",
       {{}, {}, {}, {&foreign_shared}, {2}, {&w1}},
       "materialization shared pressure owner is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PressurePlanningCandidate copy = copy_of(root);
    EXPECT_EQ(error_of([&] { compose(p, copy, c.choice); }), c.error);
  }

  // An empty choice on a root admission leaves it as it stands; a second
  // composition into the same candidate is refused.
  PressurePlanningCandidate empty = copy_of(root);
  ASSERT_TRUE(compose(p, empty, {}));
  EXPECT_TRUE(empty.victims.empty() && empty.shared_victims.empty());
  EXPECT_EQ(empty.assessment.impl()->host_kv_shortfall, 0u);
  const ContextRequirements& own = root.assessment.impl()->requirements;
  EXPECT_EQ(empty.assessment.impl()->requirements, own);
  EXPECT_EQ(empty.assessment.impl()->optional_states, root.assessment.impl()->optional_states);
  // One continuation released whole: what it frees is transferred and
  // released, the net demand falls by it, nothing else changes (no source
  // is left anything).
  PressurePlanningCandidate twice = copy_of(root);
  ASSERT_TRUE(compose(p, twice, {{&kept[0]}, {1}, {&w0}, {}, {}, {}}));
  ASSERT_EQ(twice.victims.size(), 1u);
  EXPECT_EQ(twice.victims[0].disposition, 1u);
  const ContextRequirements& composed = twice.assessment.impl()->requirements;
  EXPECT_EQ(twice.assessment.impl()->own_requirements, own);
  EXPECT_EQ(composed.transferred, add_context_resources(own.transferred, w0.freed));
  EXPECT_EQ(composed.released, add_context_resources(own.released, w0.freed));
  EXPECT_EQ(composed.net_demand, resource_shortfall(own.net_demand, w0.freed));
  EXPECT_EQ(composed.fresh_demand, own.fresh_demand);
  EXPECT_EQ(composed.peak_demand, own.peak_demand);
  EXPECT_EQ(composed.entitlement, own.entitlement);
  EXPECT_EQ(error_of([&] {
              compose(p, twice, {{&kept[1]}, {2}, {&w1}, {}, {}, {}});
            }),
            "materialization pressure composition is invalid");

  // The source of a take-over is no victim of its own admission.
  std::vector<TokenId> longer = testing::synthetic(80, 2);
  longer.insert(longer.end(), generated.begin(), generated.end());
  const std::vector<TokenId> tail = testing::synthetic(20, 9);
  longer.insert(longer.end(), tail.begin(), tail.end());
  const SequenceStorage& storage = p.program->impl()->storage();
  const ContinuationSummary summary = storage.summarize_continuation(storage.continuation(kept[1].slot));
  ASSERT_TRUE(summary.endpoint);
  const CheckpointKey& endpoint = summary.endpoint->key;
  const PressurePlanningCandidate from_source =
      testing::assess_candidate(p, ids_prompt(longer), plan_of(p, longer, true), &kept[1],
                                CheckpointSelector{endpoint.kind, endpoint.frontier, endpoint.ordinal});
  ASSERT_FALSE(from_source.assessment.empty());
  ASSERT_NE(from_source.assessment.impl()->has_source_continuation, 0u);
  PressurePlanningCandidate copy = copy_of(from_source);
  EXPECT_EQ(error_of([&] {
              compose(p, copy, {{&kept[1]}, {1}, {&w1}, {}, {}, {}});
            }),
            "materialization pressure owner is duplicated");

  // A whole release that no longer matches the owner, and an owner that is
  // gone, compose nothing.
  PressureOwnerTarget stale = w0;
  stale.freed.main_kv_pages += 1;
  PressurePlanningCandidate changed = copy_of(root);
  EXPECT_FALSE(compose(p, changed, {{&kept[0]}, {1}, {&stale}, {}, {}, {}}));
  const ContinuationHandle released = kept[1];
  ASSERT_FALSE(p.program->release_continuation(kept[1]));
  PressurePlanningCandidate gone = copy_of(root);
  EXPECT_FALSE(compose(p, gone, {{&released}, {1}, {&w1}, {}, {}, {}}));
  // Nor is an admission assessed from a source that is gone or another
  // Program's.
  const CheckpointSelector at{endpoint.kind, endpoint.frontier, endpoint.ordinal};
  EXPECT_EQ(error_of([&] {
              testing::assess_candidate(p, ids_prompt(longer), plan_of(p, longer, true), &released, at);
            }),
            "admission source continuation is stale");
  EXPECT_EQ(error_of([&] {
              p.program->assess_identity_materialization(ids_prompt(longer), plan_of(p, longer, true), 0,
                                                         nullptr, &foreign_shared,
                                                         CheckpointSelector{3, 80, 0}, 0);
            }),
            "admission shared-prefix source is stale");
  // The destination lane is checked before the source: a lane out of range
  // is refused even with sources that do not pair.
  EXPECT_THROW(p.program->assess_identity_materialization(ids_prompt(longer), plan_of(p, longer, true), 99,
                                                          &released, &foreign_shared, std::nullopt, 0),
               std::out_of_range);
}

// On a short Device KV pool kept continuations fill it until a new prompt
// no longer fits: the facade prepares nothing for it as it stands, while
// its composition with every kept continuation released is accepted and
// begins, and the request answers as without a cache.
TEST(PressureComposition, ACandidateThatFitsOnceItsOwnersGiveWayIsAccepted) {
  testing::ProgramOptions variation;
  variation.private_continuations = 6;
  variation.device_state_slots = 10;
  TinyProgram p(false, 512, variation);
  TinyProgram plain;
  std::vector<ContinuationHandle> kept;
  const std::vector<TokenId> ids = testing::synthetic(190, 51);
  const RequestPlan plan = plan_of(p, ids, true);
  for (std::uint32_t fill = 0; fill < 6; ++fill) {
    const IdentityMaterializationAssessment a = p.program->assess_identity_materialization(
        ids_prompt(ids), plan, 0, nullptr, nullptr, std::nullopt, 0);
    if (a.outcome().blocked != 0) break;
    run_and_keep(p, testing::synthetic(120 + 10 * fill, 100 + fill), kept);
  }
  std::erase_if(kept, [&](const ContinuationHandle& h) {
    return !p.program->impl()->storage().is_live_private_continuation(h);
  });
  PressurePlanningCandidate blocked = testing::assess_candidate(p, ids_prompt(ids), plan);
  ASSERT_EQ(blocked.assessment.outcome().blocked, 1u);
  EXPECT_FALSE(p.program->prepare_pressure_candidate(blocked.assessment, ids_prompt(ids), {}));

  std::vector<PressureOwnerTarget> options;
  for (const ContinuationHandle& h : kept) options.push_back(whole_release(p, h));
  Choice all;
  for (std::size_t k = 0; k < kept.size(); ++k) {
    all.handles.push_back(&kept[k]);
    all.keys.push_back(static_cast<std::int32_t>(k));
    all.options.push_back(&options[k]);
  }
  PressurePlanningCandidate composed = copy_of(blocked);
  ASSERT_TRUE(compose(p, composed, all));
  EXPECT_EQ(composed.victims.size(), kept.size());
  EXPECT_EQ(composed.assessment.impl()->host_kv_shortfall, 0u);
  ASSERT_EQ(p.program->impl()->check_pressure_candidate(composed, ids_prompt(ids)), 0u);
  ASSERT_EQ(p.program->begin_materialization(composed, ids_prompt(ids), nullptr), 0u);
  ASSERT_EQ(testing::finish_transaction(p).status, 1u);
  const std::vector<std::int32_t> answer = p.generate(0, 3);
  const std::vector<std::int32_t> expected =
      testing::admit_root_and_generate(plain, ids, plan_of(plain, ids, false), 3);
  EXPECT_EQ(answer, expected);
}

// The combined selection of owners released whole frees each owner's
// resources once and needs nothing; for a root admission it says nothing of
// a source's copies; an owner named twice, or the source taken over among
// the victims, is no selection.
TEST(PressureComposition, TheCombinedSelectionCountsEachOwnerOnce) {
  testing::ProgramOptions variation;
  variation.private_continuations = 6;
  TinyProgram p(false, 512, variation);
  std::vector<ContinuationHandle> kept;
  std::vector<TokenId> first = testing::synthetic(70, 200);
  for (const std::int32_t t : run_and_keep(p, first, kept)) first.push_back(t);
  for (std::uint32_t k = 1; k < 3; ++k) run_and_keep(p, testing::synthetic(70 + 10 * k, 200 + k), kept);
  const SequenceStorage& storage = p.program->impl()->storage();
  std::erase_if(kept, [&](const ContinuationHandle& h) { return !storage.is_live_private_continuation(h); });
  ASSERT_GE(kept.size(), 2u);
  const std::vector<TokenId> ids = testing::synthetic(60, 77);
  const PressurePlanningCandidate root = testing::assess_candidate(p, ids_prompt(ids), plan_of(p, ids, true));
  const AdmissionAssessmentRecord& r = *root.assessment.impl();
  std::vector<PressureVictim> victims;
  ContextResources sum;
  for (const ContinuationHandle& h : kept) {
    victims.push_back(private_pressure_row(h, whole_release(p, h)));
    sum = add_context_resources(sum, storage.sequence_owner_resources(storage.continuation(h.slot)));
  }
  const std::optional<CombinedPressureSelection> all = select_combined_pressure(storage, r, victims, {});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->freed, sum);
  EXPECT_EQ(all->required, ContextResources{});
  EXPECT_EQ(all->source_exclusive, ContextResources{});
  EXPECT_FALSE(all->state_has_other_references || all->main_tail_needs_cow || all->backend_tail_needs_cow);

  std::vector<PressureVictim> twice = victims;
  twice.push_back(victims.front());
  EXPECT_FALSE(select_combined_pressure(storage, r, twice, {}));

  // The first kept continuation's own next turn takes it over: it is no
  // victim of its own admission.
  for (const TokenId t : testing::synthetic(8, 300)) first.push_back(t);
  const CheckpointKey endpoint =
      storage.summarize_continuation(storage.continuation(kept.front().slot)).endpoint.value().key;
  const PressurePlanningCandidate over =
      testing::assess_candidate(p, ids_prompt(first), plan_of(p, first, true), &kept.front(),
                                CheckpointSelector{endpoint.kind, endpoint.frontier, endpoint.ordinal});
  ASSERT_FALSE(over.assessment.empty());
  ASSERT_NE(over.assessment.impl()->has_source_continuation, 0u);
  EXPECT_FALSE(select_combined_pressure(storage, *over.assessment.impl(), victims, {}));
  std::vector<PressureVictim> others(victims.begin() + 1, victims.end());
  const std::optional<CombinedPressureSelection> beside =
      select_combined_pressure(storage, *over.assessment.impl(), others, {});
  ASSERT_TRUE(beside);
  EXPECT_EQ(beside->main_tail_needs_cow.has_value(), over.assessment.impl()->consumes_source != 0);
}

// A kept continuation's KV moved to Host composes, with no Host KV bytes
// lacking, when the Host KV pool holds its pages, and not when the pool is
// smaller than one of them.
TEST(PressureComposition, AMoveIsFittedToTheHostKvExtentStore) {
  for (const std::uint64_t host_bytes : {std::uint64_t{1} << 20, std::uint64_t{4096}}) {
    SCOPED_TRACE(host_bytes);
    testing::ProgramOptions variation;
    variation.host_kv_bytes = host_bytes;
    TinyProgram p(false, 512, variation);
    std::vector<ContinuationHandle> kept;
    run_and_keep(p, testing::synthetic(150, 4), kept);
    ASSERT_EQ(kept.size(), 1u);
    const std::vector<TokenId> ids = testing::synthetic(60, 5);
    const PressurePlanningCandidate root =
        testing::assess_candidate(p, ids_prompt(ids), plan_of(p, ids, true));
    PressureOwnerTarget row;
    row.row.disposition = 0;
    const PressureOwnerTarget move = testing::private_option(*p.program, kept[0], row);
    PressurePlanningCandidate c = copy_of(root);
    const bool fits = host_bytes > 4096;
    ASSERT_EQ(compose(p, c, {{&kept[0]}, {0}, {&move}, {}, {}, {}}), fits);
    if (!fits) continue;
    EXPECT_EQ(c.assessment.impl()->host_kv_shortfall, 0u);
    ASSERT_EQ(c.victims.size(), 1u);
    EXPECT_EQ(c.victims[0].disposition, 0u);
    // The move needs Host KV room and frees the owner's Device pages: the
    // room is fresh demand at the peak, the pages are released.
    const ContextRequirements& own = root.assessment.impl()->requirements;
    const ContextRequirements& composed = c.assessment.impl()->requirements;
    const std::uint32_t pages =
        p.program->impl()
            ->storage()
            .sequence_owner_resources(p.program->impl()->storage().continuation(kept[0].slot))
            .main_kv_pages;
    EXPECT_GT(composed.fresh_demand.host_kv_bytes, own.fresh_demand.host_kv_bytes);
    EXPECT_EQ(composed.peak_demand.host_kv_bytes - own.peak_demand.host_kv_bytes,
              composed.fresh_demand.host_kv_bytes - own.fresh_demand.host_kv_bytes);
    EXPECT_EQ(composed.released.main_kv_pages, own.released.main_kv_pages + pages);
    EXPECT_EQ(composed.transferred.main_kv_pages, own.transferred.main_kv_pages + pages);
    EXPECT_EQ(p.program->impl()->check_pressure_candidate(c, ids_prompt(ids)), 0u);
  }
}

// An owner whose pages all have Host copies beside their Device ones gives
// way by dropping the Device copies: its move copies nothing, so the
// admission it makes room for needs no transfer step, where a move that
// copies its pages to Host does.
TEST(PressureComposition, AMoveThatCopiesNothingNeedsNoTransferStep) {
  for (const bool host_copies : {false, true}) {
    SCOPED_TRACE(host_copies);
    TinyProgram p;
    std::vector<ContinuationHandle> kept;
    run_and_keep(p, testing::synthetic(150, 4), kept);
    ASSERT_EQ(kept.size(), 1u);
    SequenceStorage& storage = p.program->impl()->storage();
    KvAddressSpaceTable& main = *storage.stores().main_kv;
    const KvAddressSpaceHandle space = storage.continuation(kept[0].slot).bundle.main;
    if (host_copies) {
      HostKvExtentStore& extents = *storage.stores().host_kv_extents;
      std::vector<LogicalKvPageHandle> pages;
      for (std::uint32_t i = 0; i < main.mapped_pages(space); ++i) pages.push_back(main.page_at(space, i));
      std::optional<HostKvExtentReservation> reservation = extents.reserve(main.page_store(), pages);
      ASSERT_TRUE(reservation);
      std::vector<PagedKVPageHandle> sources(pages.size());
      extents.device_sources(*reservation, sources);
      main.page_store().cache().copy_device_to_host(sources, extents.reservation_view(*reservation), nullptr);
      extents.publish_extent(*reservation);
    }
    const std::uint32_t pages = main.mapped_pages(space);
    // The options the Program offers the search for the owner's pages.
    std::vector<PressureOwnerTarget> options;
    private_owner_successors(*p.program, kept[0], {0, 0, pages, 0, 0, 0}, nullptr, options);
    const PressureOwnerTarget* move = nullptr;
    for (const PressureOwnerTarget& o : options) {
      if (o.whole_owner == 0 && o.row.disposition == kOptionMoveKv && o.state_actions.empty() &&
          o.checkpoint_drops.empty())
        move = &o;
    }
    ASSERT_NE(move, nullptr);
    ASSERT_EQ(move->transfers.size(), 1u);
    EXPECT_EQ(move->transfers[0].work.operations, 1u);
    EXPECT_EQ(move->transfers[0].work.bytes == 0, host_copies);

    const std::vector<TokenId> ids = testing::synthetic(60, 5);
    const PressurePlanningCandidate root = testing::assess_candidate(p, ids_prompt(ids), plan_of(p, ids, true));
    ASSERT_EQ(root.assessment.impl()->needs_transfers, 0u);
    PressurePlanningCandidate c = copy_of(root);
    ASSERT_TRUE(compose(p, c, {{&kept[0]}, {0}, {move}, {}, {}, {}}));
    EXPECT_EQ(c.transfer_work, host_copies ? 0u : 1u);
    EXPECT_EQ(p.program->impl()->check_pressure_candidate(c, ids_prompt(ids)), 0u);
  }
}

}  // namespace
}  // namespace drelix::models::qwen3_5
