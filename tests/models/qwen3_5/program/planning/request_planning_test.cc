/*
 * Runs plan_request on small text prompts and checks the RequestPlan it returns or the exception
 * it throws. The tests take a default context, prompt and options from the fixture, change a few
 * fields, and read the result through the plan's accessors or the record behind impl(). They cover
 * refusals, output capacity, KV page demand, chunk and step counts, and capture points. The
 * arithmetic rests on KV pages of 64 tokens and a max_context of 4096.
 */
#include "models/qwen3_5/program/planning/request_planning.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>

#include "models/qwen3_5/frontend/media_cache_records.h"
#include "models/qwen3_5/program/planning/planning_fixture.h"
#include "runtime/engine/generation.h"

namespace drelix::models::qwen3_5 {
namespace {

using testing::options;
using testing::program_facts;
using testing::text_prompt;

// The handler for E has to stand before the one for std::exception, its base here, or the expected
// type would be reported as wrong. The message is compared whole, and returning without a throw is
// a failure too.
template <class E>
void expect_refusal(const std::function<void()>& f, const std::string& message) {
  try {
    f();
    ADD_FAILURE() << "no refusal: " << message;
  } catch (const E& e) {
    EXPECT_EQ(std::string(e.what()), message);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "wrong exception for " << message << ": " << e.what();
  }
}

TEST(RequestPlanning, RefusesBadPromptsAndSamplingInOrder) {
  struct Case {
    const char* message;
    std::function<void(PreparedPromptContents&, ResolvedRequestOptions&, RequestPlanningContext&)> edit;
    bool overflow = false;
  };
  // Each edit spoils a ten-token prompt, its options or its context. A domain of 2^31 tokens is
  // one more than the largest signed 32-bit integer, and is the one row that expects
  // std::overflow_error.
  const Case cases[] = {
      {"prompt must contain tokens", [](auto& p, auto&, auto&) { p = PreparedPromptContents{}; }},
      {"prompt exceeds configured context capacity", [](auto&, auto&, auto& c) { c.max_context = 9; }},
      {"prompt contains token outside the public token domain", [](auto& p, auto&, auto&) { p.ids[3] = -1; }},
      {"prompt contains token outside the public token domain",
       [](auto& p, auto&, auto&) { p.ids[3] = 1000; }},
      {"model dimension exceeds the Tensor integer domain",
       [](auto&, auto&, auto& c) { c.public_token_domain = std::uint64_t{1} << 31; }, true},
      {"prepared prompt token metadata has an invalid shape",
       [](auto& p, auto&, auto&) { p.token_kinds.pop_back(); }},
      {"prepared prompt token metadata has an invalid shape",
       [](auto& p, auto&, auto&) { p.positions.push_back(0); }},
      {"prepared prompt media payload is incomplete", [](auto& p, auto&, auto&) { p.items.emplace_back(); }},
      {"prepared prompt media item payload has an invalid shape",
       [](auto& p, auto&, auto&) {
         VisionItem item;
         // Two patches with 1536 elements fail the shape check, while one patch with the same 1536
         // passes it in the next case and is refused because Vision is off. The shape check must
         // therefore run first.
         item.patch_count = 2;
         p.items.push_back(item);
         auto payload = std::make_shared<PreparedMediaPayload>();
         payload->element_count = 1536;
         p.payloads.push_back(payload);
       }},
      {"Vision is disabled for this Engine",
       [](auto& p, auto&, auto&) {
         VisionItem item;
         item.patch_count = 1;
         p.items.push_back(item);
         auto payload = std::make_shared<PreparedMediaPayload>();
         payload->element_count = 1536;
         p.payloads.push_back(payload);
       }},
      {"sampling parameters must be finite", [](auto&, auto& o, auto&) { o.sampling.temperature = NAN; }},
      {"sampling parameters must be finite",
       [](auto&, auto& o, auto&) { o.sampling.frequency_penalty = INFINITY; }},
      {"top_p must be in [0,1]", [](auto&, auto& o, auto&) { o.sampling.top_p = 1.5f; }},
      {"min_p must be in [0,1]", [](auto&, auto& o, auto&) { o.sampling.min_p = -0.1f; }},
      {"rewrite checkpoint frontier must lie at or inside the prompt frontier",
       [](auto& p, auto&, auto&) {
         // Zero is refused here and 11 below: the checkpoint needs at least one token before it
         // and cannot lie past the ten tokens.
         p.rewrite_checkpoint = frontend::RewriteCheckpoint{true, 0};
       }},
      {"rewrite checkpoint frontier must lie at or inside the prompt frontier",
       [](auto& p, auto&, auto&) {
         p.rewrite_checkpoint = frontend::RewriteCheckpoint{true, 11};
       }},
      {"rewrite execution frontiers must be ordered unique prompt positions",
       [](auto& p, auto&, auto&) {
         // Equal neighbours are refused, so the frontiers have to rise strictly.
         p.rewrite_frontiers = {3, 3};
       }},
      {"capture opportunity frontier is invalid",
       [](auto& p, auto&, auto&) {
         // The third field is the marker's frontier: 0 here for a private marker, 11 below for a
         // shared one, each just outside a ten-token prompt.
         p.cache_plan.markers.push_back({1, 0, 0, 1});
       }},
      {"capture opportunity frontier is invalid",
       [](auto& p, auto&, auto&) {
         p.cache_plan.markers.push_back({0, 0, 11, 1});
       }},
  };
  for (const Case& c : cases) {
    PreparedPromptContents prompt = text_prompt(10);
    ResolvedRequestOptions o = options(4);
    RequestPlanningContext program = program_facts();
    c.edit(prompt, o, program);
    const auto run = [&] { plan_request(program, prompt, o); };
    if (c.overflow) {
      expect_refusal<std::overflow_error>(run, c.message);
    } else {
      expect_refusal<std::invalid_argument>(run, c.message);
    }
  }
}

TEST(RequestPlanning, OutputCapacityFinishReasonAndKvDemand) {
  struct Case {
    std::uint32_t prompt, max_new;
    std::uint32_t capacity;
    FinishReason finish;
    std::uint32_t main_pages;
  };
  // Capacity is the smaller of max_new and 4096 - prompt + 1: 4000 + 200 gives 97. A tie counts as
  // OutputLimit, as with 4096 + 1. Pages cover prompt + capacity - 1 tokens, or the prompt alone
  // at capacity 0: 64 + 2 writes 65 tokens and takes 2 pages, while 4000 + 97 - 1 = 4096 takes 64.
  const Case cases[] = {
      {4096, 5, 1, FinishReason::ContextCapacity, 64},  // exactly max_context: one token fits
      {4096, 1, 1, FinishReason::OutputLimit, 64},
      {100, 0, 0, FinishReason::OutputLimit, 2},  // t = prompt
      {64, 1, 1, FinishReason::OutputLimit, 1},   // the sampled last token is never written
      {64, 2, 2, FinishReason::OutputLimit, 2},
      {4000, 200, 97, FinishReason::ContextCapacity, 64},
  };
  for (const Case& c : cases) {
    const RequestPlan plan = plan_request(program_facts(), text_prompt(c.prompt), options(c.max_new));
    const AdmissionView& v = plan.admission_view();
    EXPECT_EQ(v.generated_capacity, c.capacity) << c.prompt << "+" << c.max_new;
    EXPECT_EQ(v.capacity_finish, static_cast<std::uint8_t>(c.finish));
    EXPECT_EQ(v.resume_frontier, 0u);
    EXPECT_EQ(v.reuse_path, 0u);
    EXPECT_EQ(plan.impl()->main_kv_pages, c.main_pages);
    // One lane, one StateImage and the Main pages; with no Backend demand and no Host use the rest
    // stays 0.
    EXPECT_EQ(plan.impl()->requirements.entitlement, (ContextResources{1, 1, c.main_pages, 0, 0, 0}));
  }
}

TEST(RequestPlanning, ThousandTokenPromptInChunksOf512) {
  const RequestPlan plan = plan_request(program_facts(), text_prompt(1000), options(8));
  const RequestPlanRecord& r = *plan.impl();
  // The prompt runs as chunks of 512 and 488. The last chunk also yields the first output, so 8
  // outputs need 7 more steps.
  EXPECT_EQ(r.view.step_count, 2u + 7u);
  EXPECT_EQ(r.prompt_work.chunks, 2u);
  EXPECT_EQ(r.prompt_work.tokens, 1000u);
  EXPECT_EQ(r.requirements.fresh_demand, r.requirements.entitlement);
  EXPECT_EQ(r.requirements.net_demand, r.requirements.entitlement);
  EXPECT_EQ(r.requirements.peak_demand, r.requirements.entitlement);
  EXPECT_EQ(r.requirements.transferred, ContextResources{});
  EXPECT_EQ(r.requirements.released, ContextResources{});
  EXPECT_EQ(r.sampling.token_counts, 0u);
}

// Backend demand depends on both backend and backend_cache: MTP's 130 positions spill from two
// pages into a third, DFlash with a cache needs the same two as Main, and without a cache it needs
// none.
TEST(RequestPlanning, BackendKvDemandAndCapacityPerBackend) {
  struct Case {
    const char* name;
    std::uint8_t backend;
    bool backend_cache;
    std::uint32_t backend_pages;
  };
  // Prompt 126 + 3 outputs: t = 128 (2 Main pages); MTP reaches t + 3 - 1 = 130.
  const Case cases[] = {
      {"plain", 0, false, 0},
      {"mtp", 1, true, 3},
      {"dflash with full-attention draft layers", 2, true, 2},
      {"dflash with an all-sliding draft", 2, false, 0},
      {"dflash2", 3, false, 0},
  };
  for (const Case& c : cases) {
    RequestPlanningContext program = program_facts();
    program.speculative_backend = c.backend;
    program.backend_kv_cache = c.backend_cache;
    const RequestPlan plan = plan_request(program, text_prompt(126), options(3));
    EXPECT_EQ(plan.impl()->main_kv_pages, 2u) << c.name;
    EXPECT_EQ(plan.impl()->backend_kv_pages, c.backend_pages) << c.name;
    // A Program with Backend pages only when it has a Backend cache.
    const ContextResources capacity{8, 8, 64, c.backend_cache ? 64u : 0u, 0, 0};
    EXPECT_TRUE(request_fits_capacity(plan, capacity)) << c.name;
    // One Main page against a demand of two; the Backend field stays ample so that Main alone
    // causes the refusal.
    const ContextResources tight{8, 8, 1, capacity.backend_kv_pages, 0, 0};
    EXPECT_FALSE(request_fits_capacity(plan, tight)) << c.name;
  }
  // MTP demand stops at max_context.
  RequestPlanningContext program = program_facts();
  program.speculative_backend = 1;
  program.backend_kv_cache = true;
  EXPECT_EQ(plan_request(program, text_prompt(4096), options(1)).impl()->backend_kv_pages, 64u);
  // An empty plan is refused even by ample capacity, so it cannot pass for a request that needs
  // nothing.
  EXPECT_FALSE(request_fits_capacity(RequestPlan{}, ContextResources{8, 8, 64, 64, 8, 1 << 20}));
}

TEST(RequestPlanning, CaptureParticipationNeedsAllThreeSwitches) {
  // Bit 0 is the context cache, bit 1 the prompt's eligibility, bit 2 the request's participation.
  // Capture and the shortlist need mask 7, but cache_participation repeats its own switch alone:
  // mask 4 records 1 with capture off.
  for (int mask = 0; mask < 8; ++mask) {
    RequestPlanningContext program = program_facts();
    program.context_cache = (mask & 1) != 0;
    PreparedPromptContents prompt = text_prompt(20);
    prompt.capture_eligible = (mask & 2) != 0;
    ResolvedRequestOptions o = options(2);
    o.cache_participation = (mask & 4) != 0;
    const RequestPlan plan = plan_request(program, prompt, o);
    EXPECT_EQ(plan.admission_view().capture_enabled, mask == 7);
    EXPECT_EQ(plan.impl()->shortlist.entries.empty(), mask != 7);
    EXPECT_EQ(plan.impl()->cache_participation, (mask & 4) != 0 ? 1 : 0);
    EXPECT_EQ(plan.shortlist_entry(5).has_value(), mask == 7);
  }
  const RequestPlan plan = plan_request(program_facts(), text_prompt(20), options(2));
  // Lookup is by prefix length: the full 20 tokens have an entry, the empty prefix and a length
  // past the end have none.
  EXPECT_FALSE(plan.shortlist_entry(0));
  EXPECT_TRUE(plan.shortlist_entry(20));
  EXPECT_FALSE(plan.shortlist_entry(21));
}

TEST(RequestPlanning, CaptureOpportunitiesMergeMarkersAndCarryIdentities) {
  PreparedPromptContents prompt = text_prompt(40);
  prompt.rewrite_checkpoint = frontend::RewriteCheckpoint{true, 30};
  prompt.cache_plan.markers = {
      {1, 0, 30, 4},    // joins the rewrite entry, which keeps ordinal 0
      {0, 0x1, 12, 5},  // two shared markers at one frontier
      {0, 0x4, 12, 2},
      {1, 0, 8, 6},
  };
  // The private captures come out sorted by frontier, 8 before 30, although the markers are listed
  // the other way round. At 12 the two shared markers become one entry with the lower ordinal, 2,
  // and both evidence bits, 0x1 | 0x4 = 0x5.
  const RequestPlan plan = plan_request(program_facts(), prompt, options(2));
  const RequestPlanRecord& r = *plan.impl();
  ASSERT_EQ(r.private_captures.size(), 2u);
  EXPECT_EQ(r.private_captures[0].frontier, 8u);
  EXPECT_EQ(r.private_captures[1].frontier, 30u);
  EXPECT_EQ(r.private_captures[1].marker_ordinal, 0u);
  EXPECT_EQ(r.private_captures[1].rewrite_tag, std::optional<std::uint8_t>(1));
  EXPECT_TRUE(r.private_captures[1].private_marker);
  ASSERT_EQ(r.shared_captures.size(), 1u);
  EXPECT_EQ(r.shared_captures[0].marker_ordinal, 2u);
  EXPECT_EQ(r.shared_captures[0].shared_evidence, 0x5);
  EXPECT_EQ(r.last_private_boundary, 30u);
  // The shared identity rebuilds [0, 12) split at the private capture 8.
  const auto work = plan.capture_opportunity_at(12);
  ASSERT_TRUE(work);
  EXPECT_EQ(work->tokens, 12u);
  EXPECT_EQ(work->chunks, 2u);
  // There is a capture at 8, but a private one, and this lookup does not return it.
  EXPECT_FALSE(plan.capture_opportunity_at(8));
  const auto& identity = *r.shared_captures[0].identity;
  EXPECT_EQ(identity.prefix_hash, r.shortlist.entries[12]);
  // The backing holds tokens up to the last capture, 30, and not the prompt's 40; the shared and
  // the private identity point to the same one.
  EXPECT_EQ(identity.backing->token_ids.size(), 30u);
  EXPECT_EQ(identity.backing, r.private_captures[0].identity->backing);
  // Prefill stops at each private capture: [0,8) [8,30) [30,40), one output step after the first.
  EXPECT_EQ(r.view.step_count, 3u + 1u);

  PreparedPromptContents plain = text_prompt(40);
  const RequestPlan none = plan_request(program_facts(), plain, options(2));
  EXPECT_TRUE(none.impl()->private_captures.empty());
  EXPECT_TRUE(none.impl()->shared_captures.empty());
}

TEST(RequestPlanning, EmptyPlanAnswersStaticDefaults) {
  RequestPlan plan = plan_request(program_facts(), text_prompt(10), options(2));
  RequestPlan moved = std::move(plan);
  // Reading plan after the move is intended: the move has to leave it empty, and its accessors
  // must still answer.
  EXPECT_TRUE(plan.empty());
  EXPECT_EQ(plan.admission_view().step_count, 0u);
  // The default view says capture is enabled, so this flag tells nothing about a request until
  // empty() has been checked.
  EXPECT_TRUE(plan.admission_view().capture_enabled);
  EXPECT_TRUE(plan.cache_plan().markers.empty());
  EXPECT_FALSE(plan.shortlist_entry(1));
  EXPECT_FALSE(plan.capture_opportunity_at(1));
  EXPECT_FALSE(moved.empty());
}

}  // namespace
}  // namespace drelix::models::qwen3_5
