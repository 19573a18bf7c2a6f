// Engine construction over a generated model: the start-up phases in their
// order, and a failure injected into each phase, reported Failed innermost
// first with no End for the phases it interrupts.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "device/host_control.h"
#include "runtime/engine/engine.h"
#include "support/test_model_cache.h"
#include "user_prompt.h"

namespace drelix {
namespace {

using Kind = StartupEventKind;
using Phase = StartupPhase;

// The defaulted comparison lets whole step vectors be checked with one EXPECT_EQ, so a missing,
// extra or misplaced step fails the test.
struct Step {
  Phase phase;
  Kind kind;
  friend bool operator==(const Step&, const Step&) = default;
};

// Writes each step as its phase number, a slash and its kind number, so a failed vector comparison
// can be read against the two enums.
std::string describe(const std::vector<Step>& steps) {
  std::string out;
  for (const Step& s : steps) {
    out += std::to_string(static_cast<int>(s.phase)) + "/" + std::to_string(static_cast<int>(s.kind)) + " ";
  }
  return out;
}

std::filesystem::path tiny_model() {
  tools::TestModelOptions options;
  options.matrix_format = QType::Q8_G32_FP16;  // a format every text operation runs
  return testing::cached_test_model(options);
}

// Constructs an engine and returns the Begin/End/Failed steps it reported
// (Progress left out) and the construction's error text.
std::vector<Step> construct(EngineOptions options, std::string& error) {
  std::vector<Step> steps;
  // The observer writes into a local vector by reference. That holds because the engine lives only
  // inside the try block below and is gone before the vector is returned.
  options.startup_observer = [&steps](const StartupEvent& e) {
    if (e.kind != Kind::Progress) steps.push_back({e.phase, e.kind});
  };
  try {
    Engine engine(std::move(options));
  } catch (const std::exception& e) {
    // A successful construction leaves the error text untouched, so callers pass in a fresh string
    // and can tell success from failure by it.
    error = e.what();
  }
  return steps;
}

// The common starting point of these tests; each one changes only the option it is about. Context
// and KV capacity are both 256 tokens, a figure the capacity checks further down rely on.
EngineOptions tiny_options() {
  EngineOptions options;
  options.artifact_path = tiny_model();
  options.max_context = 256;
  options.kv_capacity.tokens = 256;
  options.cuda_graph = false;
  return options;
}

// One injected failure and where it should surface. The prefix leaves out the opening
// EngineStartup Begin, which the test adds itself, and stops at planning even for later phases.
struct FailureCase {
  const char* name;
  std::function<void(EngineOptions&)> setup;
  std::vector<Step> expected_prefix;  // the steps before the failing phase
  Phase failing;                      // reports Failed, then phase 0 Failed
  const char* message_part;
};

class EngineConstruction : public ::testing::Test {
 protected:
  // Device counts and injected faults set through the host controls outlive the engine, so they
  // are cleared after each test, including one that an assertion cut short.
  void TearDown() override { host::reset_controls(); }
};

TEST_F(EngineConstruction, EveryPhaseFailureIsReportedInnermostFirst) {
  // The completed CUDA phase comes before the artifact path is validated. Option normalisation
  // fails earlier still, which is why its case below has no prefix at all.
  const std::vector<Step> device = {{Phase::CudaInit, Kind::Begin}, {Phase::CudaInit, Kind::End}};
  // Extends the device pair with a Begin and End for each given phase. For ArtifactInspection and
  // RuntimePlanning that makes six steps: two for CudaInit and two for each phase given.
  auto through = [&](std::vector<Phase> phases) {
    std::vector<Step> steps = device;
    for (Phase p : phases) {
      steps.push_back({p, Kind::Begin});
      steps.push_back({p, Kind::End});
    }
    return steps;
  };
  // Weight loading nests its staging phase when it uploads weights; the
  // prefix after loading is compared from the frontend phase on.
  const std::vector<FailureCase> cases = {
      {"normalisation",
       [](EngineOptions& o) { o.max_concurrency = 9; },
       {},
       Phase::EngineStartup,
       "max_concurrency"},
      {"device", [](EngineOptions&) { host::set_device_count(0); }, {}, Phase::CudaInit, "CUDA"},
      {"validation", [](EngineOptions& o) { o.artifact_path = "model.DRELIX"; }, device, Phase::EngineStartup,
       "Drelix accepts only .drelix artifacts"},
      {"artifact", [](EngineOptions& o) { o.artifact_path = "/nonexistent/model.drelix"; }, device,
       Phase::ArtifactInspection, ""},
      {"chat template", [](EngineOptions& o) { o.chat_template_path = "/nonexistent/template.jinja"; },
       through({Phase::ArtifactInspection, Phase::RuntimePlanning}), Phase::FrontendInit, ""},
      {"cost presets", [](EngineOptions& o) { o.context_cost_presets = "/nonexistent/presets.json"; },
       through({Phase::ArtifactInspection, Phase::RuntimePlanning}), Phase::TargetFinalization, ""},
      {"kv capacity", [](EngineOptions& o) { o.kv_capacity.tokens = 1u << 30; },
       through({Phase::ArtifactInspection, Phase::RuntimePlanning}), Phase::TargetFinalization, ""},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Needed inside the loop as well as in TearDown: the device case sets the device count to
    // zero, and without this reset the cases after it would stop in CudaInit too.
    host::reset_controls();
    EngineOptions options = tiny_options();
    c.setup(options);
    std::string error;
    std::vector<Step> steps = construct(std::move(options), error);
    EXPECT_NE(error.find(c.message_part), std::string::npos) << error;
    // Drop the weight-loading phases (4 with 5 nested) between planning and the frontend.
    std::erase_if(steps, [](const Step& s) {
      return s.phase == Phase::WeightLoading || s.phase == Phase::StagingPinning;
    });
    // The expected list is built from the outside in. For the KV capacity case it has twelve
    // steps: the startup Begin, pairs for CUDA, inspection, planning and the frontend, then
    // TargetFinalization Begin and Failed, and last the startup Failed.
    std::vector<Step> expected = {{Phase::EngineStartup, Kind::Begin}};
    expected.insert(expected.end(), c.expected_prefix.begin(), c.expected_prefix.end());
    if (c.failing == Phase::FrontendInit || c.failing == Phase::TargetFinalization ||
        c.failing == Phase::RuntimeInit) {
      // A failure in the frontend itself must not have a completed frontend pair before it; only
      // phases that come later do.
      if (c.failing != Phase::FrontendInit) {
        expected.push_back({Phase::FrontendInit, Kind::Begin});
        expected.push_back({Phase::FrontendInit, Kind::End});
      }
      if (c.failing == Phase::RuntimeInit) {
        expected.push_back({Phase::TargetFinalization, Kind::Begin});
        expected.push_back({Phase::TargetFinalization, Kind::End});
      }
    }
    // When startup itself is the failing phase there is no inner phase to report. The
    // normalisation case therefore expects just two steps, EngineStartup Begin and EngineStartup
    // Failed.
    if (c.failing != Phase::EngineStartup) {
      expected.push_back({c.failing, Kind::Begin});
      expected.push_back({c.failing, Kind::Failed});
    }
    expected.push_back({Phase::EngineStartup, Kind::Failed});
    EXPECT_EQ(steps, expected) << describe(steps);
  }
}

TEST_F(EngineConstruction, PhasesArriveInTheirOrder) {
  std::string error;
  std::vector<Step> steps = construct(tiny_options(), error);
  // Stops here with the construction's own error text, which says more than the step mismatch that
  // would follow.
  ASSERT_EQ(error, "");
  // These four are removed wherever they occur, so the test neither demands nor forbids them. The
  // phases that remain must match exactly.
  std::erase_if(steps, [](const Step& s) {
    return s.phase == Phase::StagingPinning || s.phase == Phase::HostStatePinning ||
           s.phase == Phase::HostKvPinning || s.phase == Phase::CudaGraphPreparation;
  });
  std::vector<Step> expected;
  // EngineStartup opens here and closes only after all the others, so its Begin and End bracket
  // the list: eighteen steps, with nine phases of two steps each.
  for (Phase p : {Phase::EngineStartup, Phase::CudaInit}) expected.push_back({p, Kind::Begin});
  expected.push_back({Phase::CudaInit, Kind::End});
  for (Phase p :
       {Phase::ArtifactInspection, Phase::RuntimePlanning, Phase::WeightLoading, Phase::FrontendInit,
        Phase::TargetFinalization, Phase::RuntimeInit, Phase::EngineFinalization}) {
    expected.push_back({p, Kind::Begin});
    expected.push_back({p, Kind::End});
  }
  expected.push_back({Phase::EngineStartup, Kind::End});
  EXPECT_EQ(steps, expected) << describe(steps);
}

TEST_F(EngineConstruction, ALoadedEngineReportsItsModelAndCapacity) {
  std::string error;
  try {
    // The engine is scoped to the try block, so it is destroyed before the scoring engine below is
    // built.
    Engine engine(tiny_options());
    const ModelInfo info = engine.model_info();
    EXPECT_EQ(info.architecture, "Qwen3_5ForCausalLM");
    EXPECT_FALSE(info.name.empty());
    EXPECT_TRUE(std::is_sorted(info.formats.begin(), info.formats.end()));
    // adjacent_find sees only neighbouring duplicates, so it proves the formats distinct only
    // together with the sorted check above.
    EXPECT_EQ(std::adjacent_find(info.formats.begin(), info.formats.end()), info.formats.end());
    EXPECT_EQ(info.prefill_signature.size(), 64u);
    EXPECT_EQ(info.context_cost_signature, info.prefill_signature);
    EXPECT_FALSE(info.cuda_sync.empty());
    EXPECT_GT(info.bytes_read, 0u);
    EXPECT_GT(engine.sampling_defaults().thinking.top_k, 0);
    EXPECT_TRUE(engine.ready());
    EXPECT_EQ(engine.statistics().kv_capacity, 256u);
  } catch (const std::exception& e) {
    error = e.what();
  }
  EXPECT_EQ(error, "");

  EngineOptions scoring = tiny_options();
  scoring.purpose = EnginePurpose::CausalScoring;
  try {
    Engine engine(std::move(scoring));
    EXPECT_TRUE(engine.ready());
    // A scoring engine is ready, yet its generation statistics still equal a default-constructed
    // value, as no generation request has run.
    EXPECT_EQ(engine.runtime_statistics(), EngineRuntimeStatistics{});
    const EngineStatistics statistics = engine.statistics();
    // Capacity is counted here in page groups of 64 tokens, so the 256 tokens of the options make
    // four groups.
    EXPECT_EQ(statistics.kv_capacity_page_groups * 64u, 256u);
    EXPECT_GT(statistics.runtime_reservation_bytes, 0u);
    EXPECT_GT(statistics.available_after_startup_bytes, 0u);
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
}

using testing::user_says;

// Keeps the order of events as a string of letters, 's' for the generation start and 't' for each
// text, so a test can check what came first.
class CountingSink : public OutputSink {
 public:
  void on_generation_start(const GenerationStart&) override { events.push_back('s'); }
  void on_prompt_progress(const PromptProgress&) override {}
  void on_timing(const GenerationTimingObservation&) override {}
  void on_text(OutputText) override { events.push_back('t'); }
  std::string events;
};

TEST_F(EngineConstruction, TheLoadedEngineGeneratesGreedilyAndReturnsToIdle) {
  EngineOptions options = tiny_options();
  // Two lanes let the pair of requests submitted together later in this test run side by side.
  options.max_concurrency = 2;
  Engine engine(std::move(options));
  RequestOptions request;
  request.max_new_tokens = 6;
  request.sampling.temperature = 0.0f;
  // Runs one request from prompt to result. The consumer mode has to agree with the sink: a
  // buffered request that is waited on with a sink is refused with std::invalid_argument.
  auto run = [&](OutputSink* sink) {
    PreparedPrompt prompt = engine.prepare(user_says("Hello there"), {});
    return engine
        .submit(std::move(prompt), request,
                sink ? OutputConsumerMode::Streaming : OutputConsumerMode::Buffered, {})
        .wait(sink);
  };
  CountingSink sink;
  const GenerationResult first = run(&sink);
  EXPECT_EQ(first.finish_reason, FinishReason::OutputLimit);
  EXPECT_EQ(first.token_ids.size(), 6u);
  // An assertion rather than an expectation, because front() on an empty string is undefined.
  ASSERT_FALSE(sink.events.empty());
  EXPECT_EQ(sink.events.front(), 's');
  EXPECT_EQ(run(nullptr).token_ids, first.token_ids);  // greedy: the same ids again
  // Two at once on two lanes give the same ids as one alone.
  std::vector<GenerationHandle> handles;
  // Both requests are submitted before either is waited on; waiting inside this loop would run
  // them one after the other.
  for (int i = 0; i < 2; ++i) {
    handles.push_back(engine.submit(engine.prepare(user_says("Hello there"), {}), request,
                                    OutputConsumerMode::Buffered, {}));
  }
  for (GenerationHandle& h : handles) EXPECT_EQ(h.wait(nullptr).token_ids, first.token_ids);
  EngineRuntimeStatistics idle = engine.runtime_statistics();
  // A result can reach its waiter before the statistics show the lane free, so poll for up to 2000
  // sleeps of 1 ms before checking.
  for (int i = 0; i < 2000 && idle.running != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    idle = engine.runtime_statistics();
  }
  EXPECT_EQ(idle.running, 0u);
  EXPECT_EQ(idle.waiting, 0u);
  // Each of the four finished requests keeps its one-page continuation for
  // reuse (four cells for two lanes), except those a later request of the
  // same conversation took over at their checkpoint: the second request
  // does, the two at once may. The prompt's start, published as a shared
  // prefix, may keep a copy of its partial last page.
  const std::uint64_t taken_over = idle.selections[1] + idle.selections[2] + idle.selections[3];
  EXPECT_GE(taken_over, 1u);
  // With one request taken over, three or four pages may remain; with three taken over, one or
  // two. The spare page is the shared prefix's possible copy.
  EXPECT_GE(idle.device_main_kv_pages, 4u - taken_over);
  EXPECT_LE(idle.device_main_kv_pages, 5u - taken_over);
  // Each request yields six tokens, but the first comes with the prompt's last chunk, so only five
  // are decoded: 20 over the four requests.
  EXPECT_EQ(idle.committed_decode_tokens, 4u * 5u);
}

// The model variant chooses the thinking preset's presence penalty: 1.5 for
// a mixture-of-experts model, 0 for a dense one; a thinking request that
// leaves the penalty unset samples with the preset's.
TEST_F(EngineConstruction, TheModelVariantChoosesTheThinkingPresencePenalty) {
  struct Case {
    const char* model;
    float thinking_presence;
  };
  for (const Case& c : {Case{"tiny", 0.0f}, Case{"tiny-moe", 1.5f}}) {
    SCOPED_TRACE(c.model);
    tools::TestModelOptions model;
    model.model = c.model;
    model.matrix_format = QType::Q8_G32_FP16;
    EngineOptions options = tiny_options();
    options.artifact_path = testing::cached_test_model(model);
    Engine engine(std::move(options));
    const SamplingDefaults defaults = engine.sampling_defaults();
    EXPECT_EQ(defaults.thinking.presence_penalty, c.thinking_presence);
    // The non-thinking preset does not depend on the variant: both models must report 1.5.
    EXPECT_EQ(defaults.non_thinking.presence_penalty, 1.5f);
    PromptInput input = user_says("Hello there");
    input.enable_thinking = true;
    RequestOptions request;
    // One token is enough, since the check is on the sampling values the request was given and not
    // on its output.
    request.max_new_tokens = 1;
    GenerationHandle handle =
        engine.submit(engine.prepare(std::move(input), {}), request, OutputConsumerMode::Buffered, {});
    EXPECT_EQ(handle.sampling().presence_penalty, c.thinking_presence);
    // Lets the request finish before the engine goes out of scope at the end of this iteration.
    handle.wait(nullptr);
  }
}

TEST_F(EngineConstruction, WeightLoadingFailureEndsInsidePhaseFour) {
  host::inject_fault("cudaMalloc", 1, cudaErrorMemoryAllocation);
  std::string error;
  std::vector<Step> steps = construct(tiny_options(), error);
  EXPECT_FALSE(error.empty());
  // Guards the iterator arithmetic below, which steps back two from the end, and keeps the first
  // step separate from those two.
  ASSERT_GE(steps.size(), 3u);
  // The failing load phase reports first, then the engine phase; no End for 0.
  const std::vector<Step> tail(steps.end() - 2, steps.end());
  // The steps are not filtered here, and staging may nest inside loading, so only the last two and
  // the first are compared.
  EXPECT_EQ(tail,
            (std::vector<Step>{{Phase::WeightLoading, Kind::Failed}, {Phase::EngineStartup, Kind::Failed}}))
      << describe(steps);
  EXPECT_EQ(steps.front(), (Step{Phase::EngineStartup, Kind::Begin}));
}

}  // namespace
}  // namespace drelix
