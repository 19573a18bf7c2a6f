// A constructed Program through its facade: the epoch checks, the empty
// checks, request planning against its capacity, usage and transfer timing,
// and the refusals of construction before anything is allocated.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include "call_log_balance.h"
#include "models/qwen3_5/frontend/frontend_prompt.h"
#include "models/qwen3_5/program/facade/capture_pressure_planning.h"
#include "models/qwen3_5/program/facade/pressure_planning_session.h"
#include "models/qwen3_5/program/facade/program_impl.h"
#include "program_fixture.h"
#include "runtime/engine/request_options.h"
#include "support/error_message.h"

namespace drelix::models::qwen3_5 {
namespace {

using test_errors::message_of;

// Builds a text prompt without a tokenizer. The ids run from 3 to 52 and then repeat, so 4 tokens
// give 3, 4, 5, 6 and the 51st is 3 again. The positions are filled in after the ids because they
// are worked out on the finished prompt.
frontend::FrontendPrompt text_prompt(std::uint32_t tokens) {
  auto impl = std::make_unique<frontend::FrontendPrompt::Impl>();
  for (std::uint32_t i = 0; i < tokens; ++i) impl->ids.push_back(static_cast<TokenId>(3 + i % 50));
  frontend::fill_text_positions(*impl);
  return frontend::FrontendPrompt(std::move(impl));
}

// Gives each test a newly built Program on the tiny model, so a test may move the Program away or
// change its timers without affecting the next one.
class ProgramOperationsTest : public ::testing::Test {
 protected:
  ProgramOperationsTest()
      : loaded_(testing::load_test_model("tiny", device_, options_)),
        program_(Program::create(*loaded_.model, testing::plan_minimum(*loaded_.model, device_, options_),
                                 device_, {})) {}

  // The order of these members matters. The constructor uses device_ and options_ to load the
  // model and then all three to build the Program, and members are initialised in the order they
  // are declared. Destruction runs backwards, so the Program goes before the model and the device
  // it works on.
  CudaDevice device_{0};
  EngineOptions options_ = testing::small_options();
  testing::LoadedTestModel loaded_;
  std::unique_ptr<Program> program_;
};

// A candidate made for another epoch must be turned away by an ordinary return value, not an
// exception, and must leave both the prompt and the Program as they were.
TEST_F(ProgramOperationsTest, StaleEpochsStopInTheFacade) {
  EXPECT_EQ(program_->epoch(), 1u);
  PressurePlanningCandidate candidate;
  // The Program is at epoch 1, so these are the neighbour on either side and the largest value.
  for (const ProgramEpoch epoch : {ProgramEpoch{0}, ProgramEpoch{2}, ~ProgramEpoch{0}}) {
    candidate.epoch = epoch;
    frontend::FrontendPrompt prompt = text_prompt(4);
    // std::move is only a cast; the prompt is emptied only if the callee takes it, and the next
    // check shows that it did not.
    EXPECT_EQ(program_->begin_materialization(candidate, std::move(prompt), nullptr), 1u) << epoch;
    EXPECT_FALSE(prompt.empty());  // not consumed
    // The backfill check is not reached (its body would refuse).
    EXPECT_FALSE(program_->check_persistent_backfill(RequestPlan{}, candidate, {}).has_value());
  }
  // Six refused calls later no transaction is open and the usage is that of an idle Program, the
  // same figures the next test expects.
  EXPECT_FALSE(program_->has_context_transaction());
  EXPECT_EQ(program_->resource_usage(), (ProgramResourceUsage{1, 0, 0, 0, 0, 0}));
}

// Two kinds of emptiness are told apart: an empty prompt given to a working Program is an invalid
// argument, while a call on a Program that was moved from is a logic error.
TEST_F(ProgramOperationsTest, EmptyObjectsAndPromptsAreRefused) {
  const frontend::FrontendPrompt empty_prompt;
  EXPECT_EQ(message_of<std::invalid_argument>([&] { program_->plan_request(empty_prompt, {}); }),
            "prepared prompt is empty");
  // The implementation goes to the local object and program_ keeps an empty shell. As a local,
  // moved is destroyed at the end of the test, still before the fixture's model and device.
  Program moved = std::move(*program_);
  EXPECT_TRUE(program_->empty());
  Program& empty = *program_;
  // Default-made arguments are enough for the table below: the check for an empty Program has to
  // come before an operation looks at what it was given.
  const RequestPlan plan;
  const PressurePlanningCandidate candidate;
  const SequenceCapability sequence{};
  const ContinuationHandle continuation{};
  const SharedPrefixHandle shared{};
  CaptureOffer offer{};
  // The lambdas capture these locals by reference, so the table must be used up within this test.
  // An operation added to the facade needs its own entry here, as nothing else finds it.
  const struct {
    const char* name;
    std::function<void()> call;
  } operations[] = {
      {"plan_request", [&] { empty.plan_request(text_prompt(2), {}); }},
      {"request_fits_capacity", [&] { empty.request_fits_capacity(plan); }},
      {"assess_identity_materialization",
       [&] {
         empty.assess_identity_materialization(text_prompt(2), plan, 0, nullptr, nullptr, std::nullopt, 0);
       }},
      {"checkpoint_recovery_alternatives", [&] { empty.checkpoint_recovery_alternatives(continuation, {}); }},
      {"shared_checkpoint_recovery_alternatives",
       [&] { empty.shared_checkpoint_recovery_alternatives(shared, {}); }},
      {"prepare_pressure_candidate",
       [&] { empty.prepare_pressure_candidate(IdentityMaterializationAssessment{}, text_prompt(2), {}); }},
      {"start_pressure_planning", [&] { empty.start_pressure_planning({}, {}, {}, {}, {}, {}); }},
      {"project_shared_capture", [&] { empty.project_shared_capture(candidate, text_prompt(2), {}); }},
      {"check_persistent_backfill", [&] { empty.check_persistent_backfill(plan, candidate, {}); }},
      {"epoch", [&] { (void)empty.epoch(); }},
      {"begin_materialization", [&] { empty.begin_materialization(candidate, text_prompt(2), nullptr); }},
      {"advance_prefill", [&] { empty.advance_prefill(sequence, nullptr); }},
      {"decode", [&] { empty.decode({}, {}, nullptr); }},
      {"force_tokens", [&] { empty.force_tokens({}, {}, 1, {}, nullptr); }},
      {"commit_pending_batch", [&] { empty.commit_pending_batch(PendingBatch{}, {}, false, nullptr); }},
      {"abort_pending_batch", [&] { empty.abort_pending_batch(PendingBatch{}); }},
      {"retain_terminal_sequence", [&] { empty.retain_terminal_sequence(sequence); }},
      {"discard_sequence", [&] { empty.discard_sequence(sequence); }},
      {"release_continuation",
       [&] {
         // The handle carries the address of the empty Program itself, so the expected answer
         // cannot depend on the handle belonging elsewhere.
         ContinuationHandle h{&empty, 0, 1};
         empty.release_continuation(h);
       }},
      {"assess_capture", [&] { empty.assess_capture(offer, nullptr, nullptr, std::nullopt, false); }},
      {"capture_offer_matches_shared_prefix",
       [&] { empty.capture_offer_matches_shared_prefix(offer, shared); }},
      {"skip_capture_offer", [&] { empty.skip_capture_offer(offer); }},
      {"begin_capture", [&] { empty.begin_capture(offer, nullptr, nullptr, std::nullopt, false, nullptr); }},
      {"start_capture_pressure_planning",
       [&] { empty.start_capture_pressure_planning(CaptureAssessment{}, {}, {}, {}, {}); }},
      {"begin_assessed_capture",
       [&] {
         AssessedCapturePlan assessed;
         empty.begin_assessed_capture(offer, nullptr, nullptr, std::nullopt, false, assessed, nullptr);
       }},
      {"progress_context_transaction", [&] { empty.progress_context_transaction(); }},
      {"has_context_transaction", [&] { (void)empty.has_context_transaction(); }},
      {"release_context_transaction", [&] { empty.release_context_transaction(); }},
      {"abort_all", [&] { empty.abort_all(); }},
      {"resource_usage", [&] { empty.resource_usage(); }},
      {"memory_report", [&] { empty.memory_report(); }},
      {"refresh_memory_peaks", [&] { empty.refresh_memory_peaks(); }},
      {"score_causal", [&] { empty.score_causal(text_prompt(4), 1); }},
  };
  // std::invalid_argument is derived from std::logic_error, so the exact message is what proves
  // that the empty check answered and not a check of the arguments.
  for (const auto& op : operations)
    EXPECT_EQ(message_of<std::logic_error>(op.call), "Program is empty") << op.name;
  // Abandoning everything on an idle Program changes nothing.
  EXPECT_NO_THROW(moved.abort_all());
  // The moved-to Program still works and reports the idle figures, so the move lost nothing.
  EXPECT_EQ(moved.resource_usage(), (ProgramResourceUsage{1, 0, 0, 0, 0, 0}));
}

// Plans a request that fits, then changes one figure of the same plan so that it no longer does.
TEST_F(ProgramOperationsTest, RequestPlansAreMeasuredAgainstTheCapacity) {
  ResolvedRequestOptions request;
  // With the 40 prompt tokens this makes 56, less than one page of 64, so the request fits easily
  // into the 4 Main KV pages.
  request.max_new_tokens = 16;
  const RequestPlan plan = program_->plan_request(text_prompt(40), request);
  EXPECT_GT(plan.admission_view().step_count, 0u);
  EXPECT_EQ(plan.admission_view().prompt_tokens, 40u);
  EXPECT_TRUE(program_->request_fits_capacity(plan));
  // A plan without a record is answered with false rather than an exception.
  EXPECT_FALSE(program_->request_fits_capacity(RequestPlan{}));
  // A plan needing more Main KV pages than the Program has does not fit.
  auto record = std::make_unique<RequestPlanRecord>(*plan.impl());
  // Works on a copy of the record. Only the page demand changes, from a fitting value to 5 against
  // a capacity of 4, so it must be the reason for the refusal.
  record->requirements.peak_demand.main_kv_pages = program_->impl()->capacity_totals().main_kv_pages + 1;
  EXPECT_FALSE(program_->request_fits_capacity(RequestPlan(std::move(record))));
}

// Times an empty interval for the three resource classes and checks which inputs end up in which
// field of the sample.
TEST_F(ProgramOperationsTest, TransferTimingPerResourceClass) {
  ProgramImpl& impl = *program_->impl();
  // 4096 bytes in 2 operations. The byte count differs from the 99 passed by the caller, so the
  // sample shows which of the two was used.
  const TransferWork work{4096, 2};
  for (std::uint8_t resource = 0; resource < 3; ++resource) {
    // The sample reads the interval between these two calls, so both come before it.
    impl.start_transfer_timer(resource);
    impl.stop_transfer_timer(resource);
    // Class 0 reports 99 bytes, classes 1 and 2 report the 4096 of the work; the 7 and the flag
    // pass through unchanged for all three.
    const TransferTimingSample sample = impl.transfer_timing_sample(resource, 1, work, 7, 99);
    EXPECT_EQ(sample.resource_class, resource);
    EXPECT_EQ(sample.flag, 1u);
    EXPECT_EQ(sample.bytes, resource == 0 ? 99u : 4096u);  // StateImages count the caller's figure
    EXPECT_EQ(sample.figure, 7u);
    EXPECT_EQ(sample.work.operations, 2u);
    EXPECT_GE(sample.elapsed_ns, 1u);  // even an empty interval is at least 1 ns
  }
  // 3 is the first value past the known classes. Starting a timer and taking a sample both check
  // it, so neither depends on the other having refused first.
  EXPECT_EQ(message_of<std::invalid_argument>([&] { impl.start_transfer_timer(3); }),
            "unknown context resource class");
  EXPECT_EQ(message_of<std::invalid_argument>([&] { impl.transfer_timing_sample(3, 0, work, 0, 0); }),
            "unknown context resource class");
}

// Construction refuses what it cannot build before it allocates anything.
TEST(ProgramRefusalTest, RefusalsComeBeforeAnyAllocation) {
  // Being constexpr, it can be used inside the lambdas below without a capture, which they need in
  // order to convert to plain function pointers.
  constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();
  struct Case {
    const char* name;
    void (*change)(SequencePlanImpl&);
    const char* message;
  };
  // Each entry spoils one aspect of a valid plan, so the message shows which check refused it. An
  // absent private capacity gets a message of its own here, while kv_address_space_capacity would
  // call the options not normalized; the private check therefore has to run before the address
  // spaces are counted.
  const Case cases[] = {
      {"private capacity absent",
       [](SequencePlanImpl& p) { p.inputs.context_cache.max_private_continuations.reset(); },
       "Qwen3.5 context cache private capacity is not normalized"},
      {"private capacity zero",
       [](SequencePlanImpl& p) { p.inputs.context_cache.max_private_continuations = 0; },
       "Qwen3.5 context cache private capacity is not normalized"},
      {"shared capacity absent",
       [](SequencePlanImpl& p) { p.inputs.context_cache.max_shared_prefixes.reset(); },
       "Qwen3.5 context cache options are not normalized"},
      {"component key", [](SequencePlanImpl& p) { p.inputs.component_key.vision = 1; },
       "Program parameters do not match the frozen sequence plan"},
      {"empty text workspace", [](SequencePlanImpl& p) { p.workspace.text_maximum = 0; },
       "Qwen3.5 workspace plan does not match startup features"},
      {"scoring scratch without scoring", [](SequencePlanImpl& p) { p.workspace.causal_scoring = 256; },
       "Qwen3.5 workspace plan does not match startup features"},
      {"vision plan without vision", [](SequencePlanImpl& p) { p.workspace.vision_present = 1; },
       "Qwen3.5 workspace plan does not match startup features"},
      {"transaction address space",
       [](SequencePlanImpl& p) {
         // 2^32 - 2 private and 1 shared make 2^32 - 1 owners, which still fits; the one extra
         // space for the transaction does not.
         p.inputs.context_cache.max_private_continuations = kU32Max - 1;
         p.inputs.context_cache.max_shared_prefixes = 1;
       },
       "Qwen3.5 KV transaction address capacity exceeds uint32"},
  };
  CudaDevice device(0);
  const EngineOptions options = testing::small_options();
  const auto loaded = testing::load_test_model("tiny", device, options);
  for (const Case& c : cases) {
    SequencePlan planned = testing::plan_minimum(*loaded.model, device, options);
    // Takes the record out of the plan to change it, then wraps it in a new plan, since create
    // accepts only a SequencePlan.
    std::unique_ptr<SequencePlanImpl> impl = planned.release();
    c.change(*impl);
    SequencePlan plan(std::move(impl));
    // Logging starts after planning, so only calls made by create are counted.
    host::clear_call_log();
    host::set_call_log_enabled(true);
    // Stays empty if create does not throw, and the comparison below then fails. The exception
    // type is left open; only the text is checked.
    std::string message;
    try {
      Program::create(*loaded.model, std::move(plan), device, {});
    } catch (const std::exception& e) {
      message = e.what();
    }
    host::set_call_log_enabled(false);
    EXPECT_EQ(message, c.message) << c.name;
    // Stricter than checking for a balance: acquired also counts what was already released, so an
    // allocation that is freed before the refusal still fails the test.
    EXPECT_EQ(testing::held_resources(host::call_log()).acquired, 0u) << c.name;
    EXPECT_NE(plan.impl(), nullptr) << c.name;
    // Leaves no entries behind for the next case or for other tests.
    host::clear_call_log();
  }
}

}  // namespace
}  // namespace drelix::models::qwen3_5

namespace drelix::models::qwen3_5 {
namespace {

// The vision request plan covers at most 16384 merged tokens per item; the
// report's aggregate covers whole prompts, up to 32768.
TEST(ProgramVisionTest, VisionPlanAndReportUseTheirOwnBounds) {
  struct Case {
    std::uint32_t max_context, aggregate, item;
  };
  CudaDevice device(0);
  // With 256 tokens both bounds equal the context. With 20000 the aggregate is still the whole
  // context, as it lies below 32768, while a single item stops at 16384.
  for (const Case c : {Case{256, 256, 256}, Case{20000, 20000, 16384}}) {
    EngineOptions options = testing::small_options();
    // Set before loading, because the fixture reads this flag to decide whether the vision
    // component is loaded.
    options.vision = true;
    options.max_context = c.max_context;
    options.max_concurrency = 1;
    // The default of 512 tokens would be less than a context of 20000, so the KV capacity grows
    // with it.
    options.kv_capacity = {KvCapacityMode::Explicit, c.max_context, 0};
    // small_options has already normalised its result, but the fields were changed afterwards, so
    // this has to be done again.
    options = normalize_engine_options(options);
    const auto loaded = testing::load_test_model("tiny-vision", device, options);
    const auto program =
        Program::create(*loaded.model, testing::plan_minimum(*loaded.model, device, options), device, {});
    const WorkspaceDimensions& dims = program->impl()->workspace_dimensions();
    // An ASSERT, because the checks below dereference the optional.
    ASSERT_TRUE(dims.vision.has_value());
    EXPECT_EQ(dims.vision->capacity_tokens, c.item);
    EXPECT_EQ(dims.vision->reserved_prefix_bytes, dims.text_maximum);  // behind the text workspace
    // The planned workspace has to be at least as large as the vision part asks for in total.
    EXPECT_GE(dims.workspace_bytes, dims.vision->total_bytes);
    const EngineStatistics report = program->memory_report();
    ASSERT_TRUE(report.vision_workspace.has_value());
    EXPECT_EQ(report.vision_workspace->aggregate_prompt_tokens, c.aggregate);
    EXPECT_EQ(report.vision_workspace->max_item_tokens, c.item);
    // The report must give the planned offset, so readers of either one find the handoff in the
    // same place. The active size is 0 because no image has been processed yet.
    EXPECT_EQ(report.vision_workspace->handoff_offset_bytes, dims.vision->handoff_offset);
    EXPECT_EQ(report.vision_workspace->handoff_active_bytes, 0u);
  }
}

}  // namespace
}  // namespace drelix::models::qwen3_5
