// Two requests that share a prompt prefix, on a Program built on the tiny
// model: the first publishes the prefix as a shared prefix while it
// prefills; the second, admitted while the first is still live, forks it
// (its KV shares the prefix's full pages and gets a copy of the partial tail
// page; it runs on a fork of the prefix's checkpoint image), prefills only
// the rest of its own prompt and produces the tokens a fresh prefill gives.
// With a draft head the fork also takes the drafter's state along.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "device/host_control.h"
#include "models/qwen3_5/program/storage/checkpoints/kv_host_moves.h"
#include "models/qwen3_5/program/storage/checkpoints/state_image_checkpoints.h"
#include "tiny_program.h"

namespace drelix::models::qwen3_5 {
namespace {
namespace shared_fork_test {

using testing::TinyProgram;

std::vector<TokenId> synthetic(std::uint32_t n, std::uint32_t seed) {
  std::vector<TokenId> ids;
  for (std::uint32_t i = 0; i < n; ++i) ids.push_back(static_cast<TokenId>((i * 41 + seed * 13 + 7) % 190));
  return ids;
}

// A shared cache marker at `marker` (0 for none).
frontend::FrontendPrompt prompt_of(const std::vector<TokenId>& ids, std::uint32_t marker) {
  auto impl = std::make_unique<frontend::FrontendPrompt::Impl>();
  impl->ids = ids;
  frontend::fill_text_positions(*impl);
  if (marker != 0) impl->cache_plan.markers.push_back(frontend::PlannedCacheMarker{0, 1, marker, 1});
  return frontend::FrontendPrompt(std::move(impl));
}

// Whether physical pages `a` and `b` of the cache hold the same bytes for
// their first `tokens` token rows in every plane.
bool same_token_rows(const PagedKVCache& cache, std::int32_t a, std::int32_t b, std::uint32_t tokens) {
  for (const Tensor& plane : cache.planes()) {
    // Token rows along dimension 1; pages and heads along 3 and 2 as the
    // plane order says.
    const int page_dim = cache.geometry().order == PagedKVPlaneLayout::PageMajor ? 3 : 2;
    const int head_dim = page_dim == 3 ? 2 : 3;
    const auto* base = reinterpret_cast<const unsigned char*>(plane.data);
    for (std::int32_t h = 0; h < plane.ne[head_dim]; ++h) {
      for (std::uint32_t t = 0; t < tokens; ++t) {
        const std::int64_t row = h * plane.nb[head_dim] + t * plane.nb[1];
        if (std::memcmp(base + a * plane.nb[page_dim] + row, base + b * plane.nb[page_dim] + row,
                        static_cast<std::size_t>(plane.nb[1])) != 0) {
          return false;
        }
      }
    }
  }
  return true;
}

SequenceCapability capability(TinyProgram& p, std::uint32_t lane) {
  return SequenceCapability{p.program.get(), lane, p.program->impl()->storage().lane(lane).generation};
}

// Admits `ids` into `lane`, from `source` when given; every shared capture
// opportunity is selected. `assessed` receives the admission's assessment.
MaterializationResult admit(TinyProgram& p, const std::vector<TokenId>& ids, std::uint32_t marker,
                            std::uint32_t lane, const SharedPrefixHandle* source = nullptr,
                            std::uint32_t frontier = 0, AdmissionAssessmentRecord* assessed = nullptr,
                            std::uint32_t max_new_tokens = 24) {
  ResolvedRequestOptions o;
  o.max_new_tokens = max_new_tokens;  // 24: room for speculative rounds' accepted drafts
  o.cache_participation = true;
  const RequestPlan plan = p.program->plan_request(prompt_of(ids, marker), o);
  PressurePlanningCandidate candidate;
  std::optional<CheckpointSelector> selector;
  if (source != nullptr) selector = CheckpointSelector{3, frontier, 0};
  candidate.assessment = p.program->assess_identity_materialization(prompt_of(ids, marker), plan, lane,
                                                                    nullptr, source, selector, 0);
  candidate.epoch = p.program->epoch();
  EXPECT_FALSE(candidate.assessment.empty());
  if (candidate.assessment.empty()) return MaterializationResult{};
  EXPECT_EQ(candidate.assessment.outcome().blocked, 0u);
  if (assessed != nullptr) *assessed = *candidate.assessment.impl();
  if (source == nullptr) {
    AdmissionAssessmentRecord& record = *candidate.assessment.impl();
    std::vector<std::uint32_t> selection;
    for (const CaptureOpportunity& c : record.shared_captures) selection.push_back(c.frontier);
    select_shared_capture(record, prompt_of(ids, marker).impl(), selection, 128, candidate.epoch);
  }
  EXPECT_EQ(p.program->begin_materialization(candidate, prompt_of(ids, marker), nullptr), 0u);
  for (int i = 0; i < 8; ++i) {
    MaterializationResult r = p.program->impl()->rounds()->progress_context_transaction();
    if (r.status == 0) continue;
    p.program->release_context_transaction();
    EXPECT_EQ(r.status, 1u);
    return r;
  }
  ADD_FAILURE() << "materialization did not finish";
  return MaterializationResult{};
}

struct Generated {
  std::vector<std::int32_t> tokens;
  std::uint32_t prefilled = 0;
  std::optional<SharedPrefixHandle> published;
};

// Prefills the lane (capturing what it offers) and decodes four tokens.
Generated generate(TinyProgram& p, std::uint32_t lane) {
  Generated run;
  const SequenceCapability s = capability(p, lane);
  for (;;) {
    PrefillAdvance a = p.program->advance_prefill(s, nullptr);
    run.prefilled += a.step.advanced;
    if (a.offer) {
      EXPECT_EQ(p.program->begin_capture(*a.offer, nullptr, nullptr, std::nullopt, true, nullptr), 0u);
      for (int i = 0; i < 8; ++i) {
        ContextTransactionProgress r = p.program->progress_context_transaction();
        if (r.kind == 0) continue;
        p.program->release_context_transaction();
        if (r.capture && r.capture->shared_prefix) run.published = *r.capture->shared_prefix;
        break;
      }
    }
    if (!a.pending) continue;
    run.tokens.push_back(a.pending->round.tokens[0]);
    p.keep(std::move(*a.pending));
    break;
  }
  for (int i = 0; i < 4; ++i) run.tokens.push_back(p.round({lane})[0]);
  return run;
}

TEST(SharedFork, ASecondRequestForksTheFirstsPublishedPrefix) {
  for (const std::uint32_t marker : {128u, 130u}) {
    SCOPED_TRACE(marker);
    const std::vector<TokenId> first = synthetic(150, 1);
    std::vector<TokenId> second(first.begin(), first.begin() + marker);
    const std::vector<TokenId> tail = synthetic(40, 9);
    second.insert(second.end(), tail.begin(), tail.end());

    TinyProgram p(false, 512);
    admit(p, first, marker, 0);
    const Generated a = generate(p, 0);
    ASSERT_TRUE(a.published.has_value());
    const MaterializationResult forked = admit(p, second, 0, 1, &*a.published, marker);
    EXPECT_EQ(forked.counters.forks, 1u);
    EXPECT_EQ(forked.counters.partial_tail_cow_pages, marker % 64 != 0 ? 1u : 0u);
    ASSERT_TRUE(forked.shared_source.has_value());
    EXPECT_EQ(forked.shared_source->pin_count, 2u);  // the first request's and the fork's

    ProgramImpl& impl = *p.program->impl();
    const SharedPrefix& prefix = impl.storage().shared_prefix(a.published->slot);
    const PrivateContinuation& c = impl.storage().active_sequence(1);
    for (std::uint32_t i = 0; i < marker / 64; ++i)
      EXPECT_EQ(impl.main_spaces().page_at(c.bundle.main, i),
                impl.main_spaces().page_at(prefix.bundle.main, i));
    if (marker % 64 != 0) {
      // The lane's own tail page holds a copy of the prefix's partial tail.
      const LogicalKvPageHandle mine = impl.main_spaces().page_at(c.bundle.main, marker / 64);
      const LogicalKvPageHandle theirs = impl.main_spaces().page_at(prefix.bundle.main, marker / 64);
      EXPECT_NE(mine, theirs);
      p.device.synchronize();
      EXPECT_TRUE(same_token_rows(impl.main_pages().cache(), impl.main_pages().device_page(mine).index(),
                                  impl.main_pages().device_page(theirs).index(), marker % 64));
    }
    // The first request goes on decoding beside the fork.
    EXPECT_EQ(p.round({0}).size(), 1u);
    const Generated b = generate(p, 1);
    EXPECT_EQ(b.prefilled, 40u);

    TinyProgram fresh;
    admit(fresh, second, 0, 0);
    const Generated whole = generate(fresh, 0);
    EXPECT_EQ(whole.prefilled, marker + 40);
    EXPECT_EQ(b.tokens, whole.tokens);

    // Once both requests are gone the prefix is released and nothing is left.
    EXPECT_FALSE(p.program->discard_sequence(capability(p, 0)).refused);
    EXPECT_FALSE(p.program->discard_sequence(capability(p, 1)).refused);
    SharedPrefixHandle handle = *a.published;
    EXPECT_TRUE(p.program->impl()->rounds()->release_shared_prefix(handle));
    const ProgramResourceUsage usage = p.program->resource_usage();
    EXPECT_EQ(usage.main_kv_pages, 0u);
    EXPECT_EQ(usage.state_images, 0u);
    EXPECT_EQ(impl.main_pages().free_count(), impl.main_pages().capacity());
  }
}

// A prompt that differs from a published prefix in one token, with the
// prefix's key and identity hash forged to the prompt's own (a hash
// collision): the token comparison refuses the fork, and the prompt, admitted
// without a source, shares no page with the prefix.
TEST(SharedFork, APromptWhoseHashCollidesWithAPrefixIsNotForked) {
  const std::uint32_t marker = 130;
  const std::vector<TokenId> first = synthetic(150, 1);
  std::vector<TokenId> second = first;
  second[5] = static_cast<TokenId>((second[5] + 1) % 190);
  TinyProgram p(false, 512);
  admit(p, first, marker, 0);
  const Generated a = generate(p, 0);
  ASSERT_TRUE(a.published.has_value());
  ProgramImpl& impl = *p.program->impl();
  SharedPrefix& prefix = impl.storage().shared_prefix(a.published->slot);
  PrefixShortlist shortlist;
  build_prefix_shortlist(shortlist, prompt_of(second, 0).impl());
  const IdentityHash colliding = prefix_shortlist_entry(shortlist, marker);
  auto forged = std::make_shared<PreparedCaptureIdentity>(*prefix.identity);
  forged->prefix_hash = colliding;
  prefix.identity = forged;
  prefix.key.identity_h0 = colliding.h0;
  prefix.key.identity_h1 = colliding.h1;

  ResolvedRequestOptions o;
  o.max_new_tokens = 8;
  o.cache_participation = true;
  const RequestPlan plan = p.program->plan_request(prompt_of(second, 0), o);
  EXPECT_TRUE(p.program
                  ->assess_identity_materialization(prompt_of(second, 0), plan, 1, nullptr, &*a.published,
                                                    CheckpointSelector{3, marker, 0}, 0)
                  .empty());
  admit(p, second, 0, 1);
  const Generated b = generate(p, 1);
  EXPECT_EQ(b.prefilled, 150u);
  const PrivateContinuation& c = impl.storage().active_sequence(1);
  for (std::uint32_t i = 0; i < impl.main_spaces().mapped_pages(c.bundle.main); ++i) {
    for (std::uint32_t j = 0; j < impl.main_spaces().mapped_pages(prefix.bundle.main); ++j)
      EXPECT_NE(impl.main_spaces().page_at(c.bundle.main, i),
                impl.main_spaces().page_at(prefix.bundle.main, j));
  }
  EXPECT_EQ(prefix.pin_count, 1u);  // the first request's only
  TinyProgram fresh;
  admit(fresh, second, 0, 0);
  EXPECT_EQ(b.tokens, generate(fresh, 0).tokens);
}

// Moves a shared prefix that no request holds to Host memory: its image
// (keeping its Device replica too when asked), and the Main pages it holds
// alone (copied, published, then their Device copies dropped).
void move_shared_prefix_to_host(TinyProgram& p, const SharedPrefixHandle& handle,
                                bool keep_image_device) {
  SequenceStorage& storage = p.program->impl()->storage();
  const SharedPrefix& prefix = storage.shared_prefix(handle.slot);
  KvAddressSpaceTable& table = *storage.stores().main_kv;
  LogicalKvPageStore& pages = table.page_store();
  HostKvExtentStore& extents = *storage.stores().host_kv_extents;
  std::vector<LogicalKvPageHandle> list;
  for (std::uint32_t i = 0; i < table.mapped_pages(prefix.bundle.main); ++i) {
    const LogicalKvPageHandle page = table.page_at(prefix.bundle.main, i);
    if (is_host_movable(pages, page)) list.push_back(page);
  }
  ASSERT_FALSE(list.empty());
  std::optional<HostKvExtentReservation> reservation = extents.reserve(pages, list);
  ASSERT_TRUE(reservation);
  std::vector<PagedKVPageHandle> sources(list.size());
  extents.device_sources(*reservation, sources);
  pages.cache().copy_device_to_host(sources, extents.reservation_view(*reservation), nullptr);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  extents.publish_extent(*reservation);
  for (const LogicalKvPageHandle& page : list) ASSERT_TRUE(pages.drop_device_replica(page));
  StateImageStore& images = *storage.stores().state_images;
  std::optional<StateImageBinding> copy = begin_device_to_host(images, storage.stores().host_states,
                                                               *storage.stores().state_slots, prefix.checkpoint,
                                                               nullptr);
  ASSERT_TRUE(copy.has_value());
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  publish_binding(images, *copy, keep_image_device);
}

// A shared prefix moved to Host memory once no request holds it is still
// forked: its image and pages come back, the fork's tokens are a fresh
// prefill's, and the prefix keeps its Host copies.
TEST(SharedFork, APrefixMovedToHostIsForkedWithAFreshPrefillsTokens) {
  const std::uint32_t marker = 130;
  const std::vector<TokenId> first = synthetic(150, 1);
  std::vector<TokenId> second(first.begin(), first.begin() + marker);
  const std::vector<TokenId> tail = synthetic(40, 9);
  second.insert(second.end(), tail.begin(), tail.end());
  TinyProgram fresh;
  admit(fresh, second, 0, 0);
  const std::vector<std::int32_t> expected = generate(fresh, 0).tokens;

  // The prefix's image on the Host alone, or on both (a shared prefix is
  // forked from its Device replica into a StateImage of the lane's own and
  // keeps both).
  for (const bool both : {false, true}) {
    SCOPED_TRACE(both ? "image on Device and Host" : "image on Host");
    TinyProgram p(false, 512);
    admit(p, first, marker, 0);
    const Generated a = generate(p, 0);
    ASSERT_TRUE(a.published.has_value());
    EXPECT_FALSE(p.program->discard_sequence(capability(p, 0)).refused);
    move_shared_prefix_to_host(p, *a.published, both);
    const ProgramResourceUsage placed = p.program->resource_usage();
    ASSERT_EQ(placed.main_kv_pages, 0u);
    ASSERT_EQ(placed.state_images, both ? 1u : 0u);
    ASSERT_EQ(placed.host_state_images, 1u);

    AdmissionAssessmentRecord assessed;
    const MaterializationResult forked = admit(p, second, 0, 0, &*a.published, marker, &assessed);
    // An image restored from the Host alone counts as a restore, a fork of
    // its Device replica as a fork.
    EXPECT_EQ(forked.counters.restores, both ? 0u : 1u);
    EXPECT_EQ(forked.counters.forks, both ? 1u : 0u);
    EXPECT_EQ(forked.counters.historical_fork_hits, both ? 1u : 0u);
    EXPECT_EQ(assessed.replica_split, 0u);
    EXPECT_EQ(assessed.requirements.fresh_demand.state_images, 1u);
    EXPECT_EQ(assessed.requirements.transferred.state_images, 0u);
    EXPECT_EQ(assessed.requirements.net_demand.state_images, 1u);
    EXPECT_EQ(p.program->resource_usage().state_images, placed.state_images + 1);
    const StateImageStore& images = *p.program->impl()->storage().stores().state_images;
    EXPECT_EQ(images.replica_state(p.program->impl()->storage().shared_prefix(a.published->slot).checkpoint),
              both ? 3u : 2u);
    EXPECT_EQ(p.program->impl()->rounds()->kv_host_transfers().pages_restored, 3u);
    const Generated b = generate(p, 0);
    EXPECT_EQ(b.prefilled, 40u);
    EXPECT_EQ(b.tokens, expected);
    EXPECT_EQ(p.program->resource_usage().host_kv_bytes, placed.host_kv_bytes);
    EXPECT_EQ(p.program->resource_usage().host_state_images, 1u);

    EXPECT_FALSE(p.program->discard_sequence(capability(p, 0)).refused);
    SharedPrefixHandle handle = *a.published;
    EXPECT_TRUE(p.program->impl()->rounds()->release_shared_prefix(handle));
    EXPECT_EQ(p.program->resource_usage().main_kv_pages, 0u);
    EXPECT_EQ(p.program->resource_usage().host_kv_bytes, 0u);
    EXPECT_EQ(p.program->resource_usage().state_images, 0u);
  }
}

// A fork whose pages and the prefix's overfill the KV pool by exactly the
// prefix's partial tail page (which the prefix holds alone once its
// publisher is gone) is admitted: the tail page is backed up to Host and
// its Device page becomes the fork's. The fork decodes a fresh prefill's
// tokens, and a later fork restores the prefix's tail from Host.
TEST(SharedFork, AForkThatOverfillsThePoolByThePrefixsTailPageBacksItUpToHost) {
  const std::uint32_t marker = 130;
  const std::vector<TokenId> first = synthetic(150, 1);
  std::vector<TokenId> second(first.begin(), first.begin() + marker);
  const std::vector<TokenId> tail = synthetic(40, 9);
  second.insert(second.end(), tail.begin(), tail.end());

  TinyProgram p(false, 512);
  const std::uint32_t physical =
      p.program->impl()->storage().stores().main_kv->page_store().cache().physical_pages();
  // The fork's entitlement is the whole pool: with the prefix's three pages
  // (two shared, the partial tail its own) it needs one page more.
  const std::uint32_t answer = physical * 64 - static_cast<std::uint32_t>(second.size());
  TinyProgram fresh(false, 512);
  admit(fresh, second, 0, 0, nullptr, 0, nullptr, answer);
  const std::vector<std::int32_t> expected = generate(fresh, 0).tokens;

  admit(p, first, marker, 0);
  const Generated a = generate(p, 0);
  ASSERT_TRUE(a.published.has_value());
  EXPECT_FALSE(p.program->discard_sequence(capability(p, 0)).refused);
  const std::uint64_t host_before = p.program->resource_usage().host_kv_bytes;

  AdmissionAssessmentRecord assessed;
  const MaterializationResult forked = admit(p, second, 0, 0, &*a.published, marker, &assessed, answer);
  ASSERT_EQ(forked.status, 1u);
  EXPECT_EQ(assessed.main_tail_backed_up, 1u);
  EXPECT_EQ(assessed.requirements.transferred.main_kv_pages, 1u);
  const SequenceStorage& storage = p.program->impl()->storage();
  const SharedPrefix& prefix = storage.shared_prefix(a.published->slot);
  const KvAddressSpaceTable& main = *storage.stores().main_kv;
  const LogicalKvPageSlot& backed = main.page_store().slot(main.page_at(prefix.bundle.main, 2));
  EXPECT_FALSE(backed.device_present);
  EXPECT_TRUE(backed.host_present);
  EXPECT_GT(p.program->resource_usage().host_kv_bytes, host_before);
  const Generated b = generate(p, 0);
  EXPECT_EQ(b.prefilled, 40u);
  EXPECT_EQ(b.tokens, expected);

  // Once the fork is gone, another fork brings the tail back from Host.
  EXPECT_FALSE(p.program->discard_sequence(capability(p, 0)).refused);
  const MaterializationResult again = admit(p, second, 0, 0, &*a.published, marker);
  ASSERT_EQ(again.status, 1u);
  const Generated c = generate(p, 0);
  EXPECT_EQ(c.prefilled, 40u);
  EXPECT_EQ(std::vector<std::int32_t>(c.tokens.begin(), c.tokens.end()), expected);
}

struct DrafterCase {
  const char* model;
  std::uint8_t backend;  // 1 MTP, 2 DFlash, 3 DFlash2
  std::uint32_t window;
};

// Prints the case by value, so test listings read the same in every run.
void PrintTo(const DrafterCase& c, std::ostream* out) {
  *out << c.model << ", backend " << static_cast<int>(c.backend) << ", window " << c.window;
}

// Whether the first `tokens` token rows of the lane's Backend KV (the MTP KV
// or the DFlash draft's Full KV) are the prefix's: its full pages shared,
// its own tail page a copy of the prefix's partial tail.
void expect_backend_rows_of_prefix(ProgramImpl& impl, const KvAddressBundle& lane,
                                   const KvAddressBundle& prefix, std::uint32_t tokens) {
  ASSERT_TRUE(lane.has_backend && prefix.has_backend);
  KvAddressSpaceTable& spaces = *impl.backend_spaces();
  LogicalKvPageStore& pages = *impl.backend_pages();
  for (std::uint32_t i = 0; i < tokens / 64; ++i)
    EXPECT_EQ(spaces.page_at(lane.backend, i), spaces.page_at(prefix.backend, i)) << "page " << i;
  if (tokens % 64 == 0) return;
  const LogicalKvPageHandle mine = spaces.page_at(lane.backend, tokens / 64);
  const LogicalKvPageHandle theirs = spaces.page_at(prefix.backend, tokens / 64);
  ASSERT_NE(mine, theirs);
  impl.device().synchronize();
  EXPECT_TRUE(same_token_rows(pages.cache(), pages.device_page(mine).index(),
                              pages.device_page(theirs).index(), tokens % 64));
}

class SharedForkDrafter : public ::testing::TestWithParam<DrafterCase> {};

constexpr std::uint32_t kMarker = 130;  // a partial tail page in every KV space

// The prompt that publishes the prefix (150 tokens, the marker at 130) and
// one that begins with the prefix and adds 40 tokens of its own.
std::pair<std::vector<TokenId>, std::vector<TokenId>> drafter_prompts() {
  std::vector<TokenId> first = synthetic(150, 1);
  std::vector<TokenId> second(first.begin(), first.begin() + kMarker);
  const std::vector<TokenId> tail = synthetic(40, 9);
  second.insert(second.end(), tail.begin(), tail.end());
  return {std::move(first), std::move(second)};
}

testing::ProgramOptions drafter_options(const DrafterCase& d) {
  testing::ProgramOptions variation;
  variation.speculative_backend = d.backend;
  variation.draft_tokens = d.window;
  return variation;
}

// The fork of a prefix published by a lane that decodes speculatively takes
// the drafter's state with it: the MTP KV one entry short of the prefix, or
// the DFlash draft's Full KV and the local rings of its checkpoint image.
// The rings' prefix rows must still be the prefix's after the fork
// prefilled its own part (a ring left uncopied, or a context frontier that
// does not start at the prefix, breaks them), and the fork decodes the
// tokens of a fresh prefill of its prompt. Its assessment prices every
// Device copy it makes: the rings (DFlash), then the partial tail pages of
// the Main and Backend KV.
TEST_P(SharedForkDrafter, AForkCarriesThePrefixsDrafterState) {
  const DrafterCase d = GetParam();
  const auto [first, second] = drafter_prompts();
  const testing::ProgramOptions variation = drafter_options(d);

  TinyProgram p(false, 512, variation, d.model);
  admit(p, first, kMarker, 0);
  const Generated a = generate(p, 0);
  ASSERT_TRUE(a.published.has_value());
  AdmissionAssessmentRecord fork;
  ASSERT_EQ(admit(p, second, 0, 1, &*a.published, kMarker, &fork).status, 1u);
  ProgramImpl& impl = *p.program->impl();
  const bool dflash = d.backend != 1;
  std::vector<ContextResourceClass> copied;
  for (const ContextTransfer& t : fork.transfers) {
    EXPECT_EQ(t.direction, TransferDirection::DeviceToDevice);
    copied.push_back(t.resource_class);
  }
  std::vector<ContextResourceClass> expected;
  if (dflash) expected.push_back(ContextResourceClass::StateImage);
  expected.push_back(ContextResourceClass::MainKv);
  if (d.backend != 3) expected.push_back(ContextResourceClass::BackendKv);  // DFlash2 keeps no draft KV
  EXPECT_EQ(copied, expected);
  if (dflash) {
    const StateImageHostLayout& layout = impl.state_slots().host_layout_;
    ASSERT_TRUE(layout.dflash_local_k && layout.dflash_local_v);
    EXPECT_EQ(fork.transfers[0].work.bytes, layout.dflash_local_k->bytes + layout.dflash_local_v->bytes);
    EXPECT_EQ(fork.transfers[0].amount, 1u);
  }
  const std::vector<std::uint8_t> prefix_rings =
      dflash ? testing::dflash_ring_keys(impl, 0, kMarker) : std::vector<std::uint8_t>{};
  const SharedPrefix& prefix = impl.storage().shared_prefix(a.published->slot);
  if (d.backend != 3) {
    expect_backend_rows_of_prefix(impl, impl.storage().active_sequence(1).bundle, prefix.bundle,
                                  d.backend == 1 ? kMarker - 1 : kMarker);
  }
  if (dflash) {
    EXPECT_TRUE(testing::dflash_ring_keys(impl, 1, kMarker) == prefix_rings);
  }

  const Generated b = generate(p, 1);
  EXPECT_EQ(b.prefilled, 40u);
  if (dflash) {
    EXPECT_TRUE(testing::dflash_ring_keys(impl, 1, kMarker) == prefix_rings);
  }
  TinyProgram fresh(false, 512, variation, d.model);
  admit(fresh, second, 0, 0);
  EXPECT_EQ(b.tokens, generate(fresh, 0).tokens);
}

// The pages of `space` on the Host alone.
std::uint32_t host_only_pages(const KvAddressSpaceTable& table, const KvAddressSpaceHandle& space) {
  std::uint32_t n = 0;
  for (std::uint32_t i = 0; i < table.mapped_pages(space); ++i) {
    const LogicalKvPageSlot& page = table.page_store().slot(table.page_at(space, i));
    n += page.host_present && !page.device_present ? 1 : 0;
  }
  return n;
}

// The classes of `r`'s observations in one direction, in order.
std::vector<std::uint8_t> observed(const MaterializationResult& r, TransferDirection direction) {
  std::vector<std::uint8_t> classes;
  for (const TransferTimingSample& o : r.observations) {
    if (o.flag == static_cast<std::uint8_t>(direction)) classes.push_back(o.resource_class);
  }
  return classes;
}

// A prefix that no request reads gives way to an unrelated request under
// pressure while staying published: its Main KV and the drafter's KV (the
// Backend KV) move to Host together, each class observed. A later request
// forks it: both planes come back for the fork, each class observed, the
// prefix keeps its Host copies and the fork decodes a fresh prefill's
// tokens.
TEST_P(SharedForkDrafter, APrefixsKvMovedToHostUnderPressureComesBackForAFork) {
  const DrafterCase d = GetParam();
  const auto [first, second] = drafter_prompts();
  testing::ProgramOptions variation = drafter_options(d);
  variation.host_kv_bytes = 4 << 20;  // room for both planes of the prefix
  const bool drafter_kv = d.backend != 3;  // DFlash2 keeps no draft KV
  const std::vector<std::uint8_t> planes = drafter_kv ? std::vector<std::uint8_t>{1, 2}
                                                      : std::vector<std::uint8_t>{1};

  TinyProgram p(false, 512, variation, d.model);
  admit(p, first, kMarker, 0);
  const Generated a = generate(p, 0);
  ASSERT_TRUE(a.published.has_value());
  EXPECT_FALSE(p.program->discard_sequence(capability(p, 0)).refused);
  ProgramImpl& impl = *p.program->impl();
  const SharedPrefix& prefix = impl.storage().shared_prefix(a.published->slot);
  ASSERT_EQ(prefix.bundle.has_backend, drafter_kv);

  const std::vector<TokenId> unrelated = synthetic(40, 5);
  ResolvedRequestOptions o;
  o.max_new_tokens = 8;
  const RequestPlan plan = p.program->plan_request(prompt_of(unrelated, 0), o);
  PressurePlanningCandidate candidate;
  candidate.assessment = p.program->assess_identity_materialization(prompt_of(unrelated, 0), plan, 0, nullptr,
                                                                    nullptr, std::nullopt, 0);
  candidate.epoch = p.program->epoch();
  candidate.shared_victims.push_back({*a.published, 0, {}});
  ASSERT_EQ(p.program->impl()->check_pressure_candidate(candidate, prompt_of(unrelated, 0)), 0u);
  ASSERT_EQ(p.program->begin_materialization(candidate, prompt_of(unrelated, 0), nullptr), 0u);
  MaterializationResult moved;
  do {
    moved = p.program->impl()->rounds()->progress_context_transaction();
  } while (moved.status == 0);
  p.program->release_context_transaction();
  ASSERT_EQ(moved.status, 1u);
  ASSERT_EQ(moved.shared_owners.size(), 1u);
  EXPECT_TRUE(moved.shared_owners[0].committed);
  EXPECT_FALSE(moved.shared_owners[0].released);
  KvAddressSpaceTable& main = *impl.storage().stores().main_kv;
  EXPECT_EQ(host_only_pages(main, prefix.bundle.main), main.mapped_pages(prefix.bundle.main));
  std::uint32_t pages = main.mapped_pages(prefix.bundle.main);
  if (drafter_kv) {
    KvAddressSpaceTable& backend = *impl.backend_spaces();
    EXPECT_EQ(host_only_pages(backend, prefix.bundle.backend), backend.mapped_pages(prefix.bundle.backend));
    pages += backend.mapped_pages(prefix.bundle.backend);
  }
  EXPECT_EQ(moved.counters.spill_pages, pages);
  EXPECT_EQ(observed(moved, TransferDirection::DeviceToHost), planes);
  EXPECT_FALSE(p.program->discard_sequence(capability(p, 0)).refused);
  const ProgramResourceUsage placed = p.program->resource_usage();

  const MaterializationResult forked = admit(p, second, 0, 0, &*a.published, kMarker);
  EXPECT_EQ(forked.counters.forks, 1u);
  EXPECT_EQ(observed(forked, TransferDirection::HostToDevice), planes);
  EXPECT_EQ(p.program->impl()->rounds()->kv_host_transfers().pages_restored,
            main.mapped_pages(prefix.bundle.main));
  EXPECT_EQ(p.program->resource_usage().host_kv_bytes, placed.host_kv_bytes);
  const Generated b = generate(p, 0);
  EXPECT_EQ(b.prefilled, 40u);
  TinyProgram fresh(false, 512, variation, d.model);
  admit(fresh, second, 0, 0);
  EXPECT_EQ(b.tokens, generate(fresh, 0).tokens);
}

const DrafterCase kDrafters[] = {{"tiny-mtp-echo", 1, 3}, {"tiny-dflash", 2, 4}, {"tiny-dflash2", 3, 4}};

std::string drafter_name(const ::testing::TestParamInfo<DrafterCase>& info) {
  static const char* const kNames[] = {"", "Mtp", "DFlash", "DFlash2"};
  return kNames[info.param.backend];
}

INSTANTIATE_TEST_SUITE_P(Drafters, SharedForkDrafter, ::testing::ValuesIn(kDrafters), drafter_name);

// A fork cancelled before its first step, after its capacity was reserved
// and with its tail copy in flight leaves the prefix as it was; the abort
// returns the fork's pages only after the copy into them ran. abort_all with
// a fork's copy in flight frees everything once the copy ran.
TEST(SharedFork, AnAbortedForkLeavesThePrefixWhole) {
  const std::uint32_t marker = 130;
  const std::vector<TokenId> first = synthetic(150, 1);
  std::vector<TokenId> second(first.begin(), first.begin() + marker + 10);
  TinyProgram p(false, 512);
  admit(p, first, marker, 0);
  const Generated a = generate(p, 0);
  ASSERT_TRUE(a.published.has_value());
  const ProgramResourceUsage before = p.program->resource_usage();
  ResolvedRequestOptions o;
  o.max_new_tokens = 8;
  o.cache_participation = true;
  for (int stop = 0; stop < 2; ++stop) {
    SCOPED_TRACE(stop);
    const RequestPlan plan = p.program->plan_request(prompt_of(second, 0), o);
    PressurePlanningCandidate candidate;
    candidate.assessment = p.program->assess_identity_materialization(
        prompt_of(second, 0), plan, 1, nullptr, &*a.published, CheckpointSelector{3, marker, 0}, 0);
    candidate.epoch = p.program->epoch();
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    ASSERT_EQ(p.program->impl()->begin_materialization(candidate, prompt_of(second, 0), cancel), 0u);
    // Deferred streams keep the tail copy pending until something waits.
    if (stop == 1) host::set_stream_mode(host::StreamMode::kDeferred);
    if (stop == 1) {  // copy in flight
      EXPECT_EQ(p.program->impl()->rounds()->progress_context_transaction().status, 0u);
    }
    cancel->store(true);
    if (stop == 1) {  // honoured once the copy in flight completed
      EXPECT_EQ(p.program->impl()->rounds()->progress_context_transaction().status, 0u);
      host::drain_all();
    }
    const MaterializationResult r = p.program->impl()->rounds()->progress_context_transaction();
    // Nothing writes the page it gave back.
    EXPECT_EQ(cudaStreamQuery(p.device.transfer_stream()), cudaSuccess);
    host::set_stream_mode(host::StreamMode::kEager);
    p.program->release_context_transaction();
    EXPECT_EQ(r.status, 2u);
    ASSERT_TRUE(r.shared_source.has_value());
    EXPECT_EQ(r.shared_source->pin_count, 1u);
    ProgramResourceUsage after = p.program->resource_usage();
    after.epoch = before.epoch;
    EXPECT_EQ(after, before);
  }
  EXPECT_EQ(admit(p, second, 0, 1, &*a.published, marker).status, 1u);

  // Discarding everything while the fork's tail copy is in flight waits for
  // the copy and gives every page and image back.
  EXPECT_FALSE(p.program->discard_sequence(capability(p, 1)).refused);
  const RequestPlan plan = p.program->plan_request(prompt_of(second, 0), o);
  PressurePlanningCandidate candidate;
  candidate.assessment = p.program->assess_identity_materialization(
      prompt_of(second, 0), plan, 1, nullptr, &*a.published, CheckpointSelector{3, marker, 0}, 0);
  candidate.epoch = p.program->epoch();
  ASSERT_EQ(p.program->begin_materialization(candidate, prompt_of(second, 0), nullptr), 0u);
  host::set_stream_mode(host::StreamMode::kDeferred);
  EXPECT_EQ(p.program->impl()->rounds()->progress_context_transaction().status, 0u);
  EXPECT_NE(cudaStreamQuery(p.device.transfer_stream()), cudaSuccess);
  p.program->abort_all();
  EXPECT_EQ(cudaStreamQuery(p.device.transfer_stream()), cudaSuccess);
  host::set_stream_mode(host::StreamMode::kEager);
  EXPECT_FALSE(p.program->has_context_transaction());
  const ProgramResourceUsage usage = p.program->resource_usage();
  EXPECT_EQ(usage.main_kv_pages, 0u);
  EXPECT_EQ(usage.state_images, 0u);
  EXPECT_EQ(p.program->impl()->main_pages().free_count(), p.program->impl()->main_pages().capacity());
}

}  // namespace shared_fork_test
}  // namespace
}  // namespace drelix::models::qwen3_5
