// The generation core driven by a scripted program: submission and the queue
// bound, the wait loop's events, completion, cancellation, expiry, a failing
// round, shutdown and the published statistics.
#include "runtime/engine/engine_core.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "models/qwen3_5/frontend/frontend.h"
#include "recording_sink.h"
#include "runtime/engine/public/request_error.h"
#include "runtime/engine/public/trace.h"
#include "scripted_program.h"
#include "support/piece_tokenizer.h"

namespace drelix::testing {
namespace {
namespace engine_core_test {

using namespace std::chrono_literals;
namespace fe = models::qwen3_5::frontend;

// A latch the scheduler waits on inside a round until the test opens it.
class Gate {
 public:
  void hold() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  void wait_until_held() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return waiting_ > 0; });
  }
  void open() {
    const std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool open_ = false;
};

class EngineCoreTest : public ::testing::Test {
 protected:
  EngineCoreTest() : vocabulary_({"Hel", "lo", " world", "x"}, 0, {"<|im_end|>"}) {
    program_.filler = vocabulary_.id("x");
  }
  ~EngineCoreTest() override { core_.reset(); }

  void start(std::uint32_t lanes = 1, std::uint32_t pending = 4, std::uint32_t timeout_ms = 30000,
             std::optional<std::uint64_t> pressure_work_limit = std::nullopt) {
    runtime::CoreLimits limits{program_.max_context, lanes, pending, timeout_ms, pressure_work_limit};
    auto tokenizer = vocabulary_.tokenizer();
    auto suffix = std::make_shared<const std::vector<TokenId>>(
        vocabulary_.longest_match(models::qwen3_5::kThinkingControlSuffix));
    auto sessions = [tokenizer, suffix, thinking = thinking_](
                        const fe::FrontendPrompt&, const StopPolicy& stops, const DecodeOptions& decode,
                        std::optional<std::uint32_t> budget) {
      StopPolicy policy = stops;
      if (policy.default_stops) {
        for (TokenId id : tokenizer->eos_token_ids()) policy.stop_token_ids.push_back(id);
      }
      return make_output_session(tokenizer, std::move(policy), decode, thinking, budget, suffix, nullptr);
    };
    core_ = std::make_shared<runtime::EngineCore>(program_, sessions, limits, nullptr);
  }

  GenerationHandle submit(std::uint32_t prompt_tokens, std::uint32_t max_new,
                          OutputConsumerMode mode = OutputConsumerMode::Buffered,
                          GenerationObservationOptions observations = {}, SteadyTimePoint deadline = {},
                          std::optional<std::uint32_t> thinking_budget = std::nullopt) {
    auto impl = std::make_unique<fe::FrontendPrompt::Impl>();
    impl->ids.assign(prompt_tokens, vocabulary_.id("x"));
    ResolvedRequestOptions options;
    options.max_new_tokens = max_new;
    options.thinking_budget = thinking_budget;
    auto handle = std::make_unique<GenerationHandle::Impl>();
    handle->model =
        core_->enqueue(core_, fe::FrontendPrompt(std::move(impl)), PromptSummary{0, prompt_tokens, 0}, 0.25,
                       std::move(options), mode, observations, deadline);
    return GenerationHandle(std::move(handle));
  }

  std::vector<TokenId> ids(const std::vector<std::string>& pieces) const { return vocabulary_.ids(pieces); }

  // Waits until the published statistics satisfy `done` (the scheduler
  // publishes after every change).
  template <typename F>
  EngineRuntimeStatistics settle(F&& done) {
    for (int i = 0; i < 2000; ++i) {
      const EngineRuntimeStatistics s = core_->runtime_statistics();
      if (done(s)) return s;
      std::this_thread::sleep_for(1ms);
    }
    ADD_FAILURE() << "statistics did not settle";
    return core_->runtime_statistics();
  }

  PieceTokenizer vocabulary_;
  bool thinking_ = false;  // prompts rendered with thinking
  ScriptedProgram program_;
  std::shared_ptr<runtime::EngineCore> core_;
};

// A work limit in the core's limits bounds every admission planning's
// pressure search by work alone; without one the planning budget has none.
TEST_F(EngineCoreTest, APressureWorkLimitReachesEveryAdmissionPlanning) {
  std::size_t before = 0;
  for (const std::optional<std::uint64_t> limit :
       {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{77}}) {
    start(1, 4, 30000, limit);
    program_.push_reply(ids({"Hel", "<|im_end|>"}));
    program_.push_reply(ids({"lo", "<|im_end|>"}));
    GenerationHandle first = submit(4, 4);
    GenerationHandle second = submit(4, 4);
    first.wait(nullptr);
    second.wait(nullptr);
    core_.reset();
    const std::vector<std::optional<std::uint64_t>> seen = program_.planning_work_limits();
    ASSERT_GT(seen.size(), before);
    for (std::size_t k = before; k < seen.size(); ++k) EXPECT_EQ(seen[k], limit);
    before = seen.size();
  }
}

TEST_F(EngineCoreTest, GeneratesUntilTheStopTokenAndReturnsToIdle) {
  start();
  program_.push_reply(ids({"Hel", "lo", " world", "<|im_end|>", "x"}));
  GenerationHandle handle = submit(10, 16);
  const GenerationResult result = handle.wait(nullptr);
  EXPECT_EQ(result.content, "Hello world");
  EXPECT_EQ(result.finish_reason, FinishReason::StopToken);
  EXPECT_EQ(result.token_ids, ids({"Hel", "lo", " world", "<|im_end|>"}));
  EXPECT_EQ(result.prefill_units, 3u);  // 10 tokens in chunks of 4
  EXPECT_EQ(result.decode_rounds, 3u);  // the first token comes with the prompt's last chunk
  EXPECT_EQ(result.prompt.prompt_tokens, 10u);
  EXPECT_DOUBLE_EQ(result.prepare_seconds, 0.25);
  EXPECT_DOUBLE_EQ(result.prefill_seconds, 0.5);
  EXPECT_GE(result.total_seconds, result.ttft_seconds);
  EXPECT_GE(result.ttft_seconds, 0.25);
  const EngineRuntimeStatistics s = settle([](const auto& s) { return s.running == 0; });
  EXPECT_EQ(s.waiting, 0u);
  EXPECT_EQ(s.prefill_chunks, 3u);
  EXPECT_EQ(s.computed_prefill_tokens, 10u);
  EXPECT_EQ(s.decode_rounds, 3u);
  EXPECT_EQ(s.committed_decode_tokens, 3u);
  EXPECT_EQ(s.selections[0], 1u);
  EXPECT_EQ(program_.active(), 0u);
  EXPECT_TRUE(program_.logically_idle());
  EXPECT_EQ(core_->runtime_statistics(), core_->runtime_statistics());
  // Every charge lands once in its kind and once in its work class.
  EXPECT_EQ(s.engine_boundary_ns + s.engine_commit_output_ns + s.engine_maintenance_ns + s.program_submit_ns +
                s.program_post_ns + s.device_wait_ns,
            s.decode_host_ns + s.prefill_host_ns + s.control_host_ns + s.decode_device_wait_ns +
                s.prefill_device_wait_ns + s.control_device_wait_ns);
  EXPECT_GE(s.device_wait_ns, 3000u);  // the scripted rounds report 1 us each
  EXPECT_GT(result.program_submit_seconds + result.device_wait_seconds, 0.0);
}

// A profiler that records the ranges started on any thread, by name and
// payload.
struct StartedRanges {
  std::mutex mutex;
  std::vector<std::string> strings;  // registered, in order; handle = index + 1
  std::vector<std::pair<std::string, std::uint64_t>> started;
};
StartedRanges* g_started = nullptr;
int g_trace_domain = 0;

const TraceTool kStartRecorder{
    [](const char*) -> TraceDomainHandle { return &g_trace_domain; },
    nullptr,
    [](TraceDomainHandle, const char* text) -> TraceStringHandle {
      const std::lock_guard<std::mutex> lock(g_started->mutex);
      g_started->strings.emplace_back(text);
      return reinterpret_cast<TraceStringHandle>(g_started->strings.size());
    },
    nullptr,
    nullptr,
    [](TraceDomainHandle, const TraceEventAttributes* a) -> TraceRangeId {
      const std::lock_guard<std::mutex> lock(g_started->mutex);
      const auto handle = reinterpret_cast<std::uintptr_t>(a->message);
      g_started->started.emplace_back(g_started->strings.at(handle - 1), a->payload);
      return 1;
    },
    nullptr,
};

// Each request's "generate" range carries its request ID.
TEST_F(EngineCoreTest, EachRequestsGenerateRangeCarriesItsRequestId) {
  StartedRanges ranges;
  g_started = &ranges;
  install_trace_tool(&kStartRecorder);
  start();
  for (int k = 0; k < 2; ++k) {
    program_.push_reply(ids({"Hel", "<|im_end|>"}));
    submit(4, 4).wait(nullptr);
  }
  core_.reset();
  install_trace_tool(nullptr);
  g_started = nullptr;
  std::vector<std::uint64_t> payloads;
  for (const auto& [name, payload] : ranges.started) {
    if (name == "generate") payloads.push_back(payload);
  }
  EXPECT_EQ(payloads, (std::vector<std::uint64_t>{1, 2}));
}

// The timed copies of a capture that a prefill step or a commit ran reach
// the statistics once, with their kind and direction.
TEST_F(EngineCoreTest, ACapturesTimedCopiesAreCountedOnceInTheStatistics) {
  using K = runtime::TransferKind;
  using D = runtime::TransferDirection;
  start();
  program_.prefill_observations = {{K::StateImage, D::DeviceToHost, 1, 1, 250'000'000},
                                   {K::MainKv, D::DeviceToHost, 8192, 2, 500'000'000}};
  program_.commit_observations = {{K::MainKv, D::DeviceToDevice, 4096, 1, 125'000'000},
                                   {K::MainKv, D::HostToDevice, 12288, 3, 125'000'000}};
  program_.push_reply(ids({"Hel", "lo", "<|im_end|>"}));
  submit(10, 16).wait(nullptr);
  const EngineRuntimeStatistics s = settle([](const auto& s) { return s.running == 0; });
  EXPECT_EQ(s.prefill_chunks, 3u);  // the copies of the first were counted, not again
  EXPECT_DOUBLE_EQ(s.actual_transfer_seconds, 1.0);
  EXPECT_EQ(s.state_transfer_count, (TransferTriple<std::uint64_t>{1, 0, 0}));
  EXPECT_EQ(s.state_transfer_bytes, (TransferTriple<std::uint64_t>{1, 0, 0}));
  // Pages and bytes come from the same observations in every direction.
  EXPECT_EQ(s.main_kv_transfer_pages, (TransferTriple<std::uint64_t>{2, 3, 1}));
  EXPECT_EQ(s.main_kv_transfer_bytes, (TransferTriple<std::uint64_t>{8192, 12288, 4096}));
  EXPECT_DOUBLE_EQ(s.main_kv_transfer_seconds[0], 0.5);
  EXPECT_DOUBLE_EQ(s.main_kv_transfer_seconds[2], 0.125);
}

// A capture that a prefill chunk begins copies while the other lane
// decodes: the capturing request takes no round until its capture ends,
// the other lane's rounds go on meanwhile, and both answers are whole.
TEST_F(EngineCoreTest, AnotherLanesRoundsContinueWhileACaptureIsPending) {
  // The first request's prompt is one chunk: only the second's first chunk
  // stops short of its prompt's end and begins the capture.
  program_.capture_steps = 4;
  Gate gate;
  std::atomic<bool> held{false};
  program_.on_decode = [&] {
    if (!held.exchange(true)) gate.hold();  // the first round waits for the second request
  };
  start(2);
  program_.push_reply(ids({"Hel", "lo", " world", "lo", " world", "lo", " world", "lo", "<|im_end|>"}));
  program_.push_reply(ids({"lo", "<|im_end|>"}));
  GenerationHandle decoding = submit(4, 16);
  gate.wait_until_held();
  GenerationHandle capturing = submit(12, 16);
  gate.open();
  const GenerationResult a = decoding.wait(nullptr);
  const GenerationResult b = capturing.wait(nullptr);
  EXPECT_EQ(a.content, "Hello worldlo worldlo worldlo");
  EXPECT_EQ(b.content, "lo");
  EXPECT_EQ(b.prefill_units, 3u);
  // The decoding lane's rounds ran while the capture copied; the program
  // refuses any round of the capturing lane meanwhile.
  EXPECT_GE(program_.decodes_during_capture(), 1u);
  EXPECT_EQ(settle([](const auto& s) { return s.running == 0; }).capture_pending, 0u);
}

TEST_F(EngineCoreTest, EndsAtTheOutputLimitOrTheContext) {
  struct Case {
    std::uint32_t prompt;
    std::uint32_t max_new;
    FinishReason reason;
    std::size_t tokens;
  };
  // The context holds 64 tokens; the last generated token needs no slot.
  for (const Case& c :
       {Case{4, 3, FinishReason::OutputLimit, 3}, Case{60, 20, FinishReason::ContextCapacity, 5},
        Case{64, 10, FinishReason::ContextCapacity, 1}}) {
    SCOPED_TRACE(c.prompt);
    start();
    const GenerationResult result = submit(c.prompt, c.max_new).wait(nullptr);
    EXPECT_EQ(result.finish_reason, c.reason);
    EXPECT_EQ(result.token_ids.size(), c.tokens);
    core_.reset();
  }
}

TEST_F(EngineCoreTest, StreamingDeliversOneStartThenTheObservedEvents) {
  struct Case {
    GenerationObservationOptions observations;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {{}, {"start", "text:c:Hel", "text:c:lo"}},
      {{true, true, true}, {"start", "progress", "timing", "text:c:Hel", "timing", "text:c:lo", "timing"}},
  };
  for (const Case& c : cases) {
    start();
    program_.chunk = 64;  // one prefill chunk
    program_.push_reply(ids({"Hel", "lo", "<|im_end|>"}));
    RecordingSink sink;
    GenerationHandle handle = submit(4, 8, OutputConsumerMode::Streaming, c.observations);
    const GenerationResult result = handle.wait(&sink);
    EXPECT_EQ(sink.events, c.events);
    EXPECT_EQ(result.content, "Hello");
    if (c.observations.timing) {
      ASSERT_EQ(sink.timings.size(), 3u);
      EXPECT_EQ(sink.timings.back().generated_tokens, 3u);
      EXPECT_GT(result.observed_first_output_seconds + result.observed_decode_seconds, 0.0);
    }
    core_.reset();
  }
}

TEST_F(EngineCoreTest, AnExhaustedThinkingBudgetIsClosedByAControlRound) {
  thinking_ = true;
  program_.max_context = 512;
  start();
  program_.push_reply(ids({"x", "x", "x", "Hel", "lo", "<|im_end|>"}));
  const GenerationResult r = submit(4, 300, OutputConsumerMode::Buffered, {}, {}, 2).wait(nullptr);
  const std::size_t suffix = vocabulary_.longest_match(models::qwen3_5::kThinkingControlSuffix).size();
  EXPECT_EQ(r.finish_reason, FinishReason::StopToken);
  EXPECT_EQ(r.control_rounds, 1u);
  EXPECT_TRUE(r.thinking_control_applied);
  EXPECT_EQ(r.thinking_control_tokens, suffix);
  EXPECT_EQ(r.model_thinking_tokens, 2u);
  EXPECT_EQ(
      r.reasoning,
      "xx\n\n Considering the limited time by the user, I have to give the solution based on the thinking "
      "directly now.\n");
  // Decoding resumes after the suffix with the model's next token.
  EXPECT_EQ(r.token_ids.size(), 2 + suffix + 4);
  EXPECT_EQ(r.content, "xHello");
  const EngineRuntimeStatistics s = settle([](const auto& s) { return s.running == 0; });
  EXPECT_EQ(s.control_rounds, 1u);
}

TEST_F(EngineCoreTest, AMaterializationRunsOverPassesAndACancelAbortsIt) {
  program_.materialization_steps = 1u << 30;  // never publishes
  start();
  std::atomic<bool> leave{false};
  auto waiter = std::async(std::launch::async,
                           [&] { return submit(4, 8).wait(nullptr, [&] { return leave.load(); }); });
  settle([](const auto& s) { return s.materializing == 1; });
  // Cancel only once the materialization has run over more than one pass.
  for (int i = 0; i < 2000 && program_.progress_calls() < 2; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_GE(program_.progress_calls(), 2u);
  leave = true;
  const GenerationResult r = waiter.get();
  EXPECT_EQ(r.finish_reason, FinishReason::Cancelled);
  EXPECT_TRUE(r.token_ids.empty());
  const EngineRuntimeStatistics s = settle([](const auto& s) { return s.materializing == 0; });
  EXPECT_EQ(s.selections[0], 0u);  // never bound to a lane
  EXPECT_EQ(s.running, 0u);
  EXPECT_GT(s.context_progress_invocations, 1u);
}

TEST_F(EngineCoreTest, AMaterializationTheProgramDeclinesIsPlannedAgain) {
  program_.decline_begins = 2;
  program_.materialization_steps = 3;
  start();
  const GenerationResult r = submit(4, 3).wait(nullptr);
  EXPECT_EQ(r.finish_reason, FinishReason::OutputLimit);
  EXPECT_EQ(r.token_ids.size(), 3u);
}

TEST_F(EngineCoreTest, TheQueueBoundCountsRequestsUntilTheirWaiterLetsGo) {
  Gate gate;
  program_.on_decode = [&] { gate.hold(); };
  start(1, 1);
  GenerationHandle first = submit(2, 4);
  gate.wait_until_held();
  GenerationHandle second = submit(2, 4);
  try {
    submit(2, 4);
    FAIL() << "no queue-full refusal";
  } catch (const RequestError& e) {
    EXPECT_EQ(e.kind(), RequestErrorKind::QueueFull);
    EXPECT_STREQ(e.what(), "inference request queue is full");
  }
  gate.open();
  first.wait(nullptr);
  GenerationHandle third = submit(2, 4);  // the first slot came back
  EXPECT_EQ(second.wait(nullptr).finish_reason, FinishReason::OutputLimit);
  EXPECT_EQ(third.wait(nullptr).finish_reason, FinishReason::OutputLimit);
}

TEST_F(EngineCoreTest, CancellationEndsQueuedAndRunningRequests) {
  Gate gate;
  program_.on_decode = [&] { gate.hold(); };
  start(1, 4);
  GenerationHandle running = submit(2, 40);
  gate.wait_until_held();  // the first decode round runs; the lane stays busy
  GenerationHandle queued = submit(2, 40);
  GenerationHandle dropped = submit(2, 40);
  dropped = GenerationHandle();  // cancels the queued request
  // A waiter asked twice has acted on its first answer.
  std::atomic<int> asked_running{0};
  std::atomic<int> asked_queued{0};
  auto running_waiter = std::async(
      std::launch::async, [&] { return running.wait(nullptr, [&] { return ++asked_running > 0; }); });
  auto queued_waiter = std::async(std::launch::async,
                                  [&] { return queued.wait(nullptr, [&] { return ++asked_queued > 0; }); });
  while (asked_running.load() < 2 || asked_queued.load() < 2) std::this_thread::sleep_for(1ms);
  gate.open();
  const GenerationResult cancelled = running_waiter.get();
  EXPECT_EQ(cancelled.finish_reason, FinishReason::Cancelled);
  EXPECT_EQ(cancelled.token_ids.size(), 2u);  // the prompt's token and the round in flight
  const GenerationResult never_ran = queued_waiter.get();
  EXPECT_EQ(never_ran.finish_reason, FinishReason::Cancelled);
  EXPECT_TRUE(never_ran.token_ids.empty());
  settle([](const auto& s) { return s.running == 0 && s.waiting == 0; });
  EXPECT_EQ(program_.active(), 0u);
  // Every slot is back: the bound (1 lane + 4) admits five at once again.
  std::vector<GenerationHandle> more;
  for (int i = 0; i < 5; ++i) more.push_back(submit(1, 1));
  for (GenerationHandle& h : more) EXPECT_EQ(h.wait(nullptr).finish_reason, FinishReason::OutputLimit);
}

TEST_F(EngineCoreTest, RequestsWaitingPastTheirDeadlineExpire) {
  Gate gate;
  program_.on_decode = [&] { gate.hold(); };
  start(1, 4);
  GenerationHandle running = submit(2, 2);
  gate.wait_until_held();
  try {
    submit(2, 2, OutputConsumerMode::Buffered, {},
           SteadyTimePoint(std::chrono::steady_clock::now().time_since_epoch()));
    FAIL() << "no expiry at submission";
  } catch (const RequestError& e) {
    EXPECT_EQ(e.kind(), RequestErrorKind::Expired);
  }
  GenerationHandle late =
      submit(2, 2, OutputConsumerMode::Buffered, {},
             SteadyTimePoint((std::chrono::steady_clock::now() + 200ms).time_since_epoch()));
  std::this_thread::sleep_for(300ms);
  gate.open();
  try {
    late.wait(nullptr);
    FAIL() << "no expiry while waiting";
  } catch (const RequestError& e) {
    EXPECT_EQ(e.kind(), RequestErrorKind::Expired);
    EXPECT_STREQ(e.what(), "inference request expired while waiting for admission");
  }
  EXPECT_EQ(running.wait(nullptr).finish_reason, FinishReason::OutputLimit);
}

TEST_F(EngineCoreTest, AFailingRoundFailsEveryRequestAndTheEngineStaysUnavailable) {
  Gate gate;
  program_.on_decode = [&] {
    gate.hold();
    throw std::runtime_error("device fault");
  };
  start(2, 4);
  program_.max_active = 1;  // the second request stays queued
  GenerationHandle running = submit(2, 8);
  gate.wait_until_held();
  GenerationHandle queued = submit(2, 8);
  gate.open();
  for (GenerationHandle* h : {&running, &queued}) {
    try {
      h->wait(nullptr);
      ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "device fault");
    }
  }
  EXPECT_FALSE(core_->available());
  EXPECT_EQ(program_.abort_all_calls(), 1u);
  try {
    submit(2, 8);
    FAIL() << "no refusal";
  } catch (const RequestError& e) {
    EXPECT_EQ(e.kind(), RequestErrorKind::Unavailable);
    EXPECT_STREQ(e.what(), "inference engine is unavailable");
  }
}

// A capture the program reports where none may begin, at a decode round's
// commit or with the chunk that completes the prompt, fails the engine.
TEST_F(EngineCoreTest, ACaptureReportedWhereNoneMayBeginFailsTheEngine) {
  struct Case {
    bool at_decode_commit;
    const char* message;
  };
  for (const Case& c : {Case{true, "Runtime exposed a capture outside a committed Begin row"},
                        Case{false, "prefill capture offer overlaps prompt completion"}}) {
    SCOPED_TRACE(c.message);
    program_.capture_at_decode_commit = c.at_decode_commit;
    program_.capture_at_prompt_end = !c.at_decode_commit;
    start();
    try {
      submit(4, 4).wait(nullptr);
      ADD_FAILURE() << "no failure";
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_FALSE(core_->available());
    core_.reset();
  }
}

TEST_F(EngineCoreTest, ASinkThatThrowsCancelsItsRequestAndWaitRethrowsAfterTheEnd) {
  Gate gate;
  program_.on_decode = [&] { gate.hold(); };  // decode waits until the sink has failed
  start();
  program_.push_reply(ids({"Hel", "lo"}));
  RecordingSink sink;
  std::atomic<bool> thrown{false};
  sink.on_text_hook = [&](const OutputText&) {
    thrown = true;
    throw std::runtime_error("client gone");
  };
  std::thread opener([&] {
    while (!thrown.load()) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(100ms);  // the waiter cancels right after the sink throws
    gate.open();
  });
  GenerationHandle handle = submit(2, 40, OutputConsumerMode::Streaming);
  EXPECT_THROW(
      try { handle.wait(&sink); } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "client gone");
        throw;
      },
      std::runtime_error);
  opener.join();
  const EngineRuntimeStatistics s = settle([](const auto& s) { return s.running == 0; });
  EXPECT_LE(s.committed_decode_tokens, 1u);  // only the round that was in flight
}

TEST_F(EngineCoreTest, AWaitWithTheWrongSinkIsRefusedAndCancelsTheRequest) {
  start(1, 1);
  RecordingSink sink;
  GenerationHandle handle = submit(2, 40);
  EXPECT_THROW(handle.wait(&sink), std::invalid_argument);
  EXPECT_TRUE(handle.empty());
  // The cancelled request gives its slot back once the scheduler ends it.
  std::vector<GenerationHandle> both;
  for (int attempt = 0; both.size() < 2 && attempt < 2000; ++attempt) {
    try {
      both.push_back(submit(1, 1));
    } catch (const RequestError& e) {
      EXPECT_EQ(e.kind(), RequestErrorKind::QueueFull);
      both.clear();
      std::this_thread::sleep_for(1ms);
    }
  }
  ASSERT_EQ(both.size(), 2u);
  for (GenerationHandle& h : both) EXPECT_EQ(h.wait(nullptr).finish_reason, FinishReason::OutputLimit);
}

TEST_F(EngineCoreTest, AdmissionRefusesWhatCanNeverFitAndNeverBlocksAnIdleEngine) {
  start(2, 4);
  program_.capacity_tokens = 8;
  try {
    submit(9, 2).wait(nullptr);
    FAIL() << "no refusal";
  } catch (const RequestError& e) {
    EXPECT_EQ(e.kind(), RequestErrorKind::ContextLength);
    EXPECT_STREQ(e.what(), "request reservation exceeds Engine shared KV capacity");
  }
  program_.max_active = 0;  // blocked even with no lane in use
  EXPECT_THROW(submit(2, 2).wait(nullptr), std::logic_error);
  EXPECT_TRUE(core_->available());
  program_.max_active = 8;
  EXPECT_EQ(submit(2, 2).wait(nullptr).finish_reason, FinishReason::OutputLimit);
}

// A request that can never fit is refused while every lane is busy, not
// once one frees, at the head of the queue or behind a head that waits:
// the running request is still decoding when it is.
TEST_F(EngineCoreTest, ARequestThatCanNeverFitIsRefusedWhileEveryLaneIsBusy) {
  for (const bool behind_head : {false, true}) {
    SCOPED_TRACE(behind_head);
    std::atomic<std::uint32_t> decodes = 0;
    program_.on_decode = [&] {
      ++decodes;
      std::this_thread::sleep_for(5ms);
    };
    start(1, 4);
    program_.capacity_tokens = 8;
    GenerationHandle running = submit(3, 40);
    while (decodes.load() == 0) std::this_thread::sleep_for(1ms);
    GenerationHandle head;
    if (behind_head) head = submit(6, 2);  // it fits, once the lane frees
    std::uint32_t decoded_at_refusal = 0;
    try {
      submit(9, 2).wait(nullptr);
      ADD_FAILURE() << "no refusal";
    } catch (const RequestError& e) {
      EXPECT_EQ(e.kind(), RequestErrorKind::ContextLength);
      decoded_at_refusal = decodes.load();
    }
    EXPECT_EQ(running.wait(nullptr).token_ids.size(), 40u);
    EXPECT_LT(decoded_at_refusal, decodes.load());
    if (behind_head) {
      EXPECT_EQ(head.wait(nullptr).finish_reason, FinishReason::OutputLimit);
    }
    core_.reset();
  }
}

TEST_F(EngineCoreTest, LanesRunTogetherAndABlockedHeadWaitsForALane) {
  Gate gate;
  program_.on_decode = [&] { gate.hold(); };  // the first round waits for every submission
  start(2, 8);
  program_.max_active = 2;
  std::vector<GenerationHandle> handles;
  for (int i = 0; i < 5; ++i) handles.push_back(submit(3, 6));
  gate.open();
  for (GenerationHandle& h : handles) {
    const GenerationResult r = h.wait(nullptr);
    EXPECT_EQ(r.finish_reason, FinishReason::OutputLimit);
    EXPECT_EQ(r.token_ids.size(), 6u);
  }
  const EngineRuntimeStatistics s = settle([](const auto& s) { return s.running == 0 && s.waiting == 0; });
  EXPECT_EQ(s.committed_decode_tokens, 5u * 5u);
  EXPECT_GT(s.decode_row_rounds, s.decode_rounds);  // some rounds had two rows
}

// A head that waits for the running request lets a later request that
// fits beside it run ahead as a borrower, and is admitted once both have
// left. A ready plan is granted alike whether or not its materialization
// restores data.
TEST_F(EngineCoreTest, ABlockedHeadLetsALaterRequestRunAheadAsABorrower) {
  for (const runtime::AdmissionStatus status :
       {runtime::AdmissionStatus::Ready, runtime::AdmissionStatus::ReadyWithRestore}) {
    SCOPED_TRACE(static_cast<int>(status));
    Gate gate;
    std::atomic<bool> held{false};
    program_.on_decode = [&] {
      if (!held.exchange(true)) gate.hold();  // the first round waits for both submissions
    };
    program_.ready_status = status;
    program_.blocked_above = 8;  // the head waits while any lane is active
    program_.backfill = true;
    const std::size_t before = program_.begun().size();
    start(2, 8);
    GenerationHandle running = submit(4, 6);
    gate.wait_until_held();
    GenerationHandle head = submit(12, 2);
    GenerationHandle borrower = submit(4, 2);
    gate.open();
    for (GenerationHandle* h : {&running, &head, &borrower})
      EXPECT_EQ(h->wait(nullptr).finish_reason, FinishReason::OutputLimit);
    core_.reset();
    const std::vector<std::uint32_t> begun = program_.begun();
    ASSERT_EQ(begun.size(), before + 3);
    EXPECT_EQ(std::vector<std::uint32_t>(begun.begin() + before, begun.end()),
              (std::vector<std::uint32_t>{4, 4, 12}));
  }
}

TEST_F(EngineCoreTest, DestroyingTheCoreWithWorkInFlightCancelsItsRequests) {
  Gate gate;
  std::atomic<int> decodes{0};
  program_.on_decode = [&] {
    ++decodes;
    gate.hold();
  };
  start(1, 4);
  GenerationHandle running = submit(2, 40);
  gate.wait_until_held();
  GenerationHandle queued = submit(2, 40);
  // Handles keep the core alive; dropping them cancels their requests.
  running = GenerationHandle();
  queued = GenerationHandle();
  gate.open();
  core_.reset();
  // The requests ended where they were, not after their 40 tokens each.
  EXPECT_LE(decodes.load(), 2);
  EXPECT_EQ(program_.abort_all_calls(), 1u);
}

}  // namespace engine_core_test
}  // namespace
}  // namespace drelix::testing
