/*
 * Runs LoggingRuntime with stderr captured as a file or as a terminal and compares the bytes
 * written. The braced options are name, level, color mode and style, in that order. Style 0 gives
 * timestamped lines, while styles 1 and 2 give plain ones. The kind of stderr and the level
 * together decide whether a progress line is shown.
 */
#include "product/logging_runtime.h"

#include <gtest/gtest.h>
#include <regex>
#include <spdlog/logger.h>
#include <stdexcept>

#include "stderr_capture.h"

namespace drelix::product {
namespace {

using testing::capture_stderr;
using testing::StderrKind;

TEST(LoggingRuntime, ParseLogLevelWords) {
  const std::pair<const char*, int> ok[] = {{"trace", 0}, {"debug", 1},    {"info", 2},
                                            {"warning", 3}, {"warn", 3},   {"error", 4},
                                            {"critical", 5}, {"fatal", 5}, {"off", 6}};
  for (const auto& [word, level] : ok) EXPECT_EQ(parse_log_level(word), level) << word;
  // Words match exactly, so upper case, an empty word and a trailing blank are refused, and the
  // message repeats the word unchanged.
  for (const char* bad : {"WARN", "Info", "", "info "}) {
    try {
      parse_log_level(bad);
      ADD_FAILURE() << bad;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), std::string("invalid log level: ") + bad);
    }
  }
}

TEST(LoggingRuntime, RefusesInvalidOptionsLevelFirst) {
  auto message = [](LoggingOptions o) {
    try {
      LoggingRuntime runtime(o);
    } catch (const std::invalid_argument& e) {
      return std::string(e.what());
    }
    return std::string("accepted");
  };
  EXPECT_EQ(message({"x", 7, 0, 0}), "LoggingOptions level is invalid");
  // Both the level and the color mode are out of range here, and the level must be the one
  // reported.
  EXPECT_EQ(message({"x", -1, 9, 0}), "LoggingOptions level is invalid");
  EXPECT_EQ(message({"x", 2, 3, 0}), "LoggingOptions color mode is invalid");
}

TEST(LoggingRuntime, TimestampedLinesHaveA25CharacterPrefixAndFiveCharacterLabels) {
  const std::string out = capture_stderr(StderrKind::File, [] {
    LoggingRuntime runtime({"drelix-serve", 0, 2, 0});
    runtime.logger()->info("hello | world");
    runtime.logger()->critical("boom");
    runtime.logger()->trace("t");
  });
  const std::regex whole(
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}  INFO  hello \| world\n)"
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}  FATAL boom\n)"
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}  TRACE t\n)");
  EXPECT_TRUE(std::regex_match(out, whole)) << out;
  // Date and time take 23 characters and two blanks follow, so the label starts at 25. INFO is
  // padded to the width of FATAL, which keeps the messages aligned.
  EXPECT_EQ(out.find("INFO "), 25u);
}

TEST(LoggingRuntime, PlainStyleUsesLevelPrefixes) {
  // Info records carry no prefix in the plain styles. Level 1 is debug, so the trace record is
  // dropped.
  for (int style : {1, 2}) {
    const std::string out = capture_stderr(StderrKind::File, [style] {
      LoggingRuntime runtime({"drelix", 1, 2, style});
      runtime.logger()->info("a");
      runtime.logger()->warn("b");
      runtime.logger()->error("c");
      runtime.logger()->critical("d");
      runtime.logger()->debug("e");
      runtime.logger()->trace("filtered");
    });
    EXPECT_EQ(out, "a\nwarning: b\nerror: c\nfatal: d\ndebug: e\n");
  }
}

TEST(LoggingRuntime, ProgressLineIsErasedAndRedrawnAroundRecordsOnATerminal) {
  const std::string bar(40, '=');
  const std::string out = capture_stderr(StderrKind::Terminal, [&] {
    LoggingRuntime runtime({"drelix", 2, 2, 1});
    auto progress = runtime.progress();
    if (!progress->active()) std::abort();
    // The bar is expected twice in the output: once from this call and once redrawn after the
    // record. The record itself must start on an erased line.
    progress->update(bar);
    runtime.logger()->info("record");
    progress->clear();
  });
  // Erasing means returning to column 0, overwriting all 40 characters with blanks and returning
  // again, so a shorter record leaves no remains of the bar behind it.
  const std::string erase = "\r" + std::string(40, ' ') + "\r";
  EXPECT_EQ(out, bar + erase + "record\n" + bar + erase);
}

// Two separate conditions switch progress off: stderr is a file although the level is info, or
// stderr is a terminal but level 3 hides info. Updates and clears must then write nothing, not
// even carriage returns.
TEST(LoggingRuntime, ProgressIsInactiveWhenRedirectedOrQuiet) {
  const std::string redirected = capture_stderr(StderrKind::File, [] {
    LoggingRuntime runtime({"drelix", 2, 2, 1});
    if (runtime.progress()->active()) std::abort();
    runtime.progress()->update("progress");
    runtime.logger()->info("record");
    runtime.progress()->clear();
  });
  EXPECT_EQ(redirected, "record\n");
  const std::string quiet = capture_stderr(StderrKind::Terminal, [] {
    LoggingRuntime runtime({"drelix", 3, 2, 1});
    if (runtime.progress()->active()) std::abort();
    runtime.progress()->update("progress");
    runtime.logger()->warn("w");
  });
  EXPECT_EQ(quiet, "warning: w\n");
}

TEST(LoggingRuntime, LoggingFailuresAreReportedOncePerProcess) {
  const std::string out = capture_stderr(StderrKind::File, [] {
    LoggingRuntime runtime({"drelix", 2, 2, 1});
    // Two placeholders with one argument fail only while formatting, because fmt::runtime skips
    // the compile-time check. The first failure is reported, the second stays silent, and the
    // logger keeps working for the valid record.
    runtime.logger()->info(fmt::runtime("{} {}"), 1);
    runtime.logger()->info(fmt::runtime("{} {}"), 2);
    runtime.logger()->info("still logging");
  });
  EXPECT_EQ(out.rfind("drelix logging failure: ", 0), 0u) << out;
  // Searching from position 1 skips the report at the very start, so a hit would be a second one.
  EXPECT_EQ(out.find("drelix logging failure", 1), std::string::npos) << out;
  EXPECT_NE(out.find("still logging\n"), std::string::npos);
}

}  // namespace
}  // namespace drelix::product
