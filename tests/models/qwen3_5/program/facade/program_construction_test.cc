/*
 * Builds Programs from small test models and checks what they report, what they allocate and how
 * they give it back. Expected sizes are written out as numbers, so a change in a layout or a
 * capacity rule shows up here. The resource checks replay the host runtime's call log, which has
 * to be recording from before construction until after the Program is destroyed. The failure test
 * makes one runtime call fail at a time and walks through the construction until nothing fails any
 * more.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "call_log_balance.h"
#include "core/shape_admission.h"
#include "models/qwen3_5/program/decode/decode_io_records.h"
#include "models/qwen3_5/program/facade/program_impl.h"
#include "program_fixture.h"
#include "support/test_model_cache.h"

namespace drelix::models::qwen3_5 {
namespace {

using testing::EventLog;
using testing::ProgramOptions;

constexpr std::uint64_t kMiB = 1 << 20;

// Runs the host runtime's call log for one scope and restores it afterwards.
struct CallLogScope {
  // Cleared before it is enabled, so the log holds only calls made inside the scope.
  CallLogScope() {
    host::clear_call_log();
    host::set_call_log_enabled(true);
  }
  // The log is emptied here, so a test must copy what it needs while the scope is still open.
  // Dropping the faults keeps one that never fired from hitting later tests.
  ~CallLogScope() {
    host::set_call_log_enabled(false);
    host::clear_faults();
    host::clear_call_log();
  }
};

TEST(ProgramConstructionTest, TinyProgramReportsItsMemory) {
  CudaDevice device(0);
  const EngineOptions options = testing::small_options();
  const auto loaded = testing::load_test_model("tiny", device, options);
  SequencePlan plan = testing::plan_minimum(*loaded.model, device, options);
  EventLog log;
  const auto program = Program::create(*loaded.model, std::move(plan), device, log.observer());
  // The plan is moved into create, which takes the implementation out of it only on success; the
  // failure test below relies on the opposite outcome.
  EXPECT_EQ(plan.impl(), nullptr);  // consumed
  EXPECT_EQ(program->epoch(), 1u);

  // 256 tokens of context over 2 lanes need 4 Main KV pages of 64 tokens;
  // one full-attention layer with two BF16 KV heads of 256 holds 2 x 2 x 64
  // x 256 x 2 bytes per page.
  const EngineStatistics r = program->memory_report();
  EXPECT_EQ(r.device, 0);
  EXPECT_EQ(r.max_context, 256u);
  // 4 pages x 64 tokens. The options ask for 512 tokens, but the fixture plans at the minimum page
  // count, and the report follows the plan.
  EXPECT_EQ(r.kv_capacity, 256u);
  EXPECT_EQ(r.kv_cache, 0u);
  EXPECT_EQ(r.kv_payload_bytes, 4u * 131072u);
  // Weights are in place before the Program exists, so capacity, use and peak are one and the same
  // figure.
  const std::uint64_t weights = loaded.model->statistics.device_capacity;
  EXPECT_EQ(r.weights.capacity_bytes, weights);
  EXPECT_EQ(r.weights.used_bytes, weights);
  EXPECT_EQ(r.weights.peak_used_bytes, weights);
  // The persistent span is carved whole; the workspace is unused until a step.
  EXPECT_EQ(r.sequence.capacity_bytes, 3821568u);
  EXPECT_EQ(r.sequence.used_bytes, 3821568u);
  EXPECT_EQ(r.sequence.peak_used_bytes, 3821568u);
  // Compared with the Program's own dimensions rather than a number, since only the agreement
  // between plan and report matters here.
  EXPECT_EQ(r.workspace.capacity_bytes, program->impl()->workspace_dimensions().workspace_bytes);
  EXPECT_EQ(r.workspace.used_bytes, 0u);
  EXPECT_EQ(r.workspace.peak_used_bytes, 0u);
  EXPECT_FALSE(r.vision_workspace.has_value());
  EXPECT_EQ(r.cuda_graph_allowance_bytes, 0u);
  // The 2 slots and the 1 MiB below are the defaults of ProgramOptions; nothing has been stored in
  // them yet.
  EXPECT_EQ(r.host_state_capacity_slots, 2u);
  EXPECT_EQ(r.host_state_occupied_slots, 0u);
  EXPECT_EQ(r.host_kv_capacity_bytes, kMiB);
  EXPECT_EQ(r.host_kv_occupied_bytes, 0u);
  // The engine's fields stay 0.
  EXPECT_EQ(r.kv_capacity_mode, 0u);
  EXPECT_EQ(r.kv_capacity_page_groups, 0u);
  EXPECT_EQ(r.runtime_reservation_bytes, 0u);
  EXPECT_EQ(r.available_after_startup_bytes, 0u);

  // A recorded workspace peak above the arena's shows as the peak.
  program->impl()->note_workspace_peak(4096);
  EXPECT_EQ(program->memory_report().workspace.peak_used_bytes, 4096u);

  // Lanes, Device StateImages (2 lanes + 2 Device slots), Main pages, no
  // Backend cache, Host StateImages, Host KV bytes.
  EXPECT_EQ(program->impl()->capacity_totals(), (ContextResources{2, 4, 4, 0, 2, kMiB}));
}

// The options are filled by position: purpose, speculative backend, draft tokens, Host state
// slots, Host KV bytes. The fields after these keep their defaults, so "mtp" means backend 1, 2
// draft tokens, 2 slots and 1 MiB.
struct ConstructionCase {
  const char* name;
  const char* model;
  ProgramOptions options;
};

TEST(ProgramConstructionTest, ConstructsEachConfigurationAndReturnsEverything) {
  const ConstructionCase cases[] = {
      {"no Host tiers", "tiny", {EnginePurpose::Generation, 0, 0, 0, 0}},
      {"Host slots only", "tiny", {EnginePurpose::Generation, 0, 0, 3, 0}},
      {"Host KV only", "tiny", {EnginePurpose::Generation, 0, 0, 0, kMiB}},
      {"scoring", "tiny", {EnginePurpose::CausalScoring, 0, 0, 0, 0}},
      {"mtp", "tiny-mtp", {EnginePurpose::Generation, 1, 2, 2, kMiB}},
      {"dflash", "tiny-dflash", {EnginePurpose::Generation, 2, 3, 2, kMiB}},
      {"dflash2", "tiny-dflash2", {EnginePurpose::Generation, 3, 3, 2, kMiB}},
  };
  CudaDevice device(0);
  for (const ConstructionCase& c : cases) {
    SCOPED_TRACE(c.name);
    const EngineOptions options = testing::small_options(c.options);
    const auto loaded = testing::load_test_model(c.model, device, options);
    SequencePlan plan = testing::plan_minimum(*loaded.model, device, options);
    EventLog log;
    testing::HeldResources held;
    {
      // Opened after the model is loaded and the plan is made, so the weights, which outlive the
      // Program, do not count as held.
      CallLogScope scope;
      {
        // The Program lives in its own inner block so that its destructor runs while the log is
        // still recording.
        const auto program = Program::create(*loaded.model, std::move(plan), device, log.observer());
        ProgramImpl& impl = *program->impl();
        // Scoring expects no Host tier whatever the options say, so both figures are forced to 0
        // for it.
        const bool scoring = c.options.purpose == EnginePurpose::CausalScoring;
        const std::uint64_t host_kv = scoring ? 0 : c.options.host_kv_bytes;
        const std::uint32_t host_slots = scoring ? 0 : c.options.host_state_slots;
        const std::vector<StartupEventKind> phase = {StartupEventKind::Begin, StartupEventKind::End};
        // A phase is reported only when there is something to pin: with 3 slots the kinds are
        // Begin, End; with 0 slots the list is empty.
        EXPECT_EQ(log.kinds(StartupPhase::HostStatePinning),
                  host_slots ? phase : std::vector<StartupEventKind>{});
        EXPECT_EQ(log.kinds(StartupPhase::HostKvPinning), host_kv ? phase : std::vector<StartupEventKind>{});
        EXPECT_TRUE(log.kinds(StartupPhase::CudaGraphPreparation).empty());
        EXPECT_EQ(impl.host_state_pool() != nullptr, host_slots > 0);
        EXPECT_EQ(impl.host_kv_arena() != nullptr, host_kv > 0);
        EXPECT_EQ(impl.host_kv_extents() != nullptr, host_kv > 0);
        const ContextResources totals = impl.capacity_totals();
        EXPECT_EQ(totals.host_state_images, host_slots);
        EXPECT_EQ(totals.host_kv_bytes, host_kv);
        // Without Host KV every logical page has a Device page behind it.
        if (host_kv == 0) {
          EXPECT_EQ(impl.main_pages().capacity(), totals.main_kv_pages);
        }
        const bool mtp = c.options.speculative_backend == 1;
        const bool dflash = c.options.speculative_backend == 2, dflash2 = c.options.speculative_backend == 3;
        // True for MTP only. The DFlash cache is owned by the masked draft and reached through
        // full_kv(), which is why the page total and the address spaces below also count dflash.
        EXPECT_EQ(impl.kv_caches().has_backend(), mtp);
        // The DFlash draft's full layer keeps its K/V in a Backend cache; a
        // DFlash2 draft runs every layer through its local rings.
        EXPECT_EQ(totals.backend_kv_pages != 0, mtp || dflash);
        EXPECT_EQ(impl.backend_spaces() != nullptr, mtp || dflash);
        EXPECT_EQ(impl.masked_draft() != nullptr, dflash || dflash2);
        if (impl.masked_draft() != nullptr) {
          EXPECT_EQ(impl.masked_draft()->has_full_kv(), dflash);
          // Pointer equality: the Program hands out the draft's own cache, not a second one.
          EXPECT_EQ(impl.backend_kv_layer_cache(), impl.masked_draft()->full_kv());
          EXPECT_EQ(impl.state_slots().dflash_local()->layer_count(), dflash ? 1u : 2u);
        }
        const ProgramPinnedBuffers& pinned = impl.pinned();
        EXPECT_EQ(pinned.host_tokens.size(), scoring ? 0u : 4u);
        EXPECT_EQ(pinned.score_logprobs_host.size(), scoring ? 4096u : 0u);
        // These sizes follow the decode kind, as the records in the frame differ; scoring decodes
        // nothing and gets an empty frame, but has the score buffer instead.
        EXPECT_EQ(pinned.decode_frame.size(), scoring               ? 0u
                                              : mtp                 ? 1440u
                                              : (dflash || dflash2) ? 1760u
                                                                    : 544u);
        if (dflash || dflash2) {
          const auto& ingress = *static_cast<const DFlashDecodeIngress*>(pinned.ingress);
          // No request has run, so a top_k of 20 can only have been written by the construction
          // itself.
          EXPECT_EQ(ingress.sampling[7].top_k, 20);
          // The byte casts make the distance between the two records a count of bytes.
          EXPECT_EQ(static_cast<const std::uint8_t*>(pinned.egress) -
                        static_cast<const std::uint8_t*>(pinned.ingress),
                    1184);
        }
        if (!scoring && !mtp && !dflash && !dflash2) {
          const auto& ingress = *static_cast<const OrdinaryDecodeIngress*>(pinned.ingress);
          EXPECT_EQ(ingress.sampling[7].top_k, 20);
          EXPECT_EQ(ingress.token[0], 0);
          EXPECT_EQ(static_cast<const std::uint8_t*>(pinned.egress) -
                        static_cast<const std::uint8_t*>(pinned.ingress),
                    512);
        }
      }
      // Taken after the Program is gone and before the scope's destructor clears the log.
      held = testing::held_resources(host::call_log());
      // Teardown waits for the transfer stream, then the compute stream,
      // before it gives anything back.
      const std::vector<host::CallRecord> log = host::call_log();
      // Construction may synchronise as well, so the teardown waits are taken from the end. With
      // waits at entries 5, 40 and 41, the transfer stream is expected at 40 and the compute
      // stream at 41.
      std::vector<std::size_t> syncs;
      for (std::size_t i = 0; i < log.size(); ++i)
        if (log[i].function == "cudaStreamSynchronize") syncs.push_back(i);
      // Has to stop the test: with fewer than two entries, size() - 2 would wrap and index far
      // outside the vector.
      ASSERT_GE(syncs.size(), 2u);
      const host::CallRecord& first = log[syncs[syncs.size() - 2]];
      const host::CallRecord& second = log[syncs.back()];
      EXPECT_EQ(first.args.at(0), reinterpret_cast<std::uint64_t>(device.transfer_stream()));
      EXPECT_EQ(second.args.at(0), reinterpret_cast<std::uint64_t>(device.stream()));
      // The scan starts at the first entry, so it also requires that construction itself frees
      // nothing on its way to success.
      bool released_before = false;
      for (std::size_t i = 0; i < syncs[syncs.size() - 2]; ++i)
        released_before |= log[i].function == "cudaFree" || log[i].function == "cudaFreeHost";
      EXPECT_FALSE(released_before);
    }
    // Without this an empty log would pass the balance check below.
    EXPECT_GT(held.acquired, 0u);
    EXPECT_TRUE(held.empty()) << held.device.size() << " device, " << held.pinned.size() << " pinned, "
                              << held.events.size() << " events still held";
  }
}

TEST(ProgramConstructionTest, RealGeometryConstructsUnderStrictShapeAdmission) {
  DRELIX_REQUIRE_REAL_GEOMETRY_MODEL();
  // Comes after the model requirement, so a test ended there has not touched the setting. Restore
  // sets Structural again on leaving the test, including through a failed ASSERT or an exception.
  set_kernel_shape_admission(ShapeAdmission::Exact);
  struct Restore {
    ~Restore() { set_kernel_shape_admission(ShapeAdmission::Structural); }
  } restore;
  CudaDevice device(0);
  const EngineOptions options = testing::small_options();
  const auto loaded = testing::load_test_model("real-geometry", device, options);
  const auto program =
      Program::create(*loaded.model, testing::plan_minimum(*loaded.model, device, options), device, {});
  const EngineStatistics r = program->memory_report();
  EXPECT_EQ(r.kv_capacity, 256u);
  // Two KV heads of 256 in one full-attention layer: 2 x 2 x 64 x 256 x 2
  // bytes per page.
  EXPECT_EQ(r.kv_payload_bytes, 4u * 131072u);
  EXPECT_EQ(program->impl()->capacity_totals(), (ContextResources{2, 4, 4, 0, 2, kMiB}));
}

// Every acquisition of a construction that fails midway is given back, and
// the open start-up phase reports the failure.
TEST(ProgramConstructionTest, InjectedFailuresLeakNothing) {
  CudaDevice device(0);
  const EngineOptions options = testing::small_options();
  const auto loaded = testing::load_test_model("tiny", device, options);
  // Each function has to be called at least once by the construction, or the failure count at the
  // end stays 0.
  for (const char* function :
       {"cudaMalloc", "cudaMallocHost", "cudaEventCreate", "cudaEventCreateWithFlags"}) {
    int failures = 0;
    // Fails the first call, then the second, and so on until construction succeeds. If it made 5
    // cudaMalloc calls, rounds 1 to 5 would fail, round 6 would pass and end the loop, and
    // failures would be 5.
    for (int nth = 1;; ++nth) {
      SCOPED_TRACE(std::string(function) + " #" + std::to_string(nth));
      // Planned anew in each round, because the round that succeeds consumes its plan.
      SequencePlan plan = testing::plan_minimum(*loaded.model, device, options);
      EventLog log;
      bool failed = false;
      testing::HeldResources held;
      {
        CallLogScope scope;
        // Armed only after loading and planning, so the fault falls on a call of the construction.
        host::inject_fault(function, nth, cudaErrorMemoryAllocation);
        try {
          // The result is not kept, so a Program that does get built is destroyed at once and must
          // balance as well. Only std::runtime_error counts as the expected failure; another type
          // would escape and fail the test.
          Program::create(*loaded.model, std::move(plan), device, log.observer());
        } catch (const std::runtime_error&) {
          failed = true;
        }
        held = testing::held_resources(host::call_log());
      }
      EXPECT_TRUE(held.empty());
      // Placed after the balance check so that the successful round is checked too.
      if (!failed) break;
      ++failures;
      EXPECT_NE(plan.impl(), nullptr);  // a failed construction leaves the plan with the caller
      for (const StartupPhase phase : {StartupPhase::HostStatePinning, StartupPhase::HostKvPinning}) {
        const auto kinds = log.kinds(phase);
        // No events means the failure came before the phase opened, and End means the phase was
        // already complete. In the remaining case it was open and must close with Failed.
        if (!kinds.empty() && kinds.back() != StartupEventKind::End) {
          EXPECT_EQ(kinds.back(), StartupEventKind::Failed);
        }
      }
    }
    EXPECT_GT(failures, 0) << function;
  }
}

}  // namespace
}  // namespace drelix::models::qwen3_5
