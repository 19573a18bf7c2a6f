// The logging runtime: the one console logger of both programs, with a single
// standard-error sink that cooperates with one transient progress line.
// Created once per program on the main thread; the logger and the progress
// display are shared by every thread that logs. The sink's mutex serialises
// records, flushes and progress redraws; nothing else here locks.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace spdlog {
class logger;
}

namespace drelix::product {

struct LoggingOptions {
  std::string name = "drelix";
  int level = 2;       // 0 trace .. 6 off, as spdlog numbers them
  int color_mode = 0;  // 0 auto, 1 always, 2 never
  int style = 0;       // 0 timestamped; any other value plain
};

class ProgressSinkAccess;

// The single progress line of a program. Drawn only on an interactive
// terminal and only when the level is info or more verbose.
class TerminalProgress {
 public:
  ~TerminalProgress();
  TerminalProgress(const TerminalProgress&) = delete;
  TerminalProgress& operator=(const TerminalProgress&) = delete;

  // Replaces the progress line. Does nothing when disabled or not a terminal.
  void update(std::string text);
  // Erases the progress line and forgets its text. Never throws.
  void clear() noexcept;
  bool active() const;

  struct State;
  explicit TerminalProgress(std::unique_ptr<State> state);

 private:
  std::unique_ptr<State> state_;
};

class LoggingRuntime {
 public:
  // Throws std::invalid_argument for a level outside 0..6 (checked first) or a
  // colour mode outside 0..2.
  explicit LoggingRuntime(LoggingOptions options);
  ~LoggingRuntime();
  LoggingRuntime(const LoggingRuntime&) = delete;
  LoggingRuntime& operator=(const LoggingRuntime&) = delete;

  std::shared_ptr<spdlog::logger> logger() const;
  std::shared_ptr<TerminalProgress> progress() const;
  // Flushes the logger; a failure is reported once per process. Never throws.
  void flush() noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// "trace" 0, "debug" 1, "info" 2, "warning"/"warn" 3, "error" 4,
// "critical"/"fatal" 5, "off" 6; anything else is std::invalid_argument.
int parse_log_level(std::string_view word);

}  // namespace drelix::product
