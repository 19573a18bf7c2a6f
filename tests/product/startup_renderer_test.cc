/*
 * Feeds hand-made start-up events to StartupLogRenderer and compares what reaches standard error.
 * capture_stderr runs the logging part in a child process, with either redirected output or a
 * pseudo-terminal, and the text checks work on what it returns. Finished lines take their
 * durations from the events' elapsed_ns, so their text is fixed, while the rate on the live
 * progress line depends on real time; its tests therefore match just parts of that line.
 */
#include "product/startup_renderer.h"

#include <gtest/gtest.h>
#include <regex>
#include <spdlog/logger.h>
#include <thread>

#include "product/logging_runtime.h"
#include "stderr_capture.h"

namespace drelix::product {
namespace {

using testing::capture_stderr;
using testing::StderrKind;

constexpr std::uint64_t kGiB = 1ull << 30;

StartupEvent event(StartupPhase phase, StartupEventKind kind, StartupUnit unit = StartupUnit::None,
                   std::uint64_t completed = 0, std::uint64_t total = 0, std::int64_t elapsed_ns = 0) {
  return StartupEvent{phase, kind, unit, completed, total, elapsed_ns};
}

// A start-up with a weight load in two progress steps and a detail phase.
void run_startup(const StartupObserver& observer) {
  using K = StartupEventKind;
  observer(event(StartupPhase::EngineStartup, K::Begin));
  observer(event(StartupPhase::CudaInit, K::Begin));
  observer(event(StartupPhase::CudaInit, K::End, StartupUnit::None, 0, 0, 5'000'000));
  observer(event(StartupPhase::WeightLoading, K::Begin, StartupUnit::Bytes, 0, kGiB));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  observer(event(StartupPhase::WeightLoading, K::Progress, StartupUnit::Bytes, kGiB / 2, kGiB));
  // The finished line takes its time from here, not from the clock: 1 GiB in 2 s gives 2.0s and
  // 512.0 MiB/s.
  observer(event(StartupPhase::WeightLoading, K::End, StartupUnit::Bytes, kGiB, kGiB, 2'000'000'000));
  observer(event(StartupPhase::EngineStartup, K::End, StartupUnit::None, 0, 0, 3'000'000'000));
}

TEST(StartupRenderer, ProgressTextBuilder) {
  // Half of the 20 cells are filled, the arrow head takes the next one and 9 dots remain. At 256
  // MiB/s the missing 512 MiB need 2.0 s.
  EXPECT_EQ(StartupLogRenderer::progress_text("loading weights", 20, true, true, true, 0.5, kGiB / 2, kGiB,
                                              double(kGiB) / 4),
            "  loading weights [==========>.........] 50.0% | 512.0 MiB/1.00 GiB | 256.0 MiB/s | ETA 2.0s");
  EXPECT_EQ(StartupLogRenderer::progress_text("x", 4, false, false, false, 1.0, 1, 1, 0), "  x [====] 100.0%");
  // Width 0 drops the bar, and a rate of 0 drops both the rate and the ETA although the three
  // flags are set.
  EXPECT_EQ(StartupLogRenderer::progress_text("x", 0, true, true, true, 0.25, 1, 4, 0), "  x 25.0% | 1 B/4 B");
}

TEST(StartupRenderer, RedirectedStderrGetsPlainLinesOnly) {
  const std::string out = capture_stderr(StderrKind::File, [] {
    // The second value sets the level. In these tests 1 lets debug lines through, 2 drops them and
    // 3 leaves only errors.
    LoggingRuntime runtime({"drelix", 2, 2, 1});
    StartupLogRenderer renderer(runtime);
    run_startup(renderer.observer());
    ModelInfo ready;
    ready.name = "tiny\nmodel";
    ready.host_to_device_bytes = kGiB;
    ready.cuda_sync = "spin";
    renderer.log_ready(ready);
  });
  EXPECT_EQ(out.find('\r'), std::string::npos);
  // regex_match has to cover the entire output, so one extra line, such as one for the CUDA phase,
  // fails the test. The newline in the name has become a space.
  EXPECT_TRUE(std::regex_match(out, std::regex("starting engine\n"
                                               "loading weights \\| 1\\.00 GiB\n"
                                               "weights ready \\| 1\\.00 GiB \\| 2\\.0s \\| 512\\.0 MiB/s\n"
                                               "engine ready \\| tiny model \\| total 3\\.0s \\| weights 1\\.00 GiB \\| CUDA sync spin\n")))
      << out;
}

TEST(StartupRenderer, ReadySummaryTextsFromTheArtifactStayOnOneLine) {
  const std::string out = capture_stderr(StderrKind::File, [] {
    LoggingRuntime runtime({"drelix", 1, 2, 1});
    StartupLogRenderer renderer(runtime);
    ModelInfo ready;
    ready.name = "m";
    // An escape sequence that would clear a terminal. The escape byte is printed as a question
    // mark, and the newline in the signature below as a space, so these texts neither steer the
    // terminal nor split a log line.
    ready.architecture = "arch\x1b[2J";
    ready.cuda_sync = "auto";
    ready.prefill_signature = "ab\ncd";
    renderer.log_ready(ready);
  });
  EXPECT_NE(out.find("debug: load detail | architecture arch?[2J | "), std::string::npos) << out;
  EXPECT_NE(out.find("debug: context cost | transfer generic-default | prefill generic-default | signature ab cd\n"),
            std::string::npos)
      << out;
}

TEST(StartupRenderer, TerminalShowsAProgressLineInPlaceOfTheBeginLine) {
  const std::string out = capture_stderr(StderrKind::Terminal, [] {
    LoggingRuntime runtime({"drelix", 2, 2, 1});
    StartupLogRenderer renderer(runtime);
    run_startup(renderer.observer());
  });
  // The size text must not end in a newline, which would make it a permanent line. It appears with
  // a two-space indent instead, as a line that later updates overwrite.
  EXPECT_EQ(out.find("loading weights | 1.00 GiB\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  loading weights | 1.00 GiB"), std::string::npos) << out;
  EXPECT_NE(out.find("  loading weights [==========>.........] 50.0% | 512.0 MiB/1.00 GiB"), std::string::npos)
      << out;
  EXPECT_NE(out.find("\rweights ready | 1.00 GiB | 2.0s | 512.0 MiB/s\n"), std::string::npos) << out;
}

// Samples that arrive within 200 ms of the last redraw update the rate but
// leave the drawn line alone; every drawn line stays under 120 columns.
TEST(StartupRenderer, TerminalRedrawsAtMostEvery200Milliseconds) {
  std::chrono::steady_clock::duration burst{};
  const std::string out = capture_stderr(StderrKind::Terminal, [&burst] {
    LoggingRuntime runtime({"drelix", 2, 2, 1});
    StartupLogRenderer renderer(runtime);
    auto observer = renderer.observer();
    using K = StartupEventKind;
    observer(event(StartupPhase::WeightLoading, K::Begin, StartupUnit::Bytes, 0, kGiB));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto start = std::chrono::steady_clock::now();
    for (std::uint64_t step = 1; step <= 3; ++step)
      observer(event(StartupPhase::WeightLoading, K::Progress, StartupUnit::Bytes, step * kGiB / 4, kGiB));
    burst = std::chrono::steady_clock::now() - start;
    // Longer than the redraw interval, so that the next sample is drawn.
    std::this_thread::sleep_for(std::chrono::milliseconds(210));
    // One byte short of the total: the percentage rounds to 100.0%, but the size is still below 1
    // GiB and so is shown as 1024.0 MiB.
    observer(event(StartupPhase::WeightLoading, K::Progress, StartupUnit::Bytes, kGiB - 1, kGiB));
  });
  EXPECT_NE(out.find("] 25.0% | 256.0 MiB/1.00 GiB"), std::string::npos) << out;
  // The three quick updates fall inside one redraw interval unless the
  // machine stalled this thread for most of it.
  if (burst < std::chrono::milliseconds(150)) {
    EXPECT_EQ(out.find("] 50.0%"), std::string::npos) << out;
    EXPECT_EQ(out.find("] 75.0%"), std::string::npos) << out;
  }
  EXPECT_NE(out.find("] 100.0% | 1024.0 MiB/1.00 GiB"), std::string::npos) << out;
  std::size_t start = 0;
  while (start < out.size()) {
    // Cuts at carriage returns as well as newlines, so each redraw is measured by itself. When
    // none is left, find_first_of gives npos; min turns that into the end of the text, and the
    // last piece is measured too.
    const std::size_t end = std::min(out.find_first_of("\r\n", start), out.size());
    EXPECT_LT(end - start, 120u) << out.substr(start, end - start);
    start = end + 1;
  }
}

TEST(StartupRenderer, WarningLevelShowsOnlyTheFirstFailure) {
  const std::string out = capture_stderr(StderrKind::Terminal, [] {
    LoggingRuntime runtime({"drelix", 3, 2, 1});
    StartupLogRenderer renderer(runtime);
    auto observer = renderer.observer();
    run_startup(observer);
    observer(event(StartupPhase::StagingPinning, StartupEventKind::Failed, StartupUnit::None, 0, 0, 1'500'000));
    observer(event(StartupPhase::WeightLoading, StartupEventKind::Failed, StartupUnit::Bytes, 1, 2, 9));
  });
  // Exact equality also shows that the normal start-up before the failures printed nothing, not
  // even a progress line. 1,500,000 ns is 1.50 ms, and the second failure adds no line.
  EXPECT_EQ(out, "error: startup failed | pinning staging buffers | 1.50 ms\n");
}

TEST(StartupRenderer, ObserverOutlivesTheRenderer) {
  const std::string out = capture_stderr(StderrKind::File, [] {
    LoggingRuntime runtime({"drelix", 1, 2, 1});
    StartupObserver observer;
    {
      StartupLogRenderer renderer(runtime);
      observer = renderer.observer();
    }
    // The renderer is gone here but runtime is not, so the observer must keep the state it needs
    // alive without pointing into the renderer. Phase 200 has no name and falls back to "unknown
    // phase".
    observer(event(static_cast<StartupPhase>(200), StartupEventKind::Begin));
    observer(event(StartupPhase::CudaGraphPreparation, StartupEventKind::Begin));
  });
  EXPECT_EQ(out, "debug: starting unknown phase\ndebug: preparing CUDA graphs\n");
}

}  // namespace
}  // namespace drelix::product
