// ProgramCore over a Program on the tiny test model, for the workloads of
// the engine's view of the program: one request at a time in lane 0, and a
// recount of the program's accounting from its stores' raw slots.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/host_kv_layout.h"
#include "device/runtime.h"
#include "models/qwen3_5/loading/model_identity.h"
#include "runtime/engine/engine_core.h"
#include "runtime/engine/program_core.h"
#include "runtime/planning/cost_profile.h"
#include "runtime/planning/pressure/search_budget.h"
#include "tiny_program.h"

namespace drelix::testing {

namespace q = models::qwen3_5;
using runtime::AdmissionPlan;
using runtime::AdmissionStatus;
using runtime::BeginAnswer;
using runtime::CommitResult;
using runtime::ContextCostProfile;
using runtime::MaterializationStep;
using runtime::PendingBatch;
using runtime::PlanningBudget;
using runtime::PrefillResult;
using runtime::ProgramCore;
using runtime::ProgramTimes;
using runtime::RequestPlanHandle;
using runtime::RowDecision;
using runtime::RowDisposition;
using runtime::SequenceCapability;

// `n` token ids drawn from `rng`.
inline std::vector<TokenId> random_ids(std::mt19937& rng, std::uint32_t n) {
  std::vector<TokenId> ids;
  for (std::uint32_t i = 0; i < n; ++i) ids.push_back(static_cast<TokenId>(3 + rng() % 190));
  return ids;
}

// `session`: the session key the prompt carries (none when empty);
// `publish`: the request continues its session; `rewrite`: the prompt's
// rewrite checkpoint (0: none).
inline q::frontend::FrontendPrompt ids_prompt(
    const std::vector<TokenId>& ids, const std::vector<q::frontend::PlannedCacheMarker>& markers = {},
    const std::string& session = {}, std::uint8_t retention = 2, bool publish = true, std::uint32_t rewrite = 0) {
  auto impl = std::make_unique<q::frontend::FrontendPrompt::Impl>();
  impl->ids = ids;
  q::frontend::fill_text_positions(*impl);
  if (rewrite != 0) impl->rewrite_checkpoint = q::frontend::RewriteCheckpoint{false, rewrite};
  impl->cache_plan.markers = markers;
  impl->cache_plan.retention = retention;
  impl->cache_plan.publish = publish;
  if (!session.empty()) {
    impl->cache_plan.has_session_key = true;
    impl->cache_plan.session_key_length = static_cast<std::uint16_t>(session.size());
    std::copy(session.begin(), session.end(), impl->cache_plan.session_key.begin());
  }
  return q::frontend::FrontendPrompt(std::move(impl));
}

// Steps enough for the pressure search of these workloads to end on its
// own (its queues run dry) well before the limit.
inline constexpr std::uint64_t kAmpleSearchWork = 1'000'000;

struct Core {
  // `priced`: the cost model of the model and device, as an engine
  // resolves it (then changed by `reprice` when given); else every cost is
  // 0. `model`: the test model's name.
  explicit Core(std::uint32_t max_context = 256, const q::testing::ProgramOptions& variation = {},
                bool priced = false, const char* model = "tiny",
                void (*reprice)(runtime::ContextCostModel&) = nullptr)
      : tiny(false, max_context, variation, model),
        core(*tiny.program, tiny.options.max_concurrency,
             *tiny.options.context_cache.max_private_continuations,
             *tiny.options.context_cache.max_shared_prefixes,
             tiny.options.context_cache.max_long_anchors_per_continuation.value_or(0),
             priced ? resolved_profile(reprice) : ContextCostProfile{}) {}

  ContextCostProfile resolved_profile(void (*reprice)(runtime::ContextCostModel&) = nullptr) const {
    const cudaDeviceProp& device = tiny.device.properties();
    ContextCostProfile profile = runtime::resolve_context_cost_profile(
        runtime::hardware_class_for_device(device.name, device.major, device.minor),
        q::make_model_identity_digest(*tiny.loaded.model), {});
    if (reprice != nullptr) reprice(profile.model);
    return profile;
  }

  struct Answer {
    std::vector<TokenId> tokens;
    std::uint32_t reused = 0;
    std::uint8_t path = 0;    // 5: a fork of a shared prefix
    std::uint64_t forks = 0;  // the admission's forks (a shared prefix, a long anchor, a kept source)
    std::uint32_t source_references = 0;  // the source edges its lane held while it ran
    std::uint8_t stop_reason = 0;         // why its admission's pressure search ended (0: none ran)
  };

  // Runs one request in lane 0: `tokens` new tokens, or abandoned (the
  // sequence discarded) after `abandon_after` of them.
  Answer run(const std::vector<TokenId>& ids, std::uint32_t tokens, bool cache,
             std::optional<std::uint32_t> abandon_after = std::nullopt,
             const std::vector<q::frontend::PlannedCacheMarker>& markers = {},
             const std::string& session = {}) {
    ResolvedRequestOptions options;
    options.max_new_tokens = tokens;
    options.cache_participation = cache;
    q::frontend::FrontendPrompt prompt = ids_prompt(ids, markers, session, retention, publish, rewrite);
    const RequestPlanHandle plan = core.plan_request(prompt, options);
    const std::atomic<bool> cancel{false};
    const AdmissionPlan admission =
        core.plan_admission(prompt, plan, ++order, 0,
                            PlanningBudget{runtime::steady_now_ns(), 0, 1, &cancel,
                                           std::numeric_limits<std::int64_t>::max(), search_work_limit});
    EXPECT_TRUE(admission.status == AdmissionStatus::Ready ||
                admission.status == AdmissionStatus::ReadyWithRestore);
    if (!admission.choice) return {};
    if (search_work_limit) {
      EXPECT_NE(admission.choice->measures.stop_reason,
                static_cast<std::uint8_t>(runtime::SearchStopReason::WorkBudget))
          << "the search did not end on its own";
    }
    EXPECT_EQ(core.begin_materialization(prompt, plan, options, 0, *admission.choice, &cancel),
              BeginAnswer::Installed);
    const std::uint64_t forks = core.resource_usage().transactions.state_forks;
    MaterializationStep step;
    bool copied = false;  // the materialization timed copies of its own
    while (step.status == MaterializationStep::Status::Running) {
      step = core.progress_context_transaction(&cancel);
      runtime::accumulate_phase_costs(transfers, step.observations);
      copied = copied || !step.observations.empty();
    }
    EXPECT_EQ(step.status, MaterializationStep::Status::Published);
    // The plan said whether its materialization moves data.
    EXPECT_EQ(admission.status == AdmissionStatus::ReadyWithRestore, copied);
    const SequenceCapability sequence = step.activation->sequence;
    Answer answer{{}, admission.choice->summary.reused_tokens, admission.choice->summary.reuse_path,
                  core.resource_usage().transactions.state_forks - forks};
    answer.stop_reason = admission.choice->measures.stop_reason;
    ProgramTimes times;
    PrefillResult prefill;
    while (!prefill.pending_token) {
      prefill = core.advance_prefill(sequence, times);
      runtime::accumulate_phase_costs(transfers, prefill.observations);
      if (prefill.capture_pending) finish_capture();
    }
    PendingBatch batch = std::move(prefill.batch);
    for (;;) {
      // A speculative round may produce several tokens: each is taken up
      // to the answer's end (or the abandoning point).
      const std::uint32_t produced = batch.produced ? (*batch.produced)[0] : 1;
      std::uint32_t accepted = 0;
      bool abandon = false;
      bool finish = false;
      while (accepted < produced && !abandon && !finish) {
        answer.tokens.push_back(batch.tokens[accepted++]);
        abandon = abandon_after && answer.tokens.size() == *abandon_after;
        finish = answer.tokens.size() == tokens;
      }
      const RowDecision decision{accepted, finish && !abandon, false, std::nullopt};
      answer.source_references = core.resource_usage().shared_active_references;
      const CommitResult committed = core.commit_pending_batch(batch, std::span(&decision, 1), times);
      runtime::accumulate_phase_costs(transfers, committed.observations);
      if (committed.rows[0].capture_pending) finish_capture();
      if (abandon) {
        core.discard_sequence(sequence);
        return answer;
      }
      if (committed.rows[0].disposition == RowDisposition::Finished) break;
      const std::uint32_t budget = tokens - static_cast<std::uint32_t>(answer.tokens.size());
      batch = core.decode(std::span(&sequence, 1), std::span(&budget, 1), times);
    }
    core.finish_terminal(sequence);
    return answer;
  }

  // Steps the capture a round left copying until it ends.
  void finish_capture() {
    runtime::CaptureStep step;
    while (!step.ended) step = core.progress_capture(nullptr);
    runtime::accumulate_phase_costs(transfers, step.observations);
  }

  // The pressure search's bound: with none it stops at once and takes its
  // all-evicting fallback; with a number of steps it runs without reading
  // the clock, bounded by those steps alone, so what it chooses does not
  // depend on the machine's speed or load.
  std::optional<std::uint64_t> search_work_limit;
  // The retention kind of the requests' continuations (3: kept the least).
  std::uint8_t retention = 2;
  // Whether the requests continue their sessions.
  bool publish = true;
  // The requests' rewrite checkpoint (0: none).
  std::uint32_t rewrite = 0;
  // The timed copies the core reported, added up as the engine adds them.
  EngineRuntimeStatistics transfers;
  q::testing::TinyProgram tiny;
  ProgramCore core;
  std::uint64_t order = 0;
};

// Lanes, Device and Host StateImages (the distinct images the continuations and
// shared prefixes name), Device KV pages and reservations (Main and Backend)
// and the Host KV bytes of the pages' Host copies, counted from the records
// and the stores' raw slots; `pinned` tells whether any page or image is
// still pinned or bound.
inline q::ContextResources recount(q::ProgramImpl& impl, bool& pinned) {
  q::ContextResources r;
  const q::SequenceStorage& storage = impl.storage();
  for (std::uint32_t l = 0; l < storage.config().lanes; ++l)
    r.lanes += storage.lane(l).state != q::LaneState::free;
  const q::StateImageStore& images = impl.state_store();
  std::vector<q::StateImageHandle> seen;
  std::vector<q::StateImageHandle> held;
  for (std::uint32_t slot = 0; slot < storage.config().private_capacity; ++slot) {
    if (storage.private_header(slot).state == q::SlotState::free) continue;
    const q::PrivateContinuation& c = storage.continuation(slot);
    held.insert(held.end(), {c.primary, c.execution, c.rewrite, c.reserved_destination});
    for (const q::LongAnchor& a : c.long_anchors) held.push_back(a.image);
  }
  for (std::uint32_t slot = 0; slot < storage.config().shared_capacity; ++slot) {
    if (storage.shared_header(slot).state == q::SlotState::free) continue;
    const q::SharedPrefix& s = storage.shared_prefix(slot);
    held.push_back(s.checkpoint);
    pinned = pinned || s.pin_count != 0;
  }
  for (const q::StateImageHandle& h : held) {
    if (h.empty() || !images.is_live(h) || std::find(seen.begin(), seen.end(), h) != seen.end()) continue;
    seen.push_back(h);
    const q::StateImageSlot& s = images.slot(h);
    r.state_images += s.device_present ? 1 : 0;
    r.host_state_images += s.host_present ? 1 : 0;
    pinned = pinned || s.source_bindings != 0 || s.binding;
  }
  const auto count_plane = [&](const q::KvAddressSpaceTable& spaces, std::uint32_t& device_pages) {
    const q::LogicalKvPageStore& pages = spaces.page_store();
    const std::uint64_t stride = make_host_kv_page_layout(pages.cache().geometry()).page_stride;
    for (std::uint32_t i = 0; i < pages.capacity(); ++i) {
      const q::LogicalKvPageSlot& s = pages.slot_at(i);
      if (!s.live) continue;
      device_pages += s.device_present ? 1 : 0;
      r.host_kv_bytes += s.host_present ? stride : 0;
      pinned = pinned || s.pin_count != 0;
    }
    for (std::uint32_t i = 0; i < spaces.capacity(); ++i) device_pages += spaces.slot_at(i).reservation.pages();
  };
  count_plane(impl.main_spaces(), r.main_kv_pages);
  if (impl.backend_spaces() != nullptr) count_plane(*impl.backend_spaces(), r.backend_kv_pages);
  return r;
}

// The program's accounting of lanes, Device and Host StateImages, Device KV
// pages and Host KV bytes equals a recount of its stores, and nothing is
// pinned.
inline void expect_recount_matches(q::ProgramImpl& impl) {
  bool pinned = false;
  const q::ContextResources counted = recount(impl, pinned);
  const q::ContextResources usage = impl.storage().resource_usage();
  EXPECT_EQ(counted.lanes, usage.lanes);
  EXPECT_EQ(counted.state_images, usage.state_images);
  EXPECT_EQ(counted.host_state_images, usage.host_state_images);
  EXPECT_EQ(counted.main_kv_pages, usage.main_kv_pages);
  EXPECT_EQ(counted.backend_kv_pages, usage.backend_kv_pages);
  EXPECT_EQ(counted.host_kv_bytes, usage.host_kv_bytes);
  EXPECT_FALSE(pinned);
}

}  // namespace drelix::testing
