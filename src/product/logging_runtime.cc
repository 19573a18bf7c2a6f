/*
 * Builds a logger whose records share standard error with a redrawable progress line. A record
 * passes from the logger to the one sink, which erases the progress line, writes the record
 * through PrettyLogFormatter and draws the line again. TerminalProgress feeds its text into the
 * same sink, so one mutex orders both kinds of output. Errors from logging itself bypass the
 * logger and are printed directly, once per process.
 */
#include "product/logging_runtime.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fmt/format.h>
#include <mutex>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/sink.h>
#include <stdexcept>
#include <unistd.h>

namespace drelix::product {
namespace {

std::atomic<bool> logging_failure_reported{false};

void report_logging_failure(const char* text) noexcept {
  // exchange returns the old value, so of several threads failing together just one prints.
  if (logging_failure_reported.exchange(true)) return;
  std::fprintf(stderr, "drelix logging failure: %s\n", text);
  std::fflush(stderr);
}

// Style 0 writes local time and a level label; other styles write a short prefix. The newline is
// added here too, so payloads need none.
class PrettyLogFormatter final : public spdlog::formatter {
 public:
  explicit PrettyLogFormatter(int style) : style_(style) {}

  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    if (style_ == 0) {
      const auto since_epoch = msg.time.time_since_epoch();
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
      // With the whole seconds taken off, 0 to 999 remains: 12.345 s gives 345.
      const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch - seconds).count();
      const std::time_t t = static_cast<std::time_t>(seconds.count());
      std::tm local{};
      localtime_r(&t, &local);
      fmt::format_to(std::back_inserter(dest), "{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}  ", local.tm_year + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, millis);
      // The console sink colours the bytes between these two offsets, here the label alone. They
      // are offsets into dest, so they must be taken right around the append.
      msg.color_range_start = dest.size();
      append(dest, level_label(msg.level));
      msg.color_range_end = dest.size();
      dest.push_back(' ');
    } else {
      msg.color_range_start = dest.size();
      append(dest, level_prefix(msg.level));
      msg.color_range_end = dest.size();
    }
    dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
    dest.push_back('\n');
  }

  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<PrettyLogFormatter>(style_); }

 private:
  static void append(spdlog::memory_buf_t& dest, std::string_view text) {
    dest.append(text.data(), text.data() + text.size());
  }
  // Labels are padded to five characters so that messages line up.
  static std::string_view level_label(spdlog::level::level_enum level) {
    switch (static_cast<int>(level)) {
      case 0: return "TRACE";
      case 1: return "DEBUG";
      case 2: return "INFO ";
      case 3: return "WARN ";
      case 4: return "ERROR";
      case 5: return "FATAL";
      case 6: return "OFF  ";
      default: return "UNKWN";
    }
  }
  // Info has no prefix, which leaves the colour range empty and the line uncoloured.
  static std::string_view level_prefix(spdlog::level::level_enum level) {
    switch (static_cast<int>(level)) {
      case 0: return "trace: ";
      case 1: return "debug: ";
      case 3: return "warning: ";
      case 4: return "error: ";
      case 5: return "fatal: ";
      default: return "";
    }
  }

  int style_;
};

spdlog::color_mode translate_color_mode(int mode) {
  switch (mode) {
    case 1: return spdlog::color_mode::always;
    case 2: return spdlog::color_mode::never;
    default: return spdlog::color_mode::automatic;
  }
}

}  // namespace

// The one sink: coloured records on standard error, with the progress line
// erased before and redrawn after each record. mutex_ guards everything below.
class ProgressAwareStderrSink final : public spdlog::sinks::sink {
 public:
  explicit ProgressAwareStderrSink(int color_mode)
      : console_(translate_color_mode(color_mode)), is_terminal_(::isatty(::fileno(stderr)) == 1) {}

  ~ProgressAwareStderrSink() override { clear_line(); }

  // The line must be erased before the record is written, or the record would be appended to it.
  // If writing throws, the line is restored and the exception goes on to the logger, whose error
  // handler calls clear_line; the lock is released by then, which matters because the mutex is not
  // recursive.
  void log(const spdlog::details::log_msg& msg) override {
    std::lock_guard<std::mutex> lock(mutex_);
    erase();
    try {
      console_.log(msg);
    } catch (...) {
      draw();
      throw;
    }
    draw();
  }

  void flush() override {
    std::lock_guard<std::mutex> lock(mutex_);
    console_.flush();
    if (is_terminal_) std::fflush(stderr);
  }

  void set_pattern(const std::string& pattern) override {
    std::lock_guard<std::mutex> lock(mutex_);
    console_.set_pattern(pattern);
  }

  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
    std::lock_guard<std::mutex> lock(mutex_);
    console_.set_formatter(std::move(formatter));
  }

  bool is_terminal() const { return is_terminal_; }

  // The text should have no line break and fit one terminal row, as erase returns with '\r' and
  // cannot reach a row above.
  void update_line(std::string text) {
    if (!is_terminal_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    erase();
    progress_text_ = std::move(text);
    draw();
  }

  // Drops the text as well, so the next record does not bring the line back. Locking can throw,
  // hence the catch in a noexcept function.
  void clear_line() noexcept {
    if (!is_terminal_) return;
    try {
      std::lock_guard<std::mutex> lock(mutex_);
      erase();
      progress_text_.clear();
      std::fflush(stderr);
    } catch (...) {
    }
  }

 private:
  // The caller holds mutex_. A line of 5 bytes is overwritten with 5 blanks between two returns;
  // setting the length to 0 makes a second call do nothing.
  void erase() {
    if (!is_terminal_ || drawn_length_ == 0) return;
    std::fputc('\r', stderr);
    for (std::size_t i = 0; i < drawn_length_; ++i) std::fputc(' ', stderr);
    std::fputc('\r', stderr);
    drawn_length_ = 0;
  }

  void draw() {
    if (!is_terminal_ || progress_text_.empty()) return;
    std::fwrite(progress_text_.data(), 1, progress_text_.size(), stderr);
    // The line has no newline, so it is flushed explicitly to appear at once.
    std::fflush(stderr);
    drawn_length_ = progress_text_.size();
  }

  std::mutex mutex_;
  // The _st variant does no locking of its own, so calls to it are made with mutex_ held.
  spdlog::sinks::ansicolor_stderr_sink_st console_;
  // Constant after construction, so it is read without the lock.
  const bool is_terminal_;
  std::string progress_text_;
  std::size_t drawn_length_ = 0;
};

struct TerminalProgress::State {
  std::shared_ptr<ProgressAwareStderrSink> sink;
  bool enabled = false;
};

TerminalProgress::TerminalProgress(std::unique_ptr<State> state) : state_(std::move(state)) {}
TerminalProgress::~TerminalProgress() { clear(); }

void TerminalProgress::update(std::string text) {
  if (!state_->enabled) return;
  state_->sink->update_line(std::move(text));
}

void TerminalProgress::clear() noexcept { state_->sink->clear_line(); }

bool TerminalProgress::active() const { return state_->enabled && state_->sink->is_terminal(); }

// The progress object holds its own reference to the sink, so a caller that keeps it can still use
// it after the runtime is gone.
struct LoggingRuntime::Impl {
  std::shared_ptr<spdlog::logger> logger;
  std::shared_ptr<TerminalProgress> progress;
  ~Impl() { progress.reset(); }
};

LoggingRuntime::LoggingRuntime(LoggingOptions options) {
  // Checked first because the number is later cast to spdlog's level enum.
  if (options.level < 0 || options.level > 6) throw std::invalid_argument("LoggingOptions level is invalid");
  if (options.color_mode < 0 || options.color_mode > 2)
    throw std::invalid_argument("LoggingOptions color mode is invalid");
  auto sink = std::make_shared<ProgressAwareStderrSink>(options.color_mode);
  auto impl = std::make_unique<Impl>();
  auto state = std::make_unique<TerminalProgress::State>();
  state->sink = sink;
  // The progress line is shown when info records are: level 2 enables it, level 3 does not.
  state->enabled = options.level <= 2;
  impl->progress = std::make_shared<TerminalProgress>(std::move(state));
  impl->logger = std::make_shared<spdlog::logger>(options.name, sink);
  impl->logger->set_formatter(std::make_unique<PrettyLogFormatter>(options.style));
  impl->logger->set_level(static_cast<spdlog::level::level_enum>(options.level));
  impl->logger->flush_on(spdlog::level::warn);
  // The sink is captured by value to keep it alive; it holds no logger, so there is no ownership
  // cycle. The progress line is cleared first so that the report starts on an empty row.
  impl->logger->set_error_handler([sink](const std::string& text) {
    sink->clear_line();
    report_logging_failure(text.c_str());
  });
  impl_ = std::move(impl);
}

LoggingRuntime::~LoggingRuntime() { flush(); }

std::shared_ptr<spdlog::logger> LoggingRuntime::logger() const { return impl_->logger; }
std::shared_ptr<TerminalProgress> LoggingRuntime::progress() const { return impl_->progress; }

void LoggingRuntime::flush() noexcept {
  try {
    impl_->logger->flush();
  } catch (const std::exception& e) {
    impl_->progress->clear();
    report_logging_failure(e.what());
  } catch (...) {
    impl_->progress->clear();
    report_logging_failure("unknown flush error");
  }
}

// Matching is exact and case-sensitive. The numbers are those that LoggingOptions takes as level;
// "warn" and "warning" both give 3, "critical" and "fatal" both give 5. An unlisted word, the
// empty one included, throws.
int parse_log_level(std::string_view word) {
  static constexpr std::pair<std::string_view, int> kWords[] = {
      {"trace", 0}, {"debug", 1},    {"info", 2},  {"warning", 3}, {"warn", 3},
      {"error", 4}, {"critical", 5}, {"fatal", 5}, {"off", 6}};
  for (const auto& [name, level] : kWords)
    if (name == word) return level;
  throw std::invalid_argument("invalid log level: " + std::string(word));
}

}  // namespace drelix::product
